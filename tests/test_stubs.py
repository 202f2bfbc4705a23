"""The native module's Python face: Python type names in signatures, a docstring on every
member, and checked-in stubs that match what the module reports."""

import os
import re
import subprocess
import sys
from pathlib import Path

import _velmar_core as vc

STUBS = Path(__file__).resolve().parents[1] / "python" / "_velmar_core-stubs" / "__init__.pyi"
# pybind11's own enum machinery, not ours to document.
ENUM_MACHINERY = {"__init__", "value", "name"}


def public_members():
    for class_name in (n for n in vars(vc) if not n.startswith("_")):
        cls = getattr(vc, class_name)
        for name, attribute in vars(cls).items():
            if name.startswith("_") and name != "__init__":
                continue
            yield class_name, name, attribute


def doc_of(cls_name, name, attribute):
    if isinstance(attribute, property):
        return attribute.__doc__ or ""
    return getattr(getattr(vc, cls_name), name).__doc__ or ""


def test_signatures_name_python_types_only():
    cpp_names = [f"{c}.{n}" for c, n, a in public_members() if "::" in doc_of(c, n, a)]
    assert cpp_names == []


def test_every_class_and_member_has_a_docstring():
    undocumented = [c for c in vars(vc) if not c.startswith("_") and not getattr(vc, c).__doc__]
    for cls_name, name, attribute in public_members():
        if cls_name == "PinMode" and name in ENUM_MACHINERY:
            continue
        lines = [line for line in doc_of(cls_name, name, attribute).splitlines() if line.strip()]
        prose = [line for line in lines
                 if not re.match(rf"^(\d+\. )?{re.escape(name)}\(", line)
                 and line != "Overloaded function."]
        if not prose:
            undocumented.append(f"{cls_name}.{name}")
    assert undocumented == []


def test_checked_in_stubs_match_the_module(tmp_path):
    # The generator imports the module the tests use, found through the same search path.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-m", "pybind11_stubgen", "_velmar_core", "--exit-code",
                    "-o", str(tmp_path)], check=True, env=env, capture_output=True)
    generated = (tmp_path / "_velmar_core.pyi").read_text()
    assert generated == STUBS.read_text(), "stubs are stale: run tools/gen_stubs.sh"

