"""The class MergerContext as its callers see it: its namespace, fields and
dataclass methods, its two read-only properties and their getter functions.

Each check runs in an interpreter of its own, so that the class comes from a
first execution of the module body unless the check says otherwise."""
import textwrap
import unittest

from support import FreshInterpreterTest

PRELUDE = """\
import builtins, dataclasses, importlib, pathlib, sys, tempfile, types
workspace = pathlib.Path(tempfile.mkdtemp())
"""

GETTERS = """\
GETTERS = [('temp_dir', 'MergerContext.temp_dir', 'Get temp directory for merger work'),
           ('pulls_dir', 'MergerContext.pulls_dir', 'Get pulls directory')]
"""


class ClassTest(FreshInterpreterTest):
    def run_class(self, code, *substitutions):
        """Runs `code`, dedented and then filled with `substitutions`."""
        code = textwrap.dedent(code)
        if substitutions:
            code %= substitutions
        return self.assertRunsClean(PRELUDE + GETTERS + code)

    def test_class_namespace_and_annotations(self):
        self.run_class("""
            import context
            MC = context.MergerContext
            assert type(MC) is type and MC.__bases__ == (object,)
            assert MC.__name__ == MC.__qualname__ == 'MergerContext'
            assert MC.__module__ == 'context'
            assert MC.__doc__ == 'Context passed to mergers containing workspace info'

            annotations = MC.__annotations__
            assert type(annotations) is dict
            assert list(annotations) == ['workspace_path', 'container_name', 'standard']
            assert annotations['workspace_path'] is pathlib.Path
            assert annotations['container_name'] is str and annotations['standard'] is str

            keys = list(vars(MC))
            assert keys[:6] == ['__module__', '__doc__', '__annotations__', 'standard',
                                'temp_dir', 'pulls_dir'], keys
            assert '__qualname__' not in keys
            assert vars(MC)['__annotations__'] is annotations
            assert vars(MC)['standard'] == 'generic/v1'
        """)

    def test_dataclass_behaviour(self):
        self.run_class("""
            import context
            MC = context.MergerContext
            MISSING = dataclasses.MISSING
            assert [(f.name, f.type, f.default, f.default_factory)
                    for f in dataclasses.fields(MC)] == [
                ('workspace_path', pathlib.Path, MISSING, MISSING),
                ('container_name', str, MISSING, MISSING),
                ('standard', str, 'generic/v1', MISSING)]
            # Default options: init, repr and eq; no order, no freezing, no hash.
            params = MC.__dataclass_params__
            assert (params.init, params.repr, params.eq, params.order, params.frozen,
                    params.unsafe_hash) == (True, True, True, False, False, False)
            assert MC.__hash__ is None

            record = MC(workspace, 'box')
            assert record.workspace_path is workspace and record.container_name == 'box'
            assert record.standard == 'generic/v1'
            assert MC(workspace, 'box', 'other/v2').standard == 'other/v2'
            assert MC(container_name='box', standard='s', workspace_path=workspace).standard == 's'
            assert repr(record) == (
                "MergerContext(workspace_path=%r, container_name='box', standard='generic/v1')"
                % (workspace,))
            assert record == MC(workspace, 'box')
            assert record != MC(workspace, 'box', 'other/v2') and record != MC(workspace, 'b')
            # Neither converted nor checked.
            raw = MC('not a path', 3, None)
            assert (raw.workspace_path, raw.container_name, raw.standard) == ('not a path', 3, None)
            for args in [(), (workspace,), (workspace, 'box', 's', 'extra')]:
                try:
                    MC(*args)
                except TypeError:
                    pass
                else:
                    raise AssertionError(args)
        """)

    def test_properties_and_getters(self):
        self.run_class("""
            import context
            MC = context.MergerContext
            record = MC(workspace, 'box')
            getters = []
            for name, qualname, doc in GETTERS:
                prop = vars(MC)[name]
                assert type(prop) is property, type(prop)
                assert prop.fset is None and prop.fdel is None
                assert prop.__doc__ == doc
                getter = prop.fget
                getters.append(getter)
                assert getter.__name__ == name and getter.__qualname__ == qualname
                assert getter.__doc__ == doc
                assert getter.__annotations__ == {'return': pathlib.Path}
                assert getter.__annotations__['return'] is pathlib.Path
                assert getter.__defaults__ is None and getter.__kwdefaults__ is None
                assert getter.__closure__ is None
                assert getter.__module__ == 'context'
                assert getter.__globals__ is vars(context)
                assert getter.__code__.co_name == name
                # Read-only on a record.
                for change in (lambda: setattr(record, name, workspace),
                               lambda: delattr(record, name)):
                    try:
                        change()
                    except AttributeError:
                        pass
                    else:
                        raise AssertionError(name)
                assert name not in vars(record)
            assert getters[0].__annotations__ is not getters[1].__annotations__

            # Called directly, a getter takes any object with a workspace_path.
            holder = types.SimpleNamespace(workspace_path=workspace / 'direct')
            temp, pulls = getters
            assert temp(holder) == workspace / 'direct' / '.morvallen' / 'temp'
            assert pulls(self=holder) == workspace / 'direct' / 'pulls'
            assert (workspace / 'direct' / '.morvallen' / 'temp').is_dir()
            assert (workspace / 'direct' / 'pulls').is_dir()
        """)

    def argument_errors(self, calls):
        # Each getter, called with arguments other than the one record,
        # raises the TypeError that a Python function `def f(self)` of the
        # same qualified name raises.
        self.run_class("""
            import context
            holder = types.SimpleNamespace(workspace_path=workspace)
            CALLS = %s

            def outcome(function, args, kwargs):
                try:
                    function(*args, **kwargs)
                except Exception as exc:
                    return type(exc), str(exc)
                return None

            mismatches = []
            for name, qualname, doc in GETTERS:
                getter = vars(context.MergerContext)[name].fget
                def reference(self):
                    pass
                reference.__qualname__ = qualname
                for args, kwargs in CALLS:
                    expected = outcome(reference, args, kwargs)
                    assert expected is not None and expected[0] is TypeError
                    got = outcome(getter, args, kwargs)
                    if got != expected:
                        mismatches.append((name, len(args), sorted(kwargs), got, expected))
            assert not mismatches, mismatches
        """, calls)

    def test_getter_argument_errors(self):
        self.argument_errors("""[
            ((), {}),
            ((holder, holder), {}),
            ((holder, holder, holder), {}),
            ((), {'other': holder}),
            ((holder,), {'other': 1}),
            ((), {'self': holder, 'other': 1}),
        ]""")

    # A Python function reports a keyword given with a positional argument
    # for the same parameter as "got multiple values for argument 'self'",
    # names the first unexpected keyword rather than the last, and reports
    # an unexpected keyword before too many positional arguments.
    def test_getter_argument_errors_with_mixed_arguments(self):
        self.argument_errors("""[
            ((holder,), {'self': holder}),
            ((), {'other': 1, 'self': holder}),
            ((holder, holder), {'other': 1}),
        ]""")

    def test_builtin_names_rebound(self):
        # str and property are the interpreter's own types, not looked up by
        # name: rebinding them in the builtins around the import changes
        # nothing in the class.
        self.run_class("""
            real_str, real_property = str, property

            class FakeStr:
                pass

            def fake_property(function):
                return 'not a property'

            # The import machinery itself needs the real names: it finds and
            # makes the module first, and only its execution sees the fakes.
            import importlib.util
            spec = importlib.util.find_spec('context')
            context = importlib.util.module_from_spec(spec)
            sys.modules['context'] = context
            builtins.__dict__.update(str=FakeStr, property=fake_property)
            try:
                spec.loader.exec_module(context)
            finally:
                builtins.__dict__.update(str=real_str, property=real_property)
            MC = context.MergerContext
            assert MC.__annotations__['container_name'] is real_str
            assert MC.__annotations__['standard'] is real_str
            for name, qualname, doc in GETTERS:
                assert type(vars(MC)[name]) is real_property
            assert MC(workspace, 'box').pulls_dir == workspace / 'pulls'
        """)

    def test_two_executions_give_distinct_classes(self):
        self.run_class("""
            import context as first
            del sys.modules['context']
            second = importlib.import_module('context')
            one, two = first.MergerContext, second.MergerContext
            assert one is not two
            assert one.__annotations__ is not two.__annotations__
            assert one.__module__ == two.__module__ == 'context'
            for name, qualname, doc in GETTERS:
                a, b = vars(one)[name], vars(two)[name]
                assert a is not b and a.fget is not b.fget
                assert a.fget.__annotations__ is not b.fget.__annotations__
                assert a.fget.__globals__ is vars(first)
                assert b.fget.__globals__ is vars(second)
            # Records of the two classes never compare equal; both work.
            assert one(workspace, 'box') != two(workspace, 'box')
            assert one(workspace, 'box').temp_dir == two(workspace, 'box').temp_dir
        """)


if __name__ == "__main__":
    unittest.main()
