"""Grouping of the main constraint list into particle-disjoint colors, seen through results."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import _velmar_core as vc
from conftest import positions


def mt19937(seed):
    """The 32-bit Mersenne Twister with its standard one-word initialisation."""
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        prev = state[-1]
        state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    index = 624
    while True:
        if index == 624:
            for i in range(624):
                y = (state[i] & 0x80000000) | (state[(i + 1) % 624] & 0x7FFFFFFF)
                state[i] = state[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            index = 0
        y = state[index]
        index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        yield y


def test_reference_twister_is_standard():
    gen = mt19937(5489)
    for _ in range(9999):
        next(gen)
    assert next(gen) == 4123659995


def reference_groups(pairs, seed=42):
    """Conflict graph, MT19937 priorities and independent-set passes, done sequentially."""
    n = len(pairs)
    neighbours = [set() for _ in range(n)]
    for u in range(n):
        for v in range(u + 1, n):
            if set(pairs[u]) & set(pairs[v]):
                neighbours[u].add(v)
                neighbours[v].add(u)
    gen = mt19937(seed)
    weights = []
    for _ in range(n):
        r1, r2 = next(gen), next(gen)
        weights.append((r2 * 2**21 + (r1 >> 11)) * 2.0**-53)
    colored = [False] * n
    groups = []
    while not all(colored):
        group = [
            k for k in range(n)
            if not colored[k]
            and not any(not colored[j] and weights[j] > weights[k] for j in neighbours[k])
        ]
        for k in group:
            colored[k] = True
        groups.append(group)
    return groups


def greedy_groups(pairs):
    """First fit in constraint order: each takes the lowest group none of its particles is in."""
    groups, members = [], []
    for k, pair in enumerate(pairs):
        g = next((g for g, used in enumerate(members) if not used & set(pair)), len(groups))
        if g == len(groups):
            groups.append([])
            members.append(set())
        groups[g].append(k)
        members[g] |= set(pair)
    return groups


def project(x, rest, i, j):
    """Rigid distance projection between equal unit-mass particles."""
    d = x[i] - x[j]
    length = np.linalg.norm(d)
    dlambda = -(length - rest) / 2.0
    x[i] += dlambda * d / length
    x[j] -= dlambda * d / length


@pytest.mark.parametrize("fast, grouping", [(False, reference_groups), (True, greedy_groups)])
def test_groups_are_solved_in_coloring_order(fast, grouping):
    # One rigid projection per constraint, group after group: the result depends on which
    # constraints share a group and on the order of the groups. Fast mode groups first fit.
    rng = np.random.default_rng(7)
    count = 9
    rest_points = np.cumsum(rng.uniform(0.5, 1.5, size=(count, 3)), axis=0)
    pairs = [(k, k + 1) for k in range(count - 1)] + [(0, 2), (3, 6), (2, 7), (1, 8)]
    solver = vc.Solver()
    solver.set_substeps(1)
    solver.set_iterations(1)
    for p in rest_points:
        solver.add_particle(vc.Particle(p))
    for i, j in pairs:
        solver.add_distance_constraint(i, j, 0.0)
    moved = rest_points + rng.normal(scale=0.3, size=rest_points.shape)
    for particle, p in zip(solver.get_particles(), moved):
        particle.set_position(p)
        particle.set_old_position(p)
    world = vc.World()
    world.set_thickness(0.0)
    solver.set_fast_mode(not fast)
    solver.update(world, 0.01)  # colours for the other mode...
    for particle, p in zip(solver.get_particles(), moved):
        particle.set_position(p)
        particle.set_old_position(p)
    solver.set_fast_mode(fast)  # ...which switching the mode must not keep
    solver.update(world, 0.01)

    expected = moved.copy()
    assert grouping(pairs) != reference_groups(pairs) or not fast
    for group in grouping(pairs):
        touched = [p for k in group for p in pairs[k]]
        assert len(touched) == len(set(touched))  # the reference itself: disjoint groups
        for k in group:
            i, j = pairs[k]
            project(expected, np.linalg.norm(rest_points[i] - rest_points[j]), i, j)
    np.testing.assert_allclose(positions(solver), expected, rtol=0, atol=1e-12)


SCENE = textwrap.dedent(
    """
    import sys
    import numpy as np
    import _velmar_core as vc

    solver, world = vc.Solver(), vc.World()
    world.set_thickness(0.0)
    solver.set_substeps(5)
    cloth = vc.Cloth("c", vc.ClothMaterial(0.2, 1e-7, 1e-6, 1e-3))
    # Large enough that every color group is solved on the thread team.
    vc.ClothMesh().init_grid(80, 80, 0.01, cloth, solver)
    for col in (0, 79):
        pid = cloth.get_particle_id(79, col)
        solver.add_pin(pid, solver.get_particles()[pid].get_position())
    solver.add_stitch(0, 6399)
    tet = [solver.add_particle(vc.Particle(np.array(p, float)))
           for p in [(0, 0, 1), (1, 0, 1), (0, 1, 1), (0, 0, 2)]]
    tris = [vc.Triangle(tet[a], tet[b], tet[c])
            for a, b, c in [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]]
    solver.add_volume_constraint(tris, solver.get_particles(), 0.0)
    for k, pid in enumerate(tet):  # the volume shares particles with grouped stitches
        solver.add_stitch(pid, 17 * k, 1e-4)
    world.add_force(vc.GravityForce(np.array([0.0, -9.81, 0.0])))
    for _ in range(6):
        solver.update(world, 1 / 60)
    out = np.array([p.get_position() for p in solver.get_particles()])
    sys.stdout.write(out.tobytes().hex())
    """
)


def run_scene(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run(
        [sys.executable, "-c", SCENE], env=env, capture_output=True, text=True, check=True
    )
    return done.stdout


def test_results_do_not_depend_on_thread_count():
    # Bit for bit: group members touch disjoint particles, so no thread ever races another.
    # The wind has its own thread-count test, in test_thread_determinism.py.
    one, two, again = run_scene(1), run_scene(2), run_scene(2)
    positions_one = np.frombuffer(bytes.fromhex(one), dtype=np.float64)
    assert positions_one.size == 6404 * 3 and np.isfinite(positions_one).all()
    assert one == two == again
