"""Running a reader of a stranger's file where a fault in it cannot take the machine.

``call(function, *args)`` runs ``function(*args)`` in a child Python process and returns what
it returned. The child may use at most ``memory`` bytes of address space, ``seconds`` of
processor time and ``seconds`` of wall time; a child that passes a limit, dies from a signal
or raises an exception of a type not in ``passes`` ends in ``failure(reason)`` raised in the
caller, ``reason`` one line ("the reader used more than 10 GiB of memory", "the reader ran
longer than 120 s", "the reader crashed (SIGSEGV)", "UnicodeDecodeError: ..."). Exceptions of the ``passes`` types are raised
in the caller as the child raised them. What the child prints is kept out of the caller's
output (usd-core and Alembic report problems on standard error before raising); its last
line is the reason of a child that crashed.

``function`` must be importable by its module and name; its arguments and result travel
pickled, through a file in a private temporary folder. A Ctrl-C in the caller ends the child
at once.
"""

from __future__ import annotations

import contextlib
import os
import pickle
import signal
import subprocess
import sys
import tempfile
from collections.abc import Callable

__all__ = ["IsolatedFailure", "call", "DEFAULT_MEMORY", "DEFAULT_SECONDS"]


def _default_memory() -> int:
    """10 GiB (a recording may hold 4 GiB of positions, built and handed back), or half the
    machine's memory when it has less than 20 GiB."""
    try:
        physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        physical = 0
    return min(10 << 30, physical // 2) if physical > 0 else 10 << 30


DEFAULT_MEMORY = _default_memory()
DEFAULT_SECONDS = 300.0
# Threads the child's libraries may start: each reserves address space for its stack.
_THREADS = "2"
# Environment a child does not inherit: no search path of the caller's makes a stage's bare
# asset names resolve outside its own folder.
_DROPPED = ("PXR_AR_DEFAULT_SEARCH_PATH",)

# The search path comes first, alone: unpickling the request imports the caller's modules.
_BOOT = ("import pickle, sys\n"
         "sys.path[:] = pickle.load(sys.stdin.buffer)\n"
         "from velmar.recordings import isolation\n"
         "isolation._child(pickle.load(sys.stdin.buffer))\n")


class IsolatedFailure(RuntimeError):
    """The default ``failure``: a child that did not return; ``str()`` is the reason."""


def _size(count: int) -> str:
    return f"{count / (1 << 30):g} GiB" if count >= 1 << 30 else f"{count >> 20} MiB"


def _one_line(text: str) -> str:
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def _limit(memory: int | None, seconds: float) -> None:
    import resource

    cpu = max(1, int(seconds + 0.999))
    _, hard = resource.getrlimit(resource.RLIMIT_CPU)
    if hard != resource.RLIM_INFINITY:
        cpu = min(cpu, max(1, hard - 5))
    resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu + 5))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if memory is not None and "asan" not in os.environ.get("LD_PRELOAD", ""):
        _, hard = resource.getrlimit(resource.RLIMIT_AS)  # a caller's own limit stands
        if hard != resource.RLIM_INFINITY:
            memory = min(memory, hard)
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))


def _child(request: dict) -> None:
    """The child's side: limits first, then the call, its outcome pickled to the result
    file."""
    _limit(request["memory"], request["seconds"])
    import importlib

    try:
        function = getattr(importlib.import_module(request["module"]), request["name"])
        outcome = ("returned", function(*request["args"]))
    except request["passes"] as error:
        outcome = ("raised", error)
    except MemoryError:
        outcome = ("failed", f"the reader used more than {_size(request['memory'] or 0)} "
                   "of memory" if request["memory"] else "the reader ran out of memory")
    except RecursionError:
        outcome = ("failed", "nested too deeply to read")
    except UnicodeDecodeError:
        outcome = ("failed", "it holds text that is not valid UTF-8")
    except Exception as error:  # any other fault of the reader: the file's, reported
        text = _one_line(str(error))
        outcome = ("failed", f"{type(error).__name__}: {text}" if text else
                   type(error).__name__)
    with open(request["result"], "wb") as stream:
        try:
            pickle.dump(outcome, stream, protocol=pickle.HIGHEST_PROTOCOL)
        except (pickle.PicklingError, TypeError, AttributeError) as error:
            stream.seek(0)
            stream.truncate()
            pickle.dump(("failed", f"its result could not be handed back: {error}"), stream)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)  # no library's exit handlers: they have nothing to keep


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _stop(process: subprocess.Popen) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def _death(code: int, memory: int | None, seconds: float, last_words: str) -> str:
    """Why a child that wrote no result ended, in one line."""
    if code < 0 and -code == signal.SIGXCPU:
        return f"the reader used more than {seconds:g} s of processor time"
    if code < 0 and -code == signal.SIGKILL and memory is not None:
        return f"the reader was killed (more than {_size(memory)} of memory, or by the system)"
    how = (f"the reader crashed ({_signal_name(-code)})" if code < 0 else
           f"the reader ended with exit code {code}")
    # A library that ran out of memory aborts after saying so.
    if memory is not None and "bad_alloc" in last_words:
        how = f"the reader used more than {_size(memory)} of memory"
    return f"{how}: {last_words}" if last_words and code >= 0 else how


def call(function: Callable, *args, memory: int | None = DEFAULT_MEMORY,
         seconds: float = DEFAULT_SECONDS, passes: tuple[type[BaseException], ...] = (),
         failure: Callable[[str], BaseException] = IsolatedFailure):
    """``function(*args)`` run in a watched child (see the module); its result, an exception
    of the ``passes`` types, or ``failure(reason)``."""
    # The caller's own search path, made absolute: the child starts in a folder of its own.
    search = [os.path.abspath(entry) if entry else os.getcwd() for entry in sys.path]
    request = {"module": function.__module__,
               "name": function.__qualname__, "args": args, "memory": memory,
               "seconds": float(seconds), "passes": tuple(passes)}
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
    env.setdefault("PXR_WORK_THREAD_LIMIT", _THREADS)
    env.setdefault("OMP_NUM_THREADS", _THREADS)
    with tempfile.TemporaryDirectory(prefix="velmar-child-") as folder:
        request["result"] = os.path.join(folder, "result.pickle")
        data = pickle.dumps(search) + pickle.dumps(request, protocol=pickle.HIGHEST_PROTOCOL)
        with open(os.path.join(folder, "stderr.txt"), "w+b") as said:
            process = subprocess.Popen([sys.executable, "-c", _BOOT], stdin=subprocess.PIPE,
                                       stdout=said, stderr=said, env=env, cwd=folder,
                                       start_new_session=True, close_fds=True)
            try:
                with contextlib.suppress(BrokenPipeError):
                    process.stdin.write(data)
                    process.stdin.close()
                code = process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                _stop(process)
                raise failure(f"the reader ran longer than {seconds:g} s") from None
            except BaseException:
                _stop(process)  # Ctrl-C or anything else: the child goes with the caller
                raise
            said.seek(max(0, os.fstat(said.fileno()).st_size - 4096))
            last_words = _one_line(said.read().decode("utf-8", "replace"))
        try:
            with open(request["result"], "rb") as stream:
                kind, value = pickle.load(stream)
        except (OSError, EOFError, pickle.UnpicklingError):
            raise failure(_death(code, memory, seconds, last_words)) from None
    if kind == "returned":
        return value
    if kind == "raised":
        raise value
    raise failure(value)
