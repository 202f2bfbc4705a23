"""Generates the curtain of the shipped `curtain` example: a sheet already gathered into even
pleats, as a curtain hangs from rings. Its 59 columns of 40 particles, 5 cm apart down the
drop and along the cloth, zig-zag so that every other top particle (the ones the rings hold)
lies under a ring, 5 cm from the next: each pleat's face runs 60 degrees from the rod, and the
folds go all the way down, so gravity only has to hang the cloth, not fold it.

    python tools/make_curtain.py [OUT_DIR]   (default: python/velmar/data/examples)
"""

from __future__ import annotations

import math
import pathlib
import sys

ROWS, COLS = 40, 59
SPACING = 0.05         # rest edge along the cloth and down the drop, m
RING_SPACING = 0.05    # between the rings the even columns hang from, m
TOP, LEFT = 2.15, -0.725


def curtain_obj() -> str:
    step = RING_SPACING / 2.0                     # along the rod, per column
    depth = math.sqrt(SPACING ** 2 - step ** 2)   # out of the rod's plane, odd columns
    lines = ["# The pleated curtain of the curtain example (tools/make_curtain.py): rows from "
             "the hem up, the top row last; its even columns hang from the rings"]
    for r in range(ROWS):
        y = TOP - (ROWS - 1 - r) * SPACING
        for c in range(COLS):
            lines.append(f"v {LEFT + c * step:.6f} {y:.6f} {depth if c % 2 else 0.0:.6f}")
    for r in range(ROWS - 1):
        for c in range(COLS - 1):
            a, b = r * COLS + c + 1, r * COLS + c + 2
            d, e = a + COLS, b + COLS
            lines += [f"f {a} {b} {e}", f"f {a} {e} {d}"] if (r + c) % 2 else \
                [f"f {a} {b} {d}", f"f {b} {e} {d}"]
    return "\n".join(lines) + "\n"


def main() -> None:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "python/velmar/data/examples")
    (out / "curtain.obj").write_text(curtain_obj(), encoding="ascii")
    print(f"wrote {out / 'curtain.obj'}")


if __name__ == "__main__":
    main()
