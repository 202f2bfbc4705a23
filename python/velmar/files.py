"""Reading and writing files the way the engine does, for every file the layer touches.

Writing (``replacing``, ``write_bytes``): a symbolic link is followed to the file it names (the
link stays); a device or FIFO is written straight through, since renaming over it would
replace the node itself (a FIFO nobody reads is refused rather than waited on); a folder is
refused; a regular file is replaced atomically by a synced temporary file in its folder that
keeps the old file's permissions (and, for root, its owner). Temporary names are short, so a
target name near the length limit still fits, and carry the writer's host and pid: a later
write into the same folder removes those whose writer was killed.

Reading (``read_regular``): only regular files, of a known size within a limit, so a FIFO,
``/dev/zero`` or a huge file cannot block or exhaust a loader.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import itertools
import os
import re
import socket
import stat
from pathlib import Path

__all__ = ["FileRefused", "replacing", "write_bytes", "read_regular", "read_head", "check_output",
           "remove_stale_temporaries", "MAX_LINK_HOPS"]

# The kernel's own limit on a chain of symbolic links (ELOOP beyond it).
MAX_LINK_HOPS = 40
_HOST = hashlib.sha256(socket.gethostname().encode()).hexdigest()[:8]
_COUNTER = itertools.count()
# Ours: .velmar-h<host>-<pid>-<n>.tmp[.ext]; the engine's saves: .velmar-<pid>-<n>.tmp (it
# cleans those itself too); earlier sweeps: .<name>.<pid>.partial[.ext].
_OURS = re.compile(r"\.velmar-h([0-9a-f]{8})-(\d+)-\d+\.tmp(\.\w+)?")
_ENGINE = re.compile(r"\.velmar-(\d+)-\d+\.tmp")
_OLD_SWEEP = re.compile(r"\..+\.(\d+)\.partial(\.\w+)?")


class FileRefused(OSError):
    """A path that cannot be written or read as asked; ``str()`` is one line naming why."""

    def __init__(self, path, reason: str, code: int = 0):
        super().__init__(code, reason, str(path))
        self.reason = reason

    def __str__(self) -> str:
        return f"{self.filename}: {self.reason}"


def _follow_links(path: Path) -> Path:
    """Where a chain of symbolic links ends (the path itself when it is no link)."""
    for _ in range(MAX_LINK_HOPS):
        try:
            if not stat.S_ISLNK(os.lstat(path).st_mode):
                return path
            link = os.readlink(path)
        except OSError:
            return path
        path = Path(link) if os.path.isabs(link) else path.parent / link
    raise FileRefused(path, "too many levels of symbolic links", errno.ELOOP)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # someone else's process: not ours to judge
    return True


def remove_stale_temporaries(folder) -> int:
    """Remove temporary files of killed writers in ``folder``; returns how many went."""
    removed = 0
    try:
        names = os.listdir(folder)
    except OSError:
        return 0
    for name in names:
        ours = _OURS.fullmatch(name)
        if ours:
            if ours.group(1) != _HOST:
                continue  # a shared folder: another machine's writer may still run
            pid = int(ours.group(2))
        else:
            other = _ENGINE.fullmatch(name) or _OLD_SWEEP.fullmatch(name)
            if not other:
                continue
            pid = int(other.group(1))
        if pid == os.getpid() or _alive(pid):
            continue
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(folder, name))
            removed += 1
    return removed


def _temporary(folder: Path, suffix: str) -> tuple[int, Path]:
    for _ in range(100):
        path = folder / f".velmar-h{_HOST}-{os.getpid()}-{next(_COUNTER)}.tmp{suffix}"
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), path
        except FileExistsError:
            continue
    raise FileRefused(folder, "no free temporary file name", errno.EEXIST)


def _open_device(path: Path) -> int:
    # Non-blocking only for the open: a FIFO without a reader is refused (ENXIO) instead of
    # waiting for one forever; the writes themselves block as usual.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENXIO:
            raise FileRefused(path, "a FIFO with no reader", error.errno) from None
        raise FileRefused(path, error.strerror or str(error), error.errno or 0) from None
    os.set_blocking(fd, True)
    return fd


def _output_target(path):
    """The file a write to ``path`` lands in (links followed) and its stat (None when it does
    not exist yet); FileRefused for a folder or a target that cannot be examined."""
    target = _follow_links(Path(path))
    try:
        info = os.stat(target)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise FileRefused(path, error.strerror or str(error), error.errno or 0) from None
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise FileRefused(path, "is a folder", errno.EISDIR)
    return target, info


def check_output(path) -> None:
    """Raise FileRefused unless ``path`` could be written now: its folder exists and takes a
    new file, the name is not too long, it is no folder, and a device opens for writing.
    Nothing is left behind."""
    target, info = _output_target(path)
    if info is not None and not stat.S_ISREG(info.st_mode):
        # A device must open for writing. A FIFO is not opened now: closing that probe would
        # end the stream for its reader before the data came.
        if not stat.S_ISFIFO(info.st_mode):
            os.close(_open_device(target))
        return
    folder = target.parent
    if not folder.is_dir():
        raise FileRefused(path, f"folder {folder} does not exist", errno.ENOENT)
    try:
        limit = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        limit = 255
    if len(os.fsencode(target.name)) > limit:
        raise FileRefused(path, f"file name longer than {limit} bytes", errno.ENAMETOOLONG)
    try:
        fd, probe = _temporary(folder, "")
    except FileRefused:
        raise
    except OSError as error:
        raise FileRefused(path, f"cannot write in folder {folder}: "
                                f"{error.strerror or error}", error.errno or 0) from None
    os.close(fd)
    os.unlink(probe)


@contextlib.contextmanager
def replacing(path, *, suffix: str = ""):
    """Yield ``(fd, write_path)`` for writing ``path`` (see the module's rules): ``fd`` is
    open for writing ``write_path``, a temporary file beside the target (with ``suffix``, for
    writers that choose a format by name) or the device itself. When the block ends cleanly
    the data is synced and renamed over the target; otherwise the target is untouched. The
    caller may close ``fd`` (or wrap it with ``os.fdopen``); raises FileRefused."""
    target, info = _output_target(path)
    if info is not None and not stat.S_ISREG(info.st_mode):
        fd = _open_device(target)
        try:
            yield fd, target
        finally:
            with contextlib.suppress(OSError):
                os.close(fd)
        return
    folder = target.parent
    remove_stale_temporaries(folder)
    try:
        fd, temp = _temporary(folder, suffix)
    except FileRefused:
        raise
    except OSError as error:
        raise FileRefused(path, error.strerror or str(error), error.errno or 0) from None
    done = False
    try:
        if info is not None:
            if os.geteuid() == 0:
                with contextlib.suppress(OSError):
                    os.fchown(fd, info.st_uid, info.st_gid)
            os.fchmod(fd, stat.S_IMODE(info.st_mode))
        yield fd, temp
        # The data must be on disk before the rename makes it the target, or a power loss
        # could leave an empty file under the target's name.
        with open(temp, "rb") as synced:
            os.fsync(synced.fileno())
        os.replace(temp, target)
        done = True
    finally:
        with contextlib.suppress(OSError):
            os.close(fd)
        if not done:
            with contextlib.suppress(OSError):
                os.unlink(temp)


@contextlib.contextmanager
def open_replacing(path, *, suffix: str = ""):
    """``replacing`` as a binary file object, for writers that take one."""
    with replacing(path, suffix=suffix) as (fd, _):
        with os.fdopen(os.dup(fd), "wb") as stream:
            yield stream


def write_bytes(path, data: bytes) -> None:
    """Write ``data`` to ``path`` by the module's rules; raises FileRefused or OSError."""
    with open_replacing(path) as stream:
        stream.write(data)


def _open_regular(path, what: str) -> int:
    """A read descriptor of the regular file ``path`` (never blocking on a FIFO); FileRefused
    for anything else or when it cannot be opened."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise FileRefused(path, error.strerror or str(error), error.errno or 0) from None
    try:
        mode = os.fstat(fd).st_mode
    except OSError:
        os.close(fd)
        raise
    if stat.S_ISREG(mode):
        return fd
    os.close(fd)
    if stat.S_ISDIR(mode):
        raise FileRefused(path, "is a folder, not a file", errno.EISDIR)
    raise FileRefused(path, f"not a regular file (a device, FIFO or socket); a {what} "
                            "must be a file", errno.EINVAL)


def read_regular(path, limit: int, what: str = "file") -> bytes:
    """The bytes of the regular file ``path``, at most ``limit`` of them; FileRefused for a
    FIFO, device, folder or a larger file, OSError when it cannot be read."""
    fd = _open_regular(path, what)
    try:
        info = os.fstat(fd)
        if info.st_size > limit:
            raise FileRefused(path, f"{info.st_size} bytes, more than the {limit} a {what} "
                                    "may have", errno.EFBIG)
        chunks, total = [], 0
        while total <= limit:
            chunk = os.read(fd, min(1 << 20, limit + 1 - total))
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
        if total > limit:
            raise FileRefused(path, f"grew past the {limit} bytes a {what} may have",
                              errno.EFBIG)
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_head(path, count: int, what: str = "file") -> bytes:
    """The first ``count`` bytes (or fewer) of the regular file ``path``, whatever its size;
    FileRefused for a FIFO, device or folder, OSError when it cannot be read."""
    fd = _open_regular(path, what)
    try:
        return os.read(fd, count)
    finally:
        os.close(fd)
