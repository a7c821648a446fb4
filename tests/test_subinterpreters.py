"""Subinterpreters: the module's state is per process and holds objects of the
main interpreter, so only the main interpreter may load it. An import in any
other interpreter, legacy or isolated, fails with ImportError and leaves the
process-wide state alone; the main interpreter keeps importing, reading and
reloading the module as before, and its property frames keep their globals.

That state lives once per process, so every scenario runs in an interpreter
of its own."""
import textwrap
import unittest

from support import FreshInterpreterTest

# Runs first in every child. `refuse` tries the import in a new subinterpreter
# and destroys it; `check` reads both properties of a record through a
# workspace whose mkdir warns on behalf of its caller, the property frame;
# `main_works` imports the module (for the first time or not), imports it
# again as a new module object and reloads it, checking each.
PRELUDE = r'''
import _xxsubinterpreters as interpreters
import importlib, os, pathlib, sys, tempfile, types, warnings

REFUSED = "module context does not support loading in subinterpreters"

# The subinterpreter's own checks; a failed one comes back as RunFailedError.
TRY_IMPORT = """
import sys
try:
    import context
except BaseException as exc:
    assert type(exc) is ImportError, repr(exc)
    assert str(exc) == %r, str(exc)
    assert "context" not in sys.modules, sorted(sys.modules)
else:
    raise AssertionError("context was imported in a subinterpreter")
""" % REFUSED


def refuse(isolated):
    before = sys.modules.get("context")
    sub = interpreters.create(isolated=isolated)
    try:
        interpreters.run_string(sub, TRY_IMPORT)
    finally:
        interpreters.destroy(sub)
    assert sys.modules.get("context") is before
    assert interpreters.list_all() == [interpreters.get_main()]


seen = []


class Workspace(pathlib.PosixPath):
    def mkdir(self, *args, **kwargs):
        frame = sys._getframe(1)
        seen.append((frame.f_code.co_name, frame.f_globals["__name__"]))
        warnings.warn("making " + self.name, UserWarning, stacklevel=2)
        return super().mkdir(*args, **kwargs)


# (property, directory below the workspace, line of its mkdir call)
READS = (("temp_dir", (".morvallen", "temp"), 15), ("pulls_dir", ("pulls",), 22))


def check(module):
    assert sys.modules["context"] is module
    assert os.path.basename(module.__file__) == "context.py", module.__file__
    with tempfile.TemporaryDirectory() as root:
        record = module.MergerContext(Workspace(root), "box")
        for name, parts, line in READS:
            seen.clear()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                directory = getattr(record, name)
            assert directory == pathlib.Path(root, *parts), directory
            assert directory.is_dir(), directory
            # The first mkdir is the property's own; pathlib's parents=True
            # retry on the missing parent calls the override again.
            assert seen and seen[0] == (name, "context"), seen
            assert caught, name
            first = caught[0]
            assert str(first.message) == "making " + parts[-1], first
            assert first.filename.endswith("context.py"), first.filename
            assert first.lineno == line, (name, first.lineno)


def main_works():
    check(importlib.import_module("context"))
    sys.modules.pop("context")
    module = importlib.import_module("context")
    check(module)
    assert importlib.reload(module) is module
    check(module)
'''

# What each child does after PRELUDE, once with ISOLATED false (a legacy
# subinterpreter) and once with it true. Property frames are made at the first
# read, so one scenario tries the subinterpreter between the first import and
# the first read: the main interpreter must make its own frames then.
SCENARIOS = {
    "before the first import": "refuse(ISOLATED); main_works()",
    "after the first import, before any read": """
        importlib.import_module("context")
        refuse(ISOLATED)
        main_works()
        """,
    "again and again between reads": """
        check(importlib.import_module("context"))
        for _ in range(3):
            refuse(ISOLATED)
            check(sys.modules["context"])
        main_works()
        refuse(ISOLATED)
        check(sys.modules["context"])
        """,
}


class SubinterpreterTest(FreshInterpreterTest):
    def child(self, code, isolated=False):
        self.assertRunsClean("ISOLATED = %r\n" % isolated + PRELUDE
                             + textwrap.dedent(code))

    def test_refused_and_main_keeps_working(self):
        for isolated in (False, True):
            for name, code in SCENARIOS.items():
                with self.subTest(name, isolated=isolated):
                    self.child(code, isolated)

    def test_guard_in_subinterpreters(self):
        # The guard sits in the module type's slot, which every interpreter of
        # the process shares. A legacy subinterpreter shares the main
        # interpreter's lock and allocator, so an assignment there spends the
        # guard and writes `__file__` back; an isolated one has its own, so
        # the guard passes over it and waits for the main interpreter.
        # Creating an interpreter sets module attributes too, so a reload
        # arms the guard again just before the subinterpreter's assignment.
        self.child(r'''
        import ctypes

        # tp_setattro of PyTypeObject on 64-bit CPython 3.12.
        SLOT = ctypes.c_void_p.from_address(id(types.ModuleType) + 152)
        GENERIC = ctypes.cast(ctypes.pythonapi.PyObject_GenericSetAttr,
                              ctypes.c_void_p).value
        assert SLOT.value == GENERIC, "tp_setattro offset is wrong for this host"

        ASSIGN = """
        import sys  # loaded already: importing a new module would set attributes
        other = type(sys)("other")
        other.__spec__ = 2
        other.value = 1
        assert (other.__spec__, other.value) == (%r, 1)
        """

        context = importlib.import_module("context")
        saved = context.__file__
        check(context)
        for isolated in (False, True):
            # A value made at run time, which the write-back releases.
            vars(context)["__file__"] = "".join(["swapped-", "file"])
            # Created before the guard is armed: its own set-up fires nothing.
            sub = interpreters.create(isolated=isolated)
            importlib.reload(context)
            vars(context)["__file__"] = "".join(["swapped-", "file"])
            assert SLOT.value != GENERIC, "the reload did not arm the guard"
            # The guard drops the first assignment, of __spec__, in a legacy
            # subinterpreter only.
            interpreters.run_string(sub, ASSIGN % (2 if isolated else None))
            interpreters.run_string(sub, TRY_IMPORT)
            interpreters.destroy(sub)
            if isolated:
                assert SLOT.value != GENERIC, "spent in an isolated interpreter"
                assert context.__file__ == "swapped-file", context.__file__
                other = types.ModuleType("other")
                other.value = 1
            assert SLOT.value == GENERIC, "the guard is still armed"
            assert context.__file__ is saved, context.__file__
        main_works()
        ''')


if __name__ == "__main__":
    unittest.main()
