"""The binding's sources keep the rules by which a thread that the finalizing interpreter ends
parks where it was ended, and never ends the process instead:
- every C API name used outside `py.hpp` and `py.cpp` is on one of the lists below, each entry
  with its reason: names that neither make a tracked object (one whose making may start a
  collection, which runs Python code) nor run Python code, used anywhere; names that do, used only
  inside a lambda that `hosted` runs in a host scope, where such a thread parks; and functions
  only ever stored in a class's slot table;
- a local of a hosted lambda whose life spans such a call is of a type on the list of those that
  hold no Python reference (a pointer, a number or flag, a view), each with its reason, since what
  lies between the call and the host scope unwinds without the GIL; an `auto` local counts only
  when its initializer shows such a type (a number, flag or null pointer written out, a named cast
  to a listed type);
- a handler of every exception (`catch (...)`) in a file that uses the Python API begins with
  `py::park_if_unwound()`, where that thread's unwind stops, or its one way out is an
  unconditional `throw;` (a file that uses none takes no GIL, so no such unwind reaches it);
- a catch body only parks, sets flags and keeps plain C++ values (a literal, or what a function on
  the list below gives), leaves by `throw;` or by returning such a value, declares locals of the
  types above, and calls only the functions on that list, which neither make a Python object nor
  run Python code, each with its reason: an unwind that starts there while a C++ exception is
  being handled cannot be carried and ends the process.
A name, call, local or handler added later that breaks one fails here, naming its place."""

import re
from pathlib import Path
from typing import NamedTuple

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
    r"PyCapsule_New": "sets an error (a null pointer), whose instance may be made on the spot",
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
# Types of locals that hold no Python reference (patterns, matched whole against the type as
# declared, without `const`, `static` and `&`): a hosted lambda's local of such a type may live
# across a call into Python, and a catch body may make one. An `auto` local's type is seen when its
# initializer is a number, a flag or a null pointer written out, or a named cast to a listed type.
NO_REFERENCE = {
    r".*\*": "a pointer (`PyObject*`, `auto*`, `const char*`): borrowed, it drops nothing",
    r"bool|char|int|long|long long|unsigned(?: char| int| long| long long)?|double"
    r"|(?:std::)?(?:u?int(?:8|16|32|64)_t|size_t)|Py_ssize_t|Py_hash_t": "a number or a flag",
    r"std::string_view|std::span<.*>": "a view: it owns nothing of what it shows",
    r"std::string": "its own characters, freed without the interpreter",
}

# Functions a catch body may call (patterns, matched whole against the name as it is called, `.name`
# for a member function of any object): none makes a Python object or runs Python code. A name a
# file brings in otherwise (its own helper, `using`, a namespace alias) is on no list.
IN_HANDLER = {
    r"(?:py::)?park_if_unwound": "parks a thread the finalizing interpreter ends, else returns",
    r"std::current_exception": "copies the exception being handled",
    r"std::terminate": "ends the process",
    r"std::snprintf": "formats into the handler's own buffer",
    r"\.what": "an exception's message, a C string it holds",
    r"\.data|\.size": "a C++ buffer's memory and length",
}

HOSTED = re.compile(r"\bhosted\s*\(")
CATCH = re.compile(r"\bcatch\s*\([^)]*\)\s*\{")
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{")
PARKS_FIRST = re.compile(r"^\s*(?:py::)?park_if_unwound\(\);")

# Where a statement, or a declaration in a statement's parentheses, may begin.
STATEMENT_START = re.compile(r"[;{}()]|(?<!:):(?!:)|\b(?:else|do)\b")
# The words, `::` and `*`/`&` of a declaration's type and name.
TYPE_TOKEN = re.compile(r"\s*(?:(?P<word>\w+)|(?P<scope>::)|(?P<mark>[*&]))")
# What a statement that begins with a word declares nothing by.
KEYWORDS = frozenset(
    "return throw new delete else case default goto break continue do if for while switch try catch using"
    " namespace typedef template co_return co_yield co_await sizeof operator static_assert".split()
)
QUALIFIERS = re.compile(r"\b(?:const|constexpr|static|thread_local|volatile|mutable|inline|register|typename)\b|&")
# A further declarator of a declaration: `, *other`.
DECLARATOR = re.compile(r"\s*(?P<marks>[*&\s]*)(?P<name>\w+)")
# A number, flag or character written out.
WRITTEN = r"-?\s*\d[\w.']*|true|false|''"
# Initializers that show an `auto` local's type, and the value of a named cast.
SHOWN = re.compile(WRITTEN + r"|nullptr")
NAMED_CAST = re.compile(r"(?:static|reinterpret|const)_cast\s*<")
# A plain value a catch body may store or return besides what a listed function gives.
LITERAL = re.compile(WRITTEN + r"|(?:\"\"\s*)+")
# The name a `(` calls, as written just before it: `std::snprintf`, `error.what`, `held_->size`.
CALLEE = re.compile(r"(?<![\w:])(?:(?:::|\.|->)\s*)?~?\w+(?:\s*(?:::|\.|->)\s*~?\w+)*\s*\Z")
# Words before a `(` that is no call.
NOT_CALLS = frozenset(
    "if for while switch return catch sizeof alignof alignas decltype noexcept throw static_assert typeid".split()
)
# A sign of an assignment, not of a comparison or a compound assignment.
ASSIGNS = re.compile(r"(?<![=!<>+\-*/%&|^])=(?!=)")


def whole(table):
    return re.compile("(?:" + "|".join(f"(?:{pattern})" for pattern in table) + r")\Z")


ANYWHERE_NAME, HOSTED_NAME, SLOT_NAME, OWN_NAME, NO_REFERENCE_KIND, IN_HANDLER_NAME = map(
    whole, (ANYWHERE, HOSTED_ONLY, SLOT_ONLY, OWN, NO_REFERENCE, IN_HANDLER)
)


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


def expression_end(code, at):
    """The place of the `;`, `,` or unmatched closing bracket that ends the expression at `at`."""
    while at < len(code) and code[at] not in ";,)]}":
        at = closing(code, at) if code[at] in "({[" else at + 1
    return at


def angle_close(code, at):
    """The place just past the `>` that closes the `<` at `at`, or None when it opens no template's
    arguments (a comparison)."""
    depth = 0
    while at < len(code):
        if code[at] == "<":
            depth += 1
        elif code[at] == ">":
            depth -= 1
            if depth == 0:
                return at + 1
        elif code[at] == "(":
            at = closing(code, at) - 1
        elif code[at] in ";{})":
            return None
        at += 1
    return None


class Local(NamedTuple):
    type: str  # as declared, before the name
    name: str
    at: int  # the name's place
    opens: int  # the place of what follows the name: `=`, `(`, `{`, `;`, `:` or `,`
    initializer: str  # the text after `=`, or ""
    end: int  # where the initializer ends: the local's life begins there


def declared(code, kind, name, at, opens):
    """The local `name` of type `kind` at `at`, whose declarator goes on at `opens`."""
    if code[opens] == "=":
        end = expression_end(code, opens + 1)
        return Local(kind, name, at, opens, code[opens + 1: end].strip(), end)
    end = expression_end(code, opens) if code[opens] in "({" else opens
    return Local(kind, name, at, opens, "", end)


def local_at(code, at):
    """The local that a statement (or a declaration in parentheses) beginning at `at` declares
    first, or None when it declares none. A structured binding's `[a, b]` is one local."""
    tokens, pos = [], at  # (kind, text, start)
    while pos < len(code):
        token = TYPE_TOKEN.match(code, pos)
        if token:
            tokens.append((token.lastgroup, token.group(token.lastgroup), token.start(token.lastgroup)))
            pos = token.end()
            continue
        pos = len(code) - len(code[pos:].lstrip())
        if code.startswith("<", pos) and tokens and tokens[-1][0] == "word":
            shut = angle_close(code, pos)
            if shut is None:
                return None
            tokens.append(("arguments", code[pos:shut], pos))
            pos = shut
        elif code.startswith("(", pos) and tokens and tokens[-1][1] == "decltype":
            pos = closing(code, pos)
            tokens.append(("arguments", code[tokens[-1][2]:pos], pos))
        elif code.startswith("[", pos) and tokens and (tokens[-1][1] == "auto" or tokens[-1][0] == "mark"):
            shut = closing(code, pos)
            tokens.append(("word", code[pos:shut], pos))
            pos = shut
        else:
            break
    if code.startswith("[", pos) and tokens and tokens[-1][0] == "word":  # an array
        pos = len(code) - len(code[closing(code, pos):].lstrip())
    if (len(tokens) < 2 or tokens[0][0] == "mark" or tokens[0][1] in KEYWORDS or tokens[-1][0] != "word"
            or tokens[-2][0] == "scope" or pos >= len(code) or code[pos] not in "=({;:,"
            or code.startswith("::", pos)):
        return None
    return declared(code, code[tokens[0][2]: tokens[-1][2]], tokens[-1][1], tokens[-1][2], pos)


def next_declarator(code, local):
    """The local that follows `local` after a `,`: a parameter, or a declarator of the same type."""
    if code[local.end: local.end + 1] != ",":
        return None
    if (parameter := local_at(code, local.end + 1)) is not None:
        return parameter
    more = DECLARATOR.match(code, local.end + 1)
    if more is None or more.end() >= len(code) or code[more.end():].lstrip()[:1] not in tuple("=({;,"):
        return None
    base = local.type.rstrip(" *&")
    opens = len(code) - len(code[more.end():].lstrip())
    return declared(code, base + " " + more.group("marks"), more.group("name"), more.start("name"), opens)


def locals_in(code, start, end):
    """Every local declared between `start` and `end`."""
    found = {}
    for begins in [start, *(sign.end() for sign in STATEMENT_START.finditer(code, start, end))]:
        local = local_at(code, begins)
        while local is not None and local.at < end:
            found.setdefault(local.at, local)
            local = next_declarator(code, local)
    return list(found.values())


def kind_of(type_text):
    """A declared type without its qualifiers and `&`, spaced one way: `const py::Ref &` is `py::Ref`."""
    kind = re.sub(r"\s*([*<>,:])\s*", r"\1", QUALIFIERS.sub(" ", type_text))
    return " ".join(kind.split())


def holds_no_reference(local):
    """Whether the local's type, as declared or as its `auto` initializer shows, is on the list."""
    kind = kind_of(local.type)
    if kind != "auto":
        return NO_REFERENCE_KIND.match(kind) is not None
    if SHOWN.fullmatch(local.initializer):
        return True
    cast = NAMED_CAST.match(local.initializer)
    if cast is None or (shut := angle_close(local.initializer, cast.end() - 1)) is None:
        return False
    value = local.initializer[shut:].lstrip()
    shown = kind_of(local.initializer[cast.end(): shut - 1])
    return (value[:1] == "(" and closing(value, 0) == len(value)
            and NO_REFERENCE_KIND.match(shown) is not None)


def life_end(code, start, end, at):
    """Where the life of a local declared at `at`, between `start` and `end`, ends: at the close of
    its block; for one declared in parentheses (`if (py::Ref r = ...)`, a `for`), at the end of the
    statement they head, or of the enclosing block when an `else` follows."""
    opened = []
    for pos in range(start, at):
        if code[pos] in "({[":
            opened.append(pos)
        elif code[pos] in ")}]" and opened:
            opened.pop()
    if not opened:
        return end
    if code[opened[-1]] == "{":
        return closing(code, opened[-1])
    headed = closing(code, opened[-1])
    headed = len(code) - len(code[headed:].lstrip())
    headed = closing(code, headed) if code.startswith("{", headed) else statement_end(code, headed)
    if re.match(r"\s*else\b", code[headed:]):
        return life_end(code, start, end, opened[-1])
    return headed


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


def held_across_calls(path, code):
    """The places of a hosted lambda's locals, of a type not seen to hold no reference, that live
    across a call that may run Python code."""
    found = []
    for start, end in hosted_spans(code):
        calls = [name for name in C_API_NAME.finditer(code, start, end) if HOSTED_NAME.match(name.group(0))]
        for local in locals_in(code, start, end):
            if holds_no_reference(local):
                continue
            # The calls in its initializer come before its life.
            life = range(local.end, life_end(code, start, end, local.at))
            across = [call.group(0) for call in calls if call.start() in life]
            if across:
                found.append(f"{place(path, code, local.at)} {local.name} holds across {across[0]}")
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


def called(before):
    """The name that a `(` following `before` calls, as the list reads it (`std::snprintf`; `.what`
    for a member function), the expression it follows when it calls what no name gives (`(*f)`,
    `std::get<0>`), or None when it is no call (`if (`, a grouping)."""
    text = before.rstrip()
    if text[-1:] in tuple(">)]"):
        expression, depth = re.split(r"[;{},=]", text)[-1], 0
        for at in range(len(expression) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(expression[at], 0)
            if depth < 0:
                expression = expression[at + 1:]
                break
        return expression.strip()
    callee = CALLEE.search(text)
    if callee is None:
        return None
    name = re.sub(r"\s+", "", callee.group(0))
    if name in NOT_CALLS:
        return None
    member = re.split(r"\.|->", name)
    return "." + member[-1] if len(member) > 1 else name


def plain(value):
    """Whether `value` is a plain C++ value: a literal, or what a function on the list gives."""
    if LITERAL.fullmatch(value):
        return True
    paren = value.find("(")
    if paren <= 0 or closing(value, paren) != len(value) or not CALLEE.fullmatch(value[:paren]):
        return False
    name = called(value[:paren])
    return name is not None and IN_HANDLER_NAME.match(name) is not None


def handler_faults(body):
    """What a catch body does beyond parking, setting flags, keeping plain values, leaving by
    `throw;` or a plain return, and calling the functions on the list."""
    faults = []
    locals_made = locals_in(body, 0, len(body))
    faults += [f"{local.name} of {kind_of(local.type)}" for local in locals_made if not holds_no_reference(local)]
    initialized = {local.opens for local in locals_made}
    for paren in re.finditer(r"\(", body):
        name = called(body[: paren.start()])
        if name is not None and not IN_HANDLER_NAME.match(name) and paren.start() not in initialized:
            faults.append(f"{name}()")
    for brace in re.finditer(r"\{", body):
        before = body[: brace.start()].rstrip()
        if (before[-1:] not in ("", ";", "{", "}", ")") and not re.search(r"\b(?:else|try|do|return)\Z", before)
                and brace.start() not in initialized):
            faults.append("a braced value")
    faults += [f"{word.group(0)}" for word in re.finditer(r"\b(?:new|delete)\b|\bthrow\b(?!\s*;)", body)]
    for sign in ASSIGNS.finditer(body):
        value = body[sign.end(): expression_end(body, sign.end())].strip()
        if sign.start() not in initialized and not plain(value):
            faults.append(f"= {value}")
    for leave in re.finditer(r"\breturn\b", body):
        value = body[leave.end(): expression_end(body, leave.end())].strip()
        if re.sub(r"\s", "", value) not in ("", "{}", "nullptr") and not plain(value):
            faults.append(f"return {value}")
    return faults


def python_in_handlers(path, code):
    """The places of catch bodies that do more than a handler may, each with what it does."""
    found = []
    for match in CATCH.finditer(code):
        faults = handler_faults(code[match.end(): closing(code, match.end() - 1) - 1])
        if faults:
            found.append(f"{place(path, code, match.start())} {'; '.join(faults)}")
    return found


def outside_the_layer():
    return [(path, code_of(path)) for path in sources() if path.name not in LAYER]


def test_every_c_api_name_is_on_a_list_and_used_where_it_allows():
    assert [at for path, code in outside_the_layer() for at in misused_names(path, code)] == []


def test_no_hosted_lambda_holds_a_reference_across_a_call_into_python():
    assert [at for path, code in outside_the_layer() for at in held_across_calls(path, code)] == []


def test_every_handler_of_every_exception_lets_a_forced_unwind_park():
    assert [at for path in sources() for at in bare_handlers(path, code_of(path))] == []


def test_no_catch_body_makes_a_python_object_or_calls_into_python():
    assert [at for path in sources() for at in python_in_handlers(path, code_of(path))] == []


def test_every_list_entry_gives_its_reason():
    for table in (ANYWHERE, HOSTED_ONLY, SLOT_ONLY, OWN, NO_REFERENCE, IN_HANDLER):
        assert all(reason.strip() for reason in table.values())
    # A name is on one list only.
    for name in ("PyObject_GetIter", "PyTuple_SET_ITEM", "PyObject_SelfIter", "PyDict_SetItem", "Py_DECREF"):
        assert sum(bool(pattern.match(name)) for pattern in (ANYWHERE_NAME, HOSTED_NAME, SLOT_NAME, OWN_NAME)) == 1


# Each snippet is placed in a function of a file that includes py.hpp (one may close it to add a
# function of the file's own); the counts are what each check finds: (names misused, references
# held across a call, bare handlers, catch bodies that do more than a handler may).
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
    # Inside a hosted lambda, a call is allowed; a local that may hold a reference, living across
    # it, is not: a reference, a result, an optional one, an exception, an `auto` of no shown type.
    ("auto r = py::hosted([&] { return py::checked(PyObject_GetIter(o)); });", (0, 0, 0, 0)),
    ("auto r = py::hosted([&] { const py::Ref e = py::Ref::steal(PyObject_RichCompare(a, b, Py_EQ));\n"
     "  return PyObject_IsTrue(e.get()); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { auto held = py::text(\"x\");\n  return PyObject_IsTrue(o); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { std::optional<py::Ref> kept = py::Ref::borrow(o);\n"
     "  return PyObject_IsTrue(o); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { py::Exc e = py::Exc::fetch();\n  return PyObject_IsTrue(o); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { const auto& e = py::Exc::fetch();\n  return PyObject_IsTrue(o); });", (0, 1, 0, 0)),
    # The shape of a `!=` that held the equality across the caller's `__bool__`.
    ("auto r = py::hosted([&] { auto equal = py::checked(PyObject_RichCompare(a, b, Py_EQ));\n"
     "  return equal ? PyObject_IsTrue(equal->get()) : -1; });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { auto n = count;\n  return PyObject_IsTrue(o); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { auto [x, y] = pair;\n  return PyObject_IsTrue(o); });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { auto t = reinterpret_cast<Holder*>(o)->kept;\n  return PyObject_IsTrue(o); });",
     (0, 1, 0, 0)),
    ("auto r = py::hosted([&] { PyObject* p = o; py::Ref first, second;\n  return PyObject_IsTrue(o); });",
     (0, 2, 0, 0)),
    ("auto r = py::hosted([&] {\n  if (py::Ref e = py::Ref::borrow(o)) { return PyObject_IsTrue(e.get()); }\n"
     "  return 0; });", (0, 1, 0, 0)),
    ("auto r = py::hosted([&] {\n  for (py::Ref item : items) PyObject_IsTrue(item.get());\n  return 0; });",
     (0, 1, 0, 0)),
    # Pointers, numbers, flags and views may live across it, and any local whose life ends before it.
    ("auto r = py::hosted([&] {\n  PyObject* item = o; const char* name = \"n\"; Py_ssize_t size = 0;\n"
     "  bool seen = false; std::string_view text = name; auto n = 0;\n"
     "  auto* const t = reinterpret_cast<PyTypeObject*>(item); auto p = static_cast<PyObject*>(item);\n"
     "  return PyObject_IsTrue(item); });", (0, 0, 0, 0)),
    ("auto r = py::hosted([&] { const int truth = PyObject_IsTrue(o);\n  py::Ref kept = py::Ref::borrow(o);\n"
     "  return truth; });", (0, 0, 0, 0)),
    ("auto r = py::hosted([&] {\n  { py::Ref kept = py::Ref::borrow(o); }\n  return PyObject_IsTrue(o); });",
     (0, 0, 0, 0)),
    ("auto r = py::hosted([&] {\n  if (const py::Ref e = py::Ref::borrow(o)) return 1;\n"
     "  return PyObject_IsTrue(o); });", (0, 0, 0, 0)),
    ("auto r = py::hosted([&] { py::Ref kept = py::Ref::steal(PyObject_Str(o));\n  return kept; });", (0, 0, 0, 0)),
    ("auto r = py::hosted([&] { return PyObject_IsTrue(o); });\nPyObject* s = PyObject_Str(o);", (1, 0, 0, 0)),
    # Names only stored in a slot table.
    ("PyType_Slot s[] = {{Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)}, {0, nullptr}};", (0, 0, 0, 0)),
    ("PyObject* i = PyObject_SelfIter(o);", (1, 0, 0, 0)),
    ("// PyList_New(0) in a comment\nauto s = \"PyList_New(0)\";", (0, 0, 0, 0)),
    # Handlers of every exception.
    ("try { f(); } catch (...) { g(); }", (0, 0, 1, 1)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  g();\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  release();\n  throw;\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) { if (t) { g(); } throw; }", (0, 0, 0, 1)),
    ("try { f(); } catch (...) { g(); py::park_if_unwound(); }", (0, 0, 1, 1)),
    ("try { f(); } catch (const std::exception&) { g(); } catch (...) { if (h()) { g(); } }", (0, 0, 1, 2)),
    ("try { f(); } catch (...) { if (x) throw; }", (0, 0, 1, 0)),
    ("try { f(); } catch (...) { if (t) { return; } throw; }", (0, 0, 1, 0)),
    ("try { f(); } catch (...) { if (t) g(); else throw; }", (0, 0, 1, 1)),
    # Python made inside a catch body.
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  py::no_memory().restore();\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::bad_alloc&) { return std::unexpected(py::no_memory()); }", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::exception&) { e = raise(Kind::Defect, m, false); }", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::exception&) { failed = true; }\nif (failed) py::no_memory().restore();",
     (0, 0, 0, 0)),
    # Through a helper of the file's own, or a name brought in by `using` or a namespace alias.
    ("}\nstatic void helper() { py::no_memory().restore(); }\nvoid handler() {\n"
     "  try { f(); } catch (...) {\n    py::park_if_unwound();\n    helper();\n  }", (0, 0, 0, 1)),
    ("using namespace py;\ntry { f(); } catch (...) {\n  park_if_unwound();\n  no_memory().restore();\n}",
     (0, 0, 0, 1)),
    ("using py::text;\ntry { f(); } catch (const std::exception& error) { (void)text(error.what()); }", (0, 0, 0, 1)),
    ("namespace p = py;\ntry { f(); } catch (...) {\n  py::park_if_unwound();\n  p::no_memory().restore();\n}",
     (0, 0, 0, 1)),
    # A reference made, dropped or handed over there.
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  py::Ref r = py::Ref::borrow(o);\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  kept = {};\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  (void)py::Ref{};\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  kept = std::move(other);\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  PyObject* taken = kept.release();\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  delete holder;\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::exception&) { return kept; }", (0, 0, 0, 1)),
    ("try { f(); } catch (...) {\n  py::detail::drop(type);\n  throw;\n}", (0, 0, 0, 1)),
    # A producer's release callback, which may run Python code.
    ("try { f(); } catch (const std::bad_alloc&) { stream->release(stream); }", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::bad_alloc&) {\n  array.release(&array);\n  throw;\n}", (0, 0, 0, 1)),
    ("try { f(); } catch (const std::bad_alloc&) { (*release)(&array); }", (0, 0, 0, 1)),
    # What a catch body may do: park, keep plain values, set flags, call what its list holds.
    ("try { f(); } catch (const std::exception& error) {\n"
     "  std::snprintf(buffer.data(), buffer.size(), \"%s\", error.what());\n}", (0, 0, 0, 0)),
    ("try { f(); } catch (const std::exception& error) {\n  failed = std::current_exception();\n"
     "  message = error.what();\n  std::string copied = error.what();\n  ++count;\n  held->broken = true;\n"
     "  const bool seen = true;\n  return {};\n}", (0, 0, 0, 0)),
    ("try { f(); } catch (...) {\n  py::park_if_unwound();\n  return false;\n}", (0, 0, 0, 0)),
]


@pytest.mark.parametrize("snippet, counts", PLANTED)
def test_the_checks_find_what_they_look_for(tmp_path, snippet, counts):
    path = tmp_path / "probe.cpp"
    path.write_text('#include "py.hpp"\nvoid probe() {\n' + snippet + "\n}\n")
    code = code_of(path)
    found = (misused_names(path, code), held_across_calls(path, code), bare_handlers(path, code),
             python_in_handlers(path, code))
    assert tuple(len(each) for each in found) == counts, found
