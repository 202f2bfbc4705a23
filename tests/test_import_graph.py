"""The velmar package imports without circles: the graph of every import in python/velmar
(at module level and inside functions alike) is built from the source and must have no cycle.

A deferred import inside a function hides a circle only until someone calls the function
early, or moves the import up; either way the two modules can no longer be read, tested or
moved apart. Imports under ``if TYPE_CHECKING:`` never run and are left out.

Importing ``a.b.c`` also runs the ``__init__`` of ``a.b``, so an edge goes to each package on
the way that is not already a package of the importing module (those ran before it)."""

from __future__ import annotations

import ast
import textwrap
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1] / "python" / "velmar"


def _modules(package: Path) -> dict[str, tuple[Path, bool]]:
    """Dotted name -> (file, is a package) of every module under ``package``."""
    found = {}
    for path in sorted(package.rglob("*.py")):
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        found[".".join(parts[:-1] if is_package else parts)] = (path, is_package)
    return found


def _type_checking_only(tree: ast.AST) -> set[int]:
    """ids of the import nodes under ``if TYPE_CHECKING:`` (or ``typing.TYPE_CHECKING``)."""
    skipped = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            skipped |= {id(inner) for child in node.body for inner in ast.walk(child)}
    return skipped


def _named(node: ast.Import | ast.ImportFrom, module: str, is_package: bool,
           modules: dict) -> list[str]:
    """The modules an import statement names (a ``from X import name`` names X.name when that
    is a module, else X)."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    base = node.module or ""
    if node.level:
        package = module.split(".") if is_package else module.split(".")[:-1]
        package = package[:len(package) - (node.level - 1)]
        base = ".".join(package + ([node.module] if node.module else []))
    return [f"{base}.{a.name}" if f"{base}.{a.name}" in modules else base for a in node.names]


def import_graph(package: Path) -> dict[str, dict[str, int]]:
    """module -> {module it imports: line of the first such import}, within ``package``."""
    modules = _modules(package)
    graph: dict[str, dict[str, int]] = {}
    for module, (path, is_package) in modules.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        skipped = _type_checking_only(tree)
        edges = graph.setdefault(module, {})
        own_packages = {".".join(module.split(".")[:k]) for k in range(1, module.count(".") + 1)}
        if is_package:
            own_packages.add(module)
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Import, ast.ImportFrom)) or id(node) in skipped:
                continue
            for target in _named(node, module, is_package, modules):
                while target and target not in modules:  # a name inside a module
                    target = target.rpartition(".")[0]
                if not target or target == module:
                    continue
                edges.setdefault(target, node.lineno)
                parts = target.split(".")
                for k in range(1, len(parts)):
                    parent = ".".join(parts[:k])
                    if parent in modules and parent not in own_packages:
                        edges.setdefault(parent, node.lineno)
    return graph


def cycles(graph: dict[str, dict[str, int]]) -> list[list[str]]:
    """One circle of modules (first module repeated at the end) per strongly connected group
    of the graph (Tarjan's algorithm, iterative)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(graph[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, targets = work[-1]
            for target in targets:
                if target not in index:
                    index[target] = low[target] = len(index)
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(graph.get(target, {}))))
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.append(member)
                        if member == node:
                            break
                    if len(group) > 1:
                        groups.append(set(group))
    return [_circle(graph, group) for group in groups]


def _circle(graph, group: set[str]) -> list[str]:
    """A shortest path from the group's first module back to itself, inside the group."""
    start = min(group)
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for target in sorted(graph[node]):
                if target == start:
                    return paths[node] + [start]
                if target in group and target not in paths:
                    paths[target] = paths[node] + [target]
                    following.append(target)
        frontier = following
    raise AssertionError(f"no circle through {start}")


def describe(graph, circle: list[str]) -> str:
    return " -> ".join(f"{a} (line {graph[a][b]})" for a, b in zip(circle, circle[1:])) \
        + f" -> {circle[-1]}"


def test_velmar_imports_without_circles():
    graph = import_graph(PACKAGE)
    assert len(graph) > 20, "the package's modules were not found"
    found = [describe(graph, c) for c in cycles(graph)]
    assert not found, "import circles in python/velmar:\n" + "\n".join(found)


# Each fixture package: its files, and the circle the check must find (None: none).
CIRCLES = {
    "module level": ({"a.py": "from . import b\n", "b.py": "from .a import thing\n"},
                     ["pkg.a", "pkg.b", "pkg.a"]),
    "deferred in a function": ({"a.py": "def f():\n    from .b import g\n",
                                "b.py": "def g():\n    from pkg import a\n"},
                               ["pkg.a", "pkg.b", "pkg.a"]),
    "through a package's __init__": (
        {"sub/__init__.py": "from .c import c\n", "sub/c.py": "def c():\n    from .. import d\n",
         "sub/e.py": "", "d.py": "import pkg.sub.e\n"}, ["pkg.d", "pkg.sub", "pkg.sub.c", "pkg.d"]),
    "three modules": ({"a.py": "from .b import x\n", "b.py": "from .c import y\n",
                       "c.py": "import pkg.a as a\n"}, ["pkg.a", "pkg.b", "pkg.c", "pkg.a"]),
    "only for type checkers": ({"a.py": "from . import b\n",
                                "b.py": "from typing import TYPE_CHECKING\n"
                                        "if TYPE_CHECKING:\n    from .a import A\n"}, None),
    "a package's own modules": ({"__init__.py": "from .a import a\n",
                                 "a.py": "from pkg import b\n", "b.py": "x = 1\n"}, None),
}


@pytest.mark.parametrize("name", CIRCLES)
def test_the_check_finds_a_circle_put_in_on_purpose(tmp_path, name):
    sources, expected = CIRCLES[name]
    package = tmp_path / "pkg"
    for relative, text in {"__init__.py": "", **sources}.items():
        (package / relative).parent.mkdir(parents=True, exist_ok=True)
        (package / relative).write_text(textwrap.dedent(text))
    graph = import_graph(package)
    found = cycles(graph)
    assert found == ([expected] if expected else [])
    if expected:
        text = describe(graph, found[0])
        assert text.startswith(f"{expected[0]} (line ") and text.endswith(f"-> {expected[0]}")
