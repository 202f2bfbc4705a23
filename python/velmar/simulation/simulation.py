"""The ``Simulation`` class: a world and a solver stepped frame by frame, with the cloths,
colliders and forces the layer adds, NumPy views of the particles and recordings of the run.
Scene files, pins, collider motion and state files are the sibling modules' concern."""

from __future__ import annotations

import math
import os
import pathlib
from collections.abc import Callable

import numpy as np

import _velmar_core as _core

from .. import arrays, motion, presets, surface
from ..recorders import Recording
from . import animation, bodies, pins, recording, scene, thickness

__all__ = ["Simulation", "BlowUpError"]


class BlowUpError(RuntimeError):
    """A frame left some position non-finite; names the frame, cloth and first particle."""

    def __init__(self, frame: int, cloth: str | None, particle: int, local: int | None):
        self.frame, self.cloth, self.particle, self.local_index = frame, cloth, particle, local
        where = f"cloth {cloth!r}, particle {local} (global {particle})" if cloth else \
            f"particle {particle} (no cloth)"
        super().__init__(f"simulation blew up in frame {frame}: {where} is no longer finite; "
                         "try more substeps, stiffer settings or a smaller time step")


def _friction(value, what: str = "friction") -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value) or value < 0:
        raise ValueError(f"{what} must be a finite number >= 0, got {value!r}")
    return float(value)


def _static(value) -> float | None:
    return None if value is None else _friction(value, "static_friction")


class Simulation:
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
        # The OBJ file each mesh cloth was built from: exports read its UVs.
        self._mesh_sources: dict[str, pathlib.Path] = {}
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
            refresh = getattr(self.solver, "set_self_contact_refresh", None)
            if refresh is not None and self.motion.self_contact_refresh > 0:
                refresh(self.motion.self_contact_refresh)
            # Contacts in parallel (same result on any thread count); engines without it run
            # their default mode.
            fast_mode = getattr(self.solver, "set_fast_mode", None)
            if fast_mode is not None:
                fast_mode(True)
            # Contact tested along each particle's path (nothing slips through a thin or fast
            # collider), attachments that follow their collider through the substeps, and cloth
            # that never passes through itself. The bounded contact (sim.solver.
            # set_bounded_contact(True)) holds piled layers apart too, but costs several times
            # the frame today, so it is asked for rather than on by default.
            for switch in ("set_continuous_contact", "set_swept_attachments",
                           "set_continuous_self_collision"):
                on = getattr(self.solver, switch, None)
                if on is not None:
                    on(True)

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

    def _check_resizable(self, what: str) -> None:
        live = self.solver.get_live_views()
        if live:
            raise RuntimeError(f"cannot {what} while {live} array view(s) of the positions are "
                               "alive; delete them (del array) or copy what you need first")

    def _new_cloth(self, name: str, material) -> _core.Cloth:
        if not isinstance(name, str) or not name:
            raise TypeError(f"cloth name must be a non-empty str, got {name!r}")
        if name in self.cloths:
            raise ValueError(f"a cloth named {name!r} already exists")
        self._check_resizable("add a cloth")
        material = presets.resolve(material)
        self._thickness.check(material, name)
        return _core.Cloth(name, material)

    def add_grid_cloth(self, name: str, rows: int, cols: int, spacing: float, *,
                       material="cotton", origin=(0.0, 0.0, 0.0), rotation=None,
                       pin=None) -> _core.Cloth:
        """Add a rows x cols grid of particles ``spacing`` metres apart, columns along local x
        and rows along local y, moved to ``origin`` (3,) and turned by ``rotation`` (4,)
        x, y, z, w (identity when None). ``material``: preset name, preset file,
        ``ClothMaterial`` or a dict of measured values (see
        ``velmar.presets.material_from_values``). ``pin``: None, "top_corners", "by_height", a ``Pin`` or
        (mode, compliance, threshold)."""
        rows = arrays.count(rows, "rows", 1)
        cols = arrays.count(cols, "cols", 1)
        spacing = arrays.positive(spacing, "spacing")
        origin = arrays.vector(origin, "origin")
        rotation = arrays.quaternion(animation.IDENTITY if rotation is None else rotation)
        pin_setting = pins.pin_setting(pin)
        cloth = self._new_cloth(name, material)
        _core.ClothMesh().init_grid(rows, cols, spacing, cloth, self.solver, origin, rotation)
        self._grids[name] = (rows, cols)
        return self._register_cloth(name, cloth, pin_setting)

    def add_mesh_cloth(self, name: str, obj_path, *, material="cotton", origin=(0.0, 0.0, 0.0),
                       rotation=None, pin=None) -> _core.Cloth:
        """Add a cloth built from the triangles of an OBJ file (coordinates in metres), moved
        to ``origin`` (3,) and turned by ``rotation`` (4,) x, y, z, w. Other arguments as for
        ``add_grid_cloth``."""
        obj_path = pathlib.Path(obj_path)
        origin = arrays.vector(origin, "origin")
        rotation = arrays.quaternion(animation.IDENTITY if rotation is None else rotation)
        pin_setting = pins.pin_setting(pin)
        if not obj_path.is_file():
            raise FileNotFoundError(f"mesh file not found: {obj_path}")
        # The file's UVs, where every corner has one, set the fabric's warp (v) and weft (u).
        ok, positions, indices, uvs = _core.OBJLoader.load_textured(str(obj_path))
        if not ok or len(indices) < 3:
            raise ValueError(f"{obj_path} holds no triangles that could be read")
        cloth = self._new_cloth(name, material)
        _core.ClothMesh().build_from_mesh(positions, indices, cloth, self.solver, str(obj_path),
                                          origin, rotation, uvs)
        self._mesh_sources[name] = obj_path.resolve()
        mesh = surface.read_obj(obj_path)
        self._mesh_uvs[name] = surface.uvs_of_mesh_cloth(cloth, mesh)
        # Every vertex of the file is a particle, in file order: its groups name particles.
        groups = bodies.obj_groups(mesh) if mesh is not None else {}
        if groups:
            self.groups[name] = groups
        return self._register_cloth(name, cloth, pin_setting)

    def _register_cloth(self, name, cloth, pin_setting) -> _core.Cloth:
        if pin_setting is not None:
            cloth.set_pin(pin_setting)
        self.world.add_cloth(cloth)
        self.cloths[name] = cloth
        self._thickness.follow(self)
        self._add_air(name, cloth)
        self.apply_pins(name)
        return cloth

    def _air_in_still_air(self) -> bool:
        return not self.engine_units and self.motion.still_air_drag

    def _wind_active(self) -> bool:
        return bool(np.any(self.world.get_wind() != 0.0)) or self._air_in_still_air()

    def _add_air(self, name: str, cloth: _core.Cloth) -> None:
        if not self._wind_active() or not cloth.get_aerofaces():
            return
        density = self.world.get_air_density()
        force = _core.AerodynamicForce(cloth.get_aerofaces(), self.world.get_wind(), density)
        self._air[name] = force
        self._add_force(force)

    def set_wind(self, wind, air_density: float | None = None) -> None:
        """Set the wind (3,) in m/s and, if given, the air density in kg/m^3, and rebuild the
        air force of every cloth from them."""
        wind = arrays.vector(wind, "wind")
        density = None if air_density is None else arrays.positive(air_density, "air_density")
        if not self._owns_world:
            # Rebuilding the air forces means clearing the world, which would drop forces the
            # caller added to it without this object knowing.
            raise RuntimeError("set_wind needs a Simulation that made its own world; add an "
                               "AerodynamicForce to your world instead")
        if density is not None:
            self.world.set_air_density(density)
        self.world.set_wind(wind)
        kept = [f for f in self._forces if not any(f is a for a in self._air.values())]
        self.world.clear()
        self._forces, self._air = [], {}
        for cloth in self.cloths.values():
            self.world.add_cloth(cloth)
        for collider in self.colliders.values():
            self.world.add_collider(collider)
        for force in kept:
            self._add_force(force)
        for name, cloth in self.cloths.items():
            self._add_air(name, cloth)

    # ---- colliders ----

    def _register_collider(self, name: str, static_friction: float | None = None
                           ) -> _core.Collider:
        collider = self.world.get_colliders()[-1]
        if static_friction is not None:
            collider.set_static_friction(static_friction)
        self.colliders[name] = collider
        return collider

    def _collider_name(self, name) -> str:
        if not isinstance(name, str) or not name:
            raise TypeError(f"collider name must be a non-empty str, got {name!r}")
        if name in self.colliders:
            raise ValueError(f"a collider named {name!r} already exists")
        return name

    def add_plane(self, name: str, origin=(0.0, 0.0, 0.0), normal=(0.0, 1.0, 0.0), *,
                  friction: float = 0.5, static_friction: float | None = None
                  ) -> _core.Collider:
        """Add a one-sided plane through ``origin`` (3,) facing ``normal`` (3,). ``friction``
        is the kinetic coefficient of the fabric model's Coulomb friction and
        ``static_friction`` the static one (``friction`` when None), as for every collider."""
        name = self._collider_name(name)
        static = _static(static_friction)
        normal = arrays.vector(normal, "normal")
        if not np.any(normal):
            raise ValueError("normal must not be zero")
        self.world.add_plane_collider(arrays.vector(origin, "origin"), normal,
                                      _friction(friction), name)
        return self._register_collider(name, static)

    def add_sphere(self, name: str, center, radius: float, *, friction: float = 0.5,
                   static_friction: float | None = None):
        """Add a sphere of ``radius`` metres around ``center`` (3,)."""
        name = self._collider_name(name)
        static = _static(static_friction)
        self.world.add_sphere_collider(arrays.vector(center, "center"),
                                       arrays.positive(radius, "radius"), _friction(friction),
                                       name)
        return self._register_collider(name, static)

    def add_capsule(self, name: str, start, end, radius: float, *, friction: float = 0.5,
                    static_friction: float | None = None):
        """Add a capsule of ``radius`` metres around the segment ``start`` (3,) - ``end`` (3,)."""
        name = self._collider_name(name)
        static = _static(static_friction)
        self.world.add_capsule_collider(arrays.vector(start, "start"), arrays.vector(end, "end"),
                                        arrays.positive(radius, "radius"), _friction(friction),
                                        name)
        return self._register_collider(name, static)

    def add_mesh_collider(self, name: str, obj_path, *, friction: float = 0.5,
                          static_friction: float | None = None):
        """Add a triangle-mesh collider from an OBJ file."""
        name = self._collider_name(name)
        static = _static(static_friction)
        if not pathlib.Path(obj_path).is_file():
            raise FileNotFoundError(f"mesh file not found: {obj_path}")
        self.world.add_mesh_collider(os.fspath(obj_path), _friction(friction), name)
        return self._register_collider(name, static)

    def add_body(self, name: str, source, *, triangles=None, fps: float | None = None,
                 object_path: str | None = None, friction: float = 0.5) -> _core.MeshCollider:
        """Add a deforming mesh collider driven by ``source``: an Alembic cache (``.abc``; its
        polygon mesh at ``object_path`` or the first one, at the cache's own sample times), an
        OBJ sequence (a list of files or a pattern such as ``walk_####.obj``), an (S, V, 3)
        array of vertex positions, or a callable ``(frame, time) -> (V, 3)``; the last two need
        ``triangles`` (T, 3). Sequences play ``fps`` samples a second (the simulation's frame
        rate unless given), blended linearly between samples. The body starts where its source
        is now, at rest; every frame its vertices move to where the source puts them at the
        frame's end, swept through the substeps, with friction relative to the moving
        surface. Positions are in metres in the world frame."""
        name = self._collider_name(name)
        body = bodies.body(source, triangles=triangles, fps=fps, object_path=object_path,
                           sim_fps=self.fps)
        friction = _friction(friction)
        rest = bodies.checked(body.at(self.frame, self.time), None, f"body {name!r}")
        collider = _core.MeshCollider(rest, body.triangles, friction)
        collider.set_name(name)
        self.world.add_collider(collider)
        # Untangling moves whole pieces of cloth, which a body the cloth is wrapped around leaves
        # no room for: with bodies, crossings are kept from forming and only counted.
        untangling = getattr(self.solver, "set_self_untangling", None)
        if untangling is not None:
            untangling(False)
        self._bodies[name] = body
        return self._register_collider(name)

    def add_garment(self, name: str, pattern, *, material="cotton", body: str | None = None,
                    **options):
        """Add the garment of a sewing ``pattern`` (a pattern file, the name of a shipped
        example, a parsed document or a ``velmar.garments.Pattern``) as cloth ``name``: its
        panels meshed (``spacing``, 12 mm), placed by their translations and rotations and
        bent round mesh collider ``body`` where they would cut it (``clearance``, 1 cm), then
        sewn round the body as it stands, without gravity: the seams close over
        ``sew_frames`` (60) frames and are held stitched for ``hold_frames`` (20) more, and
        each seam is joined into one cloth. Each panel is a group of the cloth, its UVs are
        the panels' own coordinates. Sets the world's collision ``thickness`` (4 mm; None
        keeps it). Returns the ``velmar.garments.Garment``; nothing changes when the pattern
        is refused (``velmar.garments.PatternError``). ``velmar.garments.drape`` then steps
        until it settles."""
        from .. import garments

        if name in self.cloths:
            raise ValueError(f"a cloth named {name!r} already exists")
        return garments.add_garment(self, name, pattern, material=material, body=body,
                                    **options)

    def animate_collider(self, name: str, motion_) -> None:
        """Move collider ``name`` every frame. ``motion_`` is a callable
        ``(frame, time) -> (position (3,), rotation (4,) x, y, z, w or None)`` giving the
        collider's pose at the end of that frame, or a list of keyframes
        ``(frame, position[, rotation])`` interpolated linearly (held outside their range).
        Positions are the collider's reference point: a plane's origin, a sphere's centre, a
        capsule's midpoint, a mesh's placement. The collider jumps to the pose of the current
        frame at once, without velocity."""
        if name not in self.colliders:
            raise KeyError(f"no collider named {name!r}; colliders: {', '.join(self.colliders)}")
        self._motions.start(name, self.colliders[name], motion_, self.frame, self.fps)

    # ---- pins ----

    def add_group(self, cloth: str, name: str, indices) -> None:
        """Name a set of a cloth's particles by local index (replacing a group of that
        name)."""
        ids = self.cloth(cloth).get_particle_indices()
        chosen = self._local_indices(indices, len(ids), f"group {name!r} of cloth {cloth!r}")
        if not isinstance(name, str) or not name:
            raise TypeError(f"group name must be a non-empty str, got {name!r}")
        self.groups.setdefault(cloth, {})[name] = chosen

    @staticmethod
    def _local_indices(indices, count: int, where: str, distinct: bool = True) -> list[int]:
        try:
            array = np.asarray(indices)
        except (TypeError, ValueError):
            raise ValueError(f"{where}: indices must be a list of integers") from None
        if array.size == 0:
            return []
        if array.ndim != 1 or not np.issubdtype(array.dtype, np.integer):
            raise ValueError(f"{where}: indices must be a list of integers")
        bad = array[(array < 0) | (array >= count)]
        if len(bad):
            raise IndexError(f"{where}: index {int(bad[0])} out of range for {count} particles")
        values, counts = np.unique(array, return_counts=True)
        if distinct and (counts > 1).any():  # a set held or named twice is a mistake
            raise ValueError(f"{where}: index {int(values[counts > 1][0])} is named twice")
        return [int(i) for i in array]

    def particles(self, cloth: str, indices=None, *, group: str | None = None) -> list[int]:
        """Global indices of a cloth's particles: those at local ``indices``, those of the
        named ``group`` (an OBJ group or one added with ``add_group``), or all of them."""
        ids = self.cloth(cloth).get_particle_indices()
        if group is not None:
            if indices is not None:
                raise ValueError("give indices or a group, not both")
            known = self.groups.get(cloth, {})
            if group not in known:
                raise KeyError(f"cloth {cloth!r} has no group {group!r}; groups: "
                               f"{', '.join(known) or 'none'}")
            indices = known[group]
        if indices is None:
            return list(ids)
        return [ids[k] for k in self._local_indices(indices, len(ids), f"cloth {cloth!r}",
                                                     distinct=False)]

    def pin(self, particles, *, compliance: float = 0.0) -> None:
        """Pin global ``particles`` (see ``particles``) where they are now."""
        compliance = scene.compliance(compliance, "pin")
        ids = self._local_indices(particles, len(self.solver.get_positions_view()), "pin")
        if ids:
            self.solver.add_pins(ids, None, compliance)

    def pinned_particles(self, name: str) -> list[int]:
        """Global indices the cloth's pin setting selects now (see ``velmar.simulation.pins``)."""
        cloth = self.cloth(name)
        ids = np.asarray(cloth.get_particle_indices(), dtype=np.int64)
        pos = arrays.positions(self.solver)
        points = pos[ids]  # a copy: no view of the storage outlives this call
        del pos
        return pins.select(name, cloth, points, pins.up(self.world.get_gravity()),
                           self._grids.get(name))

    def apply_pins(self, name: str) -> list[int]:
        """Pin the particles the cloth's pin setting selects at their current positions, with
        the setting's compliance; returns their global indices."""
        chosen = self.pinned_particles(name)
        if chosen:
            compliance = self.cloths[name].get_pin().get_compliance()
            pos = arrays.positions(self.solver)
            targets = pos[chosen].copy()
            del pos
            for index, target in zip(chosen, targets):
                self.solver.add_pin(index, target, compliance)
        return chosen

    def attach(self, particles, collider: str, *, compliance: float = 0.0,
               to: str = "frame") -> None:
        """Hold global ``particles`` to collider ``collider`` so they follow it. ``to``:
        "frame" holds them where they are now in the collider's frame (it moves rigidly);
        "surface" holds each to the nearest point of a mesh collider's surface, at its present
        distance along the normal, following the surface as it deforms; "vertex" holds each
        at the mesh vertex nearest to it."""
        compliance = scene.compliance(compliance, "attach")
        if collider not in self.colliders:
            raise KeyError(f"no collider named {collider!r}; colliders: "
                           f"{', '.join(self.colliders)}")
        if to not in ("frame", "surface", "vertex"):
            raise ValueError(f"to must be frame, surface or vertex, got {to!r}")
        target = self.colliders[collider]
        particles = self._local_indices(particles, len(self.solver.get_positions_view()),
                                        "attach")
        if to != "frame":
            self._attach_to_mesh(particles, target, collider, compliance, to)
            return
        center = np.asarray(target.get_position())
        inverse = animation.qconj(np.asarray(target.get_rotation()))
        pos = arrays.positions(self.solver)
        points = pos[list(particles)].copy()
        del pos
        for index, point in zip(particles, points):
            local = animation.rotate(inverse, point - center)
            self.solver.add_attachment_local(int(index), target, local, compliance)

    def _attach_to_mesh(self, particles, target, name: str, compliance: float, to: str) -> None:
        if not isinstance(target, _core.MeshCollider):
            raise ValueError(f"collider {name!r} is no mesh: attach to its frame instead")
        if not particles:
            return
        pos = arrays.positions(self.solver)
        points = pos[particles].copy()
        del pos
        if to == "vertex":
            vertices = target.get_vertices()
            nearest = [int(np.argmin(((vertices - p) ** 2).sum(axis=1))) for p in points]
            for index, vertex in zip(particles, nearest):
                self.solver.add_attachment(index, target, vertex, compliance)
            return
        corners, weights = target.nearest_surface_points(points)
        vertices = target.get_vertices()
        a, b, c = (vertices[corners[:, k]] for k in range(3))
        normal = np.cross(b - a, c - a)
        length = np.linalg.norm(normal, axis=1, keepdims=True)
        normal = np.divide(normal, length, out=np.zeros_like(normal), where=length > 0)
        surface = weights[:, :1] * a + weights[:, 1:2] * b + weights[:, 2:] * c
        offsets = ((points - surface) * normal).sum(axis=1)
        self.solver.add_surface_attachments(particles, target, corners, weights, offsets,
                                            compliance)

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

    # ---- arrays ----

    @property
    def positions(self) -> np.ndarray:
        """(N, 3) float64 view of every particle position in metres, no copy; writing it moves
        particles. While it lives no particle can be added (delete or copy it first)."""
        return self.solver.get_positions_view()

    def positions_copy(self) -> np.ndarray:
        """(N, 3) float64 contiguous copy of every position in metres; it blocks nothing."""
        return self.solver.get_positions_copy()

    def cloth(self, name: str) -> _core.Cloth:
        """The cloth called ``name``; KeyError listing the cloths otherwise."""
        try:
            return self.cloths[name]
        except (KeyError, TypeError):
            raise KeyError(f"no cloth named {name!r}; cloths: {', '.join(self.cloths)}") \
                from None

    def cloth_range(self, name: str) -> tuple[int, int]:
        """[first, end) global particle indices of a cloth (builders number them in a run)."""
        ids = self.cloth(name).get_particle_indices()
        if not ids:
            return (0, 0)
        first, end = ids[0], ids[-1] + 1
        if end - first != len(ids):
            raise ValueError(f"cloth {name!r} has particles that are not numbered in one run")
        return (first, end)

    def cloth_positions(self, name: str) -> np.ndarray:
        """(n, 3) float64 view of one cloth's positions in metres, no copy."""
        first, end = self.cloth_range(name)
        return self.positions[first:end]

    def set_positions(self, values, *, keep_velocity: bool = True) -> None:
        """Set every position from an (N, 3) array in metres; velocities are kept unless
        ``keep_velocity`` is False (then the particles start at rest)."""
        arrays.set_positions(self.solver, values, keep_velocity=keep_velocity)

    @property
    def velocities(self) -> np.ndarray:
        """(N, 3) float64 copy of the velocities in m/s (over the last substep)."""
        return arrays.velocities(self.solver, self.substep)

    def set_velocities(self, values) -> None:
        """Set every velocity from an (N, 3) array in m/s."""
        arrays.set_velocities(self.solver, values, self.substep)

    def triangles(self, name: str | None = None) -> np.ndarray:
        """(T, 3) int32 triangles of one cloth, or of all cloths, as global particle indices."""
        cloths = [self.cloth(name)] if name is not None else list(self.cloths.values())
        flat = [i for cloth in cloths for i in cloth.get_triangles()]
        return np.asarray(flat, dtype=np.int32).reshape(-1, 3)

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
