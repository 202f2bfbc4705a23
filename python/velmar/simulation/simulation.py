"""The ``Simulation`` class: a world and a solver stepped frame by frame, with the forces and
the air the layer keeps, what a scene built registered, and recordings of the run. Building
(``building``), holding particles (``holding``) and the arrays (``particle_arrays``) are its
bases; scene files, pins, collider motion and state files are the sibling modules' concern."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable

import numpy as np

import _velmar_core as _core

from .. import arrays, motion
from ..recordings import surface
from ..recordings.recorders import Recording
from . import animation, bodies, recording, scene, thickness
from .building import Building
from .holding import Holding
from .particle_arrays import ParticleArrays

__all__ = ["Simulation", "BlowUpError"]


class BlowUpError(RuntimeError):
    """A frame left some position non-finite; names the frame, cloth and first particle."""

    def __init__(self, frame: int, cloth: str | None, particle: int, local: int | None):
        self.frame, self.cloth, self.particle, self.local_index = frame, cloth, particle, local
        where = f"cloth {cloth!r}, particle {local} (global {particle})" if cloth else \
            f"particle {particle} (no cloth)"
        super().__init__(f"simulation blew up in frame {frame}: {where} is no longer finite; "
                         "try more substeps, stiffer settings or a smaller time step")


class Simulation(Building, Holding, ParticleArrays):
    """A world and a solver stepped at ``fps`` frames per second.

    ``engine_units=False`` (the default) runs the engine's fabric model: cloth in physical
    units (real masses from the material's areal density, stiffness from its measured
    values, tethers and a strain limit, damping inside the fabric), in fast mode, with air at
    sea level acting on every cloth; ``True`` runs the engine exactly as it is.

    ``gravity`` (3,) m/s^2 sets the world's (0, -9.81, 0), y up, unless given: (0, 0, -9.81)
    runs a z-up world such as Blender's, pins "by height" and USD stages following it.
    """

    def __init__(self, world: _core.World | None = None, solver: _core.Solver | None = None,
                 *, fps: float = 60.0, engine_units: bool = False,
                 motion_settings: motion.MotionSettings | None = None, gravity=None):
        self.fps = arrays.positive(fps, "fps")
        if gravity is not None:
            if world is not None:
                raise ValueError("give gravity to the world handed in (World.set_gravity)")
            gravity = arrays.vector(gravity, "gravity")
        self.engine_units = bool(engine_units)
        self.motion = motion_settings or motion.MotionSettings()
        self._owns_world = world is None
        self.world = world if world is not None else _core.World()
        self.solver = solver if solver is not None else _core.Solver()
        self.cloths: dict[str, _core.Cloth] = {}
        self.colliders: dict[str, _core.Collider] = {}
        self._grids: dict[str, tuple[int, int]] = {}
        # A mesh cloth's UVs, read from its OBJ file when it was built.
        self._mesh_uvs: dict[str, tuple | None] = {}
        self._air: dict[str, _core.AerodynamicForce] = {}
        self._forces: list[_core.Force] = []
        self._motions = animation.ColliderMotions(self.world)
        self._bodies: dict[str, bodies.Body] = {}
        # Named particle groups per cloth, as local indices (OBJ groups, scene lists, add_group).
        self.groups: dict[str, dict[str, list[int]]] = {}
        self._recordings: list[Recording] = []
        # The collision thickness from the fabrics, unless it is set otherwise.
        self._thickness = thickness.FabricThickness(
            self.world, self._owns_world and not self.engine_units)
        # Garments by cloth name (their panels, seams and how they were sewn).
        self.garments: dict = {}
        for cloth in self.world.get_cloths():
            self.cloths[self._unique(cloth.get_name(), self.cloths, "cloth")] = cloth
        for collider in self.world.get_colliders():
            self.colliders[self._unique(collider.get_name(), self.colliders, "collider")] = \
                collider
        if self._owns_world:
            if gravity is not None:
                self.world.set_gravity(gravity)
            self._add_force(_core.GravityForce(self.world.get_gravity()))
            if not self.engine_units:
                self.world.set_air_density(motion.AIR_DENSITY)
        if not self.engine_units:
            # A solver handed in with cloths already built keeps the units they were built in.
            if solver is None or not len(self.solver.get_particles()):
                self.solver.set_fabric_model(True)
            if self.motion.self_contact_refresh > 0:
                self.solver.set_self_contact_refresh(self.motion.self_contact_refresh)
            # Contacts in parallel (same result on any thread count).
            self.solver.set_fast_mode(True)
            # Contact tested along each particle's path (nothing slips through a thin or fast
            # collider), attachments that follow their collider through the substeps, and cloth
            # that never passes through itself. The bounded contact (sim.solver.
            # set_bounded_contact(True)) holds piled layers apart too and is cheaper on a drape,
            # but costs 3.6 x on a hanging sheet and far more in a crushed pile
            # (docs/self_collision.md), so it is asked for rather than on by default.
            self.solver.set_continuous_contact(True)
            self.solver.set_swept_attachments(True)
            self.solver.set_continuous_self_collision(True)

    def __repr__(self) -> str:
        return (f"Simulation(frame={self.frame}, time={self.time:.4g} s, fps={self.fps:g}, "
                f"particles={len(self.solver.get_positions_view())}, "
                f"cloths={list(self.cloths)}, colliders={list(self.colliders)}, "
                f"engine_units={self.engine_units})")

    # ---- construction ----

    @classmethod
    def from_scene(cls, path: str | os.PathLike[str], *, fps: float = 60.0, engine_units: bool = False,
                   max_particles: int | None = None) -> "Simulation":
        """Load a scene file and apply what it describes: gravity, wind over every cloth's
        faces (when not zero), each cloth's pin setting, and the optional "velmar" section.

        Relative paths in the scene (materials, meshes, a physics preset) are found next to the
        scene file first, then in the working folder; a material path or name that names a
        shipped preset ("denim", "data/configs/materials/denim.json") falls back to it, and a
        fabric without a material gets the shipped silk preset. ``max_particles`` refuses
        scenes that would build more particles, before anything is built.
        """
        scene_path = pathlib.Path(path)
        if not scene_path.is_file():
            raise FileNotFoundError(f"scene file not found: {scene_path}")
        limit = None if max_particles is None else arrays.count(max_particles, "max_particles")
        sim = cls(fps=fps, engine_units=engine_units)
        scene.load_into(sim, scene_path, limit)
        return sim

    @staticmethod
    def _unique(name: str, taken: dict, kind: str) -> str:
        name = name or kind
        if name not in taken:
            return name
        k = 2
        while f"{name}_{k}" in taken:
            k += 1
        return f"{name}_{k}"

    def _add_force(self, force: _core.Force) -> None:
        self._forces.append(force)
        self.world.add_force(force)

    def add_force(self, force: _core.Force) -> None:
        """Add an engine force (``GravityForce``, ``AerodynamicForce``) to the world."""
        if not isinstance(force, _core.Force):
            raise TypeError(f"force must be a velmar Force, got {type(force).__name__}")
        self._add_force(force)

    def check_resizable(self, what: str) -> None:
        """RuntimeError when array views of the positions are alive: ``what`` (adding
        particles) would leave them pointing at freed memory."""
        live = self.solver.get_live_views()
        if live:
            raise RuntimeError(f"cannot {what} while {live} array view(s) of the positions are "
                               "alive; delete them (del array) or copy what you need first")

    # ---- what a scene built ----

    def start_scene(self) -> None:
        """Empty the world and the forces kept for it, for a scene that brings its own (scene
        building's; see ``velmar.simulation.scene``)."""
        self.world.clear()
        self._forces.clear()

    def adopt_scene(self, loaded) -> None:
        """Register what the engine built from a scene file (``SceneLoader.load_resolved``
        into this simulation's world and solver): its cloths (each grid's size, each mesh
        cloth's UVs from its OBJ file), its colliders, gravity and air, and the collision thickness,
        which follows the fabrics unless the scene set it (scene building's)."""
        # The world holds the forces already; kept here so that set_wind can change the air.
        self._forces.append(loaded.gravity)
        for fabric in loaded.fabrics:
            name = fabric.name  # unique among the scene's cloths, which are all there is
            self.cloths[name] = fabric.cloth
            if fabric.rows:
                self._grids[name] = (fabric.rows, fabric.cols)
            if fabric.mesh_file is not None:
                self._mesh_uvs[name] = surface.uvs_of_mesh_cloth(fabric.cloth,
                                                                 pathlib.Path(fabric.mesh_file))
            if fabric.air is not None:
                self._air[name] = fabric.air
                self._forces.append(fabric.air)
        if loaded.sets_thickness:
            self._thickness.stop()
        else:
            self._thickness.follow(self)
        for collider in self.world.get_colliders():
            self.colliders[self._unique(collider.get_name(), self.colliders, "collider")] = \
                collider

    # ---- air ----

    @property
    def air_in_still_air(self) -> bool:
        """Whether every cloth with faces meets the air also without wind (the fabric model's
        drag as it moves)."""
        return not self.engine_units and self.motion.still_air_drag

    def _wind_active(self) -> bool:
        return bool(np.any(self.world.get_wind() != 0.0)) or self.air_in_still_air

    def _add_air(self, name: str, cloth: _core.Cloth) -> None:
        if not self._wind_active() or not cloth.get_aerofaces():
            return
        density = self.world.get_air_density()
        force = _core.AerodynamicForce(cloth.get_aerofaces(), self.world.get_wind(), density)
        self._air[name] = force
        self._add_force(force)

    def set_wind(self, wind, air_density: float | None = None) -> None:
        """Set the wind (3,) in m/s and, if given, the air density in kg/m^3, and give every
        cloth's air force them from the next substep on: a cloth meets air while the wind
        blows (or always, in still air with the fabric model)."""
        wind = arrays.vector(wind, "wind")
        density = None if air_density is None else arrays.positive(air_density, "air_density")
        if not self._owns_world:
            # A world handed in may hold air forces its owner added, which this object does
            # not know of and would double.
            raise RuntimeError("set_wind needs a Simulation that made its own world; add an "
                               "AerodynamicForce to your world instead")
        if density is not None:
            self.world.set_air_density(density)
        self.world.set_wind(wind)
        active = self._wind_active()
        for name, cloth in self.cloths.items():
            force = self._air.get(name)
            if force is None:
                self._add_air(name, cloth)
            elif active:
                force.set_air(self.world.get_wind(), self.world.get_air_density())
            else:
                del self._air[name]
                self.world.remove_force(force)
                self._forces = [f for f in self._forces if f is not force]

    # ---- stepping ----

    @property
    def time(self) -> float:
        """Simulated seconds (the solver's clock)."""
        return self.solver.get_time()

    @property
    def frame(self) -> int:
        """Frames stepped (the solver's frame counter)."""
        return self.solver.get_frame()

    @property
    def substep(self) -> float:
        """Length of one substep in seconds: 1 / (fps x substeps)."""
        return 1.0 / (self.fps * max(self.solver.get_substeps(), 1))

    def step(self, frames: int = 1, *,
             on_frame: Callable[["Simulation"], None] | None = None,
             progress: bool = False) -> None:
        """Advance ``frames`` frames of 1/fps seconds. After each: animated colliders have
        moved, every open recording wrote the frame, then ``on_frame(sim)`` runs.
        ``progress=True`` shows a progress bar on standard error (frames, rate, time left).
        Raises ``BlowUpError`` as soon as a frame leaves a position non-finite (nothing of
        that frame is recorded)."""
        frames = arrays.count(frames, "frames")
        if not isinstance(progress, bool):
            raise TypeError(f"progress must be True or False, got {progress!r}")
        if progress:
            from tqdm import tqdm

            with tqdm(total=frames, unit="frame", desc="velmar") as bar:
                def each(sim):
                    bar.update(1)
                    if on_frame is not None:
                        on_frame(sim)

                self.step(frames, on_frame=each)
            return
        dt = 1.0 / self.fps
        for _ in range(frames):
            target = self.frame + 1
            # Every body's vertices first, so a source that fails leaves the frame unstarted.
            shapes = {name: bodies.checked(body.at(target, target / self.fps),
                                           self.colliders[name].get_vertex_count(),
                                           f"the vertices of body {name!r} at frame {target}")
                      for name, body in self._bodies.items()}
            for name in self._motions:
                self._motions.move(name, self.colliders[name], target, self.fps)
            for name, vertices in shapes.items():
                self.colliders[name].set_vertices(vertices)
            self.solver.update(self.world, dt)
            self._check_finite()
            for recording_ in list(self._recordings):
                recording_.write()
            if on_frame is not None:
                on_frame(self)

    def _check_finite(self) -> None:
        pos = self.positions
        if np.isfinite(pos).all():
            return
        bad = int(np.flatnonzero(~np.isfinite(pos).all(axis=1))[0])
        del pos
        for name in self.cloths:
            first, end = self.cloth_range(name)
            if first <= bad < end:
                raise BlowUpError(self.frame, name, bad, bad - first)
        raise BlowUpError(self.frame, None, bad, None)

    # ---- files ----

    def record(self, *, abc: str | os.PathLike[str] | None = None,
               obj_dir: str | os.PathLike[str] | None = None,
               npz: str | os.PathLike[str] | None = None,
               usd: str | os.PathLike[str] | None = None) -> Recording:
        """Start writing the run: an Alembic cache at ``abc`` (sampled at 1/fps), one OBJ per
        cloth per frame into ``obj_dir``, a compressed NPZ of positions at ``npz``, a USD stage
        at ``usd`` (.usdc/.usd binary, .usda text; see ``velmar.usd``). The current state is
        written at once, then every stepped frame. Use as a context manager (or call
        ``close()``): files are completed also when the block ends by an error."""
        return Recording(self, abc=abc, obj_dir=obj_dir, npz=npz, usd=usd)

    def save_state(self, path) -> None:
        """Write the dynamic state (positions, velocities, clock, colliders) to ``path``."""
        recording.save_state(self, path)

    def load_state(self, path) -> None:
        """Restore a state saved from the same scene; ValueError says why a file does not
        fit."""
        recording.load_state(self, path)
        self._motions.restored(self.frame, self.time)
        # State files hold a mesh's placement only: a body is put back where its source has
        # it at the restored frame, at rest.
        for name, body in self._bodies.items():
            self.colliders[name].set_vertices(body.at(self.frame, self.time), sweep=False)

    # ---- what the recordings and the views ask of a simulation ----

    def forces(self) -> tuple:
        """The forces this simulation added to its world (gravity, air), in order."""
        return tuple(self._forces)

    def grid_shape(self, name: str) -> tuple[int, int] | None:
        """(rows, cols) of grid cloth ``name``; None for a cloth built otherwise."""
        return self._grids.get(name)

    def mesh_uvs(self, name: str):
        """The UVs cloth ``name`` was built with (from its OBJ file's ``vt``, or a garment's
        panels) as ``velmar.recordings.surface.cloth_uvs`` gives them; None without any."""
        return self._mesh_uvs.get(name)

    def attach_recording(self, recording_) -> None:
        """Write ``recording_`` after every stepped frame (a ``Recording`` attaches itself)."""
        self._recordings.append(recording_)

    def detach_recording(self, recording_) -> None:
        """Stop writing ``recording_``; nothing when it is not attached."""
        if recording_ in self._recordings:
            self._recordings.remove(recording_)

    def pose_animated_colliders(self, frame: int) -> None:
        """Put every animated collider where its motion has it at ``frame``, without stepping
        (to draw a recorded frame among its scene)."""
        for name in self._motions:
            self._motions.move(name, self.colliders[name], int(frame), self.fps)
