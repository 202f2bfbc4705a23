"""The ``velmar`` command: run scenes, describe files, make pictures, show runs in the browser,
list presets, run sweeps.

One module per command (``run``, ``info``, ``preview``, ``view``, ``presets``, ``batch``), what
``run`` and ``preview`` share in ``scenes``, argument types in ``arguments``, and the one-line
errors and exit codes every command uses in ``errors``.

Exit codes (also in ``velmar --help``):

  0  success
  1  the simulation failed (it blew up, or the engine raised while stepping)
  2  usage error: unknown command or option, a bad number
  3  an input is missing, unreadable or corrupted, or names an unknown preset or example
  4  an output could not be written
  5, 6, 7  velmar batch: no batch extra, no scheduler answering, no worker joining;
           5 also velmar view without its extra (viser)
  130  interrupted (Ctrl-C)
"""

from .main import main, main_exit

__all__ = ["main", "main_exit"]
