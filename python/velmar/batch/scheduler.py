"""Whether an address is a Dask scheduler, answered within a time limit of Velmar's own.

``distributed.Client(address, timeout=...)`` bounds only the TCP connect: a port that accepts
and then stays silent (a dashboard, an HTTP server waiting for the rest of a request) holds it
for minutes, and one that answers with anything else makes it read the reply as a frame length
and fail on an absurd allocation. The probe here asks the scheduler who it is, over its own
event loop in a thread of its own, so the whole exchange is cut at the limit whatever the peer
does, and works the same from a script or from a thread that already runs an event loop.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import socket
import time

__all__ = ["NotAScheduler", "probe"]


class NotAScheduler(Exception):
    """The address did not answer as a Dask scheduler; the message says how, in one line."""


async def _identity(address: str, seconds: float) -> dict:
    from distributed.core import rpc

    async with rpc(address, timeout=seconds) as remote:
        return await remote.identity()


def _listening(address: str, seconds: float) -> None:
    """NotAScheduler when nothing accepts a TCP connection at ``address`` (told apart from a
    port that accepts and stays silent, whose fix differs)."""
    from distributed.comm.addressing import parse_address, parse_host_port

    protocol, location = parse_address(address)
    if protocol != "tcp":
        return
    try:
        socket.create_connection(parse_host_port(location), timeout=seconds).close()
    except OSError as error:
        raise NotAScheduler(f"nothing listens there ({error.strerror or error})") from None


def _ask(address: str, seconds: float) -> dict:
    deadline = time.monotonic() + seconds
    _listening(address, seconds)
    left = max(deadline - time.monotonic(), 0.01)
    try:
        return asyncio.run(asyncio.wait_for(_identity(address, left), left))
    except (asyncio.TimeoutError, TimeoutError):
        raise NotAScheduler(f"no answer within {seconds:g} s (a dashboard or other service's "
                            "port? a Dask scheduler usually listens on 8786)") from None
    except OSError as error:
        raise NotAScheduler(error.strerror or _first_line(error)) from None
    except Exception as error:  # whatever a foreign service's reply makes the reader raise
        raise NotAScheduler(f"what answered is not a Dask scheduler ({type(error).__name__}: "
                            f"{_first_line(error)})") from None


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def probe(address: str, seconds: float) -> None:
    """Return when a Dask scheduler at ``address`` says who it is within ``seconds``; else
    NotAScheduler saying why."""
    with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="velmar-probe") as pool:
        answer = pool.submit(_ask, address, seconds).result()
    kind = answer.get("type") if isinstance(answer, dict) else None
    if kind != "Scheduler":
        raise NotAScheduler(f"it answered as {kind or 'something else'}, not a Dask scheduler")
