"""What a ``Simulation`` is built of by Python calls: cloths (grids and OBJ meshes), colliders,
bodies, garments and collider motion. ``Simulation`` takes these methods from ``Building``."""

from __future__ import annotations

import math
import os
import pathlib

import numpy as np

import _velmar_core as _core

from .. import arrays, presets
from ..recordings import surface
from . import animation, bodies, pins

__all__ = ["Building"]


def _friction(value, what: str = "friction") -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value) or value < 0:
        raise ValueError(f"{what} must be a finite number >= 0, got {value!r}")
    return float(value)


def _static(value) -> float | None:
    return None if value is None else _friction(value, "static_friction")


class Building:
    """The building methods of ``Simulation`` (its cloths, colliders, bodies and garments)."""

    def new_cloth(self, name: str, material) -> _core.Cloth:
        """An empty ``Cloth`` of ``material`` (as ``add_grid_cloth`` takes it) for a builder of
        this simulation's (garments): ``name`` checked as new, the material and its thickness
        checked. Nothing changes until ``adopt_cloth``."""
        if not isinstance(name, str) or not name:
            raise TypeError(f"cloth name must be a non-empty str, got {name!r}")
        if name in self.cloths:
            raise ValueError(f"a cloth named {name!r} already exists")
        self.check_resizable("add a cloth")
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
        cloth = self.new_cloth(name, material)
        _core.ClothMesh().init_grid(rows, cols, spacing, cloth, self.solver, origin, rotation)
        self._grids[name] = (rows, cols)
        return self.adopt_cloth(name, cloth, pin_setting)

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
        cloth = self.new_cloth(name, material)
        _core.ClothMesh().build_from_mesh(positions, indices, cloth, self.solver, str(obj_path),
                                          origin, rotation, uvs)
        mesh = surface.read_obj(obj_path)
        self._mesh_uvs[name] = surface.uvs_of_mesh_cloth(cloth, mesh)
        # Every vertex of the file is a particle, in file order: its groups name particles.
        groups = bodies.obj_groups(mesh) if mesh is not None else {}
        if groups:
            self.groups[name] = groups
        return self.adopt_cloth(name, cloth, pin_setting)

    def adopt_cloth(self, name, cloth, pin_setting=None, *, uvs=None) -> _core.Cloth:
        """Add ``cloth``, built into this simulation's solver, as cloth ``name``: its pin
        setting, the world, the air, the thickness; ``uvs`` (values, indices) for its exports."""
        if uvs is not None:
            self._mesh_uvs[name] = uvs
        if pin_setting is not None:
            cloth.set_pin(pin_setting)
        self.world.add_cloth(cloth)
        self.cloths[name] = cloth
        self._thickness.follow(self)
        self._add_air(name, cloth)
        self.apply_pins(name)
        return cloth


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
        self.solver.set_self_untangling(False)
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

