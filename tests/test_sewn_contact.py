"""Panels sewn with stitches, against the continuous self-collision of the layer: the stitches
pull a seam's two edges onto each other, where the pass used to see the panels' triangles
collide, put the seam back every substep and leave it behind while the rest of the cloth moved
on (edges 8 x their length, frames 200 x slower as the searches widened with them)."""

import json

import numpy as np
import pytest

import velmar
from test_self_contact_refresh import crossings

ROWS, COLS, SPACING = 12, 30, 0.025


def lift(frame, degrees):
    """The arm's keyframe turned `degrees` about the shoulder at x = -0.6 (arm centre at x = 0)."""
    a = np.radians(degrees)
    centre = np.array([-0.6, 1.0, 0.0]) + 0.6 * np.array([np.cos(a), np.sin(a), 0.0])
    return [frame, list(centre), [0.0, 0.0, np.sin(a / 2), np.cos(a / 2)]]


@pytest.fixture(scope="module")
def sewn(tmp_path_factory):
    """Two 12 x 30 panels either side of an arm, sewn along their top and bottom rows, the arm
    lifted 40 degrees over frames 20 to 60; positions and put-backs after frame 20 and 60."""
    panel = {"type": "grid", "rows": ROWS, "cols": COLS, "spacing": SPACING,
             "material": "cotton"}
    scene = {
        "version": "2.0", "type": "scene", "name": "sewn panels",
        "physics": {"substeps": 15, "iterations": 2, "gravity": [0.0, -9.81, 0.0],
                    "collision": {"thickness": 0.02}},
        "fabrics": [dict(panel, name="front", translation=[-0.3625, 0.8625, 0.1]),
                    dict(panel, name="back", translation=[-0.3625, 0.8625, -0.1])],
        "colliders": [{"type": "capsule", "name": "arm", "start": [-0.6, 1.0, 0.0],
                       "end": [0.6, 1.0, 0.0], "radius": 0.06, "friction": 0.5}],
        "velmar": {
            "seams": [{"a": "front", "a_edge": edge, "b": "back", "b_edge": edge,
                       "compliance": 1e-5} for edge in ("top", "bottom")],
            "animations": {"arm": [lift(0, 0.0), lift(20, 0.0), lift(60, 40.0)]},
        },
    }
    path = tmp_path_factory.mktemp("sewn") / "sewn.json"
    path.write_text(json.dumps(scene))
    sim = velmar.Simulation.from_scene(path)
    sim.solver.set_thread_count(2)
    sim.step(20)
    settled = (sim.positions.copy(), sim.solver.get_self_collision_reverts())
    sim.step(40)
    return sim, settled, (sim.positions.copy(), sim.solver.get_self_collision_reverts())


def grid_edges():
    ids = np.arange(ROWS * COLS).reshape(ROWS, COLS)
    return np.vstack([np.c_[ids[:, :-1].ravel(), ids[:, 1:].ravel()],
                      np.c_[ids[:-1].ravel(), ids[1:].ravel()]])


def welded_mesh(positions):
    """Both panels as one surface: each back seam particle replaced by its front partner, so an
    edge leaving the seam shares that vertex with the triangles across it."""
    n = ROWS * COLS
    ids = np.arange(n).reshape(ROWS, COLS)
    a, b = ids[:-1, :-1].ravel(), ids[:-1, 1:].ravel()
    c, d = ids[1:, :-1].ravel(), ids[1:, 1:].ravel()
    panel = np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])
    partner = np.arange(2 * n)
    seam = np.r_[0:COLS, (ROWS - 1) * COLS:ROWS * COLS]
    partner[n + seam] = seam
    return positions, partner[np.vstack([panel, panel + n])]


def test_the_seams_close_and_the_lifted_panels_keep_their_shape(sewn):
    sim, (settled, _), (lifted, _) = sewn
    n = ROWS * COLS
    seam = np.r_[0:COLS, (ROWS - 1) * COLS:ROWS * COLS]
    assert np.linalg.norm(settled[seam] - settled[n + seam], axis=1).max() < 0.01
    edges = grid_edges()
    for panel in (lifted[:n], lifted[n:]):
        stretch = np.linalg.norm(panel[edges[:, 0]] - panel[edges[:, 1]], axis=1) / SPACING
        assert stretch.max() < 1.3
    # The sleeve went up with the arm: its middle rose with the arm's centre (0.39 m).
    assert lifted[:, 1].mean() - settled[:, 1].mean() > 0.2


def test_no_put_backs_at_the_seams_and_nothing_crosses(sewn):
    sim, (_, reverts_settled), (lifted, reverts_lifted) = sewn
    assert reverts_lifted - reverts_settled < 0.01 * 2 * ROWS * COLS * 15 * 40
    assert crossings(*welded_mesh(lifted)) == 0
