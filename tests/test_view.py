"""``velmar view``: what it shows is the recording or the scene's run, frame by frame, and a
headless Chromium draws the page it serves (software WebGL: no GPU)."""

import json
import re
import shutil
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import velmar
from velmar import views
from velmar.views.frames import gather

SCENE = {
    "type": "scene", "name": "small",
    "physics": {"substeps": 4, "iterations": 2, "gravity": [0, -9.81, 0]},
    "fabrics": [{"name": "sheet", "type": "grid", "rows": 12, "cols": 12, "spacing": 0.06,
                 "translation": [-0.33, 0.9, -0.33], "rotation": [0.7071068, 0, 0, 0.7071068]}],
    "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0.35, 0], "radius": 0.3},
                  {"type": "plane", "name": "ground"}],
}


@pytest.fixture
def scene(tmp_path):
    path = tmp_path / "small.json"
    path.write_text(json.dumps(SCENE))
    return path


@pytest.fixture
def recorded(scene, tmp_path):
    """The scene's 40 frames as an NPZ, with their positions as the engine gave them."""
    sim = velmar.Simulation.from_scene(scene)
    kept = [sim.positions_copy()]
    with sim.record(npz=tmp_path / "run.npz"):
        sim.step(40, on_frame=lambda s: kept.append(s.positions_copy()))
    return tmp_path / "run.npz", np.array(kept)


def test_a_recording_is_shown_frame_by_frame_among_its_scenes_colliders(recorded, scene):
    path, positions = recorded
    shots = views.of_recording(path, scene)
    assert shots.frames.tolist() == list(range(41)) and shots.fps == 60
    cloth, ball = shots.parts  # the ground is a floor, not a mesh
    np.testing.assert_allclose(cloth.vertices, positions, atol=1e-6)
    assert cloth.moves and not ball.moves
    # The ball's mesh lies on its sphere.
    radii = np.linalg.norm(ball.vertices[0] - [0, 0.35, 0], axis=1)
    np.testing.assert_allclose(radii, 0.3, rtol=1e-6)
    assert [tuple(normal) for _, normal in shots.planes] == [(0, 1, 0)]
    alone = views.of_recording(path)  # without its scene: the cloth alone
    assert len(alone.parts) == 1 and not alone.planes


def test_a_scene_is_simulated_and_its_moving_colliders_move_with_it(scene):
    sim = velmar.Simulation.from_scene(scene)
    sim.animate_collider("ball", [(0, [0, 0.35, 0]), (10, [0.5, 0.35, 0])])
    shots = views.of_scene(sim, 10, "small")
    cloth, ball = shots.parts
    assert shots.frames.tolist() == list(range(11)) and ball.moves
    centres = ball.vertices.mean(axis=1)
    np.testing.assert_allclose(centres[:, 0], np.linspace(0, 0.5, 11), atol=1e-3)
    np.testing.assert_array_equal(cloth.vertices[-1], sim.positions.astype(np.float32))


def test_frames_of_other_meshes_are_refused():
    from velmar.views import preview

    one = preview.Frame(meshes=[preview.Mesh(np.zeros((3, 3)), np.array([[0, 1, 2]]), (1, 0, 0),
                                             (0, 1, 0))])
    other = preview.Frame(meshes=[preview.Mesh(np.zeros((4, 3)), np.array([[0, 1, 2]]),
                                               (1, 0, 0), (0, 1, 0))])
    with pytest.raises(ValueError, match="frame 1 shows other meshes than the first"):
        gather("x", [one, other], [0, 1], 60)
    with pytest.raises(ValueError, match="no frames to show"):
        gather("x", [], [], 60)


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def screenshot(url, out):
    """What headless Chromium shows at ``url``, software WebGL (SwiftShader) drawing it."""
    subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--use-angle=swiftshader",
                    "--enable-unsafe-swiftshader", "--window-size=900,650", "--hide-scrollbars",
                    "--virtual-time-budget=15000", f"--screenshot={out}", url],
                   capture_output=True, timeout=120, check=True)
    import imageio.v3 as iio

    return iio.imread(out)[..., :3].astype(int)


def cloth_pixels(picture):
    # The first cloth's colour is a warm salmon; the ball, the floor and the panel are grey.
    r, g, b = picture[..., 0], picture[..., 1], picture[..., 2]
    return np.argwhere((r > g + 40) & (r > b + 40))


@pytest.mark.skipif(CHROMIUM is None, reason="no Chromium to draw the page (apt install chromium)")
def test_the_page_draws_the_frame_asked_for(recorded, scene, tmp_path):
    pytest.importorskip("viser")
    path, _ = recorded
    rows = {}
    for frame in (0, 40):
        port = free_port()
        server = subprocess.Popen(
            [sys.executable, "-m", "velmar", "view", str(path), "--scene", str(scene),
             "--frame", str(frame), "--port", str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 60
            line = ""
            while "open http" not in line:
                assert server.poll() is None and time.monotonic() < deadline, server.stdout.read()
                line = server.stdout.readline()
            url = re.search(r"open (http://\S+)", line).group(1)
            assert url == f"http://127.0.0.1:{port}/"
            # The scene reaches the page over a websocket in real time, which Chromium's virtual
            # time budget does not wait for: on a busy machine the first picture may show only
            # the page, so look again before judging.
            for _ in range(4):
                picture = screenshot(url, tmp_path / f"frame{frame}.png")
                cloth = cloth_pixels(picture)
                if len(cloth) > 2000:
                    break
        finally:
            server.terminate()
            server.wait(timeout=30)
        assert len(cloth) > 2000, f"frame {frame}: the cloth is not drawn"
        rows[frame] = np.median(cloth[:, 0])
        # The ball is drawn too: light grey pixels below the cloth of frame 0.
        grey = (np.abs(picture - picture.mean(axis=2, keepdims=True)).max(axis=2) < 12) & \
            (picture.mean(axis=2) < 235) & (picture.mean(axis=2) > 120)
        assert grey.sum() > 2000
    # The same camera both times: at frame 40 the sheet has fallen onto the ball, lower on the
    # page than the flat sheet of frame 0.
    assert rows[40] > rows[0] + 20, rows


@pytest.mark.parametrize("args, code, message", [
    (["{npz}", "--frames", "5"], 2, "--frames and --engine-units apply to scenes"),
    (["{scene}", "--scene", "{scene}"], 2, "--scene applies to recordings"),
    (["{scene}", "--frames", "3", "--frame", "7"], 2, "--frame 7: not among the frames shown"),
    (["{tmp}/missing.npz"], 3, "no such file"),
])
def test_view_errors_are_one_line_with_an_exit_code(args, code, message, recorded, scene,
                                                    tmp_path, capsys):
    pytest.importorskip("viser")
    from velmar import cli

    names = {"npz": recorded[0], "scene": scene, "tmp": tmp_path}
    assert cli.main(["view", *[a.format(**names) for a in args]]) == code
    err = capsys.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1, err


def test_view_without_viser_says_how_to_install_it(recorded, capsys, monkeypatch):
    from velmar import cli

    monkeypatch.setitem(sys.modules, "viser", None)
    assert cli.main(["view", str(recorded[0])]) == 5
    assert capsys.readouterr().err.strip() == ("velmar view: viser, which shows the view, is not "
                                               "installed: pip install 'velmar[view]'")
