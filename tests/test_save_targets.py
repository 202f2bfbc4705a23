"""What every saver does to the thing its path names: a regular file is replaced whole (keeping
its permissions), a symbolic link is written through, a device or FIFO is written into rather
than replaced, and a failed or killed save leaves the previous file as it was."""

import os
import stat
import subprocess
import sys
import textwrap

import pytest

import _velmar_core as vc

# One line per saver: how to write `path` from the `setup` below.
SAVERS = {
    "material": "vc.ConfigLoader.save_material(path, cloth.get_material(), 'm')",
    "physics": "vc.ConfigLoader.save_physics(path, solver, world, 'p')",
    "scene": "vc.SceneExporter.save_scene(path, 's', solver, world)",
    "state": "assert vc.StateSerializer.save(path, solver, world)",
    "obj": "vc.OBJExporter.export_obj(path, cloth, solver)",
    "alembic": "alembic(path)",
    # The velmar layer's own writers keep the same rules.
    "npz": "npz(path)",
    "bytes": "velmar.files.write_bytes(path, b'written by velmar' * 100)",
    "png": "velmar.views.preview.save_png(np.zeros((4, 4, 3), np.uint8), path)",
    "recorded-alembic": "velmar.Simulation(world, solver).record(abc=path).close()",
}

SETUP = textwrap.dedent("""
    import numpy as np
    import _velmar_core as vc

    solver, world = vc.Solver(), vc.World()
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(12, 12, 0.1, cloth, solver)
    world.add_cloth(cloth)

    def alembic(path):
        positions = np.array([p.get_position() for p in solver.get_particles()])
        corners = list(cloth.get_triangles())
        e = vc.AlembicExporter()
        if not e.open(path, ["sheet"], positions, [corners], [cloth.get_particle_indices()]):
            raise RuntimeError("open failed")
        for _ in range(3):
            e.write_frame(positions, 0.0)
        e.close()

    import velmar
    import velmar.views.preview

    def npz(path):
        sim = velmar.Simulation(world, solver)
        with sim.record(npz=path):
            sim.step(1)
""")


def save(kind, path):
    scope = {}
    exec(SETUP, scope)
    scope["path"] = str(path)
    exec(SAVERS[kind], scope)


def leftovers(directory, *keep):
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


@pytest.mark.parametrize("kind", SAVERS)
def test_replacing_a_file_keeps_its_permissions(tmp_path, kind):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    target.chmod(0o600)
    save(kind, target)
    assert target.read_bytes() != b"old"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert leftovers(tmp_path, "out") == []


@pytest.mark.parametrize("kind", SAVERS)
def test_a_symbolic_link_is_written_through(tmp_path, kind):
    real = tmp_path / "real"
    real.write_bytes(b"old")
    link = tmp_path / "link"
    link.symlink_to("real")  # relative, resolved against the link's directory
    save(kind, link)
    assert link.is_symlink() and os.readlink(link) == "real"
    assert real.read_bytes() != b"old"
    assert leftovers(tmp_path, "real", "link") == []


# The Alembic archive seeks back to patch its header, which a FIFO cannot do.
@pytest.mark.parametrize("kind", [k for k in SAVERS if not k.endswith("alembic")])
def test_a_fifo_is_written_into_not_replaced(tmp_path, kind):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reference = tmp_path / "reference"
    save(kind, reference)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader must be there to write to
    try:
        save(kind, fifo)  # the small files here fit the pipe's buffer
        received = os.read(reader, 1 << 20)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    if kind == "npz":
        # Into a stream that cannot seek, the archive carries its sizes after each member.
        import io
        import numpy as np
        with np.load(io.BytesIO(received)) as got, np.load(reference) as expected:
            assert np.array_equal(got["positions"], expected["positions"])
    else:
        assert received == reference.read_bytes()
    assert leftovers(tmp_path, "fifo", "reference") == []


@pytest.mark.parametrize("kind", ["material", "scene", "state", "obj", "npz", "bytes", "png"])
def test_a_fifo_without_reader_is_refused_not_waited_on(tmp_path, kind):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = SETUP + f"\npath = {str(fifo)!r}\ntry:\n    {SAVERS[kind]}\nexcept (RuntimeError, OSError):\n    pass\n"
    subprocess.run([sys.executable, "-c", script], timeout=30, check=True)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


@pytest.fixture
def full_device(tmp_path):
    """A node that fails every write with ENOSPC. As root a private copy of /dev/full is made
    here, so that even a saver that renames over its target cannot replace the real one."""
    if os.geteuid() != 0:
        return "/dev/full"
    node = tmp_path / "full"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 7))
        os.close(os.open(node, os.O_WRONLY))
    except OSError:
        pytest.skip("cannot create a device node here")
    return str(node)


@pytest.mark.parametrize("kind, failure", [
    ("material", "raise"), ("scene", "raise"), ("state", "false"), ("obj", "raise"),
])
def test_a_full_device_reports_the_write_error(full_device, kind, failure):
    scope = {}
    exec(SETUP, scope)
    scope["path"] = full_device
    code = SAVERS[kind].replace("assert ", "result = ")
    if failure == "raise":
        with pytest.raises(RuntimeError, match=f"^Could not write file: {full_device}$"):
            exec(code, scope)
    else:
        exec(code, scope)
        assert scope["result"] is False
    assert stat.S_ISCHR(os.lstat(full_device).st_mode)


@pytest.mark.parametrize("kind", SAVERS)
def test_a_failed_write_leaves_the_previous_file(tmp_path, kind):
    # A file size limit makes the writes fail part-way, as a full disk would.
    target = tmp_path / "out"
    target.write_bytes(b"previous content")
    script = textwrap.dedent(f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
    """) + SETUP + textwrap.dedent(f"""
        path = {str(target)!r}
        try:
            {SAVERS[kind]}
        except (RuntimeError, AssertionError, OSError):
            print("reported")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert "reported" in run.stdout or "Alembic Exception" in run.stdout
    assert target.read_bytes() == b"previous content"
    assert leftovers(tmp_path, "out") == []


def test_temporaries_of_killed_writers_are_removed_by_the_next_save(tmp_path):
    finished = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                              capture_output=True, text=True, check=True)
    dead = int(finished.stdout)
    stale = tmp_path / f".velmar-{dead}-0.tmp"
    stale.write_bytes(b"x" * 1000)
    live = tmp_path / f".velmar-{os.getppid()}-0.tmp"  # a writer that is still running
    live.write_bytes(b"x")
    unrelated = tmp_path / ".velmar-notes.tmp"
    unrelated.write_bytes(b"x")
    vc.StateSerializer.save(str(tmp_path / "state.bin"), vc.Solver(), vc.World())
    assert leftovers(tmp_path, "state.bin") == sorted([live.name, unrelated.name])


@pytest.mark.parametrize("kind", ["npz", "bytes", "png", "recorded-alembic"])
def test_temporaries_of_killed_layer_writers_are_removed_by_the_next_write(tmp_path, kind):
    # The writer is killed at the rename, its temporary file complete beside the target.
    target = tmp_path / "out"
    script = SETUP + textwrap.dedent(f"""
        import os, signal
        os.replace = lambda *a: os.kill(os.getpid(), signal.SIGKILL)
        path = {str(target)!r}
        {SAVERS[kind]}
    """)
    killed = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert killed.returncode == -9
    assert leftovers(tmp_path)  # the killed writer's temporary file
    save(kind, target)
    assert leftovers(tmp_path, "out") == []


@pytest.mark.parametrize("kind", ["npz", "bytes", "png"])
def test_a_device_is_written_into_not_replaced(full_device, kind):
    with pytest.raises(OSError if kind != "npz" else RuntimeError, match="No space left"):
        save(kind, full_device)
    assert stat.S_ISCHR(os.lstat(full_device).st_mode)


@pytest.mark.parametrize("kind, message", [
    ("material", "^Could not open file: {}$"), ("scene", "^Could not open file: {}$"),
    ("state", r"^Invalid directory\.$"), ("alembic", "^open failed$"), ("obj", None),
])
def test_a_directory_is_refused(tmp_path, kind, message):
    target = tmp_path / "dir"
    target.mkdir()
    if message is None:
        save(kind, target)  # an OBJ that cannot be created is skipped silently
    else:
        with pytest.raises(RuntimeError, match=message.format(target)):
            save(kind, target)
    assert target.is_dir() and list(target.iterdir()) == []
    assert leftovers(tmp_path, "dir") == []


def test_an_engine_writer_killed_while_writing_leaves_nothing(tmp_path):
    # The cache's bytes go to a file with no name until they are complete, so a writer killed
    # between two frames leaves no temporary file for anyone to clean up.
    target = tmp_path / "cache.abc"
    script = SETUP + textwrap.dedent(f"""
        import os, signal
        positions = np.array([p.get_position() for p in solver.get_particles()])
        e = vc.AlembicExporter()
        assert e.open({str(target)!r}, ["sheet"], positions, [list(cloth.get_triangles())],
                      [cloth.get_particle_indices()])
        for _ in range(50):
            e.write_frame(positions, 0.0)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    killed = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert killed.returncode == -9, killed.stderr
    assert leftovers(tmp_path) == []
