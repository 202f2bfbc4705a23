import math

import numpy as np
import pytest

import _velmar_core as vc

PRIMES = (73856093, 19349663, 83492791)


def bucket(cell, table_size):
    """32-bit wrapped products, XOR, read unsigned, modulo the table size."""
    h = 0
    for coord, prime in zip(cell, PRIMES):
        h ^= (coord * prime) & 0xFFFFFFFF
    return h % table_size


def cell_of(point, cell_size):
    return tuple(math.floor(x / cell_size) for x in point)


class ReferenceHash:
    """The bucketed counting-sort hash, written out plainly."""

    def __init__(self, table_size, cell_size, points):
        self.table_size, self.cell_size, self.points = table_size, cell_size, points
        self.buckets = [[] for _ in range(table_size)]
        for i, p in enumerate(points):
            self.buckets[bucket(cell_of(p, cell_size), table_size)].append(i)

    def query(self, pos, radius):
        lo = cell_of(np.asarray(pos) - radius, self.cell_size)
        hi = cell_of(np.asarray(pos) + radius, self.cell_size)
        found = []
        for ix in range(lo[0], hi[0] + 1):
            for iy in range(lo[1], hi[1] + 1):
                for iz in range(lo[2], hi[2] + 1):
                    for j in self.buckets[bucket((ix, iy, iz), self.table_size)]:
                        if np.sum((self.points[j] - pos) ** 2) < radius * radius:
                            found.append(j)
        return found


def particles(points):
    return [vc.Particle(np.asarray(p, dtype=float)) for p in points]


def test_negative_cells_wrap_to_unsigned_buckets():
    # Cell (-1, 0, 0): the wrapped product 2^32 - 73856093, taken modulo 10007.
    assert bucket((-1, 0, 0), 10007) == (2**32 - 73856093) % 10007
    assert cell_of((-0.01, 0, 0), 0.08) == (-1, 0, 0)


@pytest.mark.parametrize("table_size", [1, 7, 10007])
@pytest.mark.parametrize("radius", [0.03, 0.08, 0.2])
def test_query_matches_reference_order_and_duplicates(table_size, radius):
    rng = np.random.default_rng(table_size)
    points = rng.uniform(-0.3, 0.3, size=(120, 3))
    hash_ = vc.SpatialHash(table_size, 0.08)
    parts = particles(points)
    hash_.build(parts)
    ref = ReferenceHash(table_size, 0.08, points)
    for pos in list(points[:10]) + [np.zeros(3), np.array([-0.01, 0.05, -0.2])]:
        assert hash_.query(parts, pos, radius, []) == ref.query(pos, radius)


def test_shared_cell_and_eight_cell_query():
    hash_ = vc.SpatialHash(10007, 0.08)
    parts = particles([(0.01, 0, 0), (0.05, 0, 0)])
    hash_.build(parts)
    assert bucket(cell_of((0.01, 0, 0), 0.08), 10007) == 0
    assert hash_.query(parts, np.zeros(3), 0.03, []) == [0]


def test_single_bucket_lists_near_particles_once_per_visited_cell():
    hash_ = vc.SpatialHash(1, 0.08)
    parts = particles([(0.01, 0.01, 0.01), (5, 5, 5)])
    hash_.build(parts)
    assert hash_.query(parts, np.zeros(3), 0.03, []) == [0] * 8


def test_query_boundary_and_python_list_left_alone():
    hash_ = vc.SpatialHash(101, 0.1)
    parts = particles([(0.05, 0, 0)])
    hash_.build(parts)
    mine = [42]
    assert hash_.query(parts, np.zeros(3), 0.05, mine) == []  # exactly at the radius
    assert mine == [42]
    assert hash_.query(parts, np.zeros(3), 0.0500001, mine) == [0]
    assert mine == [42]
    assert hash_.query(parts, np.zeros(3), 0.0, []) == []
    assert hash_.query(parts, np.zeros(3), -1.0, []) == []


def test_query_sees_current_positions_through_old_buckets():
    hash_ = vc.SpatialHash(10007, 0.1)
    parts = particles([(0.05, 0.05, 0.05)])
    hash_.build(parts)
    moved = particles([(0.95, 0.95, 0.95)])  # same index, moved far away since the build
    assert hash_.query(moved, np.array([0.95, 0.95, 0.95]), 0.05, []) == []
    assert set(hash_.query(moved, np.array([0.9, 0.9, 0.9]), 1.0, [])) == {0}


def test_empty_and_unbuilt_hashes_answer_nothing():
    hash_ = vc.SpatialHash(13, 0.1)
    assert hash_.query(particles([(0, 0, 0)]), np.zeros(3), 1.0, []) == []
    hash_.build([])
    assert hash_.query([], np.zeros(3), 1.0, []) == []


def test_shorter_particle_list_skips_unknown_indices():
    hash_ = vc.SpatialHash(13, 0.1)
    hash_.build(particles([(0, 0, 0), (0.01, 0, 0), (0.02, 0, 0)]))
    assert set(hash_.query(particles([(0, 0, 0)]), np.zeros(3), 0.5, [])) == {0}


@pytest.mark.parametrize(
    "make",
    [
        lambda: vc.SpatialHash(0, 0.1),
        lambda: vc.SpatialHash(-5, 0.1),
        lambda: vc.SpatialHash(10, 0.0).build([]),
        lambda: vc.SpatialHash(10, float("nan")).build([]),
    ],
    ids=["zero-table", "negative-table", "zero-cell", "nan-cell"],
)
def test_unusable_sizes_are_refused(make):
    with pytest.raises(ValueError):
        make()


def test_query_over_too_many_cells_is_refused():
    hash_ = vc.SpatialHash(13, 1e-6)
    parts = particles([(0, 0, 0)])
    hash_.build(parts)
    with pytest.raises(ValueError, match="too many cells"):
        hash_.query(parts, np.zeros(3), 1.0, [])
