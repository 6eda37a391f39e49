"""The binding's sources keep the rules by which a thread that the finalizing interpreter ends
parks where it was ended, and never ends the process instead:
- every C API name used outside `py.hpp` and `py.cpp` is on one of the lists below, each entry
  with its reason: names that neither make a tracked object (one whose making may start a
  collection, which runs Python code) nor run Python code, used anywhere; names that do, used only
  inside a lambda that `hosted` runs in a host scope, where such a thread parks; and functions
  only ever stored in a class's slot table;
- no hosted lambda holds a `py::Ref` across such a call, since what lies between the call and the
  host scope unwinds without the GIL;
- a handler of every exception (`catch (...)`) in a file that uses the Python API begins with
  `py::park_if_unwound()`, where that thread's unwind stops, or its one way out is an
  unconditional `throw;`;
- no catch body makes a Python object or calls into Python: an unwind that starts there while a
  C++ exception is being handled cannot be carried and ends the process.
A name, call or handler added later that breaks one fails here, naming its place."""

import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[1] / "src"
# The thin layer over the C API: the one place that may use any name, under its own rules.
LAYER = {"py.hpp", "py.cpp"}

# Names that neither make a tracked object nor run Python code (patterns, matched whole).
ANYWHERE = {
    # Types, declarations and constants.
    r"PyObject|PyTypeObject|PyType_Spec|PyType_Slot|PyMethodDef|PyGetSetDef|PyModuleDef|PyModuleDef_Slot"
    r"|PyCFunction|PyCapsule_Destructor|PyGILState_STATE|PyThreadState|Py_ssize_t|Py_hash_t": "a type",
    r"PyObject_HEAD|PyModuleDef_HEAD_INIT": "a declaration's macro",
    r"Py_(?:tp|mp|sq|nb|am)_\w+|Py_mod_exec|Py_TPFLAGS_\w+": "a slot's id or a class flag",
    r"Py_EQ|Py_NE|Py_LT|Py_LE|Py_GT|Py_GE|METH_\w+": "a constant",
    r"Py_None|Py_True|Py_False|Py_NotImplemented|PyExc_\w+|Py(?:Bool|Type|DictProxy|Unicode|Long|Float|Tuple"
    r"|List|Dict)_Type": "an object the interpreter holds for good",
    r"Py_RETURN_(?:NONE|TRUE|FALSE)": "a new reference to a constant",
    # References and fields.
    r"Py_NewRef|Py_XNewRef|Py_INCREF|Py_XINCREF": "adds a reference",
    r"Py_TYPE|Py_REFCNT|tp_name|tp_mro": "reads a field",
    r"Py_VISIT": "hands a member to the collector's visitor, which runs no Python code",
    r"PyObject_GC_UnTrack": "takes an object off the collector's lists",
    # Checks.
    r"Py_IS_TYPE|PyObject_TypeCheck|PyType_IS_GC|PyType_Check|PyModule_Check|PyUnicode_Check|PyTuple_Check"
    r"|PyTuple_CheckExact|PyList_Check|PyDict_Check|PyBool_Check|PyLong_Check|PyFloat_Check|PyBytes_Check"
    r"|PyCapsule_CheckExact|PyCapsule_IsValid|PySequence_Check|PyExceptionInstance_Check": "a type check",
    r"PyUnicode_CompareWithASCIIString": "compares a str's own characters, a subclass's too",
    # Reads and fills of objects.
    r"PyTuple_GET_ITEM|PyTuple_GET_SIZE|PyList_GET_ITEM|PyList_GET_SIZE|PyDict_GET_SIZE|PyBytes_GET_SIZE"
    r"|PyBytes_AS_STRING|PySequence_Fast_GET_SIZE|PySequence_Fast_GET_ITEM": "reads a size or a place",
    r"PyDict_Next": "walks a dict's own entries, calling nothing",
    r"PyTuple_SET_ITEM|PyList_SET_ITEM": "fills an empty place of a new container, dropping nothing",
    r"PyList_Append": "appends to a list, growing untracked memory only",
    # Untracked objects: a failure is a MemoryError from the interpreter's preallocated ones.
    r"PyLong_FromLong|PyLong_FromLongLong|PyLong_FromUnsignedLongLong|PyLong_FromSsize_t|PyLong_FromSize_t"
    r"|PyLong_FromVoidPtr|PyFloat_FromDouble|PyBytes_FromStringAndSize|PyBool_FromLong": "makes an untracked number or bytes",
    # The interpreter's state.
    r"PyThread_get_thread_ident|PyInterpreterState_Get|PyInterpreterState_Main|Py_IsInitialized"
    r"|_?Py_IsFinalizing|PyImport_GetModuleDict": "reads the interpreter's state",
    r"PyErr_Occurred|PyErr_Fetch": "reads or takes the pending error, dropping nothing",
    r"PyModuleDef_Init": "readies the module's static definition",
}

# Names that make a tracked object or may run Python code: used only inside a hosted lambda.
HOSTED_ONLY = {
    r"PyObject_RichCompare|PyObject_IsTrue|PyObject_Hash|PyObject_Repr|PyObject_Str": "the caller's method",
    r"PyObject_GetAttr|PyObject_GetAttrString|PyObject_SetAttr|PyObject_SetAttrString"
    r"|PyObject_GenericGetAttr": "an attribute's Python code",
    r"PyObject_GetItem|PyObject_SetItem|PyDict_Contains|PyDict_GetItemWithError|PyDict_GetItemString"
    r"|PyDict_SetItem|PyDict_SetItemString|PyDict_Merge|PyModule_AddObjectRef": "a key's __hash__ and __eq__, a dropped value",
    r"PyObject_GetIter|PyIter_Next|PySequence_Fast": "the caller's __iter__ and __next__",
    r"PyObject_Call|PyObject_Vectorcall|PyNumber_Or|PyNumber_Index": "calls Python code",
    r"PyArg_ParseTupleAndKeywords": "a keyword's __eq__, a converter's __index__",
    r"PyUnicode_FSConverter|PyUnicode_EncodeFSDefault": "__fspath__, an encoding error",
    r"PyUnicode_FromStringAndSize|PyUnicode_DecodeUTF8|PyUnicode_AsUTF8AndSize"
    r"|PyBytes_AsStringAndSize": "malformed text or a wrong type makes an exception",
    r"PyCapsule_New": "a tracked object on some versions",
    r"PyErr_CheckSignals|PyErr_WriteUnraisable": "a signal handler, sys.unraisablehook",
    r"PyErr_Clear|PyErr_Restore|Py_DECREF|Py_XDECREF|Py_CLEAR": "the dropped object's __del__",
    r"PyGILState_Ensure|PyGILState_Release": "takes the GIL, or clears the thread's state",
}

# Functions of the interpreter's that are only ever stored in a slot table, never called.
SLOT_ONLY = {
    r"PyObject_SelfIter|PyObject_HashNotImplemented": "the interpreter calls it",
}

# The binding's own names that look like the C API's.
OWN = {r"PyInit__corvantis|PyStream|PyCall|PyTally|PyEventMembers|PyCapsules": "the binding's own"}

C_API_NAME = re.compile(r"\b(?:_?Py[A-Z]\w*|_?Py_\w+|tp_\w+|METH_\w+)\b")
USES_PYTHON = re.compile(r'#include "py\.hpp"|\bPy[A-Z_]|\bpy::')
HOSTED = re.compile(r"\bhosted\s*\(")
REF_HELD = re.compile(
    r"\b(?:py::)?(?:Ref|Result<\s*(?:py::)?Ref\s*>)\s+\w+\s*(?:=|\(|\{)"
    r"|\bauto\s*&*\s*\w+\s*=\s*(?:py::)?(?:Ref::\w+|checked)\s*\("
)
CATCH = re.compile(r"\bcatch\s*\([^)]*\)\s*\{")
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{")
PARKS_FIRST = re.compile(r"^\s*(?:py::)?park_if_unwound\(\);")
# What a catch body must not do: call the layer (but to park), make an exception, or use a name
# that runs Python code.
PYTHON_IN_HANDLER = re.compile(
    r"\bpy::(?!park_if_unwound\b)[a-z_]\w*\s*\(|\bpy::Exc::\w+\s*\(|\b(?:raise|raised|panicked|defect)\s*\("
)


def whole(table):
    return re.compile("(?:" + "|".join(f"(?:{pattern})" for pattern in table) + r")\Z")


ANYWHERE_NAME, HOSTED_NAME, SLOT_NAME, OWN_NAME = map(whole, (ANYWHERE, HOSTED_ONLY, SLOT_ONLY, OWN))


def code_of(path):
    """The file's text without its comments and string literals, line breaks kept."""
    text = path.read_text()
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", "''", text)
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def sources():
    return sorted(path for path in SOURCES.rglob("*") if path.suffix in (".cpp", ".hpp"))


def place(path, code, at):
    name = path.relative_to(SOURCES) if path.is_relative_to(SOURCES) else path.name
    return f"{name}:{code.count(chr(10), 0, at) + 1}"


def closing(code, opening):
    """The place just past the bracket that closes the one at `opening`."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack, at = [pairs[code[opening]]], opening + 1
    while stack and at < len(code):
        if code[at] in pairs:
            stack.append(pairs[code[at]])
        elif code[at] == stack[-1]:
            stack.pop()
        at += 1
    return at


def statement_end(code, at):
    """The place just past the `;` that ends the statement going on at `at`."""
    while at < len(code) and code[at] != ";":
        at = closing(code, at) if code[at] in "({[" else at + 1
    return at + 1


def hosted_spans(code):
    """The spans of the arguments of every `hosted(...)`: the lambdas it runs in a host scope."""
    return [(found.end(), closing(code, found.end() - 1)) for found in HOSTED.finditer(code)]


def in_slot_table(code, at):
    """Whether the name at `at` is the value of a slot entry: `{Py_tp_x, ...name...}`."""
    start = code.rfind("{", 0, at)
    return start != -1 and re.match(r"\{\s*Py_\w+\s*,[^{};]*\Z", code[start:at]) is not None


def misused_names(path, code):
    """The places of C API names on no list, or used where their list does not allow."""
    spans = hosted_spans(code)
    found = []
    for match in C_API_NAME.finditer(code):
        name, at = match.group(0), match.start()
        if ANYWHERE_NAME.match(name) or OWN_NAME.match(name):
            continue
        if HOSTED_NAME.match(name) and any(start <= at < end for start, end in spans):
            continue
        if SLOT_NAME.match(name) and in_slot_table(code, at):
            continue
        found.append(f"{place(path, code, at)} {name}")
    return found


def refs_across_calls(path, code):
    """The places of references a hosted lambda holds across a call that may run Python code."""
    found = []
    for start, end in hosted_spans(code):
        for held in REF_HELD.finditer(code, start, end):
            # The call that makes the reference comes before it is held.
            calls = [name for name in C_API_NAME.finditer(code, statement_end(code, held.end()), end)
                     if HOSTED_NAME.match(name.group(0))]
            if calls:
                found.append(f"{place(path, code, held.start())} holds across {calls[0].group(0)}")
    return found


def one_way_out_is_throw(body):
    """Whether the handler's body (its text between the braces) leaves only by a final `throw;`
    that nothing makes conditional."""
    if re.search(r"\b(?:return|goto|co_return|break|continue)\b", body):
        return False
    throws = list(re.finditer(r"\bthrow\b", body))
    if len(throws) != 1 or not re.fullmatch(r"throw\s*;\s*", body[throws[0].start():]):
        return False
    before = body[: throws[0].start()].rstrip()
    return before == "" or before[-1] in ";{}" and not re.search(r"\belse\s*$", before)


def bare_handlers(path, code):
    if not USES_PYTHON.search(path.read_text()):
        return []
    found = []
    for match in CATCH_ALL.finditer(code):
        body = code[match.end(): closing(code, match.end() - 1) - 1]
        if not PARKS_FIRST.match(body) and not one_way_out_is_throw(body):
            found.append(place(path, code, match.start()))
    return found


def python_in_handlers(path, code):
    found = []
    for match in CATCH.finditer(code):
        body_end = closing(code, match.end() - 1) - 1
        for call in PYTHON_IN_HANDLER.finditer(code, match.end(), body_end):
            found.append(f"{place(path, code, call.start())} {call.group(0).strip()}")
        for name in C_API_NAME.finditer(code, match.end(), body_end):
            if HOSTED_NAME.match(name.group(0)):
                found.append(f"{place(path, code, name.start())} {name.group(0)}")
    return found


def outside_the_layer():
    return [(path, code_of(path)) for path in sources() if path.name not in LAYER]


def test_every_c_api_name_is_on_a_list_and_used_where_it_allows():
    assert [at for path, code in outside_the_layer() for at in misused_names(path, code)] == []


def test_no_hosted_lambda_holds_a_reference_across_a_call_into_python():
    assert [at for path, code in outside_the_layer() for at in refs_across_calls(path, code)] == []


def test_every_handler_of_every_exception_lets_a_forced_unwind_park():
    assert [at for path in sources() for at in bare_handlers(path, code_of(path))] == []


def test_no_catch_body_calls_into_python():
    assert [at for path in sources() for at in python_in_handlers(path, code_of(path))] == []


def test_every_list_entry_gives_its_reason():
    for table in (ANYWHERE, HOSTED_ONLY, SLOT_ONLY, OWN):
        assert all(reason.strip() for reason in table.values())
    # A name is on one list only.
    for name in ("PyObject_GetIter", "PyTuple_SET_ITEM", "PyObject_SelfIter", "PyDict_SetItem", "Py_DECREF"):
        assert sum(bool(pattern.match(name)) for pattern in (ANYWHERE_NAME, HOSTED_NAME, SLOT_NAME, OWN_NAME)) == 1


# Each snippet is placed in a function of a file that includes py.hpp; the counts are what each
# check finds: (names misused, references held across a call, bare handlers, Python in handlers).
PLANTED = [
    # Makers of tracked objects and error setters, each on no list.
    ("PyObject* t = PyTuple_New(2);", (1, 0, 0, 0)),
    ("auto d = py::checked(PyDict_New ());", (1, 0, 0, 0)),
    ("PyObject* o = type->tp_alloc(type, 0);", (1, 0, 0, 0)),
    ("PyObject* o = type->tp_new(type, args, nullptr);", (1, 0, 0, 0)),
    ("PyObject* (*make)(Py_ssize_t) = PyTuple_New; PyObject* t = make(2);", (1, 0, 0, 0)),
    ("PyObject* i = PyObject_GetIter(o);", (1, 0, 0, 0)),
    ("PyObject* f = PySequence_Fast(o, \"x\");", (1, 0, 0, 0)),
    ("PyObject* i = PyMapping_Items(o);", (1, 0, 0, 0)),
    ("PyObject* d = PyObject_Dir(o);", (1, 0, 0, 0)),
    ("PyObject* s = PyUnicode_Split(o, nullptr, -1);", (1, 0, 0, 0)),
    ("PyObject* m = PyModule_New(\"m\");", (1, 0, 0, 0)),
    ("PyTraceBack_Here(frame);", (1, 0, 0, 0)),
    ("PyErr_WarnEx(PyExc_RuntimeWarning, \"w\", 1);", (1, 0, 0, 0)),
    ("PyErr_WarnFormat(PyExc_RuntimeWarning, 1, \"w\");", (1, 0, 0, 0)),
    ("PyErr_SetRaisedException(e);", (1, 0, 0, 0)),
    ("PyObject* s = PyUnicode_FromStringAndSize(\"\\xff\", 1);", (1, 0, 0, 0)),
    ("PyObject* s = PyUnicode_DecodeUTF8(\"\\xff\", 1, nullptr);", (1, 0, 0, 0)),
    ("PyObject* n = PyLong_FromString(\"1\", nullptr, 10);", (1, 0, 0, 0)),
    ("PyGC_Collect();", (1, 0, 0, 0)),
    ("PyErr_SetString(PyExc_ValueError, \"x\");", (1, 0, 0, 0)),
    ("PyObject* p = PyCapsule_GetPointer(o, \"arrow_array\");", (1, 0, 0, 0)),
    # Calls into Python outside a host scope.
    ("PyObject* r = PyObject_Call(f, a, nullptr);", (1, 0, 0, 0)),
    ("PyObject* r = PyObject_CallFunction(f, \"i\", 1);", (1, 0, 0, 0)),
    ("PyObject* r = PyObject_CallMethod(o, \"m\", nullptr);", (1, 0, 0, 0)),
    ("PyObject* r = PyObject_CallNoArgs(f);", (1, 0, 0, 0)),
    ("PyObject* r = PyObject_Vectorcall(f, nullptr, 0, nullptr);", (1, 0, 0, 0)),
    ("PyObject* r = PyObject_GetAttrString(o, \"a\");", (1, 0, 0, 0)),
    ("PyObject* r = PyObject_RichCompare(a, b, Py_EQ);", (1, 0, 0, 0)),
    ("PyObject* r = PyNumber_Add(a, b);", (1, 0, 0, 0)),
    ("PyObject* r = PyUnicode_Format(a, b);", (1, 0, 0, 0)),
    ("PyObject* r = PyUnicode_FromFormat(\"%S\", o);", (1, 0, 0, 0)),
    ("PyObject* m = PyImport_ImportModule(\"m\");", (1, 0, 0, 0)),
    ("Py_DECREF(theirs);", (1, 0, 0, 0)),
    ("Py_XSETREF(slot, theirs);", (1, 0, 0, 0)),
    ("PyGILState_STATE s = PyGILState_Ensure();", (1, 0, 0, 0)),
    ("PyEval_RestoreThread(state);", (1, 0, 0, 0)),
    ("PyErr_CheckSignals();", (1, 0, 0, 0)),
    # Inside a hosted lambda, a call is allowed; a reference held across it is not.
    ("auto r = py::hosted([&] { return py::checked(PyObject_GetIter(o)); });", (0, 0, 0, 0)),
    ("auto r = py::hosted([&] { const py::Ref e = py::Ref::steal(PyObject_RichCompare(a, b, Py_EQ));\n"
     "  return PyObject_IsTrue(e.get()); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { return PyObject_IsTrue(o); });\nPyObject* s = PyObject_Str(o);", (1, 0, 0, 0)),
    # Names only stored in a slot table.
    ("PyType_Slot s[] = {{Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)}, {0, nullptr}};", (0, 0, 0, 0)),
    ("PyObject* i = PyObject_SelfIter(o);", (1, 0, 0, 0)),
    ("// PyList_New(0) in a comment\nauto s = \"PyList_New(0)\";", (0, 0, 0, 0)),
    # Handlers of every exception.
    ("try { f(); } catch (...) { g(); }", (0, 0, 1, 0)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  g();\n}", (0, 0, 0, 0)),
    ("try { f(); } catch (...) {\n  release();\n  throw;\n}", (0, 0, 0, 0)),
    ("try { f(); } catch (...) { if (t) { g(); } throw; }", (0, 0, 0, 0)),
    ("try { f(); } catch (...) { g(); py::park_if_unwound(); }", (0, 0, 1, 0)),
    ("try { f(); } catch (const std::exception&) { g(); } catch (...) { if (h()) { g(); } }", (0, 0, 1, 0)),
    ("try { f(); } catch (...) { if (x) throw; }", (0, 0, 1, 0)),
    ("try { f(); } catch (...) { if (t) { return; } throw; }", (0, 0, 1, 0)),
    ("try { f(); } catch (...) { if (t) g(); else throw; }", (0, 0, 1, 0)),
    # Python made inside a catch body.
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  py::no_memory().restore();\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::bad_alloc&) { return std::unexpected(py::no_memory()); }", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::exception&) { e = raise(Kind::Defect, m, false); }", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::exception&) { failed = true; }\nif (failed) py::no_memory().restore();",
     (0, 0, 0, 0)),
]


@pytest.mark.parametrize("snippet, counts", PLANTED)
def test_the_checks_find_what_they_look_for(tmp_path, snippet, counts):
    path = tmp_path / "probe.cpp"
    path.write_text('#include "py.hpp"\nvoid probe() {\n' + snippet + "\n}\n")
    code = code_of(path)
    found = (misused_names(path, code), refs_across_calls(path, code), bare_handlers(path, code),
             python_in_handlers(path, code))
    assert tuple(len(each) for each in found) == counts, found
