import json
import math

import numpy as np
import pytest

import velmar

FLAT = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z


def drop_after_half_a_second(engine_units, substeps):
    sim = velmar.Simulation(engine_units=engine_units)
    sim.solver.set_substeps(substeps)
    sim.add_grid_cloth("sheet", 6, 6, 0.1, origin=(0.0, 10.0, 0.0), rotation=FLAT)
    start = sim.positions[:, 1].mean()
    sim.step(30)
    return start - sim.positions[:, 1].mean()


def test_motion_does_not_depend_on_the_substep_count_by_default():
    d15, d30 = drop_after_half_a_second(False, 15), drop_after_half_a_second(False, 30)
    assert abs(d15 - d30) < 0.05 * max(d15, d30)
    # The raw engine damps per substep: twice the substeps, a clearly shorter fall.
    raw15, raw30 = drop_after_half_a_second(True, 15), drop_after_half_a_second(True, 30)
    assert raw30 < 0.8 * raw15


def wind_push(engine_units, material):
    sim = velmar.Simulation(engine_units=engine_units)
    sim.set_wind((0.0, 0.0, 2.0), air_density=1.2)
    sim.add_grid_cloth("sheet", 8, 8, 0.1, origin=(0.0, 1.0, 0.0), material=material,
                       pin=("by_height", 0.0, 0.01))
    sim.step(60)
    return sim.positions[:, 2].mean()


def test_density_decides_how_far_wind_pushes_a_hanging_cloth():
    silk, leather = wind_push(False, "silk"), wind_push(False, "leather")
    assert silk > 0.1 and leather > 0.02
    assert silk > 1.2 * leather
    # The engine's unit particle masses leave both nearly still, and nearly alike.
    assert wind_push(True, "silk") < 0.01


def test_grid_line_bends_sit_across_row_and_column_edges():
    rows, cols = 4, 5
    bends = velmar.motion.grid_line_bends(rows, cols)
    # Interior row edges: (rows - 2) x (cols - 1); interior column edges: (rows - 1) x (cols - 2).
    assert len(bends) == (rows - 2) * (cols - 1) + (rows - 1) * (cols - 2)
    triangles = set()
    for r in range(rows - 1):
        for c in range(cols - 1):
            p00, p01, p10, p11 = r * cols + c, r * cols + c + 1, (r + 1) * cols + c, \
                (r + 1) * cols + c + 1
            triangles |= {frozenset((p00, p01, p11)), frozenset((p00, p11, p10))}
    for p1, p2, p3, p4 in bends.tolist():
        (r1, c1), (r2, c2) = divmod(p1, cols), divmod(p2, cols)
        assert abs(r1 - r2) + abs(c1 - c2) == 1  # a row or column edge, not a diagonal
        assert frozenset((p1, p2, p3)) in triangles and frozenset((p1, p2, p4)) in triangles


def test_believable_defaults_are_opt_out():
    raw = velmar.Simulation(engine_units=True)
    raw.add_grid_cloth("sheet", 3, 3, 0.1)
    raw.step(1)
    np.testing.assert_array_equal(raw.solver.get_damping_view(), 0.99)
    tuned = velmar.Simulation()
    tuned.add_grid_cloth("sheet", 3, 3, 0.1)
    tuned.step(1)
    factor = tuned.motion.damping_per_second ** (1.0 / (60.0 * 15))
    np.testing.assert_allclose(tuned.solver.get_damping_view(), factor)


def test_flag_example_flutters_in_its_wind():
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("flag"))
    scene = json.loads(velmar.presets.example_path("flag").read_text())
    assert np.linalg.norm(scene["physics"]["environment"]["wind"]) == pytest.approx(5.0)
    tip = sim.cloth_range("flag")[1] - 1
    sim.step(60)  # swung out under gravity and wind; what moves the tip now is the gusting
    track = []
    sim.step(30, on_frame=lambda s: track.append(s.positions[tip].copy()))
    travel = np.linalg.norm(np.ptp(np.array(track), axis=0))
    assert travel > 0.10


@pytest.mark.parametrize("keep", [-0.5, math.nan, math.inf])
def test_unusable_damping_is_refused_before_the_frame_runs(keep):
    sim = velmar.Simulation()
    sim.add_grid_cloth("sheet", 3, 3, 0.1)
    sim.motion.damping_per_second = keep
    before = sim.positions_copy()
    with pytest.raises(ValueError, match="damping_per_second must be a finite number >= 0"):
        sim.step(1)
    assert sim.frame == 0
    np.testing.assert_array_equal(sim.positions, before)
