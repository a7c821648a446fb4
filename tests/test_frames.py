"""The frames that the module's code runs under and the traceback entries that
its failures add: the module frame and the class frame during import, and the
property frames of `temp_dir` and `pulls_dir` with their reuse.

The property frame slots, the module's import function and its code objects
are per process, so every check runs in an interpreter of its own."""
import textwrap
import unittest

from support import FreshInterpreterTest

# Shared by the property-frame scripts: a workspace stand-in whose mkdir hands
# its caller's frame (the property frame) to a hook, and a way to find which
# frames of a code object are still alive.
PROPERTY_PRELUDE = """
import builtins, gc, sys, threading, types
import context

MC = context.MergerContext
CODES = {"temp_dir": MC.temp_dir.fget.__code__,
         "pulls_dir": MC.pulls_dir.fget.__code__}
LINES = {"temp_dir": (12, 14, 15), "pulls_dir": (19, 21, 22)}


class Fake:
    def __init__(self, hook=None):
        self.hook = hook

    def __truediv__(self, other):
        return Fake(self.hook)

    def mkdir(self, **kwargs):
        if self.hook is not None:
            self.hook(sys._getframe(1))


def read(name, hook=None):
    return getattr(MC, name).fget(types.SimpleNamespace(workspace_path=Fake(hook)))


def frame_id(name):
    # the id of the frame that a read runs under, without keeping the frame
    ids = []
    read(name, lambda frame: ids.append(id(frame)))
    return ids[0]


def live(name):
    return [id(o) for o in gc.get_objects()
            if type(o) is types.FrameType and o.f_code is CODES[name]]


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb
"""


class PropertyFrameTest(FreshInterpreterTest):
    def run_property_script(self, code):
        self.assertRunsClean(PROPERTY_PRELUDE + textwrap.dedent(code))

    def test_reads_reuse_one_frame(self):
        self.run_property_script("""
        import pathlib, shutil, tempfile, traceback

        seen = []

        def look(frame):
            try:
                frame.clear()
            except RuntimeError as exc:
                cleared = str(exc)
            else:
                cleared = None
            seen.append(dict(
                id=id(frame), code=frame.f_code, name=frame.f_code.co_name,
                lineno=frame.f_lineno, locals=frame.f_locals,
                globals=frame.f_globals is vars(context),
                builtins=frame.f_builtins is builtins.__dict__,
                # frames 0 to 3: this hook, Fake.mkdir, the property, read
                back=frame.f_back is sys._getframe(3)
                and frame.f_back.f_code is read.__code__,
                trace=frame.f_trace,
                stack=[(e.filename, e.name, e.lineno)
                       for e in traceback.extract_stack()
                       if e.filename == context.__file__],
                cleared=cleared))

        for name in ("temp_dir", "pulls_dir"):
            seen.clear()
            read(name, look)
            read(name, look)
            read(name, look)
            assert len(seen) == 3, seen
            assert seen[0]["id"] == seen[1]["id"] == seen[2]["id"], seen
            mkdir_line = LINES[name][2]
            for one in seen:
                assert one["code"] is CODES[name]
                assert one["name"] == name
                assert one["lineno"] == mkdir_line, one
                assert one["locals"] == {}, one
                assert one["globals"] and one["builtins"] and one["back"], one
                assert one["trace"] is None
                assert one["stack"] == [(context.__file__, name, mkdir_line)], one
                assert one["cleared"] == "cannot clear an executing frame", one

        # each property has a slot of its own
        assert frame_id("temp_dir") != frame_id("pulls_dir")

        # a Path subclass sees the same, and the directories are made
        ids = []

        class Watched(pathlib.PosixPath):
            def mkdir(self, *args, **kwargs):
                frame = sys._getframe(1)
                if frame.f_code is CODES["temp_dir"]:
                    ids.append((id(frame), frame.f_lineno, frame.f_locals))
                return super().mkdir(*args, **kwargs)

        workspace = Watched(tempfile.mkdtemp()) / "ws"
        record = MC(workspace, "c")
        assert record.temp_dir == workspace / ".morvallen" / "temp"
        assert record.temp_dir.is_dir()
        assert len(ids) == 2 and ids[0] == ids[1] and ids[0][1:] == (15, {}), ids
        shutil.rmtree(workspace.parent)
        """)

    def test_kept_frame_is_not_reused(self):
        self.run_property_script("""
        for name in ("temp_dir", "pulls_dir"):
            kept = []
            read(name, kept.append)
            frame = kept[0]
            assert frame.f_back is None and frame.f_lineno == LINES[name][2]
            held = sys.getrefcount(frame)

            during = []

            def look(current):
                during.append((current is not frame, frame.f_back, frame.f_lineno))
            read(name, look)
            assert during == [(True, None, LINES[name][2])], during
            # the slot let go of the kept frame and holds the new one
            assert sys.getrefcount(frame) == held - 1, (held, sys.getrefcount(frame))
            assert len(live(name)) == 2
            second = frame_id(name)
            assert second == frame_id(name) != id(frame)
            # a finished frame can be cleared
            frame.clear()
            del kept, frame
            assert live(name) == [second]
            assert frame_id(name) == second
        """)

    def test_failure_lines_and_frame_renewal(self):
        self.run_property_script("""
        class NoWorkspace:
            pass

        class NoMkdir:
            def __truediv__(self, other):
                return self

        def fail(name, holder):
            try:
                getattr(MC, name).fget(holder)
            except (AttributeError, TypeError) as exc:
                return exc
            raise AssertionError("no failure")

        for name in ("temp_dir", "pulls_dir"):
            made, workspace_line, mkdir_line = LINES[name]
            variable = "temp" if name == "temp_dir" else "pulls"
            # the first read of the process makes the frame
            first = fail(name, NoWorkspace())
            entry = last_entry(first)
            assert (entry.tb_lineno, entry.tb_frame.f_lineno) == (workspace_line, made)
            assert entry.tb_lasti == -1 and entry.tb_frame.f_back is None
            # after a failure a new frame is made and then kept in the slot
            fresh = frame_id(name)
            assert fresh != id(entry.tb_frame)
            assert frame_id(name) == fresh
            # a failure on the reused frame: its line is the last one recorded
            second = fail(name, NoWorkspace())
            entry = last_entry(second)
            assert id(entry.tb_frame) == fresh
            assert (entry.tb_lineno, entry.tb_frame.f_lineno) == (workspace_line, mkdir_line)
            holder = NoWorkspace()
            holder.workspace_path = 7
            third = fail(name, holder)
            entry = last_entry(third)
            assert (entry.tb_lineno, entry.tb_frame.f_lineno) == (workspace_line, made)
            assert entry.tb_frame.f_locals == {"self": holder}
            holder = types.SimpleNamespace(workspace_path=NoMkdir())
            fourth = fail(name, holder)
            entry = last_entry(fourth)
            assert (entry.tb_lineno, entry.tb_frame.f_lineno) == (mkdir_line, made)
            assert entry.tb_frame.f_locals == {"self": holder,
                                               variable: holder.workspace_path}
            # four failed frames held by their tracebacks, none in the slot
            frames = {id(last_entry(e).tb_frame) for e in (first, second, third, fourth)}
            assert len(frames) == 4
            assert set(live(name)) == frames
            newest = frame_id(name)
            assert newest not in frames
            del first, second, third, fourth, entry, holder
            assert live(name) == [newest]
        """)

    def test_entry_not_added_twice_for_the_same_frame(self):
        # A callee can raise an exception whose traceback already begins with
        # the property frame; the property then adds nothing.
        self.run_property_script("""
        class Preset:
            def __truediv__(self, other):
                return self

            def mkdir(self, **kwargs):
                exc = ValueError("preset")
                try:
                    raise exc
                except ValueError:
                    # a bare raise re-raises without an entry for this frame
                    exc.__traceback__ = types.TracebackType(
                        None, sys._getframe(1), -1, 99)
                    raise

        for name in ("temp_dir", "pulls_dir"):
            try:
                getattr(MC, name).fget(types.SimpleNamespace(workspace_path=Preset()))
            except ValueError as exc:
                tb = exc.__traceback__
                names = []
                while tb is not None:
                    names.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
                    tb = tb.tb_next
            assert names[1:] == [(name, 99)], names
        """)

    def test_concurrent_read_makes_own_frame(self):
        self.run_property_script("""
        inside, release = threading.Event(), threading.Event()
        waiting = {}

        def wait_in_mkdir(frame):
            waiting["id"] = id(frame)
            waiting["back"] = frame.f_back is sys._getframe(3)
            waiting["before"] = sys.getrefcount(frame)
            inside.set()
            assert release.wait(30)
            waiting["after"] = sys.getrefcount(frame)

        def worker():
            read("pulls_dir", wait_in_mkdir)

        frame_id("pulls_dir")
        thread = threading.Thread(target=worker)
        thread.start()
        assert inside.wait(30)
        here = []
        # frames 0 to 3: this hook, Fake.mkdir, the property, read
        read("pulls_dir", lambda frame: here.append(
            (id(frame), frame.f_back is sys._getframe(3))))
        assert here[0][0] != waiting["id"], (here, waiting)
        assert here[0][1]
        assert sorted(live("pulls_dir")) == sorted([waiting["id"], here[0][0]])
        release.set()
        thread.join()
        assert waiting["back"] is True, waiting
        # the slot gave its reference to the waiting frame up
        assert waiting["after"] == waiting["before"] - 1, waiting
        assert live("pulls_dir") == [here[0][0]]
        assert frame_id("pulls_dir") == here[0][0]
        """)

    def test_nested_read_frame_survives_outer_failure(self):
        self.run_property_script("""
        inner = {}

        def look(frame):
            inner["id"] = id(frame)
            chain = [frame, frame.f_back, frame.f_back.f_back, frame.f_back.f_back.f_back]
            inner["stack"] = [f.f_code.co_name for f in chain]
            inner["outer"] = id(chain[-1])

        class Outer:
            @property
            def workspace_path(self):
                read("temp_dir", look)
                return "not a path"

        frame_id("temp_dir")
        try:
            MC.temp_dir.fget(Outer())
        except TypeError as exc:
            failed = exc
        assert inner["stack"] == ["temp_dir", "read", "workspace_path", "temp_dir"], inner
        assert inner["id"] != inner["outer"]
        entry = last_entry(failed)
        assert id(entry.tb_frame) == inner["outer"] and entry.tb_lineno == 14
        # the slot still holds the inner frame, and the next read reuses it
        assert sorted(live("temp_dir")) == sorted([inner["id"], inner["outer"]])
        assert frame_id("temp_dir") == inner["id"]
        """)

    def test_reused_frame_keeps_first_namespace(self):
        self.run_property_script("""
        first = context
        seen = []

        def look(frame):
            seen.append((id(frame), frame.f_globals))

        read("temp_dir", look)
        del sys.modules["context"]
        import context as second
        assert second is not first
        kept = []
        # both classes' getters share the slot: the old frame is reused
        second.MergerContext.temp_dir.fget(types.SimpleNamespace(workspace_path=Fake(look)))
        assert seen[1][0] == seen[0][0]
        assert seen[1][1] is vars(first), seen
        # a frame made now gets the second namespace
        read("temp_dir", kept.append)
        second.MergerContext.temp_dir.fget(types.SimpleNamespace(workspace_path=Fake(look)))
        assert seen[2][0] != seen[0][0]
        assert seen[2][1] is vars(second)
        # the slot of pulls_dir was empty: its first frame is made now
        second.MergerContext.pulls_dir.fget(types.SimpleNamespace(workspace_path=Fake(look)))
        assert seen[3][1] is vars(second)
        """)


# Replaces the import function before the module's first import, so that the
# module's own imports run through `hook`; `on_import` decides what each
# import from the module frame does.
IMPORT_PRELUDE = """
import builtins, sys, traceback, types, warnings
real_import = builtins.__import__


def describe(frame):
    try:
        frame.clear()
    except RuntimeError as exc:
        cleared = str(exc)
    else:
        cleared = None
    return dict(
        name=frame.f_code.co_name, lineno=frame.f_lineno,
        file=frame.f_code.co_filename, globals=frame.f_globals,
        locals=frame.f_locals, builtins=frame.f_builtins is builtins.__dict__,
        back=frame.f_back, trace=frame.f_trace, cleared=cleared,
        stack=[(e.filename, e.name, e.lineno) for e in traceback.extract_stack()
               if e.filename == frame.f_code.co_filename])


def hook(name, globals=None, locals=None, fromlist=(), level=0):
    frame = sys._getframe(1)
    if frame.f_code.co_name == "<module context>":
        replaced = on_import(name, frame)
        if replaced is not None:
            return replaced
    return real_import(name, globals, locals, fromlist, level)


def module_entries(exc, path):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == path:
            found.append(tb)
        tb = tb.tb_next
    return found
"""


class ImportFrameTest(FreshInterpreterTest):
    def run_import_script(self, code):
        return self.assertRunsClean(IMPORT_PRELUDE + textwrap.dedent(code))

    def test_module_frame_seen_by_callees(self):
        self.run_import_script("""
        import dataclasses
        seen = []

        def standin(cls):
            seen.append(("dataclass", describe(sys._getframe(1))))
            warnings.warn("from the decorator", UserWarning, stacklevel=2)
            return dataclasses.dataclass(cls)

        def on_import(name, frame):
            seen.append((name, describe(frame)))
            # stack levels: on_import, hook, the module frame
            warnings.warn("from the import of " + name, UserWarning, stacklevel=3)
            if name == "dataclasses":
                fake = types.ModuleType("dataclasses")
                fake.dataclass = standin
                return fake

        builtins.__import__ = hook
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import context
        builtins.__import__ = real_import

        namespace = vars(context)
        assert [(what, one["lineno"]) for what, one in seen] == [
            ("pathlib", 1), ("dataclasses", 2), ("dataclass", 4)], seen
        for what, one in seen:
            assert one["name"] == "<module context>", one
            assert one["file"] == context.__file__, one
            assert one["globals"] is namespace
            assert one["locals"] is namespace
            assert one["builtins"] and one["trace"] is None
            assert one["back"] is not None
            assert one["cleared"] == "cannot clear an executing frame", one
            assert one["stack"] == [(context.__file__, "<module context>",
                                     one["lineno"])], one
        assert context.MergerContext.__dataclass_fields__
        assert [(w.filename, w.lineno) for w in caught] == [
            (context.__file__, 1), (context.__file__, 2), (context.__file__, 4)], \\
            [(w.filename, w.lineno, str(w.message)) for w in caught]
        """)

    def test_class_frame_seen_by_callees(self):
        # A key in the module namespace that hashes like "Path" makes each
        # lookup of Path in the class body call the key's __eq__, with the
        # class frame as its caller.
        self.run_import_script("""
        seen = []

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                frame = sys._getframe(1)
                if frame.f_code.co_name == "MergerContext":
                    one = describe(frame)
                    one["locals"] = dict(one["locals"])
                    one["id"] = id(frame)
                    one["module"] = (frame.f_back.f_code.co_name, frame.f_back.f_lineno)
                    one["back"] = None
                    seen.append(one)
                return str.__eq__(self, other)

        def on_import(name, frame):
            if name == "dataclasses":
                value = frame.f_globals.pop("Path")
                frame.f_globals[Key("Path")] = value

        builtins.__import__ = hook
        import context
        builtins.__import__ = real_import

        assert [one["lineno"] for one in seen] == [5, 5, 11], seen
        assert len({one["id"] for one in seen}) == 1
        for one in seen:
            assert one["file"] == context.__file__
            assert one["globals"] is vars(context)
            assert one["builtins"] and one["trace"] is None
            assert one["locals"] == {"__module__": "context"}, one
            assert one["module"] == ("<module context>", 2), one
            assert one["cleared"] == "cannot clear an executing frame", one
            assert one["stack"] == [(context.__file__, "<module context>", 2),
                                    (context.__file__, "MergerContext", one["lineno"])], one
        assert context.MergerContext.__annotations__["workspace_path"] is context.Path
        """)

    def test_failing_class_body(self):
        self.run_import_script("""
        def on_import(name, frame):
            if name == "dataclasses":
                del frame.f_globals["Path"]

        builtins.__import__ = hook
        try:
            import context
        except NameError as exc:
            failed = exc
        builtins.__import__ = real_import

        assert str(failed) == "name 'Path' is not defined"
        tbs = []
        tb = failed.__traceback__
        while tb is not None:
            tbs.append(tb)
            tb = tb.tb_next
        module_tb, class_tb = tbs[-2:]
        namespace = module_tb.tb_frame.f_globals
        path = namespace["__file__"]
        assert path.endswith("/context.py")
        assert module_entries(failed, path) == [module_tb, class_tb]
        assert [(tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_lasti)
                for tb in (module_tb, class_tb)] == [
            ("<module context>", 5, -1), ("MergerContext", 7, -1)]
        module_frame, class_frame = module_tb.tb_frame, class_tb.tb_frame
        assert class_frame.f_code.co_filename == module_frame.f_code.co_filename == path
        assert class_frame.f_locals == {}, class_frame.f_locals
        assert class_frame.f_lineno == 5 and class_frame.f_back is None
        assert class_frame.f_globals is namespace
        assert module_frame.f_locals is namespace
        assert module_frame.f_lineno == 2 and module_frame.f_back is None
        assert namespace["__name__"] == "context"
        """)

    def test_failing_decorator(self):
        self.run_import_script("""
        class Refused(Exception):
            pass

        raised = Refused("no")

        def standin(cls):
            raise raised

        def preset(cls):
            # the traceback already begins with the module frame
            frame = sys._getframe(1)
            try:
                raise raised
            except Refused:
                raised.__traceback__ = types.TracebackType(None, frame, -1, 99)
                raise

        for decorator, expected in ((standin, [("<module context>", 4)]),
                                    (preset, [("<module context>", 99)])):
            def on_import(name, frame):
                if name == "dataclasses":
                    fake = types.ModuleType("dataclasses")
                    fake.dataclass = decorator
                    return fake

            builtins.__import__ = hook
            try:
                import context
            except Refused as exc:
                assert exc is raised
                failed = exc
            builtins.__import__ = real_import
            tb = failed.__traceback__
            while tb.tb_frame.f_code.co_name != "<module context>":
                tb = tb.tb_next
            path = tb.tb_frame.f_code.co_filename
            found = [(t.tb_frame.f_code.co_name, t.tb_lineno)
                     for t in module_entries(failed, path)]
            assert found == expected, found
            assert tb.tb_frame.f_lineno == 4 and tb.tb_lasti == -1
            # the decorator's own frame follows the module's entry
            rest = []
            tb = tb.tb_next
            while tb is not None:
                rest.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            assert rest == ([] if decorator is preset else ["standin"]), rest
            raised.__traceback__ = None
            del failed
        """)

    def test_no_trace_or_profile_events(self):
        out = self.run_import_script("""
        import pathlib, shutil, tempfile
        traced, profiled, frame_traces = [], [], []

        def tracer(frame, event, arg):
            traced.append((frame.f_code.co_filename, frame.f_code.co_name, event))
            return tracer

        def profiler(frame, event, arg):
            profiled.append((frame.f_code.co_filename, frame.f_code.co_name, event))

        sys.settrace(tracer)
        sys.setprofile(profiler)
        import context
        path_of_workspace = tempfile.mkdtemp()
        record = context.MergerContext(pathlib.Path(path_of_workspace), "c")

        class Watched(type(record.workspace_path)):
            def mkdir(self, *args, **kwargs):
                frame = sys._getframe(1)
                if frame.f_code.co_filename == context.__file__:
                    frame_traces.append(frame.f_trace)
                return super().mkdir(*args, **kwargs)

        record.workspace_path = Watched(record.workspace_path)
        record.temp_dir, record.pulls_dir, record.temp_dir
        record.workspace_path = "text"
        try:
            record.pulls_dir
        except TypeError:
            pass
        sys.setprofile(None)
        sys.settrace(None)

        path = context.__file__
        assert traced and profiled
        assert [e for e in traced if e[0] == path] == [], traced
        assert [e for e in profiled if e[0] == path] == [], profiled
        # the tracer saw the callees that the module called
        assert any(e[1] == "mkdir" and e[2] == "call" for e in traced)
        assert frame_traces == [None, None, None], frame_traces
        shutil.rmtree(path_of_workspace)
        print("ok")
        """)
        self.assertEqual(out.strip(), "ok")


class InstructionLineTest(FreshInterpreterTest):
    def test_readers_of_the_instruction_position_see_the_recorded_line(self):
        # tracemalloc and faulthandler take a frame's line from its
        # instruction position, not from f_lineno; both must name the line
        # of the mkdir call.
        self.assertRunsClean("""
            import faulthandler, pathlib, sys, tempfile, tracemalloc
            import context

            seen = []

            class Looking(pathlib.PosixPath):
                def mkdir(self, *args, **kwargs):
                    tracemalloc.start(5)
                    block = [0] * 1000
                    snapshot = tracemalloc.take_snapshot()
                    tracemalloc.stop()
                    frames = max(snapshot.statistics("traceback"),
                                 key=lambda stat: stat.size).traceback
                    lines = [f.lineno for f in frames if f.filename == context.__file__]
                    with tempfile.TemporaryFile("w+") as dump:
                        faulthandler.dump_traceback(dump, all_threads=False)
                        dump.seek(0)
                        text = dump.read()
                    seen.append((lines, text))

            record = context.MergerContext(Looking(tempfile.mkdtemp()), "c")
            record.temp_dir
            record.pulls_dir
            (temp_lines, temp_dump), (pulls_lines, pulls_dump) = seen
            assert temp_lines == [15] and pulls_lines == [22], (temp_lines, pulls_lines)
            assert 'context.py", line 15 in temp_dir' in temp_dump, temp_dump
            assert 'context.py", line 22 in pulls_dir' in pulls_dump, pulls_dump
        """)


class ClearedFrameTest(FreshInterpreterTest):
    def test_frame_cleared_by_its_holder_comes_back_without_leaks(self):
        # A callee keeps the property frame and clears it once the read is
        # over; when the holder lets go, the slot reuses that frame, and a
        # failed read on it must still give back what it attached.
        self.assertRunsClean("""
            import gc, pathlib, sys, tempfile
            import context

            kept = []

            class Keeping(pathlib.PosixPath):
                def mkdir(self, *args, **kwargs):
                    kept.append(sys._getframe(1))

            record = context.MergerContext(Keeping(tempfile.mkdtemp()), "c")
            record.temp_dir
            frame = kept.pop()
            frame.clear()
            del frame
            gc.collect()

            failing = context.MergerContext("not a path", "c")
            before = sys.getrefcount(failing)
            for _ in range(3):
                try:
                    failing.temp_dir
                except TypeError:
                    pass
            gc.collect()
            assert sys.getrefcount(failing) == before, (sys.getrefcount(failing), before)
        """)


if __name__ == "__main__":
    unittest.main()
