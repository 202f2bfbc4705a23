"""A Velmar run of what a Blender scene hands over: plain arrays and files, never Blender's own
data, so that it can run off Blender's main thread (bpy may only be touched from there).

Blender is z up. An Alembic cache is y up, and Blender's Alembic reader turns it z up, so an
Alembic run takes place in Velmar's own y-up world with the scene's points turned to it; a USD
stage is read by the Mesh Sequence Cache modifier as it stands, so a USD run takes place in
Blender's frame, gravity along -z.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

import velmar

__all__ = ["Body", "Cancelled", "Cloth", "Collider", "Plan", "build", "from_blender",
           "run", "to_blender", "write_obj"]

GRAVITY = 9.81


class Cancelled(Exception):
    """The run was stopped by its caller; the cache it would have replaced is kept."""


@dataclass
class Cloth:
    """A cloth as an OBJ file (Velmar's frame, Blender's vertex order and UVs). ``groups``:
    vertex groups as vertex numbers; pins and attachments name one of them; ``attach_to``
    names the body or collider the attached group holds on to."""

    name: str
    obj_path: str
    material: str | dict = "cotton"
    groups: dict[str, list[int]] = field(default_factory=dict)
    pin_group: str = ""
    attach_group: str = ""
    attach_to: str = ""


@dataclass
class Body:
    """An animated mesh: its vertices (S, V, 3) at every frame of the run, from its first."""

    name: str
    samples: np.ndarray
    triangles: np.ndarray
    friction: float = 0.5


@dataclass
class Collider:
    """A mesh that does not move, as an OBJ file in Velmar's frame."""

    name: str
    obj_path: str
    friction: float = 0.5


@dataclass
class Plan:
    """One Simulate: ``frames`` frames at ``fps`` after the first, written to ``cache``
    (``.abc``, or ``.usd``/``.usdc``/``.usda``)."""

    fps: float
    frames: int
    cache: str
    cloths: list[Cloth] = field(default_factory=list)
    bodies: list[Body] = field(default_factory=list)
    colliders: list[Collider] = field(default_factory=list)

    @property
    def alembic(self) -> bool:
        return self.cache.lower().endswith(".abc")


def from_blender(points: np.ndarray, alembic: bool) -> np.ndarray:
    """(N, 3) Blender points in the run's frame: (x, z, -y) for Alembic, as they are for USD."""
    points = np.asarray(points, dtype=np.float64)
    return np.stack([points[:, 0], points[:, 2], -points[:, 1]], axis=1) if alembic \
        else points.copy()


def to_blender(points: np.ndarray, alembic: bool) -> np.ndarray:
    """The inverse of ``from_blender``: (x, -z, y) for Alembic, as Blender reads the cache."""
    points = np.asarray(points, dtype=np.float64)
    return np.stack([points[:, 0], -points[:, 2], points[:, 1]], axis=1) if alembic \
        else points.copy()


def write_obj(path, vertices: np.ndarray, faces: list[list[int]],
              uvs: np.ndarray | None = None) -> None:
    """An OBJ file of ``vertices`` (V, 3) and polygon ``faces`` (vertex numbers from 0); with
    ``uvs`` (one (u, v) per face corner, in the order of the faces) each corner has its own
    ``vt``. Coordinates are written to the last bit (repr), so Velmar reads the points Blender
    has."""
    lines = [f"v {x!r} {y!r} {z!r}" for x, y, z in np.asarray(vertices, dtype=float).tolist()]
    if uvs is not None:
        lines += [f"vt {u!r} {v!r}" for u, v in np.asarray(uvs, dtype=float).tolist()]
    corner = 1
    for face in faces:
        if uvs is None:
            lines.append("f " + " ".join(str(k + 1) for k in face))
        else:
            lines.append("f " + " ".join(f"{k + 1}/{corner + j}" for j, k in enumerate(face)))
        corner += len(face)
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


def build(plan: Plan) -> velmar.Simulation:
    """The simulation of a plan: its colliders and bodies, then its cloths, pinned and
    attached by their vertex groups."""
    gravity = (0.0, -GRAVITY, 0.0) if plan.alembic else (0.0, 0.0, -GRAVITY)
    sim = velmar.Simulation(fps=plan.fps, gravity=gravity)
    for collider in plan.colliders:
        sim.add_mesh_collider(collider.name, collider.obj_path, friction=collider.friction)
    for body in plan.bodies:
        sim.add_body(body.name, body.samples, triangles=body.triangles, fps=plan.fps,
                     friction=body.friction)
    for cloth in plan.cloths:
        sim.add_mesh_cloth(cloth.name, cloth.obj_path, material=cloth.material)
        for group, members in cloth.groups.items():
            sim.add_group(cloth.name, group, members)
        if cloth.pin_group:
            sim.pin(sim.particles(cloth.name, group=cloth.pin_group))
        if cloth.attach_group and cloth.attach_to:
            sim.attach(sim.particles(cloth.name, group=cloth.attach_group), cloth.attach_to,
                       to="surface")
    return sim


def run(plan: Plan, progress: Callable[[int, int], None] | None = None,
        cancelled: Callable[[], bool] | None = None) -> velmar.Simulation:
    """Simulates the plan and writes its cache (replacing the old one only when the run is
    complete); ``progress(done, frames)`` after every frame; ``Cancelled`` as soon as
    ``cancelled()`` says so, the old cache kept."""
    sim = build(plan)
    kind = "abc" if plan.alembic else "usd"
    os.makedirs(os.path.dirname(os.path.abspath(plan.cache)), exist_ok=True)
    recording = sim.record(**{kind: plan.cache})
    try:
        if progress is not None:
            progress(0, plan.frames)
        for done in range(1, plan.frames + 1):
            if cancelled is not None and cancelled():
                raise Cancelled
            sim.step(1)
            if progress is not None:
                progress(done, plan.frames)
    except BaseException:
        recording.discard()
        raise
    recording.close()
    return sim
