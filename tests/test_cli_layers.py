"""The command's package is layered: no module imports, at any depth of its code, a module
that imports it back, nor a module of a layer above its own."""

import ast
import pathlib
import re

import pytest

import lumra_sdk.visualize.cli as cli_package

ROOT = pathlib.Path(cli_package.__file__).parent
PACKAGE = "lumra_sdk.visualize.cli"

# Lowest first: a module may import its own layer and those before it.
LAYERS = (
    ("errors", "signals", "progress", "frames"),  # shared by every layer
    ("pipeline",),
    ("read",),
    ("records",),
    ("evaluation",),
    ("draw",),
    ("write",),
    ("report",),
    ("options",),
    ("commands",),
    ("",),  # the package itself: main()
)


def module_name(path: pathlib.Path) -> str:
    parts = list(path.relative_to(ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def inner_name(absolute: str) -> str | None:
    """``absolute`` relative to the command's package, or None outside it."""
    if absolute == PACKAGE:
        return ""
    return absolute[len(PACKAGE) + 1 :] if absolute.startswith(PACKAGE + ".") else None


def exists(name: str | None) -> bool:
    if name is None:
        return False
    base = ROOT.joinpath(*name.split(".")) if name else ROOT
    return base.with_suffix(".py").is_file() or (base / "__init__.py").is_file()


def imports(path: pathlib.Path, tree: ast.AST) -> set[str]:
    """The package's modules that the file imports anywhere (functions, TYPE_CHECKING
    blocks included), relative to the package; modules outside it are left out."""
    name = module_name(path)
    package = name.split(".") if name else []
    if path.name != "__init__.py":
        package = package[:-1]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                up = node.level - 1
                if up > len(package):
                    continue  # above the command's package
                base = ".".join([*package[: len(package) - up], *([node.module] if node.module else [])])
                absolute = f"{PACKAGE}.{base}".rstrip(".")
            else:
                absolute = node.module or ""
            # from PACKAGE import MODULE names MODULE; any other name is taken from PACKAGE
            modules = [
                f"{absolute}.{a.name}" for a in node.names if exists(inner_name(f"{absolute}.{a.name}"))
            ]
            targets = modules if len(modules) == len(node.names) else [absolute, *modules]
        else:
            continue
        for target in targets:
            inner = inner_name(target)
            if inner is not None and exists(inner):
                found.add(inner)
    found.discard(name)
    return found


def package_graph() -> dict[str, set[str]]:
    graph = {}
    for path in sorted(ROOT.rglob("*.py")):
        graph[module_name(path)] = imports(path, ast.parse(path.read_text(encoding="utf-8"), str(path)))
    return graph


def layer_of(name: str) -> int:
    top = name.split(".")[0]
    for rank, names in enumerate(LAYERS):
        if top in names:
            return rank
    raise AssertionError(f"{name}: in no layer; add its folder to LAYERS")


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def test_the_graph_sees_every_kind_of_import():
    """The parser itself: deferred, TYPE_CHECKING, module-as-name and absolute imports."""
    source = (
        "from typing import TYPE_CHECKING\n"
        "from ..errors import InputError\n"
        "from .. import frames\n"
        "if TYPE_CHECKING:\n"
        "    from ..report.compare import PairView\n"
        "def f():\n"
        "    from ..write import outputs\n"
        "    import lumra_sdk.visualize.cli.evaluation.matching\n"
        "    from ... import palette\n"
    )
    path = ROOT / "draw" / "painter.py"
    assert imports(path, ast.parse(source)) == {
        "errors",
        "frames",
        "report.compare",
        "write.outputs",
        "evaluation.matching",
    }


@pytest.mark.parametrize(
    "graph, want",
    [
        ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c"]]),
        ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
    ],
    ids=["pair", "three-with-a-tail", "chain"],
)
def test_cycles_are_found(graph, want):
    assert cycles(graph) == want


def test_no_module_imports_one_that_imports_it_back():
    assert cycles(package_graph()) == []


def test_no_layer_imports_one_above_it():
    upward = [
        f"{name} ({LAYERS[layer_of(name)][0] or 'cli'}) imports {target}"
        for name, targets in package_graph().items()
        for target in sorted(targets)
        if layer_of(target) > layer_of(name)
    ]
    assert upward == []


def test_every_module_is_in_a_layer():
    for name in package_graph():
        layer_of(name)


def test_no_layer_below_the_options_sees_the_command_line():
    """The options objects are the edge: below them no function takes or reads argparse's namespace."""
    edge = next(rank for rank, names in enumerate(LAYERS) if "options" in names)
    seen = []
    for path in sorted(ROOT.rglob("*.py")):
        name = module_name(path)
        if layer_of(name) >= edge:
            continue
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.arg) and node.arg == "args":
                seen.append(f"{name}:{node.lineno}: a parameter named args")
            elif isinstance(node, (ast.Import, ast.ImportFrom)) and "argparse" in (
                [a.name for a in node.names] if isinstance(node, ast.Import) else [node.module]
            ):
                seen.append(f"{name}:{node.lineno}: imports argparse")
    assert seen == []


# A command's entry point: run_tracks, run_errors, batch's run (and the wrapper that decorates one).
ENTRY_POINT = re.compile(r"run(_\w+)?")


def namespace_takers(tree: ast.AST) -> list[tuple[str, int]]:
    """The functions (name, line) with a parameter named args that are no command's entry point,
    and the places that build an argparse namespace."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            a = node.args
            names = [p.arg for p in (*a.posonlyargs, *a.args, *a.kwonlyargs)]
            name = getattr(node, "name", "lambda")
            if "args" in names and not ENTRY_POINT.fullmatch(name):
                found.append((name, node.lineno))
        elif isinstance(node, ast.Call):
            called = node.func
            if (isinstance(called, ast.Name) and called.id == "Namespace") or (
                isinstance(called, ast.Attribute) and called.attr == "Namespace"
            ):
                found.append(("Namespace(...)", node.lineno))
    return found


@pytest.mark.parametrize(
    "source, want",
    [
        ("def run_errors(args):\n    return run_one(args.gt)\n", []),
        ("def run(args):\n    pass\n", []),
        ("def check_outputs(args):\n    pass\n", [("check_outputs", 1)]),
        ("def runner(x, *, args=None):\n    pass\n", [("runner", 1)]),
        ("import argparse\nargparse.Namespace(source=None)\n", [("Namespace(...)", 2)]),
    ],
    ids=["entry-point", "batch-run", "helper", "keyword-only", "built-namespace"],
)
def test_namespace_takers_are_found(source, want):
    assert namespace_takers(ast.parse(source)) == want


def test_in_the_commands_only_their_entry_points_see_the_command_line():
    """Each command's run(args) turns the namespace into the options objects (options layer) and
    hands those on: no other function of the commands takes the namespace, nor fakes one."""
    seen = [
        f"{module_name(path)}:{line}: {name}"
        for path in sorted((ROOT / "commands").rglob("*.py"))
        for name, line in namespace_takers(ast.parse(path.read_text(encoding="utf-8")))
    ]
    assert seen == []
