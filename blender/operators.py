"""Simulate and Cancel. Simulate reads the scene on the main thread, runs Velmar on a thread of
its own (the interface stays live, a progress bar fills, Esc or Cancel stops it), then puts the
cache on the cloths back on the main thread. Run from a script or in the background, it works
to the end before it returns."""

from __future__ import annotations

import tempfile
import threading
import traceback
from pathlib import Path

import bpy

from . import cache, run, scene_plan

__all__ = ["CLASSES", "Job"]


class Job:
    """One run on a thread: ``done`` of ``frames`` so far, then ``error`` (None when the
    cache was written, ``run.Cancelled`` when stopped)."""

    def __init__(self, plan: run.Plan, folder: tempfile.TemporaryDirectory):
        self.plan, self.folder = plan, folder
        self.done, self.frames = 0, plan.frames
        self.error: BaseException | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._work, name="velmar-simulate", daemon=True)

    def _progress(self, done: int, frames: int) -> None:
        self.done, self.frames = done, frames

    def _work(self) -> None:
        try:
            run.run(self.plan, self._progress, self._stop.is_set)
        except BaseException as error:  # handed to the main thread, which reports it
            self.error = error

    def start(self) -> "Job":
        self._thread.start()
        return self

    def cancel(self) -> None:
        self._stop.set()

    def finished(self) -> bool:
        return not self._thread.is_alive()

    def wait(self) -> None:
        self._thread.join()


_current: Job | None = None


def _begin(context) -> tuple[Job, dict[str, str]]:
    """The plan of the scene as a job not yet started, and the cloths' names in the cache."""
    folder = tempfile.TemporaryDirectory(prefix="velmar-")
    try:
        plan = scene_plan.collect(context.scene, Path(folder.name))
    except BaseException:
        folder.cleanup()
        raise
    cloths = {o.name: c.name for o, c in zip(scene_plan.marked(context.scene, "CLOTH"),
                                              plan.cloths)}
    return Job(plan, folder), cloths


def _finish(context, job: Job, cloths: dict[str, str]) -> str | None:
    """Puts a written cache on the cloths; the reason when there is none."""
    job.folder.cleanup()
    settings = context.scene.velmar
    settings.running = False
    if isinstance(job.error, run.Cancelled):
        settings.status = "Cancelled: the previous cache is kept"
        return settings.status
    if job.error is not None:
        settings.status = f"Failed: {job.error}"
        traceback.print_exception(job.error)
        return settings.status
    cache.attach(context.scene, cloths, Path(job.plan.cache), job.plan.alembic)
    settings.progress = 1.0
    settings.status = f"{job.frames} frames cached in {Path(job.plan.cache).name}"
    return None


class VELMAR_OT_simulate(bpy.types.Operator):
    """Simulate the cloths with Velmar and play them from a cache beside the .blend"""

    bl_idname = "velmar.simulate"
    bl_label = "Simulate"
    bl_options = {"REGISTER", "UNDO"}

    _timer = None

    @classmethod
    def poll(cls, context):
        return context.scene is not None and _current is None

    def _start(self, context):
        try:
            job, cloths = _begin(context)
        except (scene_plan.PlanError, ValueError, OSError) as error:
            self.report({"ERROR"}, str(error))
            return None
        self.job, self.cloths = job, cloths
        context.scene.velmar.running = True
        context.scene.velmar.progress = 0.0
        context.scene.velmar.status = "Simulating"
        return job.start()

    def _end(self, context) -> set[str]:
        global _current
        _current = None
        reason = _finish(context, self.job, self.cloths)
        if reason is None:
            self.report({"INFO"}, context.scene.velmar.status)
            return {"FINISHED"}
        self.report({"WARNING" if isinstance(self.job.error, run.Cancelled) else "ERROR"},
                    reason)
        return {"CANCELLED"}

    def execute(self, context):
        job = self._start(context)
        if job is None:
            return {"CANCELLED"}
        job.wait()
        return self._end(context)

    def invoke(self, context, event):
        global _current
        if bpy.app.background:
            return self.execute(context)
        job = self._start(context)
        if job is None:
            return {"CANCELLED"}
        _current = job
        manager = context.window_manager
        self._timer = manager.event_timer_add(0.1, window=context.window)
        manager.modal_handler_add(self)
        manager.progress_begin(0, max(job.frames, 1))
        return {"RUNNING_MODAL"}

    def modal(self, context, event):
        if event.type == "ESC":
            self.job.cancel()
        if event.type != "TIMER":
            return {"PASS_THROUGH"}
        manager = context.window_manager
        manager.progress_update(self.job.done)
        context.scene.velmar.progress = self.job.done / max(self.job.frames, 1)
        for area in context.screen.areas if context.screen else ():
            if area.type == "PROPERTIES":
                area.tag_redraw()
        if not self.job.finished():
            return {"RUNNING_MODAL"}
        manager.event_timer_remove(self._timer)
        manager.progress_end()
        return self._end(context)


class VELMAR_OT_cancel(bpy.types.Operator):
    """Stop the running simulation; the previous cache is kept"""

    bl_idname = "velmar.cancel"
    bl_label = "Cancel"

    @classmethod
    def poll(cls, context):
        return _current is not None

    def execute(self, context):
        if _current is not None:
            _current.cancel()
        return {"FINISHED"}


CLASSES = (VELMAR_OT_simulate, VELMAR_OT_cancel)
