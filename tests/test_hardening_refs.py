"""Reference balance of every path through the module.

Each path (a successful import, each failing statement of the module body,
each property read, each failing read, each call of a getter) runs hundreds
of times in a fresh interpreter. Once the results and exceptions are released,
the reference counts of the objects the caller handed in must be exactly where
they were, and the interpreter's count of allocated memory blocks must not
grow with the number of runs.

Block counts come from the interpreter's own allocator; under
PYTHONMALLOC=malloc (the sanitizer run) `sys.getallocatedblocks()` is always 0,
so there only the reference counts are compared, and AddressSanitizer watches
every allocation instead.
"""
import os
import unittest

from support import BUILD_DIR, FreshInterpreterTest

# Loaded into each child interpreter ahead of its scenario.
HARNESS = r'''
import builtins
import dataclasses
import gc
import importlib._bootstrap
import pathlib
import sys

ROUNDS = 100   # runs per batch
BATCHES = 4
failures = []

# What the module's paths call or keep beyond what a caller hands in: the
# import function, the spec function, the class-making builtins (immortal in
# this host, whose counts never move, but called all the same), the
# decorator, `Path` and pathlib's mkdir, which every read of a real path
# calls.
LONG_LIVED = (builtins.__import__, importlib._bootstrap._spec_from_module, type,
              property, dataclasses.dataclass, pathlib.Path, pathlib.Path.mkdir)


def settle():
    """Frees what the host keeps only by chance: garbage cycles, and the
    names that the type attribute cache holds in its entries."""
    gc.collect()
    sys._clear_type_cache()


def _counts(objects):
    return [sys.getrefcount(item) for item in objects]


def check_balance(label, action, objects=(), warm_up=ROUNDS):
    """Runs `action` `warm_up` times, then BATCHES batches of ROUNDS runs.
    Every batch must give back the references that it took of `objects`, of
    the long-lived objects the module calls or keeps, and of the caller's
    frame. Once settled, a path that keeps nothing leaves the block count
    exactly where it was, batch after batch; one that keeps even one block
    per run grows every batch by at least ROUNDS. A growth in every batch
    fails; a one-off move of the host's own caches does not."""
    # The caller's frame, which a read links its own frame to while it runs.
    objects = tuple(objects) + LONG_LIVED + (sys._getframe(),)
    try:
        for _ in range(warm_up):
            action()
        block_deltas = []
        for _ in range(BATCHES):
            settle()
            before = _counts(objects)
            blocks = sys.getallocatedblocks()
            for _ in range(ROUNDS):
                action()
            settle()
            blocks = sys.getallocatedblocks() - blocks
            after = _counts(objects)
            if after != before:
                moved = ["%.60r: %d to %d" % (item, was, now)
                         for item, was, now in zip(objects, before, after) if was != now]
                failures.append("%s: over %d runs, reference counts went from %s"
                                % (label, ROUNDS, "; ".join(moved)))
                return
            block_deltas.append(blocks)
        if min(block_deltas) > 0:
            failures.append("%s: allocated blocks grew by %r in batches of %d runs"
                            % (label, block_deltas, ROUNDS))
    except BaseException as exc:
        failures.append("%s: %s: %s" % (label, type(exc).__name__, exc))


def innermost(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def entries(exc):
    """(code name, line) of every traceback entry, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        found.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def expect_failure(label, call, exc_type, entry):
    """Runs `call` once and checks that it fails with `exc_type` and that the
    traceback holds `entry` (code name, line): the row takes the path it is
    meant to take. Returns whether it did."""
    try:
        call()
    except exc_type as exc:
        if entry in entries(exc):
            return True
        failures.append("%s: no traceback entry %r in %r" % (label, entry, entries(exc)))
    except BaseException as exc:
        failures.append("%s: %s instead of %s: %s"
                        % (label, type(exc).__name__, exc_type.__name__, exc))
    else:
        failures.append("%s: no %s" % (label, exc_type.__name__))
    return False


def failing(call, exc_type):
    """An action that makes `call` fail and releases its exception."""
    def action():
        try:
            call()
        except exc_type:
            pass
        else:
            raise AssertionError("no " + exc_type.__name__)
    return action


def report():
    if failures:
        raise SystemExit("\n".join(failures))
'''

# Records, workspaces and the odd values that steer a read down each path.
READS = r'''
import functools
import os
import pathlib
import tempfile

import context

MergerContext = context.MergerContext
PosixPath = type(pathlib.Path())
root = pathlib.Path(tempfile.mkdtemp())


def record(name, workspace=None):
    # A container name made at run time: literal strings are immortal in
    # 3.12 and their reference counts never change.
    return MergerContext(root / name if workspace is None else workspace,
                         "".join(["container-", name]))


class ReturnsToken(PosixPath):
    """A path whose mkdir returns an object of the caller's."""
    token = ["mkdir result"]

    def mkdir(self, *args, **kwargs):
        super().mkdir(*args, **kwargs)
        return self.token


class RefusingPath(PosixPath):
    def mkdir(self, *args, **kwargs):
        raise PermissionError(13, "refused", str(self))


class OneJoin:
    """Supports `/` once: the first join gives a string, which has none."""
    def __truediv__(self, other):
        return "".join(["joined-", other])


def file_at(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("not a directory")
    return path


deleted = record("deleted")
del deleted.workspace_path
pure = record("pure", pathlib.PurePosixPath(root / "pure"))
blocked = record("blocked")
file_at(blocked.workspace_path / ".morvallen" / "temp")
file_at(blocked.workspace_path / "pulls")
tokens = record("tokens", ReturnsToken(root / "tokens"))
refusing = record("refusing", RefusingPath(root / "refusing"))
string = record("string", "".join(["string-", "workspace"]))
one_join = record("one_join", OneJoin())

# What reads call besides pathlib's mkdir: the subclasses' own, and the
# properties with their getters.
READ_OBJECTS = (ReturnsToken.mkdir, RefusingPath.mkdir, MergerContext) + tuple(
    item for name in ("temp_dir", "pulls_dir")
    for item in (vars(MergerContext)[name], vars(MergerContext)[name].fget))
'''


class ReferenceBalanceTest(FreshInterpreterTest):
    def assertBalanced(self, scenario):
        self.assertRunsClean(HARNESS + scenario + "\nreport()\n")

    def test_property_reads(self):
        self.assertBalanced(READS + r'''
for name in ("temp_dir", "pulls_dir"):
    getter = getattr(MergerContext, name).fget
    ordinary = record("ordinary-" + name)
    # Calls made straight from check_balance's frame, with no Python frame
    # in between.
    cases = [
        ("attribute read", ordinary, functools.partial(getattr, ordinary, name)),
        ("getter, positional self", ordinary, functools.partial(getter, ordinary)),
        ("getter, keyword self", ordinary, functools.partial(getter, self=ordinary)),
        ("mkdir returning an object", tokens, functools.partial(getattr, tokens, name)),
    ]
    for label, rec, action in cases:
        result = action()
        expected = rec.workspace_path / (".morvallen/temp" if name == "temp_dir" else "pulls")
        if result != expected or not os.path.isdir(result):
            failures.append("%s %s: read gave %r" % (name, label, result))
        del result
        check_balance("%s %s" % (name, label), action,
                      (rec, rec.workspace_path, rec.container_name, ReturnsToken.token)
                      + READ_OBJECTS)
''')

    def test_failing_reads(self):
        self.assertBalanced(READS + r'''
rows = [
    # record, exception, line in temp_dir, line in pulls_dir
    (string, TypeError, 14, 21),          # no `/` on the value
    (one_join, TypeError, 14, 21),        # first join works, then no `/`
    (deleted, AttributeError, 14, 21),    # no workspace_path at all
    (pure, AttributeError, 15, 22),       # joined path has no mkdir
    (blocked, FileExistsError, 15, 22),   # a file where the directory goes
    (refusing, PermissionError, 15, 22),  # mkdir itself raises
]
for rec, exc_type, temp_line, pulls_line in rows:
    for name, line in (("temp_dir", temp_line), ("pulls_dir", pulls_line)):
        if name == "pulls_dir" and rec is one_join:
            continue  # pulls_dir joins once, and one join works
        label = "%s of %s" % (name, rec.container_name)
        call = lambda r=rec, n=name: getattr(r, n)
        if not expect_failure(label, call, exc_type, (name, line)):
            continue
        handed_in = (rec, rec.container_name) + (
            () if rec is deleted else (rec.workspace_path,))
        check_balance(label, failing(call, exc_type), handed_in + READ_OBJECTS)

# While a failed read's exception is alive its traceback holds the frame, and
# the frame holds self; releasing the exception gives that reference back.
base = sys.getrefcount(pure)
try:
    pure.temp_dir
except AttributeError as exc:
    held = exc
if sys.getrefcount(pure) != base + 1:
    failures.append("the failed read's frame holds %d references to self, not 1"
                    % (sys.getrefcount(pure) - base))
frame = innermost(held).tb_frame
if frame.f_locals.get("self") is not pure:
    failures.append("the failed read's frame shows %r" % frame.f_locals)
del held, frame
gc.collect()
if sys.getrefcount(pure) != base:
    failures.append("releasing the exception left %d references to self"
                    % (sys.getrefcount(pure) - base))
''')

    def test_getter_argument_errors(self):
        self.assertBalanced(READS + r'''
ordinary = record("arguments")
for name in ("temp_dir", "pulls_dir"):
    getter = getattr(MergerContext, name).fget
    calls = [
        ("no argument", lambda g=getter: g()),
        ("two positional", lambda g=getter: g(ordinary, ordinary)),
        ("unknown keyword", lambda g=getter: g(other=ordinary)),
        ("positional and keyword", lambda g=getter: g(ordinary, self=ordinary)),
        ("two keywords", lambda g=getter: g(self=ordinary, other=ordinary)),
    ]
    for label, call in calls:
        try:
            call()
        except TypeError:
            pass
        else:
            failures.append("%s %s: no TypeError" % (name, label))
            continue
        check_balance("%s %s" % (name, label), failing(call, TypeError),
                      (ordinary, ordinary.workspace_path) + READ_OBJECTS)
''')

    def test_import_and_reimport(self):
        # The execution step keeps every module that it executed successfully
        # for the rest of the process, with one reference of its own. The test
        # checks that it keeps exactly that one, then gives it back through
        # the C API so that everything else the import made must be freed.
        self.assertBalanced(r'''
import ctypes
import dataclasses
import importlib
import pathlib
import types

def import_fresh():
    sys.modules.pop("context", None)
    return importlib.import_module("context")

held = [import_fresh()]
other = types.ModuleType("other")
value = ["assigned value"]

def reimport():
    module = import_fresh()
    record = module.MergerContext(pathlib.Path("unused"), "c")
    del record
    # The first assignment on a module fires the step's one-shot guard.
    other.attribute = value
    del other.attribute
    previous, held[0] = held[0], module
    del module
    # `previous`, the argument of getrefcount and the step's own reference.
    if sys.getrefcount(previous) != 3:
        raise AssertionError("an executed module is held %d times besides the caller"
                             % (sys.getrefcount(previous) - 2))
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(previous))

# The host's import machinery fills caches of its own for a while.
check_balance("import and re-import", reimport, (other, value), warm_up=3 * ROUNDS)
''')

    def test_kept_import_function(self):
        # The first import runs under a temporary __import__ hook; the module
        # keeps that hook as its import function with a reference of its own,
        # so it outlives its removal from the builtins, and every later
        # execution of the body imports through it.
        self.assertBalanced(r'''
import importlib
import weakref

original = builtins.__import__
imports = [0]

def hook(*args, **kwargs):
    imports[0] += 1
    return original(*args, **kwargs)

builtins.__import__ = hook
import context
builtins.__import__ = original
kept = weakref.ref(hook)
del hook
settle()
if kept() is None:
    failures.append("the import function died with the builtins' reference")
else:
    def reload():
        before = imports[0]
        importlib.reload(context)
        if imports[0] - before != 2:
            raise AssertionError("a reload made %d imports through the kept function"
                                 % (imports[0] - before))
    # Each successful execution keeps a reference to its module for good,
    # a reload of the same module too, so the module's own count is not
    # watched here; the import and re-import row checks that it is one.
    check_balance("reload through the kept import function", reload, (kept(),))
''')

    def test_failing_imports(self):
        self.assertBalanced(r'''
import dataclasses
import importlib
import importlib.machinery
import pathlib
import types

BUILD_DIR = @BUILD_DIR@

real = {name: sys.modules[name] for name in ("pathlib", "dataclasses")}


def attempt(replacements):
    def call():
        sys.modules.pop("context", None)
        sys.modules.update(replacements)
        try:
            importlib.import_module("context")
        finally:
            sys.modules.update(real)
            if "context" in sys.modules:
                raise AssertionError("a failed import left context loaded")
    return call


class LockedSpec(importlib.machinery.ModuleSpec):
    """A spec that refuses the module's own write of `origin`."""
    @property
    def origin(self):
        return self.__dict__["_origin"]

    @origin.setter
    def origin(self, value):
        if self.__dict__.get("_locked"):
            raise PermissionError("origin is locked")
        self.__dict__["_origin"] = value


class LockingFinder:
    def find_spec(self, name, path=None, target=None):
        if name != "context":
            return None
        found = importlib.machinery.PathFinder.find_spec(name, [BUILD_DIR])
        spec = LockedSpec(name, found.loader, origin=found.origin)
        spec.has_location = True
        spec.__dict__["_locked"] = True
        return spec


def locked_origin():
    finder = LockingFinder()
    sys.meta_path.insert(0, finder)
    try:
        attempt({})()
    finally:
        sys.meta_path.remove(finder)


without_path = types.ModuleType("pathlib")
without_dataclass = types.ModuleType("dataclasses")
without_dataclass.__package__ = ""


def refusing_decorator(cls):
    raise LookupError("refused " + cls.__name__)


refusing = types.ModuleType("dataclasses")
refusing.dataclass = refusing_decorator


class Unbinding(types.ModuleType):
    """Handing out `dataclass` unbinds `Path` in the importing module, so that
    the class body cannot find it."""
    @property
    def dataclass(self):
        del sys.modules["context"].__dict__["Path"]
        return dataclasses.dataclass


class NameRefusingSetName:
    def __set_name__(self, owner, name):
        raise LookupError("no " + name)


class Renaming(types.ModuleType):
    """Handing out `dataclass` makes the module's `__name__` (and so the
    class's `__module__`) an object that fails the class creation."""
    @property
    def dataclass(self):
        sys.modules["context"].__dict__["__name__"] = NameRefusingSetName()
        return dataclasses.dataclass


unbinding = Unbinding("dataclasses")
renaming = Renaming("dataclasses")
rows = [
    ("origin refused", locked_origin, PermissionError, 1, ()),
    ("pathlib not importable", attempt({"pathlib": None}), ImportError, 1, ()),
    ("no Path in pathlib", attempt({"pathlib": without_path}), ImportError, 1,
     (without_path,)),
    ("dataclasses not importable", attempt({"dataclasses": None}), ImportError, 2, ()),
    ("no dataclass in dataclasses", attempt({"dataclasses": without_dataclass}),
     ImportError, 2, (without_dataclass,)),
    ("class body fails", attempt({"dataclasses": unbinding}), NameError, 5,
     (unbinding,)),
    ("class creation fails", attempt({"dataclasses": renaming}), LookupError, 5,
     (renaming,)),
    ("decorator fails", attempt({"dataclasses": refusing}), LookupError, 4,
     (refusing, refusing_decorator)),
]
for label, call, exc_type, line, handed_in in rows:
    if expect_failure(label, call, exc_type, ("<module context>", line)):
        check_balance(label, failing(call, exc_type),
                      handed_in, warm_up=3 * ROUNDS)
'''.replace("@BUILD_DIR@", repr(BUILD_DIR)))


@unittest.skipUnless(os.environ.get("CONTEXT_SANITIZED"), "not a sanitizer build")
class SanitizerRunTest(FreshInterpreterTest):
    def test_runtimes_watch_the_host(self):
        # What the sanitizer run relies on, in the interpreters that the tests
        # start: AddressSanitizer is in the process from the start and the
        # host allocates its objects with malloc, so that ASan sees each one;
        # the module file brings in UBSan's runtime.
        self.assertRunsClean(r"""
            import sys
            import context

            with open("/proc/self/maps") as maps:
                libraries = {line.split("/")[-1].split(".so")[0]
                             for line in maps if ".so" in line}
            assert {"libasan", "libubsan"} <= libraries, sorted(libraries)
            assert sys.getallocatedblocks() == 0, "the host allocates from its own pools"
        """)


if __name__ == "__main__":
    unittest.main()
