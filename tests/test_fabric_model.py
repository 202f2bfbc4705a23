"""The fabric model: physical units, bending at every mesh size, inextensible at the pins,
damping that leaves rigid motion alone, and materials that carry measured fabric values."""

import json
import math

import numpy as np
import pytest

import _velmar_core as vc
import velmar
from velmar import textile

FLAT = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z
KES_BENDING = 9.80665e-5  # N*m per gf*cm^2/cm


def fold_angle(x):
    """Unsigned angle between the normals of (x0, x1, x2) and (x0, x1, x3), in degrees: 0 for
    a flat hinge."""
    e = x[1] - x[0]
    n1 = np.cross(e, x[2] - x[0])
    n2 = np.cross(x[3] - x[0], e)
    cos = n1 @ n2 / (np.linalg.norm(n1) * np.linalg.norm(n2))
    return math.degrees(math.acos(max(-1.0, min(1.0, cos))))


def folded_hinge(side):
    """A hinge of two right triangles with legs `side`, folded to 90 degrees about the edge
    x0-x1 (along z): x2 lies in the floor, x3 stands up."""
    return np.array([[0.0, 0.0, 0.0], [0.0, 0.0, side], [side, 0.0, 0.0], [0.0, side, 0.0]])


@pytest.mark.parametrize("fast", [False, True], ids=["exact", "fast"])
@pytest.mark.parametrize("side", [0.001, 0.01, 0.1])
def test_a_folded_hinge_unfolds_at_every_size(side, fast):
    world, solver = vc.World(), vc.Solver()
    solver.set_fast_mode(fast)
    for p in folded_hinge(side):
        solver.add_particle(vc.Particle(p.tolist()))
    solver.add_bending_constraint(0, 1, 2, 3, 0.0, 0.0)
    assert fold_angle(folded_hinge(side)) == pytest.approx(90.0)
    for _ in range(60):
        solver.update(world, 1 / 60)
    end = np.array([p.get_position() for p in solver.get_particles()])
    assert fold_angle(end) < 1.0


@pytest.mark.parametrize("side", [0.001, 0.01, 0.1])
def test_a_fabric_hinge_bends_back_at_every_size(tmp_path, side):
    # Built flat, then folded square by hand: the fabric springs back towards flat (no gravity).
    flat = folded_hinge(side)
    flat[3] = [-side, 0.0, side / 2]  # across the edge from x2, in the same plane
    sim = still_air_sim(world=vc.World())
    sim.add_mesh_cloth("hinge", write_obj(tmp_path / "hinge.obj", flat, [(0, 1, 2), (1, 0, 3)]),
                       material="denim")
    for i in range(3):
        sim.solver.add_pin(i, sim.positions[i].tolist())
    folded = sim.positions_copy()
    folded[3] = [0.0, side, side / 2]
    sim.set_positions(folded, keep_velocity=False)
    assert fold_angle(sim.positions_copy()) == pytest.approx(90.0)
    sim.step(180)
    assert fold_angle(sim.positions_copy()) < 5.0


def write_obj(path, vertices, triangles):
    lines = [f"v {x:.9g} {y:.9g} {z:.9g}" for x, y, z in vertices]
    lines += [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in triangles]
    path.write_text("\n".join(lines) + "\n")
    return path


def still_air_sim(**kwargs):
    sim = velmar.Simulation(**kwargs)
    sim.motion.still_air_drag = False
    sim.world.set_thickness(0.0)
    return sim


def test_the_layer_runs_the_fabric_model_and_engine_units_do_not():
    assert velmar.Simulation().solver.get_fabric_model()
    assert not velmar.Simulation(engine_units=True).solver.get_fabric_model()
    assert not vc.Solver().get_fabric_model()


def test_masses_come_from_areal_density_and_area():
    sim = still_air_sim()
    sim.add_grid_cloth("sheet", 11, 21, 0.05, material="denim", rotation=FLAT)
    w = sim.solver.get_inverse_masses_view()
    mass = float((1.0 / w).sum())
    del w
    area = (10 * 0.05) * (20 * 0.05)
    assert mass == pytest.approx(velmar.presets.load("denim").density * area, rel=1e-9)


def test_free_fall_in_still_air_is_half_g_t_squared():
    sim = still_air_sim()
    sim.add_grid_cloth("sheet", 6, 6, 0.1, origin=(0.0, 10.0, 0.0), rotation=FLAT,
                       material="silk")
    start = sim.positions[:, 1].mean()
    sim.step(60)
    assert start - sim.positions[:, 1].mean() == pytest.approx(9.81 / 2, rel=0.01)


def test_a_rigidly_spinning_sheet_keeps_its_spin():
    # Damping acts on deformation only: a sheet turning as a rigid body in weightless still air
    # keeps its angular speed.
    sim = still_air_sim(world=vc.World())  # a world of its own: no gravity
    sim.add_grid_cloth("sheet", 9, 9, 0.05, origin=(-0.2, 1.0, 0.2), rotation=FLAT)
    centre = sim.positions.mean(axis=0)
    omega = 2.0  # rad/s about y
    r = sim.positions_copy() - centre
    sim.set_velocities(np.cross([0.0, omega, 0.0], r))
    sim.step(60)
    v = sim.velocities
    r = sim.positions_copy() - sim.positions.mean(axis=0)
    spin = np.cross(r, v)[:, 1].sum() / (r[:, [0, 2]] ** 2).sum()
    assert spin == pytest.approx(omega, rel=0.02)


def test_an_undamped_swinging_sheet_never_gains_energy():
    # 10 s of a sheet swinging from one corner at the default substeps, no damping, no air.
    sim = still_air_sim()
    material = velmar.presets.load("cotton")
    material.damping = 0.0
    cloth = sim.add_grid_cloth("sheet", 15, 15, 0.5 / 14, origin=(0.0, 2.0, 0.0),
                               rotation=FLAT, material=material)
    corner = cloth.get_particle_indices()[0]
    sim.solver.add_pin(corner, sim.positions[corner].tolist())
    w = sim.solver.get_inverse_masses_view().copy()
    mass = np.where(w > 0, 1.0 / np.where(w > 0, w, 1.0), 0.0)

    def energies():
        v = sim.velocities
        kinetic = float(0.5 * (mass * (v ** 2).sum(axis=1)).sum())
        return kinetic + float((mass * 9.81 * (sim.positions[:, 1] - 2.0)).sum()), kinetic

    start, _ = energies()
    gain, swing = -math.inf, 0.0
    for _ in range(600):
        sim.step(1)
        energy, kinetic = energies()
        gain, swing = max(gain, energy - start), max(swing, kinetic)
    assert swing > 0.01  # it did swing
    assert gain <= 0.01 * swing


def grid_edges(n):
    rows = [(r * n + c, r * n + c + 1) for r in range(n) for c in range(n - 1)]
    cols = [(r * n + c, (r + 1) * n + c) for r in range(n - 1) for c in range(n)]
    return np.array(rows + cols)


def test_a_sheet_hanging_from_two_corners_does_not_stretch():
    n = 40
    sim = velmar.Simulation()
    cloth = sim.add_grid_cloth("sheet", n, n, 1.0 / (n - 1), origin=(0.0, 2.0, 0.0))
    ids = cloth.get_particle_indices()
    for i in (ids[(n - 1) * n], ids[n * n - 1]):
        sim.solver.add_pin(i, sim.positions[i].tolist())
    edges = grid_edges(n)
    rest = 1.0 / (n - 1)
    worst = 0.0
    for _ in range(120):
        sim.step(1)
        p = sim.positions
        worst = max(worst, np.linalg.norm(p[edges[:, 0]] - p[edges[:, 1]], axis=1).max() / rest - 1)
    assert worst <= 0.05


def test_a_mesh_finer_than_the_thickness_lies_still():
    # Particles closer than the thickness at rest are neighbours, not layers to push apart.
    sim = velmar.Simulation()
    sim.world.set_thickness(0.02)
    sim.add_grid_cloth("fine", 20, 20, 0.005, origin=(0.0, 0.001, 0.0), rotation=FLAT)
    sim.add_plane("floor")
    start = sim.positions_copy()
    sim.step(30)
    moved = np.linalg.norm(sim.positions[:, [0, 2]] - start[:, [0, 2]], axis=1).max()
    assert moved < 1e-3


@pytest.mark.parametrize("field, value", [
    ("density", 0.0), ("stretch_stiffness", math.nan), ("stretch_stiffness_weft", -1.0),
    ("shear_stiffness", -1.0), ("bending_rigidity", math.inf), ("damping", math.nan),
    ("max_strain", 0.0)])
def test_an_unusable_fabric_material_is_refused_before_building(field, value):
    material = velmar.presets.load("cotton")
    setattr(material, field, value)
    for build in ("grid", "mesh"):
        solver = vc.Solver()
        solver.set_fabric_model(True)
        cloth = vc.Cloth("c", material)
        with pytest.raises(ValueError, match=field):
            if build == "grid":
                vc.ClothMesh().init_grid(3, 3, 0.1, cloth, solver)
            else:
                vc.ClothMesh().build_from_mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2],
                                               cloth, solver, "tri")
        assert len(solver.get_particles()) == 0


class TestMaterialFiles:
    FABRIC = {"stretch_stiffness": 8000.0, "shear_stiffness": 50.0,
              "bending_rigidity": 2e-5, "damping": 0.25, "max_strain": None}

    def document(self, fabric):
        return {"type": "material", "density": 0.2,
                "compliance": {"structural": 1e-6, "shear": 1e-6, "bending": 1e-3},
                "fabric": fabric}

    def test_fabric_values_are_read_with_weft_following_warp(self, tmp_path):
        path = tmp_path / "m.json"
        path.write_text(json.dumps(self.document(self.FABRIC)))
        m = vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
        vc.ConfigLoader.load_material(str(path), m)
        assert (m.stretch_stiffness, m.stretch_stiffness_weft) == (8000.0, 8000.0)
        assert (m.bending_rigidity, m.bending_rigidity_weft) == (2e-5, 2e-5)
        assert (m.shear_stiffness, m.damping, m.max_strain) == (50.0, 0.25, math.inf)

    def test_saving_keeps_fabric_values_and_leaves_plain_materials_as_they_were(self, tmp_path):
        m = vc.ClothMaterial(0.2, 1e-6, 1e-6, 1e-3)
        vc.ConfigLoader.save_material(str(tmp_path / "plain.json"), m, "plain")
        assert "fabric" not in json.loads((tmp_path / "plain.json").read_text())
        m.bending_rigidity_weft = 3e-6
        m.max_strain = math.inf
        vc.ConfigLoader.save_material(str(tmp_path / "fabric.json"), m, "fabric")
        back = vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
        vc.ConfigLoader.load_material(str(tmp_path / "fabric.json"), back)
        assert (back.bending_rigidity_weft, back.max_strain) == (3e-6, math.inf)
        assert back.bending_rigidity == m.bending_rigidity

    @pytest.mark.parametrize("fabric, error", [
        (5, ValueError), ({"bending_rigidity": "stiff"}, RuntimeError)])
    def test_a_bad_fabric_entry_changes_nothing(self, tmp_path, fabric, error):
        path = tmp_path / "m.json"
        path.write_text(json.dumps(self.document(fabric)))
        m = vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
        before = m.bending_rigidity
        with pytest.raises(error):
            vc.ConfigLoader.load_material(str(path), m)
        assert m.bending_rigidity == before


def test_a_simulation_takes_measured_values_for_its_material():
    sim = velmar.Simulation()
    cloth = sim.add_grid_cloth("sheet", 3, 3, 0.1, material={
        "preset": "denim", "bending_rigidity": 2e-5, "max_strain": None})
    m = cloth.get_material()
    assert (m.bending_rigidity, m.bending_rigidity_weft, m.max_strain) == (2e-5, 2e-5, math.inf)
    assert m.density == velmar.presets.load("denim").density


@pytest.mark.parametrize("values, match", [
    ({"bending": 1e-5}, "unknown material value"),
    ({"shear_stiffness": -1.0}, "finite number >= 0"),
    ({"damping": math.nan}, "finite number >= 0")])
def test_unusable_material_values_are_refused(values, match):
    sim = velmar.Simulation()
    with pytest.raises(ValueError, match=match):
        sim.add_grid_cloth("sheet", 3, 3, 0.1, material=values)
    assert not sim.cloths


# Published drape coefficient bands (docs/materials.md).
DRAPE_BANDS = {"silk": (0.20, 0.40), "cotton": (0.60, 0.76), "denim": (0.70, 0.90),
               "wool": (0.40, 0.70), "leather": (0.47, 0.70)}


@pytest.fixture(scope="module")
def drapes():
    return {name: textile.drape_test(name, spacing=0.0125, seconds=6.0) for name in DRAPE_BANDS}


@pytest.mark.parametrize("name", sorted(DRAPE_BANDS))
def test_presets_drape_inside_their_published_bands(drapes, name):
    low, high = DRAPE_BANDS[name]
    result = drapes[name]
    assert result.settled
    assert low <= result.coefficient <= high
    assert 3 <= result.folds <= 12


def test_silk_cotton_and_denim_are_told_apart_by_a_drapemeter(drapes):
    silk, cotton, denim = (drapes[n].coefficient for n in ("silk", "cotton", "denim"))
    assert cotton - silk >= 0.1 and denim - cotton >= 0.1


@pytest.mark.parametrize("name", ["silk", "cotton", "denim"])
def test_cantilever_bending_length_follows_the_measured_rigidity(name):
    # Peirce's bending length from the simulated strip against (B / w)^(1/3) from the preset's
    # published bending rigidity and weight.
    result = textile.cantilever_test(name, spacing=0.01, seconds=5.0)
    material = velmar.presets.load(name)
    expected = (material.bending_rigidity / (material.density * 9.81)) ** (1 / 3)
    assert result.settled
    assert result.bending_length == pytest.approx(expected, rel=0.10)


@pytest.mark.parametrize("name", ["cotton", "denim"])
def test_a_grid_strip_bends_by_the_measured_rigidity_too(name):
    # The same measure on a grid cloth, whose hinges (rows, columns, diagonals) are calibrated
    # apart from a mesh's: half the rigidity would give 0.79 times the bending length.
    result = textile.cantilever_test(name, spacing=0.01, seconds=5.0, layout="grid")
    material = velmar.presets.load(name)
    expected = (material.bending_rigidity / (material.density * 9.81)) ** (1 / 3)
    assert result.settled
    assert result.bending_length == pytest.approx(expected, rel=0.10)


def test_a_hanging_strip_stretches_no_more_than_its_limit():
    # Three rows of 5 cm hang from the top one, of a cotton made almost without stretch
    # stiffness (0.01 N/m): elastically a lower row's weight, rho s^2 g = 3.7e-3 N a column,
    # would stretch an edge of stiffness E A / L^2 = 0.01 N/m by 3.7e-3 / (0.01 * 0.05) = 740 %.
    # The fabric's stretch limit (3 %) alone holds each warp edge within it (the tethers to
    # the pins, which would hold it too, are off).
    material = velmar.presets.load("cotton")
    material.stretch_stiffness = material.stretch_stiffness_weft = 0.01
    rows, cols, spacing = 3, 3, 0.05
    weight = material.density * spacing**2 * 9.81
    assert weight / (0.01 * spacing) > 100 * material.max_strain
    sim = velmar.Simulation()
    sim.solver.set_tethers(False)
    cloth = sim.add_grid_cloth("strip", rows, cols, spacing, material=material,
                               origin=(0.0, 1.5, 0.0))
    ids = np.asarray(cloth.get_particle_indices())
    sim.pin(ids[(rows - 1) * cols:].tolist())
    sim.step(60)
    grid = sim.positions_copy()[ids].reshape(rows, cols, 3)
    strain = np.linalg.norm(grid[1:] - grid[:-1], axis=2) / spacing - 1.0
    assert strain.max() == pytest.approx(material.max_strain, abs=1e-3)  # held at the limit


def test_the_stretch_limit_stops_a_pair_flying_apart_without_a_bounce():
    # Two particles 10 cm apart fly apart at 1 m/s each, joined by an edge of almost no
    # stiffness. The limit catches them at 1.03 x 10 cm, inelastically, as a yarn pulled taut:
    # their separating speed is gone (no bounce back at 1 m/s), and their centre of mass,
    # which nothing outside pushes, has not moved.
    material = velmar.presets.load("cotton")
    material.stretch_stiffness = material.stretch_stiffness_weft = 0.01
    sim = still_air_sim(world=vc.World())
    sim.add_grid_cloth("pair", 1, 2, 0.1, material=material)
    sim.set_velocities(np.array([[-1.0, 0.0, 0.0], [1.0, 0.0, 0.0]]))
    sim.step(5)
    ends = sim.positions_copy()
    assert np.linalg.norm(ends[1] - ends[0]) == pytest.approx(0.1 * (1 + material.max_strain),
                                                              abs=1e-3)
    assert np.abs(sim.velocities).max() < 0.01
    assert ends.mean(axis=0) == pytest.approx([0.05, 0.0, 0.0], abs=1e-9)


def test_the_fabric_model_gives_the_same_bytes_on_one_and_two_threads():
    def run(threads):
        sim = velmar.Simulation()
        sim.solver.set_thread_count(threads)
        cloth = sim.add_grid_cloth("sheet", 34, 34, 0.03, origin=(0.0, 1.2, 0.0),
                                   material="silk")
        ids = cloth.get_particle_indices()
        for i in (ids[-34], ids[-1]):
            sim.solver.add_pin(i, sim.positions[i].tolist())
        sim.add_sphere("ball", (0.5, 0.6, 0.1), 0.2)
        sim.step(40)
        assert sim.solver.get_frame_threads() == threads
        return sim.positions_copy()

    np.testing.assert_array_equal(run(1), run(2))


def test_an_interrupted_frame_gives_pinned_particles_their_masses_back():
    # Rigid pins are held massless during a frame; a frame that stops early must undo that.
    sim = velmar.Simulation()
    cloth = sim.add_grid_cloth("sheet", 5, 5, 0.1, origin=(0.0, 1.0, 0.0))
    corner = cloth.get_particle_indices()[-1]
    sim.solver.add_pin(corner, sim.positions[corner].tolist())
    before = sim.solver.get_inverse_masses_view().copy()
    sim.solver.interrupt()
    with pytest.raises(RuntimeError, match="interrupted"):
        sim.solver.update(sim.world, 1 / 60)
    np.testing.assert_array_equal(sim.solver.get_inverse_masses_view(), before)
    sim.step(2)
    np.testing.assert_array_equal(sim.solver.get_inverse_masses_view(), before)


def test_a_fabric_without_a_strain_limit_still_damps_its_deformation():
    # The damping belongs to the fabric, not to its strain limit.
    sim = still_air_sim(world=vc.World())
    material = velmar.presets.load("cotton")
    material.max_strain = math.inf
    material.damping = 0.1
    cloth = sim.add_grid_cloth("sheet", 8, 8, 0.05, material=material)
    for i in cloth.get_particle_indices()[:16]:  # two rows held: no rigid motion is left
        sim.solver.add_pin(i, sim.positions[i].tolist())
    flap = np.zeros((64, 3))
    flap[:, 2] = np.linspace(0.0, 1.0, 64)  # out of the plane, growing along the sheet
    sim.set_velocities(flap)
    start = float((sim.velocities ** 2).sum())
    sim.step(60)
    assert float((sim.velocities ** 2).sum()) < 0.01 * start


@pytest.mark.parametrize("sweeps", [-1, 65])
def test_bending_sweeps_out_of_range_are_refused(sweeps):
    solver = vc.Solver()
    solver.set_bending_sweeps(3)
    with pytest.raises(ValueError, match="bending sweeps"):
        solver.set_bending_sweeps(sweeps)
    assert solver.get_bending_sweeps() == 3
