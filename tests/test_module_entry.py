"""The module file, PyInit_context and its definition, the execution step,
the one-shot `__file__` guard on the module type's attribute-set operation,
and the objects that the first execution makes for the whole process.

Most of what is checked here is process-wide and one-shot, so every check
runs in an interpreter of its own, which reads the host's structures through
ctypes where nothing else shows them.
"""
import importlib.machinery
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from support import BUILD_DIR, FreshInterpreterTest, module_file

EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def built_file():
    # Absolute, as the host names the file that it loads from sys.path.
    return os.path.abspath(module_file())


# Runs first in every child interpreter. Everything that the checks need is
# imported here, before `context`: importing a module later would assign
# attributes to the new module object and so fire the guard.
PRELUDE = r'''
import ctypes, dataclasses, gc, os, pathlib, sys, types, weakref

api = ctypes.pythonapi
# tp_setattro of PyTypeObject on 64-bit CPython 3.12: header (24 bytes), then
# tp_name, tp_basicsize, tp_itemsize, tp_dealloc, tp_vectorcall_offset,
# tp_getattr, tp_setattr, tp_as_async, tp_repr, tp_as_number,
# tp_as_sequence, tp_as_mapping, tp_hash, tp_call, tp_str, tp_getattro.
SLOT = ctypes.c_void_p.from_address(id(types.ModuleType) + 152)
GENERIC = ctypes.cast(api.PyObject_GenericSetAttr, ctypes.c_void_p).value
assert SLOT.value == GENERIC, "tp_setattro offset is wrong for this host"

def setattro():
    return SLOT.value

api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]

def definition_of(module):
    return api.PyModule_GetDef(module)

def m_name(definition):
    # PyModuleDef_Base is the object header (16 bytes), m_init, m_index and
    # m_copy: 40 bytes; m_name follows.
    return ctypes.c_char_p.from_address(definition + 40).value

def init_entry():
    # The entry returns the definition without a new reference, so it is
    # taken as an address: a py_object result would steal one.
    entry = ctypes.PyDLL(MODULE_FILE).PyInit_context
    entry.restype = ctypes.c_void_p
    entry.argtypes = []
    return entry

class DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

libc = ctypes.CDLL(None)
libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]

def file_holding(address):
    info = DlInfo()
    assert libc.dladdr(address, ctypes.byref(info))
    return os.fsdecode(info.dli_fname)

def entries(exc):
    """(code name, line) of each traceback entry below the caller's own."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        found.append((tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_frame.f_code))
        tb = tb.tb_next
    return found[1:]

def module_code_entries(exc):
    return [e for e in entries(exc) if e[0] in ("<module context>", "MergerContext")]

other = types.ModuleType("other")
'''


class EntryTestCase(FreshInterpreterTest):
    def child(self, code, path=(BUILD_DIR,), **values):
        """Runs PRELUDE, then `code`, in a fresh interpreter; `values` become
        global names there."""
        values.setdefault("MODULE_FILE", built_file())
        header = "".join("%s = %r\n" % item for item in values.items())
        return self.assertRunsClean(header + textwrap.dedent(PRELUDE)
                                    + textwrap.dedent(code), path=path)

    def tempdir(self):
        directory = tempfile.mkdtemp(prefix="entry-")
        self.addCleanup(shutil.rmtree, directory)
        return directory

    def package(self, *names):
        """A temporary directory holding the nested package `names`, whose
        innermost directory has the module file (a symbolic link to the
        built one, so that the dynamic loader sees the same loaded file)
        under the name `context` + the host's extension suffix."""
        root = self.tempdir()
        directory = root
        for name in names:
            directory = os.path.join(directory, name)
            os.mkdir(directory)
            open(os.path.join(directory, "__init__.py"), "w").close()
        os.symlink(built_file(), os.path.join(directory, "context" + EXT_SUFFIX))
        return root, directory


class ModuleFileTest(unittest.TestCase):
    def tool(self, *command):
        if shutil.which(command[0]) is None:
            self.skipTest(command[0] + " is not installed")
        return subprocess.run(command + (module_file(),), capture_output=True,
                              text=True, check=True).stdout

    def test_exports_only_the_initialisation_entry(self):
        symbols = [line.split()[-1] for line in
                   self.tool("nm", "-D", "--defined-only").splitlines() if line.strip()]
        self.assertEqual(symbols, ["PyInit_context"])

    @unittest.skipIf(os.environ.get("CONTEXT_SANITIZED"),
                     "a sanitizer build also needs the sanitizer runtimes")
    def test_needs_only_libc_and_libm(self):
        needed = sorted(line.rsplit("[", 1)[1].rstrip("]") for line in
                        self.tool("readelf", "-d").splitlines() if "(NEEDED)" in line)
        self.assertEqual(len(needed), 2, needed)
        self.assertTrue(needed[0].startswith("libc.so"), needed)
        self.assertTrue(needed[1].startswith("libm.so"), needed)


class DefinitionTest(EntryTestCase):
    def test_definition_record_and_repeated_init(self):
        self.child("""
            import context
            definition = definition_of(context)
            assert definition
            entry = init_entry()
            assert entry() == definition and entry() == definition
            assert m_name(definition) == b"context"

            def field(offset, kind=ctypes.c_void_p):
                return kind.from_address(definition + offset).value
            # Made a host object by PyModuleDef_Init.
            assert field(8) == ctypes.addressof(
                ctypes.c_char.in_dll(api, "PyModuleDef_Type"))
            assert field(48) is None                 # m_doc
            assert field(56, ctypes.c_ssize_t) == 0  # m_size
            assert field(64) is None                 # m_methods
            assert field(80) is None and field(88) is None and field(96) is None
            slots = field(72)
            assert ctypes.c_int.from_address(slots).value == 2      # Py_mod_exec
            assert file_holding(ctypes.c_void_p.from_address(slots + 8).value) \\
                == MODULE_FILE
            assert ctypes.c_int.from_address(slots + 16).value == 0
            assert ctypes.c_void_p.from_address(slots + 24).value is None

            # No creation slot: the host made a plain module object.
            assert type(context) is types.ModuleType
            assert context.__doc__ is None

            # The step keeps the module object of a successful import alive.
            ref = weakref.ref(context)
            del sys.modules["context"], context
            gc.collect()
            assert ref() is not None
        """)

    def test_submodule_first_gives_its_dotted_name_for_good(self):
        root, directory = self.package("outer", "inner")
        self.child("""
            sys.path.insert(0, ROOT)
            import outer.inner.context as sub
            definition = definition_of(sub)
            # The host called the entry before the body ran: the name was
            # still the built-in one.
            assert m_name(definition) == b"context", m_name(definition)
            # Binding the submodule on its package fired the guard, which
            # passed the assignment on.
            assert setattro() == GENERIC
            assert sys.modules["outer.inner"].context is sub
            assert sub.__file__ == DIRECTORY + "/context.py", sub.__file__

            assert init_entry()() == definition
            assert m_name(definition) == b"outer.inner.context"

            # A later top-level import keeps the first execution's name, and
            # the file path string made at the first execution.
            del sys.modules["outer.inner.context"]
            sys.path.insert(0, os.path.dirname(MODULE_FILE))
            import context
            assert context.__name__ == "context"
            assert definition_of(context) == definition
            assert m_name(definition) == b"outer.inner.context"
            assert context.__file__ is sub.__file__
        """, ROOT=root, DIRECTORY=directory)


class GuardTest(EntryTestCase):
    def test_installed_by_import_and_gone_after_next_operation(self):
        # How `__file__` is disturbed in the namespace, and what the first
        # operation on another module is.
        cases = {
            "replaced, then an assignment": """
                context.__dict__["__file__"] = "elsewhere"
                other.attr = 1
                assert other.attr == 1
            """,
            "removed, then a deletion": """
                del context.__dict__["__file__"]
                other.__dict__["attr"] = 1
                del other.attr
                assert "attr" not in other.__dict__
            """,
            # The host's own error reaches the caller unchanged.
            "replaced, then a failing deletion": """
                context.__dict__["__file__"] = "elsewhere"
                try:
                    del other.missing
                except AttributeError as exc:
                    assert str(exc) == "'module' object has no attribute 'missing'", exc
                else:
                    raise AssertionError("deleting a missing attribute succeeded")
            """,
        }
        for name, first in cases.items():
            with self.subTest(name):
                self.child(textwrap.dedent("""
                    import context
                    guard = setattro()
                    assert guard != GENERIC
                    assert file_holding(guard) == MODULE_FILE
                    saved = context.__dict__["__file__"]
                """) + textwrap.dedent(first) + textwrap.dedent("""
                    assert setattro() == GENERIC
                    assert context.__file__ is saved
                    # Gone: the next operation goes straight through.
                    context.__dict__["__file__"] = "later"
                    other.attr2 = 2
                    assert other.attr2 == 2
                    assert context.__file__ == "later"
                    assert setattro() == GENERIC
                """))

    def test_first_spec_operation_is_dropped_once(self):
        # (module, operation, name); the name is either the plain string or
        # a str subclass holding the same characters but comparing unequal
        # to everything, so that only the characters can match it.
        cases = [
            ("context", "set", "plain"), ("other", "set", "plain"),
            ("context", "delete", "plain"), ("other", "delete", "plain"),
            ("context", "set", "subclass"), ("other", "delete", "subclass"),
        ]
        for where, operation, kind in cases:
            with self.subTest(where=where, operation=operation, name=kind):
                self.child("""
                    class Odd(str):
                        def __eq__(self, other):
                            return False
                        __hash__ = str.__hash__

                    other.__dict__["__spec__"] = "old spec"
                    import context
                    target = context if WHERE == "context" else other
                    old = target.__dict__["__spec__"]
                    keys = list(target.__dict__)
                    saved = context.__dict__["__file__"]
                    context.__dict__["__file__"] = "elsewhere"
                    name = "__spec__" if KIND == "plain" else Odd("__spec__")

                    if OPERATION == "set":
                        setattr(target, name, "new spec")
                    else:
                        delattr(target, name)
                    assert target.__dict__["__spec__"] is old
                    assert list(target.__dict__) == keys, list(target.__dict__)
                    assert context.__file__ is saved
                    assert setattro() == GENERIC

                    if OPERATION == "set":
                        setattr(target, "__spec__", "new spec")
                        assert target.__dict__["__spec__"] == "new spec"
                    else:
                        delattr(target, "__spec__")
                        assert "__spec__" not in target.__dict__
                """, WHERE=where, OPERATION=operation, KIND=kind)

    def test_first_operation_on_file_itself_is_passed_on_after_write_back(self):
        cases = {
            "assignment": ("context.__file__ = 'assigned'",
                           "context.__dict__['__file__'] == 'assigned'"),
            "deletion": ("del context.__file__",
                         "'__file__' not in context.__dict__"),
        }
        for name, (operation, outcome) in cases.items():
            with self.subTest(name):
                self.child("""
                    import context
                    context.__dict__["__file__"] = "elsewhere"
                    %s
                    assert %s, context.__dict__.get("__file__")
                    assert setattro() == GENERIC
                """ % (operation, outcome))

    def test_saved_file_value_is_the_one_left_by_the_body(self):
        # The decorator runs at the last statement, after `__file__` was set:
        # what it leaves under `__file__` is what the guard writes back.
        cases = {
            "replaced": ("namespace['__file__'] = 'from decorator'",
                         "context.__dict__['__file__'] == 'from decorator'"),
            "removed": ("del namespace['__file__']",
                        "'__file__' not in context.__dict__"),
        }
        for name, (change, outcome) in cases.items():
            with self.subTest(name):
                self.child("""
                    real_dataclass = dataclasses.dataclass

                    def decorator(cls):
                        namespace = sys.modules["context"].__dict__
                        %s
                        return real_dataclass(cls)

                    dataclasses.dataclass = decorator
                    import context
                    assert %s
                    context.__dict__["__file__"] = "elsewhere"
                    context.__dict__.pop("__file__")
                    other.attr = 1
                    assert other.attr == 1 and setattro() == GENERIC
                    assert %s, context.__dict__.get("__file__")
                """ % (change, outcome, outcome))

    def test_failed_body_installs_nothing(self):
        self.child("""
            fake = types.ModuleType("pathlib")
            fake.__package__ = ""
            sys.modules["pathlib"] = fake
            try:
                import context
            except ImportError as exc:
                assert [e[:2] for e in module_code_entries(exc)] \\
                    == [("<module context>", 1)], entries(exc)
            else:
                raise AssertionError("the import succeeded")
            assert "context" not in sys.modules
            assert setattro() == GENERIC
            other.attr = 1
            assert setattro() == GENERIC
        """)

    def test_saves_a_replaced_operation_and_puts_it_back(self):
        # Another extension's replacement: a recorder that passes every
        # operation on to the host's own.
        cases = {
            "ordinary assignment": ("other.attr = 1", ["attr"]),
            "__spec__ assignment": ("other.__spec__ = 'new spec'", []),
        }
        for name, (operation, recorded) in cases.items():
            with self.subTest(name):
                self.child("""
                    SETATTRO = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p,
                                                 ctypes.c_void_p, ctypes.c_void_p)
                    generic = SETATTRO(GENERIC)
                    calls = []

                    @SETATTRO
                    def recorder(obj, name, value):
                        calls.append(ctypes.cast(name, ctypes.py_object).value)
                        return generic(obj, name, value)

                    RECORDER = ctypes.cast(recorder, ctypes.c_void_p).value
                    SLOT.value = RECORDER
                    try:
                        import context
                        assert setattro() not in (RECORDER, GENERIC)
                        calls.clear()
                        %s
                        assert calls == %r, calls
                        assert setattro() == RECORDER
                        assert other.__dict__.get("attr") == (1 if calls else None)
                        assert other.__spec__ is None
                        other.more = 2
                        assert calls[-1:] == ["more"] and other.more == 2
                        assert setattro() == RECORDER
                    finally:
                        SLOT.value = GENERIC
                """ % (operation, recorded))


class OnceOnlyTest(EntryTestCase):
    def test_file_path_names_the_directory_as_the_loader_holds_it(self):
        root = self.tempdir()
        real = os.path.join(root, "real")
        for directory in (real, os.path.join(root, "sub"), os.path.join(root, "d\u00efr")):
            os.mkdir(directory)
        os.symlink("real", os.path.join(root, "link"))
        os.symlink(built_file(), os.path.join(real, "context" + EXT_SUFFIX))
        tagged = {}
        for suffix in importlib.machinery.EXTENSION_SUFFIXES[1:]:
            tagged[suffix] = os.path.join(root, "tag" + suffix.replace(".", "-"))
            os.mkdir(tagged[suffix])
            os.symlink(built_file(), os.path.join(tagged[suffix], "context" + suffix))
        os.symlink(built_file(), os.path.join(root, "d\u00efr", "context" + EXT_SUFFIX))

        cases = {
            "plain directory": real,
            "symbolically linked directory": os.path.join(root, "link"),
            "'..' component": os.path.join(root, "sub", "..", "real"),
            "'.' component": os.path.join(root, ".", "real"),
            "doubled separator": root + "//real",
            "non-ASCII directory": os.path.join(root, "d\u00efr"),
        }
        for suffix, directory in tagged.items():
            cases["file named context" + suffix] = directory
        for name, entry in cases.items():
            with self.subTest(name):
                self.child("""
                    sys.path.insert(0, ENTRY)
                    import context
                    assert context.__file__ == ENTRY + "/context.py", context.__file__
                    assert not os.path.exists(context.__file__)
                """, path=(), ENTRY=entry)

    def test_code_objects(self):
        self.child("""
            import builtins
            real_import = builtins.__import__
            armed = True

            # Held by the module from its first import on: takes `Path` away
            # from the module namespace at line 2 of the first execution, so
            # that its class body fails.
            def importer(name, globals=None, locals=None, fromlist=(), level=0):
                global armed
                if name == "dataclasses" and armed:
                    armed = False
                    del globals["Path"]
                return real_import(name, globals, locals, fromlist, level)

            builtins.__import__ = importer
            try:
                import context
            except NameError as exc:
                found = module_code_entries(exc)
                assert [e[:2] for e in found] == \\
                    [("<module context>", 5), ("MergerContext", 7)], entries(exc)
                module_code, class_code = found[0][2], found[1][2]
            else:
                raise AssertionError("the import succeeded")
            builtins.__import__ = real_import

            import context
            temp_code = context.MergerContext.temp_dir.fget.__code__
            pulls_code = context.MergerContext.pulls_dir.fget.__code__
            assert context.__file__ == os.path.dirname(MODULE_FILE) + "/context.py"
            expected = {
                module_code: ("<module context>", "<module context>", 1, 0, (), 0),
                class_code: ("MergerContext", "MergerContext", 5, 0, ("__class__",), 0),
                temp_code: ("temp_dir", "MergerContext.temp_dir", 12, 3,
                            ("self", "temp"), 1),
                pulls_code: ("pulls_dir", "MergerContext.pulls_dir", 19, 3,
                             ("self", "pulls"), 1),
            }
            for code, (name, qualname, first, flags, varnames, argcount) in expected.items():
                got = (code.co_name, code.co_qualname, code.co_firstlineno,
                       code.co_flags, code.co_varnames, code.co_argcount)
                assert got == (name, qualname, first, flags, varnames, argcount), got
                assert code.co_nlocals == len(varnames), code
                assert code.co_posonlyargcount == code.co_kwonlyargcount == 0, code
                assert code.co_freevars == code.co_cellvars == (), code
                assert code.co_filename is context.__file__, code

            # A failing getter names its own code unit and the module file.
            for attribute, code, lines in (("temp_dir", temp_code, range(12, 18)),
                                           ("pulls_dir", pulls_code, range(19, 25))):
                try:
                    getattr(context.MergerContext(None, "c"), attribute)
                except TypeError as exc:
                    name, line, frame_code = entries(exc)[-1]
                    assert frame_code is code and line in lines, (name, line)
                    assert frame_code.co_filename is context.__file__
                else:
                    raise AssertionError(attribute + " did not fail")

            # Host code that runs one of them anyway is told that it cannot,
            # also with a tracer or a monitoring tool instrumenting it, which
            # sees one line per source line and then the code's first line,
            # where it raises; nothing is created.
            import pathlib, tempfile
            monitoring = sys.monitoring
            tool = monitoring.DEBUGGER_ID
            seen = []

            def tracer(frame, event, arg):
                if frame.f_code in expected:
                    seen.append((event, frame.f_lineno))
                return tracer

            def on_line(code, line):
                if code in expected:
                    seen.append(("line", line))

            with tempfile.TemporaryDirectory() as root:
                record = context.MergerContext(pathlib.Path(root), "c")
                for watch in ("nothing", "tracer", "monitoring"):
                    if watch == "tracer":
                        sys.settrace(tracer)
                    elif watch == "monitoring":
                        monitoring.use_tool_id(tool, "test")
                        monitoring.register_callback(tool, monitoring.events.LINE, on_line)
                        monitoring.register_callback(tool, monitoring.events.INSTRUCTION,
                                                     lambda *args: None)
                        monitoring.set_events(
                            tool, monitoring.events.LINE | monitoring.events.INSTRUCTION)
                    for code in expected:
                        seen.clear()
                        try:
                            if code.co_argcount:
                                types.FunctionType(code, vars(context))(record)
                            else:
                                exec(code, {})
                        except RuntimeError as exc:
                            assert str(exc) == "the code of module context cannot be run", exc
                        else:
                            raise AssertionError("%s ran (%s watching)" % (code, watch))
                        lines = [("line", line) for line in range(1, 23)]
                        lines.append(("line", code.co_firstlineno))
                        want = {"nothing": [],
                                "tracer": [("call", code.co_firstlineno)] + lines
                                          + [("exception", code.co_firstlineno),
                                             ("return", code.co_firstlineno)],
                                "monitoring": lines}[watch]
                        assert seen == want, (watch, code, seen)
                    sys.settrace(None)
                monitoring.set_events(tool, 0)
                monitoring.free_tool_id(tool)
                assert list(pathlib.Path(root).iterdir()) == []
        """)

    def test_reimport_reuses_the_objects_of_the_first_execution(self):
        root, directory = self.package("pkg")
        self.child("""
            import context as first
            definition = definition_of(first)
            guard = setattro()
            codes = (first.MergerContext.temp_dir.fget.__code__,
                     first.MergerContext.pulls_dir.fget.__code__)

            def check(module):
                assert module is not first
                assert module.__file__ is first.__file__
                assert module.MergerContext is not first.MergerContext
                assert (module.MergerContext.temp_dir.fget.__code__,
                        module.MergerContext.pulls_dir.fget.__code__) == codes
                assert all(a is b for a, b in zip(
                    (module.MergerContext.temp_dir.fget.__code__,
                     module.MergerContext.pulls_dir.fget.__code__), codes))
                assert definition_of(module) == definition
                assert m_name(definition) == b"context"

            # Same name again. The host's assignments to the new module object
            # fire the first guard before its execution step installs a new one,
            # which saves the host's own operation again, not the guard.
            del sys.modules["context"]
            import context as second
            check(second)
            assert setattro() == guard
            other.attr = 1
            assert setattro() == GENERIC
            assert second.__file__ is first.__file__

            # Another full name, loaded from another directory.
            del sys.modules["context"]
            sys.path.insert(0, ROOT)
            import pkg.context as third
            assert third.__name__ == "pkg.context"
            check(third)
            assert setattro() == GENERIC
        """, ROOT=root)

    def test_retry_after_failure_at_first_statement(self):
        root, directory = self.package("pkg")
        for first_name in ("context", "pkg.context"):
            with self.subTest(first_import=first_name):
                self.child("""
                    sys.path.insert(0, ROOT)
                    real_pathlib = sys.modules["pathlib"]
                    fake = types.ModuleType("pathlib")
                    fake.__package__ = ""
                    sys.modules["pathlib"] = fake
                    try:
                        __import__(FIRST)
                    except ImportError as exc:
                        found = module_code_entries(exc)
                        assert [e[:2] for e in found] == [("<module context>", 1)]
                        module_code = found[0][2]
                    else:
                        raise AssertionError("the import succeeded")
                    assert FIRST not in sys.modules
                    assert setattro() == GENERIC
                    sys.modules["pathlib"] = real_pathlib

                    import context
                    # The first execution named the file and the definition.
                    directory = DIRECTORY if FIRST == "pkg.context" \\
                        else os.path.dirname(MODULE_FILE)
                    assert context.__file__ == directory + "/context.py"
                    assert context.__file__ is module_code.co_filename
                    assert context.MergerContext.temp_dir.fget.__code__.co_filename \\
                        is module_code.co_filename
                    assert setattro() != GENERIC
                    assert init_entry()() == definition_of(context)
                    assert m_name(definition_of(context)) == FIRST.encode()

                    # A third execution, failing at line 2, names the same
                    # module code.
                    other.attr = 1
                    del sys.modules["context"]
                    fake = types.ModuleType("dataclasses")
                    fake.__package__ = ""
                    sys.modules["dataclasses"] = fake
                    try:
                        import context
                    except ImportError as exc:
                        found = module_code_entries(exc)
                        assert [e[:2] for e in found] == [("<module context>", 2)]
                        assert found[0][2] is module_code
                    else:
                        raise AssertionError("the import succeeded")
                    assert setattro() == GENERIC
                """, ROOT=root, DIRECTORY=directory, FIRST=first_name)


if __name__ == "__main__":
    unittest.main()
