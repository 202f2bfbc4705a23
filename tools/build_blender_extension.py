"""Packs the Blender extension (blender/) with Velmar's wheels into dist/velmar_blender-<v>.zip,
ready for Blender's Install from Disk (Blender 4.2 and later). Usage:
    python tools/build_blender_extension.py [--out DIR] [WHEEL...]
Without wheels: those of this version in dist/ (tools/build_wheels.sh) for the CPythons that
Blender embeds, 3.11 (Blender 4.2 to 5.0) and 3.13 (5.1 and later); each must be there.
Blender installs the wheel that fits its Python when the extension is installed; NumPy comes
with Blender.
"""

from __future__ import annotations

import re
import sys
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "blender"
DIST = ROOT / "dist"
BLENDER_PYTHONS = ("cp311", "cp313")


def version() -> str:
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]["version"]


def default_wheels(release: str) -> list[Path]:
    found = []
    for tag in BLENDER_PYTHONS:
        matches = sorted(DIST.glob(f"velmar-{release}-{tag}-{tag}-*linux*_x86_64.whl"))
        if not matches:
            sys.exit(f"no {tag} wheel of velmar {release} in {DIST}: run "
                     f"tools/build_wheels.sh {tag[2]}.{tag[3:]} first")
        found.append(matches[-1])
    return found


def manifest(wheels: list[Path]) -> str:
    """The manifest with its wheels listed (the list in the tree is left empty)."""
    text = (SOURCE / "blender_manifest.toml").read_text()
    listed = ", ".join(f'"./wheels/{wheel.name}"' for wheel in wheels)
    text, count = re.subn(r"(?m)^wheels = \[\]$", f"wheels = [{listed}]", text)
    if count != 1:
        sys.exit("blender/blender_manifest.toml has no line 'wheels = []' to fill")
    tomllib.loads(text)  # still TOML
    return text


def main(arguments: list[str]) -> Path:
    out = DIST
    if arguments[:1] == ["--out"]:
        out, arguments = Path(arguments[1]), arguments[2:]
    release = version()
    listed = tomllib.loads((SOURCE / "blender_manifest.toml").read_text())["version"]
    if listed != release:
        sys.exit(f"blender/blender_manifest.toml says version {listed}, pyproject.toml {release}")
    wheels = [Path(a) for a in arguments] or default_wheels(release)
    target = out / f"velmar_blender-{release}.zip"
    out.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
        out.writestr("blender_manifest.toml", manifest(wheels))
        for path in sorted(SOURCE.glob("*.py")):
            out.write(path, path.name)
        for wheel in wheels:
            out.write(wheel, f"wheels/{wheel.name}")
    print(target)
    return target


if __name__ == "__main__":
    main(sys.argv[1:])
