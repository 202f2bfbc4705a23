import os
import random
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import _velmar_core as vc

HEADER = struct.Struct("<6sBBIdiII")  # magic, version, reserved, frame, time, count, crc, reserved
WORLD = struct.Struct("<8d")
CRC_OFFSET = 24


def with_crc(data):
    """The file with its crc field recomputed, independently of the engine (zlib)."""
    data = bytearray(data)
    data[CRC_OFFSET : CRC_OFFSET + 4] = bytes(4)
    data[CRC_OFFSET : CRC_OFFSET + 4] = struct.pack("<I", zlib.crc32(bytes(data)))
    return bytes(data)


def collider_record(kind, position=(0, 0, 0), rotation=(0, 0, 0, 1), previous=(0, 0, 0),
                    previous_rotation=(0, 0, 0, 1), name=b"", friction=0.5, shape=()):
    head = struct.pack("<3d4d3d4d", *position, *rotation, *previous, *previous_rotation)
    return (head + struct.pack("<I", len(name)) + name + struct.pack("<Bd", kind, friction)
            + struct.pack(f"<{len(shape)}d", *shape))


def state_file(colliders=(), particles=(), lambdas=(), frame=0, time=0.0, version=2,
               world=(0, -9.81, 0, 0, 0, 0, 0.1, 0.02), count=None):
    count = len(particles) if count is None else count
    body = HEADER.pack(b"BROVA\0", version, 0, frame, time, count, 0, 0)
    body += WORLD.pack(*world)
    body += struct.pack("<I", len(colliders)) + b"".join(colliders)
    for position, old, inverse_mass in particles:
        body += struct.pack("<7d", *position, *old, inverse_mass)
    body += struct.pack("<I", len(lambdas)) + struct.pack(f"<{len(lambdas)}d", *lambdas)
    return with_crc(body)


def save_bytes(tmp_path, solver, world, name="state.bin"):
    path = tmp_path / name
    assert vc.StateSerializer.save(str(path), solver, world)
    return path.read_bytes()


def load_bytes(tmp_path, data, solver, world, name="in.bin"):
    path = tmp_path / name
    path.write_bytes(data)
    return vc.StateSerializer.load(str(path), solver, world)


def error_lines(out):
    return [line for line in out.splitlines() if line]


def expect_error(capfd, message):
    out, _ = capfd.readouterr()
    assert error_lines(out) == [f"\x1b[31m[Brova][ERROR] {message}\x1b[0m"]


@pytest.fixture
def scene():
    """Three particles, two distance constraints, one collider of every analytic kind."""
    solver, world = vc.Solver(), vc.World()
    for x in (0.0, 0.5, 1.0):
        solver.add_particle(vc.Particle([x, 1.0, 0.25]))
    solver.add_distance_constraint(0, 1, 1e-6)
    solver.add_distance_constraint(1, 2, 1e-6)
    world.add_sphere_collider([0, 0.5, 0], 0.3, 0.4, "ball")
    world.add_plane_collider([0, -1, 0], [0, 1, 0], 0.6, "ground")
    world.add_capsule_collider([0, 0, 0], [0, 2, 0], 0.1, 0.7, "pole")
    return solver, world


# ---- layout ----


def test_empty_set_up_saves_104_bytes_with_every_field_in_place(tmp_path, solver, world):
    data = save_bytes(tmp_path, solver, world)
    assert len(data) == 104
    magic, version, reserved, frame, time, count, crc, reserved2 = HEADER.unpack_from(data)
    assert (magic, version, reserved, frame, time, count, reserved2) == (
        b"BROVA\0", 2, 0, 0, 0.0, 0, 0)
    assert WORLD.unpack_from(data, 32) == (0.0, -9.81, 0.0, 0.0, 0.0, 0.0, 0.1, 0.02)
    assert data[96:] == bytes(8)  # no colliders, no constraints
    assert crc == zlib.crc32(data[:24] + bytes(4) + data[28:])
    assert vc.StateSerializer.load(str(tmp_path / "state.bin"), vc.Solver(), vc.World())


def test_saved_file_matches_the_layout_built_independently(tmp_path, scene):
    solver, world = scene
    particles = solver.get_particles()
    particles[1].set_old_position([0.5, 1.1, 0.25])
    particles[2].set_inverse_mass(0.0)
    world.set_wind([1, 2, 3])
    expected = state_file(
        colliders=[
            collider_record(0, position=(0, 0.5, 0), previous=(0, 0.5, 0), name=b"ball",
                            friction=0.4, shape=(0, 0.5, 0, 0.3)),
            collider_record(1, position=(0, -1, 0), previous=(0, -1, 0), name=b"ground",
                            friction=0.6, shape=(0, -1, 0, 0, 1, 0)),
            collider_record(2, position=(0, 1, 0), previous=(0, 1, 0), name=b"pole",
                            friction=0.7, shape=(0, 0, 0, 0, 2, 0, 0.1)),
        ],
        particles=[((0, 1, 0.25), (0, 1, 0.25), 1.0), ((0.5, 1, 0.25), (0.5, 1.1, 0.25), 1.0),
                   ((1, 1, 0.25), (1, 1, 0.25), 0.0)],
        lambdas=[0.0, 0.0],
        world=(0, -9.81, 0, 1, 2, 3, 0.1, 0.02),
    )
    assert save_bytes(tmp_path, solver, world) == expected


@pytest.mark.parametrize("variant", ["empty", "scene"])
def test_crc_field_is_the_zlib_crc32_of_the_file_with_the_field_zeroed(tmp_path, scene, variant):
    solver, world = scene if variant == "scene" else (vc.Solver(), vc.World())
    data = save_bytes(tmp_path, solver, world)
    (stored,) = struct.unpack_from("<I", data, CRC_OFFSET)
    assert stored == zlib.crc32(data[:CRC_OFFSET] + bytes(4) + data[CRC_OFFSET + 4:])
    assert data == with_crc(data)


# ---- round trip ----


def test_round_trip_restores_every_stored_value(tmp_path, scene, capfd):
    solver, world = scene
    particles = solver.get_particles()
    particles[0].set_position([0.1, 0.2, 0.3])
    particles[1].set_old_position([-1, -2, -3])
    particles[2].set_inverse_mass(0.25)
    world.set_gravity([0, -3, 0])
    world.set_thickness(0.05)
    saved = save_bytes(tmp_path, solver, world)

    # Change everything, then restore.
    for p in particles:
        p.set_position([9, 9, 9])
        p.set_old_position([8, 8, 8])
        p.set_inverse_mass(5.0)
    world.set_gravity([1, 1, 1])
    world.set_thickness(1.0)
    for c in world.get_colliders():
        c.set_friction(0.0)
        c.set_name("x")
    assert vc.StateSerializer.load(str(tmp_path / "state.bin"), solver, world)
    assert save_bytes(tmp_path, solver, world, "again.bin") == saved
    assert capfd.readouterr().out == ""


def test_multipliers_are_restored_into_the_main_list(tmp_path, scene):
    solver, world = scene
    template = save_bytes(tmp_path, solver, world)
    # Same file with two nonzero multipliers at its end.
    crafted = with_crc(template[:-16] + struct.pack("<2d", 0.125, -7.5))
    assert load_bytes(tmp_path, crafted, solver, world)
    assert save_bytes(tmp_path, solver, world, "again.bin") == crafted


def test_frame_and_time_come_back(tmp_path, solver, world):
    data = state_file(frame=2000000000, time=12.5)
    assert load_bytes(tmp_path, data, solver, world)
    info = vc.StateSerializer.get_state_info(str(tmp_path / "in.bin"))
    assert (info.frame, info.timestamp) == (2000000000, 12.5)
    assert (solver.get_frame(), solver.get_time()) == (2000000000, 12.5)


# ---- header only ----


def test_state_info_reads_the_header(tmp_path):
    path = tmp_path / "s.bin"
    path.write_bytes(state_file(particles=[((0, 0, 0), (0, 0, 0), 1.0)] * 3, frame=7, time=0.5,
                                version=9))
    info = vc.StateSerializer.get_state_info(str(path))
    assert (info.version, info.frame, info.timestamp, info.particle_count) == (9, 7, 0.5, 3)
    with pytest.raises(AttributeError):
        info.frame = 1


def test_thirty_two_zero_bytes(tmp_path, solver, world, capfd):
    path = tmp_path / "zeros.bin"
    path.write_bytes(bytes(32))
    info = vc.StateSerializer.get_state_info(str(path))
    assert (info.version, info.frame, info.timestamp, info.particle_count) == (0, 0, 0.0, 0)
    assert not vc.StateSerializer.load(str(path), solver, world)
    expect_error(capfd, "Invalid magic number.")


def test_thirty_one_bytes(tmp_path, solver, world, capfd):
    path = tmp_path / "short.bin"
    path.write_bytes(state_file()[:31])
    assert not vc.StateSerializer.load(str(path), solver, world)
    assert capfd.readouterr().out == ""
    with pytest.raises(RuntimeError, match="^File too small$"):
        vc.StateSerializer.get_state_info(str(path))


@pytest.mark.parametrize("name", ["none.bin", "."], ids=["missing", "directory"])
@pytest.mark.parametrize("call", ["load", "get_state_info"])
def test_unreadable_file(tmp_path, call, name):
    args = (str(tmp_path / name),)
    if call == "load":
        args += (vc.Solver(), vc.World())
    with pytest.raises(RuntimeError, match=r"^File not found\.$"):
        getattr(vc.StateSerializer, call)(*args)


# ---- everything a file says, without a set-up ----


def read_info(tmp_path, data, **options):
    path = tmp_path / "described.bin"
    path.write_bytes(data)
    return vc.StateSerializer.read_state_info(str(path), **options)


def test_state_info_reads_every_record(tmp_path):
    records = [
        collider_record(0, position=(1, 2, 3), name=b"ball", friction=0.25, shape=(1, 2, 3, 0.5)),
        collider_record(1, position=(0, -1, 0), name=b"gr\xffund", shape=(0,) * 6),
        collider_record(2, name=b"", friction=0.75, shape=(0,) * 7),
        collider_record(3, position=(4, 5, 6), name=b"body"),
        collider_record(9, name=b"odd"),  # a kind this engine lacks: placement only, as a mesh
    ]
    data = state_file(colliders=records, particles=[((0, 0, 0), (0, 0, 0), 1.0)] * 3,
                      lambdas=[0.5] * 7, frame=12, time=0.2, world=(0, -9, 1, 2, 0, 0, 1.2, 0.03))
    info = read_info(tmp_path, data)
    assert (info.version, info.frame, info.timestamp, info.particle_count, info.size,
            info.checksum, info.complete, info.constraint_count) == (
        2, 12, 0.2, 3, len(data), "ok", True, 7)
    assert (info.gravity.tolist(), info.wind.tolist(), info.air_density, info.thickness) == (
        [0, -9, 1], [2, 0, 0], 1.2, 0.03)
    assert [(c.name, c.type, c.position.tolist(), c.friction) for c in info.colliders] == [
        ("ball", "sphere", [1, 2, 3], 0.25), ("gr\ufffdund", "plane", [0, -1, 0], 0.5),
        ("", "capsule", [0, 0, 0], 0.75), ("body", "mesh", [4, 5, 6], 0.5),
        ("odd", "type 9", [0, 0, 0], 0.5)]


def test_state_info_of_a_saved_set_up_sums_the_whole_file(tmp_path, scene):
    solver, world = scene
    data = bytearray(save_bytes(tmp_path, solver, world))
    assert read_info(tmp_path, bytes(data)).checksum == "ok"
    assert read_info(tmp_path, bytes(data), checksum_limit=len(data) - 1).checksum == "not checked"
    data[-1] ^= 1  # the last multiplier: every byte is summed, the CRC field read as zero
    damaged = read_info(tmp_path, bytes(data))
    assert (damaged.checksum, damaged.complete, damaged.constraint_count) == ("wrong", True, 2)


def test_state_info_of_a_file_cut_anywhere_past_the_header(tmp_path, scene):
    solver, world = scene
    data = save_bytes(tmp_path, solver, world)
    counted = len(data) - 2 * 8  # the constraint count is the last value described
    for size in range(32, len(data) + 1):
        info = read_info(tmp_path, data[:size])
        described = (3, 2) if size >= counted else (0, 0)
        assert (len(info.colliders), info.constraint_count) == described, size
        assert (info.complete, info.size) == (size >= counted, size), size
    # A name longer than what is left of the file ends the description, not the reader.
    record = bytearray(collider_record(0, name=b"abc", shape=(0, 0, 0, 1)))
    record[112:116] = struct.pack("<I", 0xFFFFFFFF)
    assert not read_info(tmp_path, state_file(colliders=[bytes(record)])).complete


@pytest.mark.parametrize("content, error, message", [
    (None, RuntimeError, r"^File not found\.$"),
    (".", RuntimeError, r"^File not found\.$"),
    (b"BROVA\x00\x02", ValueError, r"^7 bytes, shorter than its 32-byte header$"),
    (b'{"type": "scene"}' + bytes(32), ValueError, "not a state file"),
], ids=["missing", "directory", "short", "other-file"])
def test_state_info_refusals(tmp_path, content, error, message):
    path = tmp_path / "in.bin"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path = tmp_path / content
    with pytest.raises(error, match=message):
        vc.StateSerializer.read_state_info(str(path))


def test_magic_is_how_every_state_file_starts(tmp_path, solver, world):
    assert save_bytes(tmp_path, solver, world).startswith(vc.StateSerializer.magic())
    assert vc.StateSerializer.magic() == b"BROVA\0"


# ---- refused files ----


def test_every_single_byte_change_outside_magic_and_crc_is_caught(tmp_path, scene, capfd):
    solver, world = scene
    data = save_bytes(tmp_path, solver, world)
    positions = [i for i in range(6, len(data)) if not CRC_OFFSET <= i < CRC_OFFSET + 4]
    for i in positions:
        corrupt = bytearray(data)
        corrupt[i] ^= 0x01 << (i % 8)
        assert not load_bytes(tmp_path, bytes(corrupt), solver, world), i
    out, _ = capfd.readouterr()
    assert error_lines(out) == ["\x1b[31m[Brova][ERROR] CRC mismatch.\x1b[0m"] * len(positions)


def test_version_mismatch_after_the_clock_is_restored(tmp_path, solver, world, capfd):
    solver.add_particle(vc.Particle([0, 0, 0]))
    assert not load_bytes(tmp_path, state_file(frame=5, time=2.25, version=3), solver, world)
    expect_error(capfd, "Version mismatch")
    assert (solver.get_frame(), solver.get_time()) == (5, 2.25)
    assert tuple(world.get_gravity()) == (0, -9.81, 0)


def test_more_collider_records_than_slots(tmp_path, capfd):
    world = vc.World()
    world.add_sphere_collider([0, 0, 0], 1, 0.5, "only")
    records = [collider_record(0, shape=(0, 0, 0, 1))] * 2
    assert not load_bytes(tmp_path, state_file(colliders=records), vc.Solver(), world)
    expect_error(capfd, "Not enough collider slots: '2' rather than '1'")


def test_colliders_beyond_the_file_are_left_alone(tmp_path, scene):
    solver, world = scene
    record = collider_record(0, position=(1, 2, 3), name=b"moved", friction=0.9,
                             shape=(1, 2, 3, 0.5))
    data = state_file(colliders=[record], particles=[((0, 0, 0), (0, 0, 0), 1.0)] * 3,
                      lambdas=[0, 0])
    assert load_bytes(tmp_path, data, solver, world)
    sphere, plane, capsule = world.get_colliders()
    assert (sphere.get_name(), sphere.get_friction()) == ("moved", 0.9)
    assert list(sphere.get_position()) == [1, 2, 3]
    assert (plane.get_name(), capsule.get_name()) == ("ground", "pole")


@pytest.mark.parametrize(
    "kind, shape, slot, message",
    [
        (0, (0, 0, 0, 1), "plane", "Missing collider slot for sphere."),
        (1, (0, 0, 0, 0, 1, 0), "sphere", "Missing collider slot for plane."),
        (2, (0, 0, 0, 0, 1, 0, 1), "sphere", "Missing collider slot for capsule."),
        (3, (), "sphere", "Missing collider slot for mesh."),
        (7, (), "sphere", "Unknown collider type in save file: 7"),
    ],
)
def test_record_of_another_kind_applies_base_fields_then_fails(tmp_path, capfd, kind, shape,
                                                               slot, message):
    world = vc.World()
    if slot == "plane":
        world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.1, "slot")
    else:
        world.add_sphere_collider([0, 0, 0], 1.0, 0.1, "slot")
    record = collider_record(kind, position=(4, 5, 6), rotation=(0, 0, 1, 0), name=b"file",
                             friction=0.8, shape=shape)
    assert not load_bytes(tmp_path, state_file(colliders=[record]), vc.Solver(), world)
    expect_error(capfd, message)
    (collider,) = world.get_colliders()
    assert (collider.get_name(), collider.get_friction()) == ("file", 0.8)
    assert list(collider.get_position()) == [4, 5, 6]
    assert list(collider.get_rotation()) == [0, 0, 1, 0]


@pytest.mark.parametrize(
    "normal, stored", [((0, 2, 0), (0, 1, 0)), ((0, 0, 0), (0, 0, 0)), ((3, 0, 4), (0.6, 0, 0.8))]
)
def test_plane_normal_is_normalised_on_load(tmp_path, normal, stored):
    world = vc.World()
    world.add_plane_collider([0, 0, 0], [1, 0, 0], 0.1, "p")
    record = collider_record(1, shape=(0, 0, 0, *normal))
    assert load_bytes(tmp_path, state_file(colliders=[record]), vc.Solver(), world)
    saved = save_bytes(tmp_path, vc.Solver(), world)
    # The normal is the last field before the (empty) constraint section's count.
    np.testing.assert_allclose(struct.unpack_from("<3d", saved, len(saved) - 4 - 24), stored,
                               rtol=1e-15)


def test_particle_count_mismatch(tmp_path, capfd):
    solver = vc.Solver()
    for _ in range(3):
        solver.add_particle(vc.Particle([0, 0, 0]))
    data = state_file(particles=[((0, 0, 0), (0, 0, 0), 1.0)] * 2)
    assert not load_bytes(tmp_path, data, solver, vc.World())
    expect_error(capfd, "Particles size mismatch: '2' rather than '3'")


def test_constraint_count_mismatch_after_particles_are_restored(tmp_path, scene, capfd):
    solver, world = scene
    data = state_file(particles=[((7, 7, 7), (7, 7, 7), 0.5)] * 3, lambdas=[1.0])
    assert not load_bytes(tmp_path, data, solver, world)
    expect_error(capfd, "Constraints size mismatch: '1' rather than '2'")
    assert list(solver.get_particles()[2].get_position()) == [7, 7, 7]


def test_bytes_after_the_last_section_are_ignored(tmp_path, scene):
    solver, world = scene
    data = save_bytes(tmp_path, solver, world)
    assert load_bytes(tmp_path, with_crc(data + b"trailing"), solver, world)


# ---- hostile content: never a read past the end ----


def test_every_truncation_with_a_valid_crc_fails_silently(tmp_path, scene, capfd):
    solver, world = scene
    data = save_bytes(tmp_path, solver, world)
    for size in range(32, len(data)):
        assert not load_bytes(tmp_path, with_crc(data[:size]), solver, world), size
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("name_size", [0xFFFFFFFF, 0x7FFFFFFF, 200])
def test_name_length_beyond_the_data_fails_silently(tmp_path, capfd, name_size):
    world = vc.World()
    world.add_sphere_collider([0, 0, 0], 1.0, 0.1, "s")
    record = bytearray(collider_record(0, name=b"abc", shape=(0, 0, 0, 1)))
    record[112:116] = struct.pack("<I", name_size)
    assert not load_bytes(tmp_path, state_file(colliders=[bytes(record)]), vc.Solver(), world)
    assert capfd.readouterr().out == ""


def test_negative_or_huge_counts_are_refused(tmp_path, capfd):
    for count in (-1, 2**31 - 1):
        assert not load_bytes(tmp_path, state_file(count=count), vc.Solver(), vc.World())
    out, _ = capfd.readouterr()
    assert len(error_lines(out)) == 2 and "Particles size mismatch: '-1'" in out


def test_random_content_with_valid_magic_and_crc_never_crashes(tmp_path, scene, capfd):
    solver, world = scene
    template = bytearray(save_bytes(tmp_path, solver, world))
    rng = random.Random(1234)
    for _ in range(300):
        data = bytearray(template)
        for _ in range(rng.randint(1, 12)):
            data[rng.randrange(6, len(data))] = rng.randrange(256)
        data = data[: rng.randint(32, len(data) + 40)]
        result = load_bytes(tmp_path, with_crc(data), solver, world)
        assert result in (True, False)


# ---- saving failures ----


def test_save_into_missing_directory(tmp_path, solver, world):
    with pytest.raises(RuntimeError, match=r"^Invalid directory\.$"):
        vc.StateSerializer.save(str(tmp_path / "missing" / "s.bin"), solver, world)


def test_save_over_a_directory(tmp_path, solver, world):
    (tmp_path / "d").mkdir()
    with pytest.raises(RuntimeError, match=r"^Invalid directory\.$"):
        vc.StateSerializer.save(str(tmp_path / "d"), solver, world)
    assert os.listdir(tmp_path) == ["d"]


def test_failed_write_keeps_the_previous_file(tmp_path):
    # File size limit in a child process: the write fails part-way (EFBIG).
    target = tmp_path / "state.bin"
    target.write_bytes(b"previous good state")
    script = textwrap.dedent(f"""
        import resource, signal
        import _velmar_core as vc
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        solver = vc.Solver()
        for i in range(100):
            solver.add_particle(vc.Particle([i, 0, 0]))
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        print(vc.StateSerializer.save({str(target)!r}, solver, vc.World()))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=os.environ)
    assert result.stdout.strip() == "False", result.stderr
    assert target.read_bytes() == b"previous good state"
    assert os.listdir(tmp_path) == ["state.bin"]
