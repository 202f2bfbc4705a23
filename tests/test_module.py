"""The module frame: identity, import guard, class registration, conversions, errors."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _velmar_core as vc

REGISTRATION_ORDER = [
    "Triangle", "PinMode", "Pin", "ClothMaterial", "AeroFace", "FabricInfo", "ColliderInfo",
    "SceneHeader", "StateInfo", "Force", "GravityForce", "AerodynamicForce", "Particle",
    "Constraint", "DistanceConstraint", "BendingConstraint", "AttachmentConstraint", "Collider",
    "PlaneCollider", "SphereCollider", "CapsuleCollider", "MeshCollider", "SpatialHash", "World",
    "Solver", "ClothMesh", "Cloth", "OBJLoader", "ConfigLoader", "SceneLoader", "SceneExporter",
    "StateSerializer", "Logger", "AlembicExporter", "AlembicMeshReader", "OBJExporter",
]


def test_module_identity():
    assert vc.__name__ == "_velmar_core"
    assert vc.__doc__ == "Brova: Professional XPBD Simulation Engine"


def test_classes_are_registered_in_order_and_nothing_else_is_public():
    public = [name for name in vc.__dict__ if not name.startswith("_")]
    assert public == REGISTRATION_ORDER


def test_velmar_package_reexports_the_core():
    import velmar

    assert velmar.Solver is vc.Solver
    # help(velmar) opens with Velmar's own text and keeps the core's after it.
    assert velmar.__doc__.startswith("Velmar: an XPBD cloth simulation engine.")
    assert velmar.__doc__.rstrip().endswith(vc.__doc__)
    # The written-out export list stays the core's classes plus the layer's names.
    core = [name for name in dir(vc) if not name.startswith("_")]
    layer = ["Simulation", "BlowUpError", "ExportError", "Recording", "arrays", "motion",
             "presets", "recorders", "textile", "garments"]
    assert sorted(velmar.__all__) == sorted(core + layer)
    assert all(getattr(velmar, name) is not None for name in velmar.__all__)


def test_typed_user_code_passes_mypy_strict(tmp_path, monkeypatch):
    mypy = pytest.importorskip("mypy.api")
    root = velmar_package_root()
    # An installed velmar is found as any installed typed package is (mypy refuses
    # site-packages on its path); a checkout's python/ folder has to be named.
    if root.name not in ("site-packages", "dist-packages"):
        monkeypatch.setenv("MYPYPATH", str(root))
    (tmp_path / "user.py").write_text(
        "from velmar import Simulation\n"
        "import velmar\n"
        "sim = Simulation.from_scene(velmar.presets.example_path('drape'), fps=60)\n"
        "with sim.record(abc='out/drape.abc', npz='out/drape.npz'):\n"
        "    sim.step(120)\n"
        "print(sim.positions.shape)\n"
        "sim.record(npz=3.5)\n")
    # Imports followed silently: velmar is checked as an installed typed package is.
    out, err, status = mypy.run([
        "--strict", "--follow-imports=silent", "--cache-dir", str(tmp_path / "cache"),
        "--python-version", "3.14", str(tmp_path / "user.py")])
    errors = [line for line in out.splitlines() if ": error:" in line]
    # Only the deliberately wrong argument: record() is typed, and the import is exported.
    assert len(errors) == 1 and "user.py:7:" in errors[0] and "[arg-type]" in errors[0], out + err


def velmar_package_root():
    import velmar

    return Path(velmar.__file__).parent.parent


def _other_interpreters():
    found = []
    pyenv = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    for minor in ("3.13", "3.11"):
        candidates = sorted(pyenv.glob(f"{minor}.*/bin/python{minor}")) if pyenv.is_dir() else []
        exe = str(candidates[-1]) if candidates else shutil.which(f"python{minor}")
        if exe:
            found.append(exe)
    return found


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_import_under_another_python_fails_with_version_mismatch(interpreter, tmp_path):
    if interpreter is None:
        pytest.skip("no Python 3.13 or 3.11 interpreter on this machine")
    shutil.copy(vc.__file__, tmp_path / "_velmar_core.so")
    # Lazy binding lets the loader reach the module's own guard before it trips over a
    # symbol that only 3.14 exports.
    probe = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import _velmar_core\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    out = subprocess.run([interpreter, "-c", probe], capture_output=True, text=True, check=True)
    message, version = out.stdout.splitlines()[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
        f"version is incompatible: {version}."
    )


@pytest.mark.parametrize(
    "value",
    [
        [1, 2, 3],
        (1.0, 2.0, 3.0),
        np.array([1, 2, 3], dtype=np.int32),
        np.array([1.0, 2.0, 3.0]),
        np.array([[1.0], [2.0], [3.0]]),
        np.array([1, 2, 3], dtype=np.float32),
    ],
    ids=["int-list", "tuple", "int-array", "shape-3", "shape-3x1", "float32"],
)
def test_vector_accepts_what_numpy_turns_into_three_doubles(value):
    force = vc.GravityForce(value)
    result = force.get_gravity()
    assert result.dtype == np.float64 and result.shape == (3,)
    np.testing.assert_array_equal(result, [1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "value",
    [np.zeros((1, 3)), [1.0, 2.0, 3.0, 4.0], np.zeros((3, 2)), [1.0, 2.0], "abc", None],
    ids=["shape-1x3", "length-4", "shape-3x2", "length-2", "string", "none"],
)
def test_vector_refuses_other_shapes(value):
    with pytest.raises(TypeError):
        vc.GravityForce(value)


def test_returned_vectors_are_copies():
    force = vc.GravityForce([0.0, -9.81, 0.0])
    g = force.get_gravity()
    g[1] = 100.0
    assert force.get_gravity()[1] == -9.81
    assert g.flags.writeable


def test_quaternion_crosses_as_x_y_z_w():
    # A half turn about x (x=1, w=0) maps the grid's +y rows to -y.
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    solver = vc.Solver()
    vc.ClothMesh().init_grid(2, 1, 1.0, cloth, solver, [0, 0, 0], [1.0, 0.0, 0.0, 0.0])
    np.testing.assert_allclose(solver.get_particles()[1].get_position(), [0.0, -1.0, 0.0])


@pytest.mark.parametrize("bad", [[0, 0, 1], np.zeros((1, 4)), [0, 0, 0, 0, 1]])
def test_quaternion_refuses_other_shapes(bad):
    with pytest.raises(TypeError):
        vc.ClothMesh().init_grid(1, 1, 1.0, vc.Cloth("c", vc.ClothMaterial(1, 0, 0, 0)),
                                 vc.Solver(), [0, 0, 0], bad)


def test_float_is_refused_where_an_int_is_expected(solver):
    with pytest.raises(TypeError):
        solver.set_substeps(1.5)
    solver.set_substeps(np.int64(4))  # objects with an integer index are fine
    assert solver.get_substeps() == 4


def test_native_errors_translate_to_python_exceptions(solver, world):
    solver.add_particle(vc.Particle([0, 0, 0]))
    with pytest.raises(IndexError, match="particle index 3 out of range for 1 particles"):
        solver.add_distance_constraint(0, 3, 0.0)
    with pytest.raises(ValueError):
        solver.update(world, 0.0)


def test_class_without_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        vc.Force()


@pytest.mark.parametrize(
    "call",
    [
        lambda w, s: w.add_force(None),
        lambda w, s: w.add_collider(None),
        lambda w, s: w.add_cloth(None),
        lambda w, s: vc.Cloth("c", None),
        lambda w, s: s.update(None, 0.1),
    ],
    ids=["force", "collider", "cloth", "material", "world"],
)
def test_none_is_refused_for_engine_objects(world, solver, call):
    with pytest.raises(TypeError):
        call(world, solver)


def test_forces_are_shared_with_the_world(world, solver):
    gravity = vc.GravityForce([0.0, 0.0, 0.0])
    world.add_force(gravity)
    solver.add_particle(vc.Particle([0, 0, 0]))
    gravity.set_gravity([0.0, -10.0, 0.0])  # changed after it was added
    solver.set_substeps(1)
    solver.update(world, 0.1)
    assert solver.get_particles()[0].get_position()[1] == pytest.approx(-10.0 * 0.1**2)
