"""The module body: the namespace's import attributes and spec, the module's
statements and the path every failing statement takes, and the way the body
reads its globals.

Most of the module's state lives for the whole process (the import function
taken at the first execution, the name of that execution, the attribute
guard), so every check runs in an interpreter of its own.  Checks that report
a table of outcomes print it as JSON on their last line, and the test compares
it case by case."""
import json
import os
import textwrap
import unittest

from support import BUILD_DIR, FreshInterpreterTest, module_file

MODULE_FILE = module_file()
# The file name the module gives itself: context.py beside the module file.
SOURCE_PATH = os.path.join(os.path.dirname(MODULE_FILE), "context.py")

# Helpers shared by the child interpreters.
PRELUDE = """\
import builtins, importlib, importlib.machinery, importlib.util, json, os, sys
import traceback, types

BUILD_DIR = %r
MODULE_FILE = %r
SOURCE_PATH = %r
CODE_NAMES = {'<module context>', 'MergerContext', 'temp_dir', 'pulls_dir'}


def make_module(name, **attributes):
    # Written into the namespace directly, never by attribute assignment,
    # so that the module's one-shot attribute guard stays out of the way.
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


def context_entries(exc):
    # [code name, line] of the traceback entries that the module added.
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name in CODE_NAMES:
            assert code.co_filename == SOURCE_PATH, code.co_filename
            assert tb.tb_lasti == -1, (code.co_name, tb.tb_lasti)
            entries.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return entries


def namespace_of(exc):
    # The abandoned namespace: the globals of the module body's frame.
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == '<module context>':
            return tb.tb_frame.f_globals
        tb = tb.tb_next
    return None


BOUND = ('__cached__', 'Path', 'dataclass', 'MergerContext')


def outcome(name='context'):
    # Imports the module afresh; gives (summary, module or exception, namespace).
    sys.modules.pop(name, None)
    try:
        module = importlib.import_module(name)
    except Exception as exc:
        ns = namespace_of(exc)
        summary = {'error': type(exc).__name__, 'message': str(exc),
                   'entries': context_entries(exc), 'in_modules': name in sys.modules}
        if type(exc) is ImportError:
            summary['name_path'] = [exc.name, exc.path]
        if ns is not None:
            summary['bound'] = [key for key in BOUND if key in ns]
        return summary, exc, ns
    return {'error': None, 'in_modules': sys.modules.get(name) is module}, module, vars(module)
""" % (BUILD_DIR, MODULE_FILE, SOURCE_PATH)

# Installs a replaced __import__ before the first execution, so that it is the
# import function the module keeps: `before_import[name]` runs with the module
# namespace just before the module body imports `name`.
IMPORT_HOOK = """\
real_import = builtins.__import__
before_import = {}

def hook(*args, **kwargs):
    if len(args) > 1 and type(args[1]) is dict and args[1].get('__name__') == 'context':
        action = before_import.get(args[0])
        if action is not None:
            action(args[1])
    return real_import(*args, **kwargs)

builtins.__dict__['__import__'] = hook
"""


class BodyTest(FreshInterpreterTest):
    def run_body(self, code, *, hooked=False):
        """Runs `code` after the shared helpers and, when `hooked`, after
        IMPORT_HOOK."""
        return self.assertRunsClean(
            PRELUDE + (IMPORT_HOOK if hooked else "") + textwrap.dedent(code))

    def run_cases(self, code, **kwargs):
        return json.loads(self.run_body(code, **kwargs).strip().splitlines()[-1])

    def assertCases(self, results, expected):
        self.assertEqual(sorted(results), sorted(expected))
        for label, want in expected.items():
            with self.subTest(label):
                self.assertEqual(results[label], want)


class NamespaceTest(BodyTest):
    def test_namespace_after_top_level_import(self):
        self.run_body("""
            import dataclasses, pathlib

            # Keep the spec the host's finder gives, and where it found the file.
            found = []
            class Recorder:
                @staticmethod
                def find_spec(name, path=None, target=None):
                    if name != 'context':
                        return None
                    spec = importlib.machinery.PathFinder.find_spec(name, path, target)
                    found.append((spec, spec.origin))
                    return spec
            sys.meta_path.insert(0, Recorder)
            import context
            ns = vars(context)
            spec, found_at = found[0]

            assert ns['__spec__'] is spec and spec.name == 'context'
            assert ns['__loader__'] is spec.loader
            loader_type = type(spec.loader)
            assert (loader_type.__module__, loader_type.__name__) == ('context', 'Loader')
            assert ns['__file__'] == os.path.join(os.path.dirname(found_at), 'context.py')
            assert ns['__file__'] == SOURCE_PATH
            assert spec.origin is ns['__file__']
            assert spec.has_location is True
            assert ns['__doc__'] is None and ns['__cached__'] is None
            assert ns['__builtins__'] is builtins.__dict__
            # No "." in the name: __package__ is what the host gave it.
            assert ns['__package__'] == ''
            assert ns['Path'] is pathlib.Path
            assert ns['dataclass'] is dataclasses.dataclass
            assert sys.modules['context'] is context
            assert list(ns) == ['__name__', '__doc__', '__package__', '__loader__',
                                '__spec__', '__file__', '__builtins__', '__cached__',
                                'Path', 'dataclass', 'MergerContext'], list(ns)
        """)

    def test_namespace_in_nested_package(self):
        self.run_body("""
            import shutil, tempfile
            root = tempfile.mkdtemp()
            package = os.path.join(root, 'a', 'b')
            os.makedirs(package)
            for directory in (os.path.join(root, 'a'), package):
                open(os.path.join(directory, '__init__.py'), 'w').close()
            shutil.copy(MODULE_FILE, package)
            sys.path.insert(0, root)

            import a.b.context
            m = a.b.context
            assert sys.modules['a.b.context'] is m
            assert m.__name__ == 'a.b.context'
            assert m.__package__ == 'a.b', m.__package__
            assert m.__spec__.name == 'a.b.context'
            assert m.__file__ == os.path.join(package, 'context.py'), m.__file__
            assert m.__spec__.origin is m.__file__ and m.__spec__.has_location is True
            assert m.__loader__ is m.__spec__.loader
            assert m.MergerContext.__module__ == 'a.b.context'

            # A dotted name replaces whatever __package__ held.
            spec = importlib.machinery.PathFinder.find_spec('a.b.context', [package])
            again = importlib.util.module_from_spec(spec)
            vars(again)['__package__'] = 'wrong'
            spec.loader.exec_module(again)
            assert again.__package__ == 'a.b', again.__package__
        """)

    def test_namespace_entries_already_present(self):
        # Executed by the host's extension loader on a module prepared
        # beforehand: a present __builtins__ is kept whatever it holds, and a
        # name without "." leaves __package__ alone.
        self.run_body("""
            import context

            def execute(**entries):
                spec = importlib.machinery.PathFinder.find_spec('context', [BUILD_DIR])
                module = importlib.util.module_from_spec(spec)
                vars(module).update(entries)
                spec.loader.exec_module(module)
                return vars(module)

            own = {'marker': True}
            for value in (None, own, builtins):
                ns = execute(__builtins__=value)
                assert ns['__builtins__'] is value, (value, ns['__builtins__'])
                # The entry plays no part in the body's reads.
                assert ns['MergerContext'].__annotations__['container_name'] is str
            assert execute()['__builtins__'] is builtins.__dict__
            assert execute(__package__='kept')['__package__'] == 'kept'
        """)

    def test_second_execution(self):
        self.run_body("""
            import pathlib
            import context as first
            loader, spec, path = first.__loader__, first.__spec__, first.__file__

            del sys.modules['context']
            second = importlib.import_module('context')
            assert second is not first and sys.modules['context'] is second
            assert second.__loader__ is not loader
            assert second.__spec__ is not spec
            assert second.__spec__.loader is second.__loader__
            assert second.__file__ is path and second.__spec__.origin is path
            assert second.Path is pathlib.Path
            # The first module keeps what its own execution gave it.
            assert first.__loader__ is loader and spec.loader is loader
            assert first.__file__ is path
        """)

    def test_loader(self):
        self.run_body("""
            import pathlib, tempfile
            import context
            workspace = pathlib.Path(tempfile.mkdtemp())
            loader = context.__loader__
            assert loader.is_package('context') is False
            assert loader.get_code('context') is None
            assert loader.get_source('context') is None
            assert loader.get_filename('context') == context.__file__

            # A module made from the spec and executed by its loader works.
            made = importlib.util.module_from_spec(context.__spec__)
            context.__spec__.loader.exec_module(made)
            assert made is not context
            assert made.MergerContext is not context.MergerContext
            assert made.MergerContext(workspace, 'c').pulls_dir == workspace / 'pulls'
        """)

    # reload() finds a new spec whose loader is the host's extension loader,
    # which skips a module it takes for executed already; the body must still
    # run again and set the module's own __file__, __loader__ and __spec__.
    def test_reload_runs_the_body_again(self):
        self.run_body("""
            import pathlib, tempfile
            import context
            workspace = pathlib.Path(tempfile.mkdtemp())
            old_class, old_loader = context.MergerContext, context.__loader__
            assert importlib.reload(context) is context
            assert context.MergerContext is not old_class, 'body not run again'
            assert context.__loader__ is not old_loader
            assert context.__loader__ is context.__spec__.loader
            assert context.__file__ == SOURCE_PATH, context.__file__
            assert context.__spec__.origin is context.__file__
            assert context.MergerContext(workspace, 'c').temp_dir.is_dir()
        """)

    def test_traceback_of_a_failed_import_formats(self):
        # There is no context.py to read: the entries print without source.
        self.run_body("""
            import io, pathlib
            sys.modules['pathlib'] = make_module('pathlib', __package__='')
            try:
                importlib.import_module('context')
            except ImportError as exc:
                stream = io.StringIO()
                traceback.print_exc(file=stream)
                printed = stream.getvalue()
                formatted = ''.join(traceback.format_exception(exc))
            entry = '  File "%s", line 1, in <module context>\\n' % SOURCE_PATH
            for text in (printed, formatted):
                assert entry in text, text
                after = text.split(entry, 1)[1]
                assert after.startswith('ImportError: cannot import name'), text
        """)


class FailurePathTest(BodyTest):
    def test_failing_imports(self):
        results = self.run_cases("""
            import dataclasses, pathlib
            real = {'pathlib': pathlib, 'dataclasses': dataclasses}

            class Nameless:
                pass

            def refuse(name):
                if name != 'Path':
                    raise AttributeError(name)
                raise LookupError('no Path here')

            cases = {
                'module with a file': ('pathlib', make_module(
                    'pathlib', __package__='', __file__='/nowhere/pathlib.py')),
                'module without a file': ('pathlib', make_module('pathlib', __package__='')),
                'module of another name': ('pathlib', make_module('elsewhere', __package__='')),
                'object with a name': ('pathlib', types.SimpleNamespace(__name__='fake')),
                'object without a name': ('pathlib', Nameless()),
                'attribute read raising': ('pathlib', make_module(
                    'pathlib', __package__='', __getattr__=refuse)),
                'import refused': ('pathlib', None),
                'dataclasses with a file': ('dataclasses', make_module(
                    'dataclasses', __package__='', __file__='/nowhere/dataclasses.py')),
                'dataclasses without a file': ('dataclasses', make_module(
                    'dataclasses', __package__='')),
                'dataclasses import refused': ('dataclasses', None),
            }
            results = {}
            for label, (target, stand_in) in cases.items():
                sys.modules[target] = stand_in
                try:
                    results[label] = outcome()[0]
                finally:
                    sys.modules[target] = real[target]
            print(json.dumps(results))
        """)

        def failed(error, message, line, name_path=True):
            result = {"error": error, "message": message,
                      "entries": [["<module context>", line]], "in_modules": False,
                      "bound": ["__cached__"] + (["Path"] if line == 2 else [])}
            if name_path:
                result["name_path"] = [None, None]
            return result

        cannot = "cannot import name %r from %r (%s)"
        self.assertCases(results, {
            "module with a file": failed(
                "ImportError", cannot % ("Path", "pathlib", "/nowhere/pathlib.py"), 1),
            "module without a file": failed(
                "ImportError", cannot % ("Path", "pathlib", "unknown location"), 1),
            "module of another name": failed(
                "ImportError", cannot % ("Path", "elsewhere", "unknown location"), 1),
            "object with a name": failed(
                "ImportError", cannot % ("Path", "fake", "unknown location"), 1),
            "object without a name": failed(
                "ImportError", cannot % ("Path", "<unknown module name>", "unknown location"),
                1),
            "attribute read raising": failed("LookupError", "no Path here", 1, False),
            "import refused": failed("ModuleNotFoundError",
                                     "import of pathlib halted; None in sys.modules", 1,
                                     False),
            "dataclasses with a file": failed(
                "ImportError",
                cannot % ("dataclass", "dataclasses", "/nowhere/dataclasses.py"), 2),
            "dataclasses without a file": failed(
                "ImportError", cannot % ("dataclass", "dataclasses", "unknown location"), 2),
            "dataclasses import refused": failed(
                "ModuleNotFoundError", "import of dataclasses halted; None in sys.modules", 2,
                False),
        })

    def test_submodule_fall_back(self):
        # A package stand-in under "pathlib" without the attribute Path: the
        # from-import read turns to the submodule "pathlib.Path".
        results = self.run_cases("""
            import pathlib, tempfile, warnings
            from importlib.machinery import ModuleSpec
            real_pathlib, real_path = pathlib, pathlib.Path
            search = tempfile.mkdtemp()
            with open(os.path.join(search, 'Path.py'), 'w') as source:
                source.write('ORIGIN = "submodule file"\\n')

            def package(**attributes):
                values = dict(__package__='pathlib', __path__=[],
                              __spec__=ModuleSpec('pathlib', None, is_package=True))
                values.update(attributes)
                return make_module('pathlib', **values)

            loaded = {'pathlib.Path': real_path}
            none = dict(__package__=None, __spec__=None)
            cases = {
                'package and spec agree': (package(), loaded, 'always'),
                'package and spec disagree': (package(
                    __spec__=ModuleSpec('elsewhere', None, is_package=True)), loaded, 'always'),
                'disagreement as an error': (package(
                    __spec__=ModuleSpec('elsewhere', None, is_package=True)), loaded, 'error'),
                'spec alone': (package(__package__=None), loaded, 'always'),
                'name alone': (package(__path__=None, **none), loaded, 'always'),
                'name alone, with __path__': (package(**none), loaded, 'always'),
                'package not a string': (package(__package__=5), loaded, 'always'),
                'spec parent not a string': (package(
                    __package__=None, __spec__=types.SimpleNamespace(parent=5)), loaded,
                    'always'),
                'submodule missing': (package(), {}, 'always'),
                # The host's own fromlist step, which would load the submodule
                # itself, looks for it under the package's __name__ and finds
                # 'elsewhere' no package; the module's read then imports it.
                'submodule importable': (package(__path__=[search], __name__='elsewhere'),
                                         {'elsewhere': make_module('elsewhere')}, 'always'),
            }
            del vars(cases['name alone'][0])['__path__']

            results = {}
            for label, (stand_in, submodules, action) in cases.items():
                sys.modules['pathlib'] = stand_in
                sys.modules.update(submodules)
                try:
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter('always')
                        warnings.simplefilter(action, ImportWarning)
                        summary, result, ns = outcome()
                finally:
                    sys.modules['pathlib'] = real_pathlib
                    for key in ('pathlib.Path', 'elsewhere'):
                        sys.modules.pop(key, None)
                summary['warnings'] = [[w.category.__name__, str(w.message), w.filename, w.lineno]
                                       for w in caught]
                if summary['error'] is None:
                    path = ns['Path']
                    summary['Path'] = ('pathlib.Path' if path is real_path
                                       else getattr(path, 'ORIGIN', repr(path)))
                results[label] = summary
            print(json.dumps(results))
        """)

        found = {"error": None, "in_modules": True, "warnings": [], "Path": "pathlib.Path"}
        mismatch = ["ImportWarning", "__package__ != __spec__.parent", SOURCE_PATH, 1]
        unresolved = ["ImportWarning", "can't resolve package from __spec__ or __package__, "
                      "falling back on __name__ and __path__", SOURCE_PATH, 1]

        def failed(error, message, warnings=()):
            result = {"error": error, "message": message, "entries": [["<module context>", 1]],
                      "in_modules": False, "bound": ["__cached__"], "warnings": list(warnings)}
            if error == "ImportError":
                result["name_path"] = [None, None]
            return result

        cannot = "cannot import name 'Path' from 'pathlib' (unknown location)"
        self.assertCases(results, {
            "package and spec agree": found,
            "package and spec disagree": dict(found, warnings=[mismatch]),
            "disagreement as an error": failed("ImportWarning", mismatch[1]),
            "spec alone": found,
            "name alone": dict(found, warnings=[unresolved]),
            # With __path__ the package is the name before its last ".": none.
            "name alone, with __path__": failed("ImportError", cannot, [unresolved]),
            "package not a string": failed("TypeError", "package must be a string"),
            "spec parent not a string": failed("TypeError", "__spec__.parent must be a string"),
            "submodule missing": failed("ImportError", cannot),
            "submodule importable": dict(found, Path="submodule file"),
        })

    def test_spec_refusing_an_attribute(self):
        self.run_body("""
            class Refusing(importlib.machinery.ModuleSpec):
                # Records the module body's writes of origin and has_location
                # and refuses the one named by `refused`.
                refused = None
                log = None

                def _write(self, attribute, value):
                    if self.log is not None:
                        self.log.append((attribute, value))
                    if attribute == self.refused:
                        raise PermissionError(attribute + ' refused')
                    self.__dict__['_' + attribute] = value

                origin = property(lambda self: self.__dict__['_origin'],
                                  lambda self, value: self._write('origin', value))
                has_location = property(lambda self: self.__dict__.get('_has_location', False),
                                        lambda self, value: self._write('has_location', value))

            specs = []
            class Finder:
                @staticmethod
                def find_spec(name, path=None, target=None):
                    if name != 'context':
                        return None
                    found = importlib.machinery.PathFinder.find_spec(name, path, target)
                    spec = Refusing(name, found.loader, origin=found.origin)
                    spec.refused, spec.log = specs[-1], []
                    specs[-1] = spec
                    return spec
            sys.meta_path.insert(0, Finder)

            for refused in ('origin', 'has_location'):
                specs.append(refused)
                summary, exc, ns = outcome()
                spec = specs[-1]
                assert summary == {'error': 'PermissionError', 'message': refused + ' refused',
                                   'entries': [['<module context>', 1]], 'in_modules': False,
                                   'bound': []}, summary
                # Everything before line 1 stands; __cached__ is never written.
                assert ns['__spec__'] is spec and ns['__loader__'] is spec.loader
                assert ns['__file__'] == SOURCE_PATH and ns['__doc__'] is None
                assert spec._initializing is False  # the host's own reset
                expected = [('origin', ns['__file__'])]
                if refused == 'has_location':
                    expected.append(('has_location', True))
                    assert spec.origin is ns['__file__']
                assert spec.log == expected, (refused, spec.log)
                assert spec.log[0][1] is ns['__file__']
        """)

    def test_decorator(self):
        self.run_body("""
            import dataclasses
            received = []

            def refusing(cls):
                received.append(cls)
                raise ValueError('refused')

            sys.modules['dataclasses'] = make_module('dataclasses', dataclass=refusing)
            summary, exc, ns = outcome()
            assert summary == {'error': 'ValueError', 'message': 'refused',
                               'entries': [['<module context>', 4]], 'in_modules': False,
                               'bound': ['__cached__', 'Path', 'dataclass']}, summary
            assert traceback.extract_tb(exc.__traceback__)[-1].name == 'refusing'
            assert ns['dataclass'] is refusing
            # The decorator got the class that type made, undecorated.
            [cls] = received
            assert type(cls) is type and cls.__name__ == 'MergerContext'
            assert cls.__bases__ == (object,) and not dataclasses.is_dataclass(cls)

            # What the decorator returns is bound as MergerContext.
            result = object()
            sys.modules['dataclasses'] = make_module('dataclasses', dataclass=lambda cls: result)
            summary, module, ns = outcome()
            assert summary == {'error': None, 'in_modules': True}, summary
            assert module.MergerContext is result
        """)

    def test_failure_removes_the_entry_named_by___name__(self):
        # Executed by the host's extension loader, which removes nothing itself.
        self.run_body("""
            import pathlib
            sys.modules['pathlib'] = make_module('pathlib', __package__='')
            cannot = "cannot import name 'Path' from 'pathlib' (unknown location)"

            def execute(entries, **loaded):
                spec = importlib.machinery.PathFinder.find_spec('context', [BUILD_DIR])
                module = importlib.util.module_from_spec(spec)
                ns = vars(module)
                for key, value in entries.items():
                    if value is None:
                        del ns[key]
                    else:
                        ns[key] = value
                for key in loaded:
                    sys.modules[key] = module
                try:
                    spec.loader.exec_module(module)
                except ImportError as exc:
                    assert str(exc) == cannot, exc
                    return sorted(key for key in loaded if key in sys.modules)
                raise AssertionError('executed')

            assert execute({}, context=1) == []
            assert execute({'__name__': 'renamed'}, context=1, renamed=1) == ['context']
            assert execute({}) == []  # nothing to remove: still the statement's error
            for key in ('context', 'renamed'):
                sys.modules.pop(key, None)

            # __name__ gone by the time of the failure: nothing is removed.
            import importlib._bootstrap as bootstrap
            original = bootstrap._spec_from_module
            def dropping_name(module):
                del vars(module)['__name__']
                return original(module)
            vars(bootstrap)['_spec_from_module'] = dropping_name
            assert execute({}, context=1) == ['context']
            vars(bootstrap)['_spec_from_module'] = original
            sys.modules.pop('context')

            # The entry gone while the body runs: the import still raises the
            # statement's exception.
            def getattr_removing(name):
                sys.modules.pop('context', None)
                raise AttributeError(name)
            sys.modules['pathlib'] = make_module('pathlib', __package__='',
                                                 __getattr__=getattr_removing)
            summary = outcome()[0]
            assert summary['error'] == 'ImportError' and summary['message'] == cannot, summary
        """)

    def test_spec_from_module_failing(self):
        # The import fails with that exception; the process lives on.
        self.run_body("""
            import importlib._bootstrap as bootstrap
            original = bootstrap._spec_from_module
            refusal = RuntimeError('no spec')

            def refusing(module, *args, **kwargs):
                if vars(module).get('__name__') == 'context':
                    raise refusal
                return original(module, *args, **kwargs)

            vars(bootstrap)['_spec_from_module'] = refusing
            try:
                importlib.import_module('context')
            except RuntimeError as exc:
                assert exc is refusal
                assert context_entries(exc) == []  # no module frame yet
                assert 'context' not in sys.modules
            else:
                raise AssertionError('imported')

            # The module itself removes its entry.
            spec = importlib.machinery.PathFinder.find_spec('context', [BUILD_DIR])
            module = importlib.util.module_from_spec(spec)
            sys.modules['context'] = module
            try:
                spec.loader.exec_module(module)
            except RuntimeError as exc:
                assert exc is refusal
            assert 'context' not in sys.modules

            vars(bootstrap)['_spec_from_module'] = original
            import context
            assert context.MergerContext.__name__ == 'MergerContext'
        """)

    def test_import_function_missing(self):
        # No __import__ in the builtins when the module first needs it (taken
        # away after the body has imported importlib._bootstrap, which needs
        # it too): an ImportError at line 1; a later execution looks the
        # function up again.
        self.run_body("""
            import importlib._bootstrap as bootstrap
            original = bootstrap._spec_from_module
            saved = builtins.__import__

            def removing(module):
                builtins.__dict__.pop('__import__', None)
                return original(module)

            vars(bootstrap)['_spec_from_module'] = removing
            try:
                importlib.import_module('context')
            except ImportError as exc:
                failure = exc
            else:
                raise AssertionError('imported')
            finally:
                builtins.__dict__['__import__'] = saved
                vars(bootstrap)['_spec_from_module'] = original
            assert type(failure) is ImportError and str(failure) == '__import__ not found'
            assert context_entries(failure) == [['<module context>', 1]]
            assert 'context' not in sys.modules
            ns = namespace_of(failure)
            assert ns['__cached__'] is None and 'Path' not in ns

            seen = []
            def recording(name, *args, **kwargs):
                if args and type(args[0]) is dict and args[0].get('__name__') == 'context':
                    seen.append(name)
                return saved(name, *args, **kwargs)
            builtins.__dict__['__import__'] = recording
            import context
            assert seen == ['pathlib', 'dataclasses'], seen
        """)

    # No __import__ in the builtins from the start: the first execution's own
    # imports (builtins, importlib._bootstrap) go through __import__ as well
    # and fail before any constant exists; that is still an ordinary failure.
    def test_import_function_missing_from_the_start(self):
        self.run_body("""
            import pathlib, tempfile
            saved = builtins.__dict__.pop('__import__')
            try:
                importlib.import_module('context')
            except Exception as exc:
                failure = exc
            else:
                raise AssertionError('imported')
            finally:
                builtins.__dict__['__import__'] = saved
            assert 'context' not in sys.modules
            # The process lives on, and a later import works.
            import context
            workspace = pathlib.Path(tempfile.mkdtemp())
            assert context.MergerContext(workspace, 'c').pulls_dir.is_dir()
        """)

    def test_import_function_calls(self):
        self.run_body("""
            real = builtins.__import__
            calls = []

            def recording(*args, **kwargs):
                if len(args) > 1 and type(args[1]) is dict and args[1].get('__name__') == 'context':
                    caller = sys._getframe(1)
                    calls.append((args, kwargs, caller.f_code.co_name, caller.f_lineno,
                                  caller.f_globals is args[1]))
                return real(*args, **kwargs)

            builtins.__dict__['__import__'] = recording
            import context
            ns = vars(context)
            assert len(calls) == 2, calls
            for (args, kwargs, code, line, same), name, fromlist, expected_line in zip(
                    calls, ('pathlib', 'dataclasses'), (('Path',), ('dataclass',)), (1, 2)):
                assert kwargs == {} and len(args) == 5, (args, kwargs)
                assert args[0] == name and args[1] is ns and args[2] is None
                assert type(args[3]) is tuple and args[3] == fromlist
                assert type(args[4]) is int and args[4] == 0
                assert (code, line, same) == ('<module context>', expected_line, True)

            # __import__ replaced after the first execution: a second
            # execution still calls the function kept from the first.
            other = []

            def replacement(*args, **kwargs):
                if len(args) > 1 and type(args[1]) is dict and args[1].get('__name__') == 'context':
                    other.append(args[0])
                return real(*args, **kwargs)

            builtins.__dict__['__import__'] = replacement
            del sys.modules['context']
            second = importlib.import_module('context')
            assert other == [], other
            assert [call[0][0] for call in calls[2:]] == ['pathlib', 'dataclasses']
            assert calls[2][0][1] is vars(second)
        """)


class GlobalReadTest(BodyTest):
    def test_reads_of_path(self):
        # The three reads of Path in the class body (the annotation of
        # workspace_path, then the return annotations of temp_dir and
        # pulls_dir), with Path rebound, removed or found in the builtins,
        # before the class body or between its reads, in a namespace of
        # string keys only or one with another key.  Between-read changes are
        # made by a function watcher when the getter of temp_dir is created,
        # after the second read and before the third.
        results = self.run_cases(hooked=True, code="""
            import ctypes, pathlib
            labels = {pathlib.Path: 'pathlib.Path'}

            def marker(label):
                cls = type(label, (), {})
                labels[cls] = label
                return cls

            X, B = marker('X'), marker('B')
            # The watcher is active from just before the import until it has
            # acted: CPython calls watchers when functions are destroyed, also
            # while an exception is pending, where a Python callback cannot run.
            at_getter = {}
            watch_errors = []
            active = []

            # The function arrives as an address: a destroyed one must not be
            # turned into an object.
            @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
            def watcher(event, address, new_value):
                if event != 0:  # PyFunction_EVENT_CREATE
                    return 0
                try:
                    function = ctypes.cast(address, ctypes.py_object).value
                    if function.__globals__.get('__name__') == 'context':
                        action = at_getter.get(function.__qualname__)
                        if action is not None:
                            stop_watching()
                            action(function.__globals__)
                except BaseException as exc:
                    watch_errors.append(repr(exc))
                return 0

            add_watcher = ctypes.pythonapi.PyFunction_AddWatcher
            add_watcher.argtypes = [type(watcher)]

            def start_watching():
                watcher_id = add_watcher(watcher)
                assert watcher_id >= 0
                active.append(watcher_id)

            def stop_watching():
                while active:
                    assert ctypes.pythonapi.PyFunction_ClearWatcher(active.pop()) == 0

            def bind(value):
                return lambda ns: ns.__setitem__('Path', value)

            def remove(ns):
                del ns['Path']

            def add_int_key(then=None):
                def action(ns):
                    ns[1] = 1
                    if then is not None:
                        then(ns)
                return action

            cases = [
                # label, before the class body, when temp_dir's getter is made, builtins Path
                ('plain', None, None, None),
                ('rebound before', bind(X), None, None),
                ('absent, in builtins', remove, None, B),
                ('absent everywhere', remove, None, None),
                ('rebound between reads', None, bind(X), None),
                ('removed between reads, in builtins', None, remove, B),
                ('removed between reads', None, remove, None),
                ('other key', add_int_key(), None, None),
                ('other key, rebound before', add_int_key(bind(X)), None, None),
                ('other key, rebound between reads', add_int_key(), bind(X), None),
                ('other key, absent, in builtins', add_int_key(remove), None, B),
                ('other key, absent everywhere', add_int_key(remove), None, None),
                ('other key, removed between reads', add_int_key(), remove, None),
                ('plain again', None, None, None),
            ]
            results = {}
            for label, before, between, in_builtins in cases:
                if before is not None:
                    before_import['dataclasses'] = before
                if between is not None:
                    at_getter['MergerContext.temp_dir'] = between
                    start_watching()
                if in_builtins is not None:
                    builtins.__dict__['Path'] = in_builtins
                try:
                    try:
                        raise KeyError('being handled')
                    except KeyError:
                        summary, result, ns = outcome()
                finally:
                    stop_watching()
                    before_import.clear()
                    at_getter.clear()
                    builtins.__dict__.pop('Path', None)
                if summary['error'] is None:
                    cls = result.MergerContext
                    reads = [cls.__annotations__['workspace_path'],
                             cls.temp_dir.fget.__annotations__['return'],
                             cls.pulls_dir.fget.__annotations__['return']]
                    summary['reads'] = [labels.get(value, repr(value)) for value in reads]
                else:
                    summary['details'] = [list(result.args), result.name,
                                          type(result.__context__).__name__,
                                          result.__cause__ is None]
                results[label] = summary
            assert watch_errors == [], watch_errors
            print(json.dumps(results))
        """)

        def found(*reads):
            return {"error": None, "in_modules": True, "reads": list(reads)}

        def unbound(line):
            return {"error": "NameError", "message": "name 'Path' is not defined",
                    "entries": [["<module context>", 5], ["MergerContext", line]],
                    "in_modules": False, "bound": ["__cached__", "dataclass"],
                    "details": [["name 'Path' is not defined"], None, "KeyError", True]}

        real = "pathlib.Path"
        self.assertCases(results, {
            "plain": found(real, real, real),
            "rebound before": found("X", "X", "X"),
            "absent, in builtins": found("B", "B", "B"),
            "absent everywhere": unbound(7),
            "rebound between reads": found(real, real, "X"),
            "removed between reads, in builtins": found(real, real, "B"),
            "removed between reads": unbound(19),
            "other key": found(real, real, real),
            "other key, rebound before": found("X", "X", "X"),
            "other key, rebound between reads": found(real, real, "X"),
            "other key, absent, in builtins": found("B", "B", "B"),
            "other key, absent everywhere": unbound(7),
            "other key, removed between reads": unbound(19),
            "plain again": found(real, real, real),
        })

    def test_class_body_failure_formats(self):
        self.run_body(hooked=True, code="""
            before_import['dataclasses'] = lambda ns: ns.pop('Path')
            try:
                importlib.import_module('context')
            except NameError as exc:
                text = ''.join(traceback.format_exception(exc))
            module_entry = '  File "%s", line 5, in <module context>\\n' % SOURCE_PATH
            class_entry = '  File "%s", line 7, in MergerContext\\n' % SOURCE_PATH
            assert module_entry + class_entry + "NameError: name 'Path' is not defined" in text, text
        """)


class ForeignModuleTest(FreshInterpreterTest):
    def test_loader_runs_only_modules_of_its_own(self):
        # The loader's exec_module must not run the module body on a module
        # that another definition made (nor take that module's state away).
        self.assertRunsClean("""
            import _csv, types
            import context
            for module in (_csv, types.ModuleType("plain"), "not a module"):
                try:
                    context.__loader__.exec_module(module)
                except ImportError:
                    pass
                else:
                    raise AssertionError(module)
            assert list(_csv.reader(["a,b"])) == [["a", "b"]]
            assert not hasattr(_csv, "MergerContext")
        """)


if __name__ == "__main__":
    unittest.main()
