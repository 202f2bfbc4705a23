"""The picture maker's geometry: which pixels a triangle covers, which surface is in front,
and a camera that keeps the whole scene in the picture."""

import numpy as np
import pytest

from velmar.views import preview

W = H = 10


def covered_by_brute_force(corners):
    """Pixels whose centre lies inside (or on) a 2D triangle, by testing every pixel."""
    (ax, ay), (bx, by), (cx, cy) = corners
    mask = np.zeros((H, W), bool)
    for y in range(H):
        for x in range(W):
            px, py = x + 0.5, y + 0.5
            d1 = (bx - ax) * (py - ay) - (by - ay) * (px - ax)
            d2 = (cx - bx) * (py - by) - (cy - by) * (px - bx)
            d3 = (ax - cx) * (py - cy) - (ay - cy) * (px - cx)
            mask[y, x] = (d1 >= 0 and d2 >= 0 and d3 >= 0) or (d1 <= 0 and d2 <= 0 and d3 <= 0)
    return mask


@pytest.mark.parametrize("corners", [
    [(0, 0), (10, 0), (0, 10)],           # half the square, edges through pixel centres
    [(1.2, 0.3), (8.7, 2.1), (4.4, 9.6)],  # arbitrary
    [(9.9, 9.9), (0.1, 5.0), (5.0, 0.1)],  # the other winding
    [(-5, -5), (30, 2), (2, 30)],          # larger than the picture
])
def test_triangle_covers_exactly_the_pixels_whose_centre_is_inside(corners):
    xy = np.array([corners], float)
    _, ids, bary = preview.rasterise(xy, np.ones((1, 3)), W, H)
    np.testing.assert_array_equal(ids == 0, covered_by_brute_force(corners))
    np.testing.assert_allclose(bary[ids == 0].sum(axis=1), 1.0)


def test_two_triangles_sharing_an_edge_leave_no_gap():
    square = np.array([[(0, 0), (10, 0), (10, 10)], [(0, 0), (10, 10), (0, 10)]], float)
    _, ids, _ = preview.rasterise(square, np.ones((2, 3)), W, H)
    assert (ids >= 0).all()


@pytest.mark.parametrize("order", [[0, 1], [1, 0]])
def test_the_nearer_surface_wins_whatever_the_drawing_order(order):
    # A far triangle covering everything and a near one covering the upper-left half.
    xy = np.array([[(0, 0), (20, 0), (0, 20)], [(0, 0), (10, 0), (0, 10)]], float)
    depth = np.array([[5.0] * 3, [2.0] * 3])
    zbuf, ids, _ = preview.rasterise(xy[order], depth[order], W, H)
    near = covered_by_brute_force([(0, 0), (10, 0), (0, 10)])
    near_id = order.index(1)
    assert (ids[near] == near_id).all() and (ids[~near] == 1 - near_id).all()
    np.testing.assert_allclose(zbuf[near], 2.0)


def test_fitted_camera_keeps_every_point_in_the_picture():
    rng = np.random.default_rng(7)
    points = rng.normal(size=(500, 3)) * [2.0, 0.3, 0.8] + [5.0, 1.0, -3.0]
    frame = preview.Frame(meshes=[preview.Mesh(points, np.zeros((0, 3), int), (1, 0, 0),
                                               (1, 0, 0))])
    camera = preview.fit_camera(frame, 320, 200)
    right, up, forward = camera.basis()
    rel = points - camera.eye
    depth = rel @ forward
    focal = 100 / np.tan(np.radians(camera.fov) / 2)
    x = 160 + focal * (rel @ right) / depth
    y = 100 - focal * (rel @ up) / depth
    assert (depth > 0).all()
    assert (x > 0).all() and (x < 320).all() and (y > 0).all() and (y < 200).all()
    # Fitted, not merely far away: the points reach near at least one edge.
    assert min(x.min(), 320 - x.max()) < 40 or min(y.min(), 200 - y.max()) < 30


def test_cloths_are_coloured_by_material():
    import velmar

    sim = velmar.Simulation()
    for name, material in [("a", "silk"), ("b", "denim"), ("c", "silk"), ("d", "wool")]:
        sim.add_grid_cloth(name, 3, 3, 0.1, material=material)
    frame = preview.snapshot(sim.world, sim.positions, list(sim.cloths.values()))
    fronts = [tuple(mesh.front) for mesh in frame.meshes[:4]]
    assert fronts[0] == fronts[2] and len({fronts[0], fronts[1], fronts[3]}) == 3
    assert fronts[0] == preview.CLOTH_COLOURS[0][0]  # the first material keeps the first colour


@pytest.mark.parametrize("count, fps", [(31, 30.0), (61, 30.0), (100, 60.0), (40, 15.0),
                                        (7, 24.0), (50, 12.5)])
def test_gif_frame_delays_add_up_to_the_frame_rate(count, fps):
    delays = preview.gif_durations(count, fps)
    assert len(delays) == count and all(d % 10 == 0 for d in delays)  # GIF keeps hundredths
    # Every frame ends within half a hundredth of its true time, so no drift builds up.
    ends = np.cumsum(delays)
    exact = 1000.0 * np.arange(1, count + 1) / fps
    assert np.abs(ends - exact).max() <= 5.0 + 1e-9


@pytest.mark.parametrize("count", [1, 3])
def test_an_animation_of_any_length_is_written_with_its_delays(tmp_path, count):
    from PIL import Image

    pictures = [np.full((8, 8, 3), 40 * k, np.uint8) for k in range(count)]
    preview.save_animation(pictures, tmp_path / "a.gif", 30.0)
    with Image.open(tmp_path / "a.gif") as gif:
        delays = []
        for k in range(gif.n_frames):
            gif.seek(k)
            delays.append(gif.info["duration"])
    # 30 fps in hundredths of a second: 30, 40, 30 ms ends at 33, 67, 100 rounded.
    assert delays == [30, 40, 30][:count]
