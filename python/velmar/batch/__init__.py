"""Many simulations at once: a sweep's runs executed on Dask, locally or on a cluster.

``run_sweep("sweep.toml", "out")`` starts a local pool of worker processes (one engine thread
each, so workers do not fight over cores), runs every run of the sweep that is not already
complete in ``out``, and writes per run ``out/<id>/positions.npz`` (float32, (frames, N, 3)),
``out/<id>/meta.json`` and, when asked, ``out/<id>/cache.abc``; then ``out/manifest.parquet``
(``manifest.csv`` without pyarrow). Give ``scheduler="tcp://host:8786"`` to send the same runs to
an existing Dask scheduler; its workers need velmar installed and ``out`` on a shared file system.
Without the ``batch`` extra installed, ``run_sweep`` and ``load_manifest`` raise ``ExtraMissing``;
a scheduler that does not answer within ``CONNECT_TIMEOUT`` seconds raises
``SchedulerUnreachable``, and one that has no worker after ``worker_wait`` seconds ``NoWorkers``.

A run that raises, blows up or passes its time limit is recorded as failed with its reason and
never stops the sweep; a run whose worker dies is retried once, then recorded as failed.

Sweep files (``sweep``, their parameters applied by ``parameters``), one run on a worker
(``runs``), the pool that executes them (``pool``, asking a scheduler who it is through
``scheduler``) and the manifest and table of their outcome (``manifest``).
"""

from .errors import (ExtraMissing, NoWorkers, RunTimeout, SchedulerError, SchedulerUnreachable,
                     SweepError, require_extra)
from .manifest import SweepResult, load_manifest, summary_table, write_manifest
from .pool import CONNECT_TIMEOUT, WORKER_WAIT, check_scheduler_address, run_sweep
from .runs import RunSettings, execute_run
from .sweep import Run, Sweep, apply_parameters, load_sweep, sweep_from_dict

__all__ = ["ExtraMissing", "NoWorkers", "RunTimeout", "SchedulerError", "SchedulerUnreachable",
           "SweepError", "require_extra", "CONNECT_TIMEOUT", "WORKER_WAIT", "check_scheduler_address",
           "SweepResult", "load_manifest", "summary_table", "write_manifest",
           "run_sweep", "RunSettings", "execute_run", "Run", "Sweep", "apply_parameters",
           "load_sweep", "sweep_from_dict"]
