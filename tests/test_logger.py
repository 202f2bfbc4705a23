import pytest

import _velmar_core as vc

ESC = b"\x1b"


@pytest.mark.parametrize(
    "method, colour, level",
    [("info", b"[32m", b"INFO"), ("warn", b"[33m", b"WARN"), ("error", b"[31m", b"ERROR")],
)
@pytest.mark.parametrize(
    "message",
    ["disk full", "", "two\nlines", "caf\u00e9 \u2713"],
    ids=["plain", "empty", "multiline", "utf8"],
)
def test_each_level_writes_one_coloured_line_to_native_stdout(
    capfdbinary, method, colour, level, message
):
    getattr(vc.Logger, method)(message)
    out, err = capfdbinary.readouterr()
    expected = (
        ESC + colour + b"[Brova][" + level + b"] " + message.encode() + ESC + b"[0m\n"
    )
    assert out == expected
    assert err == b""


def test_logger_is_static_only():
    with pytest.raises(TypeError, match="No constructor defined"):
        vc.Logger()
