"""A view served to the browser through viser: every mesh of the shots, the floors, a frame
slider, play and pause, and the playback rate. viser draws with WebGL in the browser; the
server only sends vertices, so it needs no GPU."""

from __future__ import annotations

import threading
import time

import numpy as np

from .frames import Shots

__all__ = ["View", "require_viser"]


def require_viser():
    """The viser module; ImportError saying how to install it."""
    try:
        import viser
    except ImportError:
        raise ImportError("viser, which shows the view, is not installed: "
                          "pip install 'velmar[view]'") from None
    return viser


def _rgb(colour) -> tuple[int, int, int]:
    # preview's colours are linear 0..1; the page wants display values 0..255.
    linear = np.clip(np.asarray(colour, dtype=float), 0.0, 1.0)
    display = np.where(linear <= 0.0031308, 12.92 * linear, 1.055 * linear ** (1 / 2.4) - 0.055)
    return tuple(int(round(255 * c)) for c in display)


def _rotation_from_y(normal: np.ndarray) -> tuple[float, float, float, float]:
    """The (w, x, y, z) quaternion turning +y onto ``normal`` (a grid in xz faces +y)."""
    n = normal / np.linalg.norm(normal)
    y = np.array([0.0, 1.0, 0.0])
    w = 1.0 + float(np.dot(y, n))
    if w < 1e-9:  # upside down: half a turn about x
        return (0.0, 1.0, 0.0, 0.0)
    axis = np.cross(y, n)
    q = np.array([w, *axis])
    return tuple(float(c) for c in q / np.linalg.norm(q))


class View:
    """The shots on a viser server at ``host``:``port`` (0: any free port); ``url`` is the
    page. ``close()`` stops it."""

    def __init__(self, shots: Shots, host: str = "127.0.0.1", port: int = 8080,
                 first: int = 0):
        viser = require_viser()
        self.shots = shots
        self.server = viser.ViserServer(host=host, port=port, verbose=False)
        self.server.gui.configure_theme(titlebar_content=None, control_layout="floating")
        self._scene()
        self._controls(first)
        self._stop = threading.Event()
        self._player = threading.Thread(target=self._play, name="velmar-view-player",
                                        daemon=True)
        self._player.start()

    @property
    def url(self) -> str:
        host = self.server.get_host()
        shown = "127.0.0.1" if host in ("0.0.0.0", "") else host
        return f"http://{shown}:{self.server.get_port()}/"

    def _scene(self) -> None:
        scene, shots = self.server.scene, self.shots
        scene.set_up_direction(tuple(float(c) for c in shots.up))
        self.meshes = []
        for k, part in enumerate(shots.parts):
            self.meshes.append(scene.add_mesh_simple(
                f"/velmar/mesh{k}", part.vertices[0], part.faces, color=_rgb(part.colour),
                side="double", flat_shading=False))
        low, high = shots.bounds()
        size = float(max(np.max(high - low), 0.5))
        for k, (origin, normal) in enumerate(shots.planes):
            scene.add_grid(f"/velmar/floor{k}", 4 * size, 4 * size, plane="xz",
                           cell_size=size / 8, section_size=size / 2, position=tuple(origin),
                           wxyz=_rotation_from_y(normal), plane_color=(205, 205, 200),
                           plane_opacity=0.6)
        centre = (low + high) / 2
        up = shots.up / np.linalg.norm(shots.up)
        side = np.cross(up, [0.0, 0.0, 1.0])
        side = side / np.linalg.norm(side) if np.linalg.norm(side) > 1e-6 else np.array([1.0, 0, 0])
        eye = centre + 1.3 * size * (np.cross(side, up) * 0.8 + side * 0.55 + up * 0.5)
        self.server.initial_camera.position = tuple(float(c) for c in eye)
        self.server.initial_camera.look_at = tuple(float(c) for c in centre)
        self.server.initial_camera.up = tuple(float(c) for c in up)

    def _controls(self, first: int) -> None:
        gui, shots = self.server.gui, self.shots
        from ..recordings.recorded import describe_frames

        gui.add_markdown(f"**{shots.name}**: {describe_frames(shots.frames)} at "
                         f"{shots.fps:g} fps")
        last = max(len(shots.frames) - 1, 1)
        self.slider = gui.add_slider("Frame", min=0, max=last, step=1, initial_value=first,
                                     disabled=len(shots.frames) < 2)
        self.playing = gui.add_checkbox("Play", initial_value=False)
        self.speed = gui.add_slider("Speed", min=0.1, max=4.0, step=0.1, initial_value=1.0)
        self.slider.on_update(lambda _event: self.show(int(self.slider.value)))
        self.show(first)

    def show(self, index: int) -> None:
        """Put every moving mesh where it was at frame ``index`` (0-based)."""
        index = min(max(index, 0), len(self.shots.frames) - 1)
        with self.server.atomic():
            for handle, part in zip(self.meshes, self.shots.parts):
                if part.moves:
                    handle.vertices = part.vertices[index]

    def _play(self) -> None:
        count = len(self.shots.frames)
        while not self._stop.is_set():
            rate = self.shots.fps * float(self.speed.value)
            self._stop.wait(1.0 / max(rate, 1e-3))
            if self.playing.value and count > 1:
                self.slider.value = (int(self.slider.value) + 1) % count

    def wait(self) -> None:
        """Serve until interrupted (Ctrl-C)."""
        while not self._stop.is_set():
            time.sleep(0.2)

    def close(self) -> None:
        self._stop.set()
        self.server.stop()
