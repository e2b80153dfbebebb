"""The shipped type stubs (src/sarnic/<module>.pyi) name exactly what each native module exposes.

Each stub is parsed with `ast` and reduced to a map name -> kind, for the module and for every
type in it; the same map is built from the imported module with dir(). The two must be equal,
so a method, attribute or function added, removed or renamed on either side fails here, and
so does a read-only attribute stubbed as writable (or the reverse), a type that cannot be
subclassed but is not marked @final (or the reverse), and record fields out of tuple order.
Names starting with "_" are private on both sides and not compared. Every native function,
constructor and method states its signature (inspect.signature reads it), and the stub must
list the same parameters, of the same kinds, with the same defaults.
"""

import ast
import builtins
import importlib
import inspect
from pathlib import Path

import pytest

STUB_DIR = Path(__file__).resolve().parents[1] / "src" / "sarnic"
MODULES = ["filter", "track", "sig"] + (["acquire"] if (STUB_DIR / "acquire.pyi").exists() else [])

# Kinds shared by both sides.
CLASS, FINAL_CLASS, FUNCTION, CONSTANT = "class", "final class", "function", "constant"
METHOD, READONLY, WRITABLE = "method", "read-only attribute", "writable attribute"

BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE: the type may be subclassed


def public(name):
    return not name.startswith("_")


# ---------------------------------------------------------------------------------------
# Stub side


def parse_stub(module):
    return ast.parse((STUB_DIR / f"{module}.pyi").read_text(), filename=f"{module}.pyi")


def _target_names(node):
    if isinstance(node, ast.AnnAssign):
        targets = [node.target]
    elif isinstance(node, ast.Assign):
        targets = node.targets
    else:
        return []
    return [t.id for t in targets if isinstance(t, ast.Name)]


def _is_class_level(annotation):
    # `x: Final[int]` / `x: ClassVar[int]` in a class body declare a value on the type itself.
    node = annotation.value if isinstance(annotation, ast.Subscript) else annotation
    name = node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", None)
    return name in ("Final", "ClassVar")


def _decorator_names(fn):
    out = set()
    for d in fn.decorator_list:
        if isinstance(d, ast.Name):
            out.add(d.id)
        elif isinstance(d, ast.Attribute):
            out.add(d.attr)  # `@x.setter` -> "setter"
    return out


def stub_module_kinds(tree):
    kinds = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            kinds[node.name] = FINAL_CLASS if "final" in _decorator_names(node) else CLASS
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            kinds[node.name] = FUNCTION
        else:
            for name in _target_names(node):
                kinds[name] = CONSTANT
    return {k: v for k, v in kinds.items() if public(k)}


def stub_classes(tree):
    return {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}


def _base_name(expr):
    # `tuple[int, ...]` -> "tuple"
    if isinstance(expr, ast.Subscript):
        expr = expr.value
    if isinstance(expr, ast.Name):
        return expr.id
    raise AssertionError(f"stub base {ast.unparse(expr)!r} is not a plain name; teach test_stubs.py to resolve it")


def stub_type_kinds(cls, classes, runtime_type):
    """name -> kind for a stub class, including what it inherits from the bases it names."""
    kinds = {}
    for base in cls.bases:
        name = _base_name(base)
        if name in classes:
            kinds.update(stub_type_kinds(classes[name], classes, runtime_type))
        elif hasattr(builtins, name) and isinstance(getattr(builtins, name), type):
            base_type = getattr(builtins, name)
            # A base the stub claims must really be a base at runtime, or its names are borrowed falsely.
            assert issubclass(runtime_type, base_type), f"{cls.name} is not a {name} at runtime"
            kinds.update(runtime_type_kinds(base_type, sample=None))
        else:
            raise AssertionError(f"stub base {name!r} of {cls.name} is neither a stub class nor a builtin type")
    setters = {n.name for n in cls.body if isinstance(n, ast.FunctionDef) and "setter" in _decorator_names(n)}
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            decorators = _decorator_names(node)
            if "setter" in decorators or "deleter" in decorators:
                continue
            if "property" in decorators:
                kinds[node.name] = WRITABLE if node.name in setters else READONLY
            else:
                kinds[node.name] = METHOD
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            kinds[node.target.id] = CONSTANT if _is_class_level(node.annotation) else WRITABLE
        else:
            for name in _target_names(node):
                kinds[name] = CONSTANT
    return {k: v for k, v in kinds.items() if public(k)}


# ---------------------------------------------------------------------------------------
# Runtime side


def runtime_module_kinds(mod):
    kinds = {}
    for name in filter(public, dir(mod)):
        obj = getattr(mod, name)
        if isinstance(obj, type):
            kinds[name] = CLASS if obj.__flags__ & BASETYPE else FINAL_CLASS
        elif inspect.isroutine(obj):
            kinds[name] = FUNCTION
        else:
            kinds[name] = CONSTANT
    return kinds


def empty_instance(tp):
    """An instance whose attributes can be probed for writability without a live core object.

    A handle made by the type's own __new__ has no core, so a setter that exists stops at
    "destroyed" while a missing one is refused with AttributeError first. A record type is
    built from zeros.
    """
    if issubclass(tp, tuple):
        return tp((0,) * tp.n_sequence_fields)
    return tp.__new__(tp)


def _writable(sample, name):
    try:
        setattr(sample, name, 0)
    except AttributeError:
        return False
    except Exception:  # the setter was reached (and refused the empty handle or the value)
        return True
    return True


def runtime_type_kinds(tp, sample):
    kinds = {}
    for name in filter(public, dir(tp)):
        raw = inspect.getattr_static(tp, name)
        if inspect.isroutine(raw):
            kinds[name] = METHOD
        elif inspect.isdatadescriptor(raw):
            if sample is None:
                sample = empty_instance(tp)
            kinds[name] = WRITABLE if _writable(sample, name) else READONLY
        else:
            kinds[name] = CONSTANT
    return kinds


# ---------------------------------------------------------------------------------------
# Signatures: every native function, constructor and method states its own (a text signature
# at the head of its docstring), which inspect.signature reads; the stub's def must list the
# same parameters, of the same kinds, with the same defaults.


def _param_list(params):
    return [(p.name, p.kind.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in params]


def stub_signature(fn, drop_self):
    """The stub def's parameters as (name, kind, repr of default or None)."""
    a = fn.args
    P = inspect.Parameter
    out = []
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for (arg, kind), d in zip(positional, defaults):
        out.append((arg.arg, kind.name, None if d is None else repr(ast.literal_eval(d))))
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL.name, None))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, P.KEYWORD_ONLY.name, None if d is None else repr(ast.literal_eval(d))))
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD.name, None))
    return out[1:] if drop_self else out


def runtime_signature(obj, is_method):
    """The parameters inspect.signature finds (self dropped for a method), or None when the
    callable states no signature."""
    try:
        params = list(inspect.signature(obj).parameters.values())
    except (ValueError, TypeError):
        return None
    if is_method:
        params = params[1:]
    return _param_list(params)


def _stub_methods(cls, classes):
    """The method defs of a stub class, those of the stub classes it names as bases included
    (its own win)."""
    defs = {}
    for base in cls.bases:
        name = _base_name(base)
        if name in classes:
            defs.update(_stub_methods(classes[name], classes))
    defs.update({fn.name: fn for fn in cls.body if isinstance(fn, ast.FunctionDef)
                 and not _decorator_names(fn) & {"property", "setter", "deleter"}})
    return defs


def is_record(tp):
    # The struct-sequence record types are CPython's own tuples: their constructor is CPython's.
    return isinstance(tp, type) and issubclass(tp, tuple)


def _stub_functions(tree, mod):
    """(label, stub function node, runtime object, is a method) for every native callable the
    stub declares (a constructor is stubbed as a method, __init__, but stated by the type)."""
    classes = stub_classes(tree)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and hasattr(mod, node.name):
            yield node.name, node, getattr(mod, node.name), False
        elif isinstance(node, ast.ClassDef) and hasattr(mod, node.name) and not is_record(getattr(mod, node.name)):
            tp = getattr(mod, node.name)
            for fn in _stub_methods(node, classes).values():
                if fn.name == "__init__":  # the type states its constructor's signature
                    yield f"{node.name}()", fn, tp, None
                elif hasattr(tp, fn.name):
                    yield f"{node.name}.{fn.name}()", fn, getattr(tp, fn.name), True


def native_callables(mod):
    """label -> (object, is a method) for every public native callable of a module: its
    functions, its handle types and their methods (record types excluded)."""
    found = {}
    for name in filter(public, dir(mod)):
        obj = getattr(mod, name)
        if isinstance(obj, type):
            if is_record(obj):
                continue
            found[f"{name}()"] = (obj, False)
            for m in dir(obj):
                if (public(m) or m in ("__enter__", "__exit__")) and inspect.isroutine(inspect.getattr_static(obj, m)):
                    found[f"{name}.{m}()"] = (getattr(obj, m), True)
        elif inspect.isroutine(obj):
            found[name] = (obj, False)
    return found


# ---------------------------------------------------------------------------------------
# The checks


def record_classes(tree):
    return [c for c in stub_classes(tree).values()
            if public(c.name) and any(_base_name(b) == "tuple" for b in c.bases)]


def problems(module, tree):
    """Every way a parsed stub disagrees with the runtime module, keyed by where (empty when they agree)."""
    mod = importlib.import_module(f"sarnic.{module}")
    found = {}
    expected, actual = stub_module_kinds(tree), runtime_module_kinds(mod)
    if expected != actual:
        found[module] = {"stub only": {k: v for k, v in expected.items() if actual.get(k) != v},
                         "runtime only": {k: v for k, v in actual.items() if expected.get(k) != v}}
    classes = stub_classes(tree)
    for name, kind in expected.items():
        if kind not in (CLASS, FINAL_CLASS) or actual.get(name) not in (CLASS, FINAL_CLASS):
            continue
        tp = getattr(mod, name)
        want = stub_type_kinds(classes[name], classes, tp)
        got = runtime_type_kinds(tp, sample=None)
        if want != got:
            found[name] = {"stub only": {k: v for k, v in want.items() if got.get(k) != v},
                           "runtime only": {k: v for k, v in got.items() if want.get(k) != v}}
    # Unpacking a record relies on position, so the stub lists its fields in the runtime's order.
    for cls in record_classes(tree):
        runtime = list(getattr(mod, cls.name).__match_args__)
        fields = [n.name for n in cls.body if isinstance(n, ast.FunctionDef) and "property" in _decorator_names(n)]
        match_args = [list(ast.literal_eval(n.value)) for n in cls.body
                      if isinstance(n, (ast.Assign, ast.AnnAssign)) and "__match_args__" in _target_names(n)]
        if fields != runtime or match_args != [runtime]:
            found[f"{cls.name} fields"] = {"stub": fields, "stub __match_args__": match_args, "runtime": runtime}
    for label, fn, obj, is_method in _stub_functions(tree, mod):
        stated = runtime_signature(obj, bool(is_method))
        stubbed = stub_signature(fn, drop_self=is_method is not False)
        if stated != stubbed:
            found[label] = {"stub": stubbed, "runtime": stated}
    return found


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_runtime(module):
    assert problems(module, parse_stub(module)) == {}


@pytest.mark.parametrize("module", MODULES)
def test_every_native_callable_states_its_signature(module):
    # inspect.signature works on every public function, constructor and method, and the
    # stub-side comparison above reaches every one of them.
    mod = importlib.import_module(f"sarnic.{module}")
    callables = native_callables(mod)
    unsigned = [label for label, (obj, is_method) in callables.items() if runtime_signature(obj, is_method) is None]
    assert unsigned == []
    compared = {label for label, *_ in _stub_functions(parse_stub(module), mod)}
    assert sorted(set(callables) - compared) == []


def test_text_signatures_leave_the_documentation_text():
    # The signature line is stripped from __doc__: what a docstring says still reads exactly.
    from sarnic import filter as sfilter
    from sarnic import sig, track

    assert track.Costas.__doc__ == "Costas type."
    assert sfilter.design_lowpass.__doc__.startswith("Kaiser-windowed-sinc lowpass FIR taps")
    assert sig.FrameLayout.__doc__.startswith("Where each field lands")
    for doc in (sfilter.FIR.execute.__doc__, sig.PN.generate.__doc__, track.Costas.set_telemetry.__doc__):
        assert not doc.startswith(("execute", "generate", "set_telemetry", "--")), doc
    assert str(inspect.signature(track.Costas.set_telemetry)) == "(self, /, tlm, prefix, decim=1)"


def test_sig_records_are_found():
    # The field-order comparison must not pass by finding nothing to compare.
    assert [c.name for c in record_classes(parse_stub("sig"))] == ["FrameLayout", "FrameCheck"]


def test_every_native_module_with_a_stub_is_checked():
    shipped = sorted(p.stem for p in STUB_DIR.glob("*.pyi"))
    assert shipped == sorted(MODULES)


# The comparison itself must notice drift: each edit below makes the sig stub disagree with
# the module in one way, reported under the key given.
SIG_DRIFT = [
    pytest.param("    def generate_max_out(self) -> int: ...\n    def reset(self) -> None: ...\n",
                 "    def generate_max_out(self) -> int: ...\n", "PN", id="method-missing"),
    pytest.param("    def build(self) -> None: ...\n",
                 "    def build(self) -> None: ...\n    def rebuild(self) -> None: ...\n", "Frame", id="method-extra"),
    pytest.param("    @property\n    def total_bits(self) -> int: ...\n", "    total_bits: int\n",
                 "FrameLayout", id="readonly-stubbed-writable"),
    pytest.param("    def n_stages(self) -> int: ...\n", "    @property\n    def n_stages(self) -> int: ...\n",
                 "Frame", id="method-stubbed-attribute"),
    pytest.param("class FrameCheck(tuple[int, int, int, int, int, int, int]):", "class FrameCheck:",
                 "FrameCheck", id="base-dropped"),
    pytest.param("    def crc_off(self) -> int: ...\n    @property\n    def crc_bits(self) -> int: ...\n",
                 "    def crc_bits(self) -> int: ...\n    @property\n    def crc_off(self) -> int: ...\n",
                 "FrameLayout fields", id="record-fields-swapped"),
    pytest.param("def mls_poly(n: int) -> int: ...\n", "", "sig", id="function-missing"),
    pytest.param("@final\nclass Gold:", "class Gold:", "sig", id="final-dropped"),
    pytest.param("@final\nclass Gold:", "Gold2: int\n\n@final\nclass Gold:", "sig", id="constant-extra"),
    pytest.param("def rrc_taps(beta: float, sps: int, span: int)", "def rrc_taps(beta: float, span: int, sps: int)",
                 "rrc_taps", id="parameters-swapped"),
    pytest.param("def generate(self, count: int = 1,", "def generate(self, count: int = 0,", "PN.generate()",
                 id="default-changed"),
    pytest.param("taps_b: int = 567, seed_b: int = 73,", "taps_b: int = 567, seed: int = 73,", "Gold()",
                 id="constructor-keyword-renamed"),
]


@pytest.mark.parametrize("old, new, where", SIG_DRIFT)
def test_drift_is_detected(old, new, where):
    text = (STUB_DIR / "sig.pyi").read_text()
    assert old in text
    found = problems("sig", ast.parse(text.replace(old, new, 1)))
    assert where in found, found
