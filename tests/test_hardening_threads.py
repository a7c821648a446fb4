"""Threads and re-entrancy.

The property reads share process-wide state (the constants, one frame slot per
property, the current namespace) and hand frames to the thread that runs them.
These tests read both properties from several threads at once while another
thread imports the module again and again, read them from inside each other,
and keep the frames that the reads run under. Every read must give the right
directory and create it, and the frame that a callee sees as its caller must be
the read's own, linked into the calling thread's chain of frames.
"""
import unittest

from support import FreshInterpreterTest

# Loaded into each child interpreter ahead of its scenario: a path type whose
# mkdir checks the frame of the read that calls it.
CHECKED_PATH = r'''
import gc
import importlib
import os
import pathlib
import sys
import tempfile
import threading

import context

PosixPath = type(pathlib.Path())
root = pathlib.Path(tempfile.mkdtemp())
failures = []
LINES = {"temp_dir": 15, "pulls_dir": 22}


def property_of(path):
    return "temp_dir" if path.name == "temp" else "pulls_dir"


# Per thread, the frames of read_and_check calls under way, innermost last.
readers = {}


def check_caller(path, caller):
    """`caller` is the frame that called mkdir for `path`: the read of the
    matching property, at the line of its mkdir call, with no variables shown,
    called from this thread's innermost read_and_check."""
    name = property_of(path)
    if caller.f_code.co_name != name or caller.f_lineno != LINES[name]:
        failures.append("mkdir of %s called from %s line %d"
                        % (path, caller.f_code.co_name, caller.f_lineno))
    if caller.f_locals:
        failures.append("%s shows variables %r" % (name, caller.f_locals))
    back = caller.f_back
    if back is None or back is not readers.get(threading.get_ident(), [None])[-1]:
        failures.append("%s on thread %d is linked to %r"
                        % (name, threading.get_ident(), back))


def called_by_pathlib(caller):
    """Path.mkdir creates missing parents by calling mkdir on them itself;
    those calls come from the host, not from a read."""
    return caller.f_code is PosixPath.mkdir.__code__


# keeping.frames: where this thread's mkdir calls keep their caller's frame,
# when set.
keeping = threading.local()


class CheckedPath(PosixPath):
    def mkdir(self, *args, **kwargs):
        caller = sys._getframe(1)
        if called_by_pathlib(caller):
            del caller
            return super().mkdir(*args, **kwargs)
        check_caller(self, caller)
        if kwargs != {"parents": True, "exist_ok": True} or args:
            failures.append("mkdir called with %r %r" % (args, kwargs))
        frames = getattr(keeping, "frames", None)
        if frames is not None:
            frames.append(caller)
        del caller
        super().mkdir(*args, **kwargs)


def expected(workspace, name):
    return workspace / (".morvallen/temp" if name == "temp_dir" else "pulls")


def read_and_check(record, name):
    # With a frame object of its caller's, the read links its own frame to
    # it; once the read has returned, nothing of it may hold the caller.
    here = sys._getframe()
    stack = readers.setdefault(threading.get_ident(), [])
    stack.append(here)
    held = sys.getrefcount(here)
    result = getattr(record, name)
    if result != expected(record.workspace_path, name) or not os.path.isdir(result):
        failures.append("%s of %s gave %r" % (name, record.workspace_path, result))
    if sys.getrefcount(here) != held:
        failures.append("a read of %s still holds its caller's frame" % name)
    stack.pop()
    return result


def report():
    if failures:
        raise SystemExit("\n".join(failures[:20]) + "\n(%d in all)" % len(failures))
'''


class ThreadStressTest(FreshInterpreterTest):
    def assertScenarioClean(self, scenario):
        self.assertRunsClean(CHECKED_PATH + scenario + "\nreport()\n")

    def test_reads_on_threads_while_reimporting(self):
        self.assertScenarioClean(r'''
# Switch threads as often as the interpreter allows, so that reads interleave
# inside the joins and mkdir, and with the module body of the re-imports.
sys.setswitchinterval(1e-6)
READERS, ROUNDS, IMPORTS = 6, 150, 30

shared = [context.MergerContext(CheckedPath(root / ("shared%d" % i)), "shared")
          for i in range(2)]
shared_counts = [sys.getrefcount(record) for record in shared]
created = []          # every workspace that some read must have filled
created_lock = threading.Lock()
errors = []
start = threading.Barrier(READERS + 1)


def read_all(index):
    own = context.MergerContext(CheckedPath(root / ("own%d" % index)), "own")
    kept = []
    try:
        start.wait()
        for round_ in range(ROUNDS):
            # A record made for this round only, under a workspace that does
            # not exist yet: its directories are created by these reads.
            fresh_path = CheckedPath(root / ("fresh%d" % index) / str(round_))
            fresh = context.MergerContext(fresh_path, "fresh")
            records = (shared[round_ % 2], own, fresh)
            # Now and then the callee keeps the read's frame, so that the
            # next read on any thread has to make a new one.
            keeping.frames = kept if round_ % 7 == index % 7 else None
            for record in records:
                for name in ("temp_dir", "pulls_dir"):
                    read_and_check(record, name)
            with created_lock:
                created.append(fresh_path)
    except BaseException as exc:
        errors.append("reader %d: %r" % (index, exc))
    for frame in kept:
        # A kept frame no longer changes once its read has ended.
        name = frame.f_code.co_name
        if frame.f_lineno != LINES[name] or frame.f_back is not None or frame.f_locals:
            failures.append("kept %s frame changed: line %d, back %r, locals %r"
                            % (name, frame.f_lineno, frame.f_back, frame.f_locals))


def reimport():
    try:
        start.wait()
        for round_ in range(IMPORTS):
            sys.modules.pop("context", None)
            module = importlib.import_module("context")
            workspace = CheckedPath(root / "imported" / str(round_))
            record = module.MergerContext(workspace, "imported")
            for name in ("temp_dir", "pulls_dir"):
                read_and_check(record, name)
            with created_lock:
                created.append(workspace)
    except BaseException as exc:
        errors.append("importer: %r" % (exc,))


threads = [threading.Thread(target=read_all, args=(i,)) for i in range(READERS)]
threads.append(threading.Thread(target=reimport))
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
failures.extend(errors)

if len(created) != READERS * ROUNDS + IMPORTS:
    failures.append("%d workspaces filled, not %d" % (len(created), READERS * ROUNDS + IMPORTS))
for workspace in created + [record.workspace_path for record in shared]:
    for name in ("temp_dir", "pulls_dir"):
        if not os.path.isdir(expected(workspace, name)):
            failures.append("lost directory %s" % expected(workspace, name))
gc.collect()
if [sys.getrefcount(record) for record in shared] != shared_counts:
    failures.append("shared records held %r times, not %r"
                    % ([sys.getrefcount(record) for record in shared], shared_counts))
''')

    def test_nested_reads(self):
        # A workspace_path that is itself computed by reading a property of
        # another record: each level's read runs while the outer ones are
        # entered, under a frame of its own, linked below the outer ones.
        self.assertScenarioClean(r'''
DEPTH = 40
MergerContext = context.MergerContext
inner_frames = []


class Nested:
    """workspace_path is the workspace of the inner object's directory."""
    def __init__(self, inner, name):
        self.inner, self.name = inner, name

    @property
    def workspace_path(self):
        found = getattr(MergerContext, self.name).fget(self.inner)
        return found.parent.parent if self.name == "temp_dir" else found.parent


class Innermost(CheckedPath):
    def mkdir(self, *args, **kwargs):
        # The first call comes from the innermost read, with every level
        # above it entered: a property frame, then Nested.workspace_path,
        # and so on up to the outermost read.
        frame = sys._getframe(1)
        if called_by_pathlib(frame) or inner_frames:
            return PosixPath.mkdir(self, *args, **kwargs)
        while frame is not None and frame.f_code.co_name in LINES:
            inner_frames.append(frame)
            frame = frame.f_back
            if frame is None or frame.f_code.co_name != "workspace_path":
                break
            frame = frame.f_back
        PosixPath.mkdir(self, *args, **kwargs)


workspace = Innermost(root / "nested")
for name in ("temp_dir", "pulls_dir"):
    chain = MergerContext(workspace, "innermost")
    for level in range(DEPTH):
        chain = Nested(chain, "temp_dir" if level % 2 else "pulls_dir")
    inner_frames.clear()
    result = getattr(MergerContext, name).fget(chain)
    if result != expected(workspace, name) or not os.path.isdir(result):
        failures.append("nested %s gave %r" % (name, result))
    names = [frame.f_code.co_name for frame in inner_frames]
    if names[:1] != ["pulls_dir"] or names[-1:] != [name]:
        failures.append("nested %s ran under %r" % (name, names))
    if len(inner_frames) != DEPTH + 1 or len(set(map(id, inner_frames))) != DEPTH + 1:
        failures.append("nested %s ran under %d frames (%d distinct), not %d"
                        % (name, len(inner_frames), len(set(map(id, inner_frames))),
                           DEPTH + 1))
    del inner_frames[:]

# The outer read fails after the nested one has completed: the nested one's
# result stands, and the next reads work as before.
class FailsAfterNesting:
    @property
    def workspace_path(self):
        read_and_check(context.MergerContext(CheckedPath(root / "nested-ok"), "inner"),
                       "temp_dir")
        return "".join(["not", "-a-path"])

try:
    MergerContext.temp_dir.fget(FailsAfterNesting())
except TypeError as exc:
    del exc
else:
    failures.append("joining a string gave no TypeError")
if not os.path.isdir(root / "nested-ok" / ".morvallen" / "temp"):
    failures.append("the nested read before the failure lost its directory")
for name in ("temp_dir", "pulls_dir"):
    read_and_check(MergerContext(CheckedPath(root / "after-nesting"), "c"), name)
''')

    def test_reentrant_reads_from_mkdir(self):
        # A mkdir that reads properties itself, on the same and on another
        # record, while the read that called it is still entered.
        self.assertScenarioClean(r'''
MergerContext = context.MergerContext
# Identities of the frames of the reads that wait in mkdir, outermost first.
# Those frames are entered, so alive, and their identities are their own.
waiting = []
nested_reads = 0


class Reentrant(CheckedPath):
    def mkdir(self, *args, **kwargs):
        global nested_reads
        caller = sys._getframe(1)
        if called_by_pathlib(caller):
            return PosixPath.mkdir(self, *args, **kwargs)
        check_caller(self, caller)
        if id(caller) in waiting:
            failures.append("a nested read ran under the frame of a read under way")
        if len(waiting) < 3:
            waiting.append(id(caller))
            for record in (other, same):
                for name in ("temp_dir", "pulls_dir"):
                    nested_reads += 1
                    read_and_check(record, name)
            waiting.pop()
            if caller.f_lineno != LINES[property_of(self)] or caller.f_locals:
                failures.append("nested reads changed the frame of the read under way")
        del caller
        PosixPath.mkdir(self, *args, **kwargs)


other = MergerContext(CheckedPath(root / "other"), "other")
same = MergerContext(Reentrant(root / "same"), "same")
for name in ("temp_dir", "pulls_dir"):
    read_and_check(same, name)
if nested_reads < 20:
    failures.append("only %d nested reads ran" % nested_reads)
''')

    def test_reads_while_callee_holds_frame(self):
        # A callee that keeps its caller's frame: the next read must run under
        # another frame, and the kept one must stay as the callee saw it.
        self.assertScenarioClean(r'''
MergerContext = context.MergerContext
kept = []
keeping.frames = kept
records = [MergerContext(CheckedPath(root / ("held%d" % i)), "held") for i in range(3)]
for round_ in range(20):
    for record in records:
        for name in ("temp_dir", "pulls_dir"):
            read_and_check(record, name)
keeping.frames = None
if len(set(map(id, kept))) != len(kept):
    failures.append("reads reused a frame that a callee kept")
for frame in kept:
    name = frame.f_code.co_name
    if frame.f_lineno != LINES[name] or frame.f_back is not None or frame.f_locals:
        failures.append("kept %s frame changed: line %d, back %r, locals %r"
                        % (name, frame.f_lineno, frame.f_back, frame.f_locals))
    if frame.f_globals is not vars(context):
        failures.append("kept %s frame has other globals" % name)
# Released or cleared, the kept frames no longer matter to later reads.
for frame in kept[::2]:
    frame.clear()
del kept[:]
gc.collect()
for record in records:
    for name in ("temp_dir", "pulls_dir"):
        read_and_check(record, name)

# A callee that keeps the frame of a read that then fails: the traceback and
# the callee hold the same frame, which shows the read's variables.
class KeepsThenFails(CheckedPath):
    def mkdir(self, *args, **kwargs):
        if called_by_pathlib(sys._getframe(1)):
            return PosixPath.mkdir(self, *args, **kwargs)
        kept.append(sys._getframe(1))
        raise PermissionError(13, "refused")

failing = MergerContext(KeepsThenFails(root / "keeps"), "keeps")
try:
    failing.pulls_dir
except PermissionError as exc:
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != "pulls_dir":
        tb = tb.tb_next
    if tb.tb_frame is not kept[-1] or set(tb.tb_frame.f_locals) != {"self", "pulls"}:
        failures.append("the failed read's traceback has frame %r with %r"
                        % (tb.tb_frame, tb.tb_frame.f_locals))
    del tb, exc
else:
    failures.append("no PermissionError")
kept.clear()
for name in ("temp_dir", "pulls_dir"):
    read_and_check(records[0], name)
''')


if __name__ == "__main__":
    unittest.main()
