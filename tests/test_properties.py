"""The directory properties `temp_dir` and `pulls_dir`: the directories they
create, the paths they return, the calls they make on the workspace value,
their failures and their reference balance.

These tests import the module into the test process itself: nothing here
depends on the module being fresh."""
import functools
import gc
import os
import pathlib
import sys
import tempfile
import types
import unittest
import weakref

import support  # noqa: F401  (puts the build directory on sys.path)
import context

MergerContext = context.MergerContext

# name, components joined, line of the workspace read and joins, line of mkdir,
# name of the path variable
PROPERTIES = [
    ("temp_dir", (".morvallen", "temp"), 14, 15, "temp"),
    ("pulls_dir", ("pulls",), 21, 22, "pulls"),
]


def entries(exc):
    """The traceback entries of `exc`, outermost first."""
    result = []
    tb = exc.__traceback__
    while tb is not None:
        result.append(tb)
        tb = tb.tb_next
    return result


def catch(read):
    """Runs `read` and gives the exception it raised, traceback intact: its
    first entry is this function's frame."""
    try:
        read()
    except Exception as exc:
        return exc
    raise AssertionError("no exception")


def from_module(tb):
    return tb.tb_frame.f_code.co_filename == context.__file__


class Recorder:
    """A stand-in for a workspace path: logs every join and mkdir call."""

    def __init__(self, log, parts=("ws",)):
        self.log = log
        self.parts = parts

    def __truediv__(self, other):
        joined = Recorder(self.log, self.parts + (other,))
        self.log.append(("join", self.parts, other, joined))
        return joined

    def mkdir(self, *args, **kwargs):
        self.log.append(("mkdir", self.parts, args, dict(kwargs), list(kwargs)))
        return MkdirResult()


class MkdirResult:
    """What a stand-in mkdir returns; the property must drop it."""
    alive = weakref.WeakSet()

    def __init__(self):
        MkdirResult.alive.add(self)


class CallableMkdir:
    """A mkdir that is an instance with __call__ (no vector-call form)."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *args, **kwargs):
        self.log.append(("call", args, dict(kwargs), list(kwargs)))


class TempWorkspace(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="props-"))
        self.addCleanup(self._remove, self.root)

    @staticmethod
    def _remove(root):
        for dirpath, dirnames, filenames in os.walk(root, topdown=False):
            for name in filenames:
                os.unlink(os.path.join(dirpath, name))
            for name in dirnames:
                os.rmdir(os.path.join(dirpath, name))
        os.rmdir(root)

    def tree(self, top):
        """Every path below `top`, relative to it."""
        return sorted(str(p.relative_to(top)) for p in top.rglob("*"))


class DirectoryCreationTest(TempWorkspace):
    def test_temp_dir_creates_missing_parents(self):
        workspace = self.root / "a" / "ws"
        record = MergerContext(workspace, "c")
        result = record.temp_dir
        self.assertIs(type(result), pathlib.PosixPath)
        self.assertEqual(result, workspace / ".morvallen" / "temp")
        self.assertEqual(self.tree(self.root),
                         ["a", "a/ws", "a/ws/.morvallen", "a/ws/.morvallen/temp"])

    def test_pulls_dir_creates_missing_parents_only(self):
        workspace = self.root / "a" / "ws"
        record = MergerContext(workspace, "c")
        result = record.pulls_dir
        self.assertIs(type(result), pathlib.PosixPath)
        self.assertEqual(result, workspace / "pulls")
        self.assertEqual(self.tree(self.root), ["a", "a/ws", "a/ws/pulls"])

    def test_second_read_accepts_existing_directory(self):
        workspace = self.root / "ws"
        record = MergerContext(workspace, "c")
        for name, components, *_ in PROPERTIES:
            with self.subTest(name):
                first = getattr(record, name)
                marker = first / "kept"
                marker.write_text("x")
                second = getattr(record, name)
                self.assertEqual(second, first)
                # each read joins again: a new object, not a cached one
                self.assertIsNot(second, first)
                self.assertEqual(marker.read_text(), "x")
        self.assertEqual(self.tree(workspace),
                         [".morvallen", ".morvallen/temp", ".morvallen/temp/kept",
                          "pulls", "pulls/kept"])

    def test_new_workspace_takes_effect_at_next_read(self):
        record = MergerContext(self.root / "one", "c")
        self.assertEqual(record.temp_dir, self.root / "one" / ".morvallen" / "temp")
        record.workspace_path = self.root / "two"
        self.assertEqual(record.temp_dir, self.root / "two" / ".morvallen" / "temp")
        self.assertEqual(record.pulls_dir, self.root / "two" / "pulls")
        self.assertTrue((self.root / "two" / ".morvallen" / "temp").is_dir())
        self.assertTrue((self.root / "two" / "pulls").is_dir())
        self.assertFalse((self.root / "one" / "pulls").exists())

    def test_relative_workspace_follows_current_directory(self):
        here = os.getcwd()
        self.addCleanup(os.chdir, here)
        first, second = self.root / "first", self.root / "second"
        first.mkdir()
        second.mkdir()
        record = MergerContext(pathlib.Path("rel"), "c")
        os.chdir(first)
        self.assertEqual(record.temp_dir, pathlib.Path("rel/.morvallen/temp"))
        self.assertFalse(record.temp_dir.is_absolute())
        os.chdir(second)
        self.assertEqual(record.pulls_dir, pathlib.Path("rel/pulls"))
        self.assertEqual(self.tree(first), ["rel", "rel/.morvallen", "rel/.morvallen/temp"])
        self.assertEqual(self.tree(second), ["rel", "rel/pulls"])

    def test_reading_on_the_class_gives_the_property(self):
        for name, *_ in PROPERTIES:
            with self.subTest(name):
                value = getattr(MergerContext, name)
                self.assertIs(type(value), property)
                self.assertIs(value, MergerContext.__dict__[name])

    def test_getter_called_directly_with_any_object(self):
        for name, components, *_ in PROPERTIES:
            with self.subTest(name):
                holder = types.SimpleNamespace(workspace_path=self.root / name)
                result = getattr(MergerContext, name).fget(holder)
                self.assertEqual(result, self.root.joinpath(name, *components))
                self.assertTrue(result.is_dir())


class CallsOnTheWorkspaceTest(unittest.TestCase):
    def test_joins_and_mkdir_call(self):
        for name, components, *_ in PROPERTIES:
            with self.subTest(name):
                log = []
                holder = types.SimpleNamespace(workspace_path=Recorder(log))
                result = getattr(MergerContext, name).fget(holder)
                joins = [entry for entry in log if entry[0] == "join"]
                # one separate join per component, each on the previous result
                expected_parts = ("ws",)
                for (_, parts, other, _joined), component in zip(joins, components):
                    self.assertEqual((parts, other), (expected_parts, component))
                    self.assertIs(type(other), str)
                    expected_parts += (component,)
                self.assertEqual(len(joins), len(components))
                # the result is the object that the last join returned
                self.assertIs(result, joins[-1][3])
                self.assertEqual(log[-1], ("mkdir", expected_parts, (),
                                           {"parents": True, "exist_ok": True},
                                           ["parents", "exist_ok"]))
                self.assertIs(log[-1][3]["parents"], True)
                self.assertIs(log[-1][3]["exist_ok"], True)
                self.assertEqual(len(log), len(components) + 1)

    def test_mkdir_callable_kinds(self):
        """mkdir is whatever attribute the joined value has: a callable object
        without the vector-call form or a partial gets the same keywords."""
        for name, *_ in PROPERTIES:
            for kind in ("callable object", "partial"):
                with self.subTest(name, kind=kind):
                    log = []
                    joined = types.SimpleNamespace()
                    if kind == "callable object":
                        joined.mkdir = CallableMkdir(log)
                        expected = ("call", (), {"parents": True, "exist_ok": True},
                                    ["parents", "exist_ok"])
                    else:
                        def record(*args, **kwargs):
                            log.append(("partial", args, dict(kwargs), list(kwargs)))
                        joined.mkdir = functools.partial(record, "bound")
                        expected = ("partial", ("bound",),
                                    {"parents": True, "exist_ok": True},
                                    ["parents", "exist_ok"])

                    class Joins:
                        def __truediv__(self, other):
                            return joined if other in ("temp", "pulls") else self
                    holder = types.SimpleNamespace(workspace_path=Joins())
                    self.assertIs(getattr(MergerContext, name).fget(holder), joined)
                    self.assertEqual(log, [expected])

    def test_temporaries_released(self):
        """Intermediate joins, the mkdir result and the bound mkdir are gone
        after a read; only the returned path is alive."""
        for name, components, *_ in PROPERTIES:
            with self.subTest(name):
                log = []
                holder = types.SimpleNamespace(workspace_path=Recorder(log))
                result = getattr(MergerContext, name).fget(holder)
                refs = [weakref.ref(entry[3]) for entry in log if entry[0] == "join"]
                del log[:]
                gc.collect()
                self.assertEqual([r() is None for r in refs],
                                 [True] * (len(refs) - 1) + [False])
                self.assertIs(refs[-1](), result)
                self.assertEqual(len(MkdirResult.alive), 0)
                self.assertEqual(sys.getrefcount(result), 2)


class ReferenceBalanceTest(TempWorkspace):
    def test_many_reads_leave_no_references(self):
        workspace = self.root / "ws"
        record = MergerContext(workspace, "c")
        record.temp_dir, record.pulls_dir
        before = sys.getrefcount(record), sys.getrefcount(workspace)
        blocks = sys.getallocatedblocks()
        for _ in range(1000):
            record.temp_dir
            record.pulls_dir
        self.assertEqual((sys.getrefcount(record), sys.getrefcount(workspace)), before)
        self.assertLess(sys.getallocatedblocks() - blocks, 50)

    def test_failed_read_held_only_by_traceback(self):
        for name, *_ in PROPERTIES:
            with self.subTest(name):
                workspace = pathlib.PurePosixPath(self.root / "pure")
                record = MergerContext(workspace, "c")
                before = sys.getrefcount(record), sys.getrefcount(workspace)
                try:
                    getattr(record, name)
                except AttributeError as exc:
                    caught = exc
                self.assertGreater(sys.getrefcount(record), before[0])
                del caught
                self.assertEqual((sys.getrefcount(record), sys.getrefcount(workspace)),
                                 before)

    def test_failed_read_of_plain_object_frees_it(self):
        class Holder:
            pass
        for name, *_ in PROPERTIES:
            with self.subTest(name):
                holder = Holder()
                holder.workspace_path = 42
                alive = weakref.ref(holder)
                try:
                    getattr(MergerContext, name).fget(holder)
                except TypeError as exc:
                    self.assertIs(entries(exc)[-1].tb_frame.f_locals["self"], holder)
                del holder
                gc.collect()
                self.assertIsNone(alive())


class FailureTest(TempWorkspace):
    """Every failure passes unchanged, with one entry for the property."""

    @staticmethod
    def cases(components):
        """label, setup(record, ws), exception types, failing step ("ws" for
        the workspace read and joins, "mkdir" for its read and call), whether
        the path variable is bound, whether pathlib's frames follow the
        property's entry, message."""

        def plain_string(record, ws):
            record.workspace_path = str(ws)

        def pure_path(record, ws):
            record.workspace_path = pathlib.PurePosixPath(ws)

        def deleted(record, ws):
            del record.workspace_path

        def target_is_file(record, ws):
            target = ws.joinpath(*components)
            target.parent.mkdir(parents=True)
            target.write_text("")

        def parent_is_file(record, ws):
            ws.write_text("")

        return [
            ("plain string", plain_string, (TypeError,), "ws", False, False,
             "unsupported operand type(s) for /: 'str' and 'str'"),
            ("pure path", pure_path, (AttributeError,), "mkdir", True, False,
             "'PurePosixPath' object has no attribute 'mkdir'"),
            ("deleted workspace_path", deleted, (AttributeError,), "ws", False, False,
             "'MergerContext' object has no attribute 'workspace_path'"),
            ("target is a file", target_is_file, (FileExistsError,), "mkdir", True,
             True, None),
            ("parent is a file", parent_is_file, (NotADirectoryError, FileExistsError),
             "mkdir", True, True, None),
        ]

    def test_failure_table(self):
        for name, components, ws_line, mkdir_line, variable in PROPERTIES:
            fget = getattr(MergerContext, name).fget
            for number, case in enumerate(self.cases(components)):
                label, setup, types_, where, bound, from_pathlib, message = case
                with self.subTest(name, case=label):
                    root = self.root / ("%s-%d" % (name, number))
                    root.mkdir()
                    ws = root / "ws"
                    record = MergerContext(ws, "c")
                    setup(record, ws)
                    before = self.tree(root)
                    workspace = getattr(record, "workspace_path", None)
                    exc = catch(lambda: getattr(record, name))
                    self.assertIsInstance(exc, types_)
                    if message is not None:
                        self.assertEqual(str(exc), message)
                    # nothing new on disk
                    self.assertEqual(self.tree(root), before)
                    tbs = entries(exc)
                    own = [i for i, tb in enumerate(tbs) if from_module(tb)]
                    self.assertEqual(len(own), 1, [tb.tb_frame for tb in tbs])
                    # catch's frame and the lambda's, then the property's entry
                    self.assertEqual(own[0], 2)
                    entry = tbs[own[0]]
                    self.assertEqual(entry.tb_lineno,
                                     ws_line if where == "ws" else mkdir_line)
                    self.assertEqual(entry.tb_lasti, -1)
                    frame = entry.tb_frame
                    self.assertIs(frame.f_code, fget.__code__)
                    self.assertEqual(frame.f_code.co_name, name)
                    self.assertIsNone(frame.f_back)
                    expected = {"self": record}
                    if bound:
                        expected[variable] = workspace.joinpath(*components)
                    self.assertEqual(frame.f_locals, expected)
                    self.assertIs(frame.f_locals["self"], record)
                    callees = tbs[own[0] + 1:]
                    if from_pathlib:
                        self.assertTrue(callees)
                        self.assertEqual({tb.tb_frame.f_code.co_filename for tb in callees},
                                         {pathlib.__file__})
                    else:
                        self.assertEqual(callees, [])

    def test_exception_from_callee_passes_unchanged(self):
        raised = LookupError("mine")

        class Failing:
            def __truediv__(self, other):
                return self

            def mkdir(self, **kwargs):
                raise raised

        for name, components, ws_line, mkdir_line, variable in PROPERTIES:
            with self.subTest(name):
                holder = types.SimpleNamespace(workspace_path=Failing())
                self.assertIs(catch(lambda: getattr(MergerContext, name).fget(holder)),
                              raised)
                tbs = entries(raised)
                # catch, the lambda, the property's entry, the callee's
                self.assertEqual(len(tbs), 4)
                self.assertEqual((tbs[2].tb_frame.f_code.co_name, tbs[2].tb_lineno),
                                 (name, mkdir_line))
                self.assertIs(tbs[-1].tb_frame.f_code, Failing.mkdir.__code__)
                self.assertEqual(tbs[2].tb_frame.f_locals,
                                 {"self": holder, variable: holder.workspace_path})
                raised.__traceback__ = None


class SilentFailureTest(unittest.TestCase):
    def test_callee_failing_without_an_exception_is_a_system_error(self):
        # An attribute hook written in C may fail without setting an
        # exception; the read then reports SystemError, as the interpreter
        # does, instead of working on a missing exception.
        import ctypes

        class Silent:
            pass

        getattro = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.py_object)(
            lambda obj, name: None)
        slot = ctypes.c_void_p.from_address(id(Silent) + 144)  # tp_getattro
        saved = slot.value
        slot.value = ctypes.cast(getattro, ctypes.c_void_p).value
        try:
            for prop, line in ((context.MergerContext.temp_dir, 14),
                               (context.MergerContext.pulls_dir, 21)):
                with self.subTest(prop.fget.__name__):
                    try:
                        prop.fget(Silent())
                    except SystemError as exc:
                        self.assertIn("without exception set", str(exc))
                        entry = exc.__traceback__
                    else:
                        self.fail("no SystemError")
                    while entry.tb_next:
                        entry = entry.tb_next
                    self.assertEqual((entry.tb_frame.f_code.co_name, entry.tb_lineno),
                                     (prop.fget.__name__, line))
        finally:
            slot.value = saved


if __name__ == "__main__":
    unittest.main()
