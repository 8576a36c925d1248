"""The package as installed: its stubs match the extension, and it says it is typed."""

import ast
import inspect
import os

import pytest

import skiff
from skiff import _skiff

PACKAGE = os.path.dirname(skiff.__file__)


def stub_classes():
    with open(os.path.join(PACKAGE, "_skiff.pyi")) as stub:
        tree = ast.parse(stub.read())
    return {node.name: {item.name if isinstance(item, ast.FunctionDef) else item.target.id
                        for item in node.body
                        if isinstance(item, (ast.FunctionDef, ast.AnnAssign))} - {"__init__"}
            for node in tree.body if isinstance(node, ast.ClassDef)}


@pytest.mark.parametrize("name", ["Library", "ConnectSettings", "Session", "Stream"])
def test_the_stub_names_what_the_extension_has(name):
    built = {member for member in dir(getattr(_skiff, name)) if not member.startswith("_")}
    assert stub_classes()[name] == built


def test_the_package_is_typed_and_documented():
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))
    public = [getattr(skiff.FTP, name) for name in dir(skiff.FTP) if not name.startswith("_")]
    undocumented = [member for member in public + [skiff.connect] if not inspect.getdoc(member)]
    assert undocumented == []


@pytest.mark.parametrize("kind, detail", [(5, 550), (3, 110), (8, 2), (11, 0)])
def test_an_error_survives_pickle(kind, detail):
    import pickle

    error = skiff._errors.from_failure(kind, detail, "the text")
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.kind, copy.detail, copy.reply_code, str(copy)) == \
        (type(error), error.kind, error.detail, error.reply_code, str(error))
