"""What the tests share: where the built module is, and fresh interpreters."""
import os
import subprocess
import sys
import textwrap
import unittest

BUILD_DIR = os.environ.get("CONTEXT_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build")

if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)


def module_file():
    """The built module file itself."""
    import importlib.machinery
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = os.path.join(BUILD_DIR, "context" + suffix)
        if os.path.exists(candidate):
            return candidate
    raise FileNotFoundError("no built context module in " + BUILD_DIR)


def run_python(code, *, path=(BUILD_DIR,), cwd=None, env=None, check=True):
    """Runs `code` in a fresh interpreter with `path` first on sys.path and
    returns the completed process; fails the test when it exits non-zero and
    `check` is set."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path),
                       PYTHONDONTWRITEBYTECODE="1")
    environment.update(env or {})
    process = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                             cwd=cwd, env=environment, capture_output=True,
                             text=True, timeout=120)
    if check and process.returncode != 0:
        raise AssertionError("interpreter exited with %d\n--- stdout\n%s--- stderr\n%s"
                             % (process.returncode, process.stdout, process.stderr))
    return process


class FreshInterpreterTest(unittest.TestCase):
    """A test case whose checks run in interpreters of their own."""

    def run_python(self, code, **kwargs):
        return run_python(code, **kwargs)

    def assertRunsClean(self, code, **kwargs):
        """Runs `code`, which asserts for itself, in a fresh interpreter."""
        process = run_python(code, **kwargs)
        return process.stdout
