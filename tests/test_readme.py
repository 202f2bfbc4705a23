"""The README's Python examples run as printed, in an empty folder."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
SNIPPETS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet{i}" for i in range(len(SNIPPETS))])
def test_readme_snippet_runs_in_an_empty_folder(code, tmp_path):
    env = {"PYTHONPATH": ":".join(p for p in sys.path if p), "OMP_NUM_THREADS": "1",
           "PATH": "/usr/bin:/bin"}
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr



def test_the_raw_engine_snippet_puts_its_cloth_in_the_world():
    code, = [c for c in SNIPPETS if "import _velmar_core" in c]
    scope: dict = {}
    exec(code, scope)
    world, solver = scope["world"], scope["solver"]
    assert [c.get_name() for c in world.get_cloths()] == ["sheet"]
    # Two seconds of falling from 1 m onto the ground: the sheet lies on it, 400 particles.
    heights = solver.get_positions_view()[:, 1]
    assert len(heights) == 400 and -0.05 < heights.min() and heights.max() < 0.1
