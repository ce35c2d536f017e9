"""The stubs and docstrings cover every public name."""

import ast
import pathlib

import quorix

STUB = pathlib.Path(quorix.__file__).with_name("__init__.pyi")


def _stub_names():
    tree = ast.parse(STUB.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            members = set()
            if isinstance(node, ast.ClassDef):
                members = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
                           and not isinstance(n, ast.AnnAssign)} | {
                    n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
            names[node.name] = members
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = set()
    return names


def test_every_public_name_is_in_the_stub_and_documented():
    stub = _stub_names()
    assert (pathlib.Path(quorix.__file__).with_name("py.typed")).exists()
    for name in quorix.__all__:
        assert name in stub, name
        obj = getattr(quorix, name)
        if name != "PERMISSIONS":
            assert obj.__doc__, name
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            public = {m for m in vars(obj) if not m.startswith("_")}
            assert public <= stub[name], (name, public - stub[name])
            for member in public:
                assert getattr(obj, member).__doc__, (name, member)
