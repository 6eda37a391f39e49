"""The binding's sources keep the two rules by which a thread that the finalizing interpreter ends
never ends the process instead:
- a tracked object (one the cyclic collector tracks, whose making may start a collection that runs
  Python code) is made only by the makers of `py.hpp` and `py.cpp`, each of which makes it in a
  host scope, where such a thread parks;
- a handler of every exception (`catch (...)`) in a file that uses the Python API begins with
  `py::park_if_unwound()`, where that thread's unwind stops, or goes on with the exception itself
  (`throw;`).
These hold for code added later too: a new raw maker or handler fails here, naming its place."""

import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[1] / "src"
# The one place that calls the raw makers.
MAKERS_HOME = {"py.hpp", "py.cpp"}

# Raw makers of tracked objects, and the error setters that make an exception instance on the spot
# while another exception is being handled.
RAW_MAKER = re.compile(
    r"\b(?:PyTuple_New|PyTuple_Pack|PyList_New|PyDict_New|PyDict_Copy|PyDictProxy_New|Py_BuildValue"
    r"|Py_VaBuildValue|PyCFunction_New(?:Ex)?|PyCMethod_New|PyDescr_New\w*|PyErr_NewException\w*"
    r"|PyType_From\w*|PyType_GenericAlloc|PyType_GenericNew|_?PyObject_GC_New(?:Var)?|PySequence_Tuple"
    r"|PySequence_List|PyList_AsTuple|PyList_GetSlice|PyTuple_GetSlice|PyDict_Items|PyDict_Keys"
    r"|PyDict_Values|PySet_New|PyFrozenSet_New|PyStructSequence_New|PyMemoryView_\w+|PyMethod_New"
    r"|PyInstanceMethod_New|PySlice_New|PyWeakref_New\w*|PyCell_New|PyErr_SetString|PyErr_Format\w*"
    r"|PyErr_SetObject|PyErr_SetNone|PyErr_NoMemory|PyErr_SetFromErrno\w*)\s*\("
    r"|\btp_alloc\b"
)
USES_PYTHON = re.compile(r'#include "py\.hpp"|\bPy[A-Z_]|\bpy::')
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{")
PARKS_FIRST = re.compile(r"^\s*(?:py::)?park_if_unwound\(\);")


def code_of(path):
    """The file's text without its comments and string literals, line breaks kept."""
    text = path.read_text()
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def sources():
    return sorted(path for path in SOURCES.rglob("*") if path.suffix in (".cpp", ".hpp"))


def place(path, code, at):
    name = path.relative_to(SOURCES) if path.is_relative_to(SOURCES) else path.name
    return f"{name}:{code.count(chr(10), 0, at) + 1}"


def raw_makers(path, code):
    return [place(path, code, found.start()) for found in RAW_MAKER.finditer(code)]


def rethrows(body):
    """Whether the handler whose text follows its opening brace ends with `throw;`."""
    depth, end = 1, 0
    while depth and end < len(body):
        depth += {"{": 1, "}": -1}.get(body[end], 0)
        end += 1
    return re.search(r"\bthrow\s*;\s*$", body[: end - 1]) is not None


def bare_handlers(path, code):
    if not USES_PYTHON.search(path.read_text()):
        return []
    return [
        place(path, code, found.start())
        for found in CATCH_ALL.finditer(code)
        if not PARKS_FIRST.match(code[found.end():]) and not rethrows(code[found.end():])
    ]


def test_only_the_makers_make_tracked_objects():
    found = [at for path in sources() if path.name not in MAKERS_HOME for at in raw_makers(path, code_of(path))]
    assert found == []


def test_every_handler_of_every_exception_lets_a_forced_unwind_park():
    assert [at for path in sources() for at in bare_handlers(path, code_of(path))] == []


@pytest.mark.parametrize(
    "snippet, makers, bare",
    [
        ("py::Result<py::Ref> t = py::tuple(2);", 0, 0),
        ("PyObject* t = PyTuple_New(2);", 1, 0),
        ("auto d = py::checked(PyDict_New ());", 1, 0),
        ("PyObject* o = type->tp_alloc(type, 0);", 1, 0),
        ("// PyList_New(0) in a comment\nauto s = \"PyList_New(0)\";", 0, 0),
        ("try { f(); } catch (...) { g(); }", 0, 1),
        ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  g();\n}", 0, 0),
        ("try { f(); } catch (...) {\n  release();\n  throw;\n}", 0, 0),
        ("try { f(); } catch (...) { g(); py::park_if_unwound(); }", 0, 1),
        ("try { f(); } catch (const std::exception&) { g(); } catch (...) { if (h()) { g(); } }", 0, 1),
    ],
)
def test_the_checks_find_what_they_look_for(tmp_path, snippet, makers, bare):
    path = tmp_path / "probe.cpp"
    path.write_text('#include "py.hpp"\nvoid probe() {\n' + snippet + "\n}\n")
    code = code_of(path)
    assert (len(raw_makers(path, code)), len(bare_handlers(path, code))) == (makers, bare)
