"""The errors of sweeps and of their execution, shared by the sweep files, the runs and the
pool that executes them."""

from __future__ import annotations

__all__ = ["SweepError", "SchedulerError", "SchedulerUnreachable", "NoWorkers", "ExtraMissing",
           "RunTimeout", "require_extra"]


class SweepError(ValueError):
    """A sweep file or one of its parameters is not usable; the message says which and why."""


class SchedulerError(RuntimeError):
    """The Dask scheduler given cannot be used: a malformed address, or none answers there."""


class SchedulerUnreachable(SchedulerError):
    """No Dask scheduler answered at the address given within ``CONNECT_TIMEOUT`` seconds."""


class NoWorkers(SchedulerError):
    """The scheduler answered but no worker joined it within the wait given."""


class ExtraMissing(ImportError):
    """A package of the ``batch`` extra is not installed."""


class RunTimeout(RuntimeError):
    """A run took longer than the sweep's per-run time limit."""


def require_extra(*modules: str) -> None:
    """ExtraMissing naming the ``modules`` of the batch extra that cannot be imported."""
    import importlib

    missing = []
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise ExtraMissing(f"needs {', '.join(missing)} of the batch extra: "
                           f"pip install 'velmar[batch]'", name=missing[0])
