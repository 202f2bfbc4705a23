"""Colliders that move by themselves: keyframes, the quaternion arithmetic they need, and the
orientation kept for the colliders the engine only turns by a step.

A motion is a callable ``(frame, time) -> (position (3,), rotation (4,) x, y, z, w or None)``
giving a collider's pose at the end of that frame, or a list of keyframes ``(frame,
position[, rotation])`` interpolated linearly (held outside their range).
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

import _velmar_core as _core

from .. import arrays

__all__ = ["IDENTITY", "Keyframes", "ColliderMotions", "qmul", "qconj", "nlerp", "rotate"]

IDENTITY = (0.0, 0.0, 0.0, 1.0)

Motion = Callable[[int, float], Any]


def qmul(a, b) -> np.ndarray:
    """The rotation ``a`` after ``b``; quaternions are (x, y, z, w)."""
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw,
                     aw * bw - ax * bx - ay * by - az * bz])


def qconj(q) -> np.ndarray:
    """The inverse of the unit rotation ``q``."""
    return np.array([-q[0], -q[1], -q[2], q[3]])


def nlerp(a, b, t: float) -> np.ndarray:
    """The unit rotation a fraction ``t`` of the short way from ``a`` to ``b``."""
    if float(np.dot(a, b)) < 0.0:
        b = -b
    q = (1.0 - t) * a + t * b
    return q / np.linalg.norm(q)


def rotate(q, v) -> np.ndarray:
    """The vector ``v`` turned by the unit rotation ``q``."""
    u, w = np.asarray(q[:3]), q[3]
    t = 2.0 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


class Keyframes:
    """Linear interpolation of (frame, position[, rotation]) keys; held before the first key
    and after the last."""

    def __init__(self, keys):
        parsed = []
        for key in keys:
            if not isinstance(key, Sequence) or len(key) not in (2, 3):
                raise ValueError(f"a keyframe is (frame, position[, rotation]), got {key!r}")
            frame = arrays.count(key[0], "keyframe frame")
            pos = arrays.vector(key[1], "keyframe position")
            rot = arrays.quaternion(key[2], "keyframe rotation") if len(key) == 3 else None
            parsed.append((frame, pos, rot))
        if not parsed:
            raise ValueError("keyframes must hold at least one (frame, position) key")
        parsed.sort(key=lambda k: k[0])
        if any(a[0] == b[0] for a, b in zip(parsed, parsed[1:])):
            raise ValueError("two keyframes share one frame")
        if any(k[2] is None for k in parsed) and any(k[2] is not None for k in parsed):
            raise ValueError("give a rotation in every keyframe or in none")
        self.keys = parsed

    def __call__(self, frame, time):
        keys = self.keys
        if frame <= keys[0][0]:
            return keys[0][1], keys[0][2]
        for (f0, p0, r0), (f1, p1, r1) in zip(keys, keys[1:]):
            if frame <= f1:
                t = (frame - f0) / (f1 - f0)
                rot = None if r0 is None else nlerp(r0, r1, t)
                return (1.0 - t) * p0 + t * p1, rot
        return keys[-1][1], keys[-1][2]


def _turns_by_a_step(collider: _core.Collider) -> bool:
    # These turn their current geometry by the rotation given (and then report that step as
    # their rotation), so they are handed the step from the orientation kept here.
    return isinstance(collider, (_core.PlaneCollider, _core.CapsuleCollider))


class ColliderMotions:
    """The motions of one world's animated colliders, by collider name, and the absolute
    orientation of those the engine only turns by a step (planes and capsules)."""

    def __init__(self, world: _core.World):
        self._world = world
        self._motions: dict[str, Motion] = {}
        self._orientation: dict[str, np.ndarray] = {}

    def __contains__(self, name: object) -> bool:
        return name in self._motions

    def __iter__(self) -> Iterator[str]:
        return iter(self._motions)

    def start(self, name: str, collider: _core.Collider, motion, frame: int, fps: float) -> None:
        """Move ``collider`` by ``motion`` from now on (None stops it); it jumps to the pose of
        ``frame`` at once, without velocity."""
        if motion is None:
            self._motions.pop(name, None)
            return
        if not callable(motion):
            motion = Keyframes(motion)
        if _turns_by_a_step(collider) and name not in self._orientation:
            self._orientation[name] = np.array(IDENTITY)  # as built
        self._motions[name] = motion
        self.move(name, collider, frame, fps)
        self.move(name, collider, frame, fps)  # a second, equal move leaves no velocity

    def move(self, name: str, collider: _core.Collider, frame: int, fps: float) -> None:
        """Put ``collider`` where its motion says it is at the end of ``frame``."""
        result = self._motions[name](frame, frame / fps)
        if not isinstance(result, (tuple, list)) or len(result) != 2:
            raise ValueError(f"the motion of collider {name!r} must return (position, rotation "
                             f"or None), got {result!r}")
        position = arrays.vector(result[0], f"position of collider {name!r}")
        current = self._orientation.get(name)
        if current is None:
            current = np.asarray(collider.get_rotation(), dtype=float)
        if result[1] is None:
            target = current
        else:
            target = arrays.quaternion(result[1], f"rotation of collider {name!r}")
        turn = qmul(target, qconj(current)) if _turns_by_a_step(collider) else target
        self._orientation[name] = target
        index = next(i for i, c in enumerate(self._world.get_colliders()) if c is collider)
        self._world.move_collider(index, position, turn)

    def restored(self, frame: int, time: float) -> None:
        """Catch up with a state file just loaded: it restored every collider's placement at
        its frame, but not the absolute orientation kept here for planes and capsules."""
        for name, motion in self._motions.items():
            if name in self._orientation:
                rotation = motion(frame, time)[1]
                if rotation is not None:
                    self._orientation[name] = arrays.quaternion(rotation)
