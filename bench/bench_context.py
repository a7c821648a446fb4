"""Benchmark of the context module against its interpreted equivalent.

Both run in this one process: the built extension module `context` and
`context_py.py`, the Python source that the module stands for, imported as
`context_py` and run by the interpreter. Each figure is the median, over
interleaved rounds (module, interpreted, then interpreted, module, and so on),
of the ratio module time / interpreted time within a round, so that the
machine's drift and noise fall on both sides alike:

  own overhead   a property read on a record whose workspace_path is a
                 cheap_path.CheapPath, whose `/` and `mkdir` cost next to
                 nothing: what is left is the property's own work
  floor          for reference, not the module: a property whose getter is a
                 C function that returns at once, against the interpreted read
                 of the figure above; what the host charges any C getter
  real Path      a property read on a record whose workspace_path is a
                 pathlib.Path whose directories already exist
  failing read   a property read on a record whose workspace_path is a str:
                 TypeError at the first join, caught and released each time
  construction   MergerContext(path, name)
  re-import      the module removed from sys.modules and imported again

Both module files are staged side by side in one directory at the front of
sys.path, so that both imports take the same road through the import system
(the interpreted one reading its cached bytecode, as an installed module
would). Garbage collection is off while a side is timed; for the re-import it
runs, untimed, before each side.

Last, the growth of sys.getallocatedblocks() over 100,000 reads of each
property of the module (on a CheapPath, on a real Path, and failing), after a
warm-up and with the garbage collected before and after.

Targets: own overhead at most 0.4, every other ratio at most 1.0, no growth.
A verdict is marked marginal when the target lies between the quartiles of
the round ratios.
"""
import argparse
import gc
import importlib
import importlib.machinery
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

OWN_OVERHEAD_TARGET = 0.4
RATIO_TARGET = 1.0
READS_FOR_GROWTH = 100_000
UNROLL = 10  # reads per pass of a timing loop, so the loop itself costs little


def find_built(directory, name):
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = os.path.join(directory, name + suffix)
        if os.path.exists(candidate):
            return candidate
    return None


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", help="the built context extension file "
                        "(default: the one in <repo>/build)")
    parser.add_argument("--cheap-path-dir", help="directory of the built cheap_path "
                        "extension (default: <repo>/build/bench)")
    parser.add_argument("--interpreted", default=os.path.join(HERE, "context_py.py"),
                        help="the interpreted equivalent (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=61,
                        help="interleaved rounds per figure (default: %(default)s)")
    parser.add_argument("--round-ms", type=float, default=5.0,
                        help="time per side and round, in milliseconds (default: %(default)s)")
    parser.add_argument("--only", action="append", default=[], metavar="WORD",
                        help="time only the figures whose title holds WORD (repeatable)")
    parser.add_argument("--no-growth", action="store_true",
                        help="skip the allocated-blocks check")
    parser.add_argument("--stage-dir", help="directory for the staged modules and the "
                        "workspace, kept afterwards (default: a temporary one, removed)")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when a target is missed")
    args = parser.parse_args()
    if not args.module:
        args.module = find_built(os.path.join(REPO, "build"), "context")
    if not args.cheap_path_dir:
        args.cheap_path_dir = os.path.join(REPO, "build", "bench")
    if not args.module or not os.path.exists(args.module):
        parser.error("no built context module; build it or pass --module")
    if args.rounds < 1 or args.round_ms <= 0:
        parser.error("--rounds and --round-ms must be positive")
    return args


class Side:
    """One of the two implementations, with the records that the figures use."""

    def __init__(self, label, module, cheap_path, workspace):
        self.label = label
        self.module = module
        self.cls = module.MergerContext
        self.cheap = self.cls(cheap_path, "bench")
        self.real = self.cls(workspace, "bench")
        self.failing = self.cls(str(workspace), "bench")


def load(args, stage):
    """Stages both modules in `stage`, imports them and the helper type."""
    module_file = os.path.abspath(args.module)
    os.symlink(module_file, os.path.join(stage, os.path.basename(module_file)))
    shutil.copyfile(args.interpreted, os.path.join(stage, "context_py.py"))

    # The stage answers first for both names; this script's directory, which
    # holds the interpreted source too, leaves the path.
    sys.path[:] = [entry for entry in sys.path
                   if os.path.abspath(entry or os.curdir) != HERE]
    sys.path.insert(0, stage)
    sys.path.append(os.path.abspath(args.cheap_path_dir))
    sys.dont_write_bytecode = False
    importlib.invalidate_caches()

    spec = importlib.machinery.PathFinder.find_spec("context", [stage])
    if not spec or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        sys.exit("the staged context is not the extension module: %r" % (spec,))
    try:
        import cheap_path
    except ImportError as error:
        sys.exit("cannot import cheap_path from %s (%s); build the target cheap_path"
                 % (args.cheap_path_dir, error))
    extension = importlib.import_module("context")
    interpreted = importlib.import_module("context_py")
    if os.path.dirname(interpreted.__file__) != stage:
        sys.exit("context_py came from %s, not from the stage" % interpreted.__file__)
    # A re-import runs each module body again (the interpreted one from the
    # bytecode that its first import wrote) and makes a new class.
    for module in (extension, interpreted):
        del sys.modules[module.__name__]
        again = importlib.import_module(module.__name__)
        if again is module or again.MergerContext is module.MergerContext:
            sys.exit("re-importing %s gave the same module or class" % module.__name__)
    return extension, interpreted, cheap_path


def check_sides(ext, py, cheap_path):
    """Both sides must do the same work before their times mean anything."""
    for name in ("temp_dir", "pulls_dir"):
        for side in (ext, py):
            if getattr(side.cheap, name) is not cheap_path:
                sys.exit("%s.%s on a CheapPath did not give the CheapPath" % (side.label, name))
        a, b = getattr(ext.real, name), getattr(py.real, name)
        if a != b or not a.is_dir():
            sys.exit("%s differs: %r (module) vs %r (interpreted)" % (name, a, b))
        messages = []
        for side in (ext, py):
            try:
                getattr(side.failing, name)
            except TypeError as error:
                messages.append(str(error))
            else:
                sys.exit("%s.%s on a str did not raise TypeError" % (side.label, name))
        if messages[0] != messages[1]:
            sys.exit("failing reads differ: %r vs %r" % tuple(messages))
    if repr(ext.real) != repr(py.real):
        sys.exit("records differ: %r vs %r" % (ext.real, py.real))


def make_loop(statement, unroll, names):
    """A new function run(n) that executes `statement` `unroll` times in each of
    n passes and gives the elapsed nanoseconds. Each call makes its own code
    object, so the interpreter specialises each side's loop for that side."""
    body = "".join("        " + line + "\n"
                   for _ in range(unroll) for line in statement.splitlines())
    source = ("def run(n):\n"
              "    start = clock()\n"
              "    for _ in range(n):\n" + body +
              "    return clock() - start\n")
    namespace = dict(names, clock=time.perf_counter_ns)
    exec(compile(source, "<bench loop>", "exec"), namespace)
    return namespace["run"]


class Figure:
    def __init__(self, title, statement, names, target, unroll=UNROLL, collect=False,
                 round_scale=1):
        self.title = title
        self.statement = statement
        self.names = names  # side -> names the statement uses
        self.target = target  # None for a reference figure
        self.unroll = unroll
        self.collect = collect  # collect the garbage before each timed run
        self.round_scale = round_scale  # rounds this many times longer


def figures(ext, py, workspace, floor):
    read = "r.%s"
    failing = "try:\n    r.%s\nexcept TypeError:\n    pass"
    result = []
    for name in ("temp_dir", "pulls_dir"):
        result.append(Figure("own overhead, %s read (CheapPath)" % name, read % name,
                             lambda side: {"r": side.cheap}, OWN_OVERHEAD_TARGET))
    # Not the module: a property whose getter is a C function that returns at
    # once, against the same interpreted read. No getter written in C gets
    # below this; it shows how much of the first figure the host's dispatch
    # of a C getter takes before the module's code runs.
    result.append(Figure("floor: C getter that does nothing (reference)", "r.temp_dir",
                         lambda side: {"r": floor if side is ext else side.cheap}, None))
    for name in ("temp_dir", "pulls_dir"):
        result.append(Figure("real Path, %s read (directories exist)" % name, read % name,
                             lambda side: {"r": side.real}, RATIO_TARGET))
    for name in ("temp_dir", "pulls_dir"):
        result.append(Figure("failing read, %s (str workspace)" % name, failing % name,
                             lambda side: {"r": side.failing}, RATIO_TARGET))
    result.append(Figure("constructing a record", 'C(w, "bench")',
                         lambda side: {"C": side.cls, "w": workspace}, RATIO_TARGET))
    result.append(Figure("re-import after removal from sys.modules",
                         'del modules["NAME"]\nimport NAME',
                         lambda side: {"modules": sys.modules}, RATIO_TARGET,
                         unroll=1, collect=True, round_scale=4))
    return result


def loop_for(figure, side):
    statement = figure.statement.replace("NAME", side.module.__name__)
    return make_loop(statement, figure.unroll, figure.names(side))


def passes_for(run, round_ns):
    """How many passes of `run` take about `round_ns`."""
    passes = 1
    while True:
        elapsed = run(passes)
        if elapsed >= round_ns / 4 or passes >= 1 << 24:
            return max(1, int(passes * round_ns / max(elapsed, 1)))
        passes *= 4


def time_figure(figure, ext, py, rounds, round_ns):
    runs = {ext: loop_for(figure, ext), py: loop_for(figure, py)}
    for run in runs.values():  # warm-up: specialisation, caches, directories
        run(max(1, 200 // figure.unroll))
    passes = passes_for(runs[py], round_ns)
    ratios, ext_times, py_times = [], [], []
    gc.collect()
    gc.disable()
    try:
        for i in range(rounds):
            # Alternate who goes first, so that neither always runs on a
            # cache or a clock frequency that the other left behind.
            order = (ext, py) if i % 2 == 0 else (py, ext)
            elapsed = {}
            for side in order:
                if figure.collect:
                    # Each side starts on a heap without the other's garbage,
                    # or the one that goes first after a collection gains.
                    gc.collect()
                elapsed[side] = runs[side](passes)
            ratios.append(elapsed[ext] / elapsed[py])
            operations = passes * figure.unroll
            ext_times.append(elapsed[ext] / operations)
            py_times.append(elapsed[py] / operations)
    finally:
        gc.enable()
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    return {
        "ratio": statistics.median(ratios),
        "q1": quartiles[0],
        "q3": quartiles[2],
        "ext_ns": statistics.median(ext_times),
        "py_ns": statistics.median(py_times),
        "operations": passes * figure.unroll,
    }


def block_growth(run, passes):
    """Growth of the allocated blocks over `passes` passes of `run`, after one
    such run as warm-up; the measuring itself is calibrated out with an empty
    stretch."""
    run(passes)

    def measure(work):
        gc.collect()
        before = sys.getallocatedblocks()
        work()
        gc.collect()
        return sys.getallocatedblocks() - before

    bias = measure(lambda: None)
    return measure(lambda: run(passes)) - bias


def growth_checks(ext, py):
    lines = []
    failed = False
    read = "r.%s"
    failing = "try:\n    r.%s\nexcept TypeError:\n    pass"
    cases = []
    for name in ("temp_dir", "pulls_dir"):
        cases.append(("%s read, CheapPath" % name, read % name, "cheap"))
        cases.append(("%s read, real Path" % name, read % name, "real"))
        cases.append(("%s failing read" % name, failing % name, "failing"))
    passes = READS_FOR_GROWTH // UNROLL
    for title, statement, record in cases:
        growth = {}
        for side in (ext, py):
            run = make_loop(statement, UNROLL, {"r": getattr(side, record)})
            growth[side] = block_growth(run, passes)
        ok = growth[ext] <= 0
        failed |= not ok
        lines.append("  %-28s module %+6d   (interpreted %+d)   %s"
                     % (title, growth[ext], growth[py], "PASS" if ok else "FAIL"))
    return lines, failed


def main():
    args = parse_args()
    stage_parent = args.stage_dir or tempfile.mkdtemp(prefix="context-bench-")
    os.makedirs(stage_parent, exist_ok=True)
    stage = os.path.join(os.path.abspath(stage_parent), "modules")
    if os.path.lexists(stage):
        shutil.rmtree(stage)
    os.makedirs(stage)
    try:
        return run_benchmark(args, stage, Path(stage_parent).resolve() / "workspace")
    finally:
        if not args.stage_dir:
            shutil.rmtree(stage_parent, ignore_errors=True)


def run_benchmark(args, stage, workspace):
    started = time.perf_counter()
    extension, interpreted, cheap_module = load(args, stage)
    cheap_path = cheap_module.CheapPath()
    floor = type("Floor", (), {"temp_dir": property(cheap_module.identity)})()
    ext = Side("module", extension, cheap_path, workspace)
    py = Side("interpreted", interpreted, cheap_path, workspace)
    check_sides(ext, py, cheap_path)

    print("context benchmark: module %s" % os.path.basename(args.module))
    print("  against %s run by Python %s" % (os.path.basename(args.interpreted),
                                             sys.version.split()[0]))
    print("  median of %d interleaved rounds of ~%g ms per side; ratio = module / interpreted"
          % (args.rounds, args.round_ms))
    print()
    header = "  %-46s %10s %10s %7s  %-13s %6s" % (
        "figure", "module", "interp.", "ratio", "ratio q1..q3", "target")
    print(header)
    print("  " + "-" * (len(header) - 2))
    missed = marginal = False
    for figure in figures(ext, py, workspace, floor):
        if args.only and not any(word in figure.title for word in args.only):
            continue
        rounds = args.rounds
        if figure.collect:
            # Every successful import of the module lives for the rest of the
            # process, so fewer rounds keep the heap small.
            rounds = max(1, (args.rounds + 1) // 2 | 1)
        result = time_figure(figure, ext, py, rounds,
                             args.round_ms * figure.round_scale * 1e6)
        if figure.target is None:
            target, verdict = "-", ""
        else:
            ok = result["ratio"] <= figure.target
            missed |= not ok
            target, verdict = "%.1f" % figure.target, "PASS" if ok else "FAIL"
            if result["q1"] <= figure.target <= result["q3"]:
                verdict += " (marginal)"
                marginal = True
        print("  %-46s %8.0fns %8.0fns %7.3f  %.3f..%.3f %6s  %s" % (
            figure.title, result["ext_ns"], result["py_ns"], result["ratio"],
            result["q1"], result["q3"], target, verdict))
        sys.stdout.flush()

    if not args.no_growth:
        print()
        print("  growth of sys.getallocatedblocks() over %d reads (target: none)"
              % READS_FOR_GROWTH)
        lines, failed = growth_checks(ext, py)
        print("\n".join(lines))
        missed |= failed
    print()
    if marginal:
        print("marginal: the target lies between the quartiles of the round ratios; the")
        print("verdict of such a figure may change from run to run")
    print("all targets met" if not missed else "some targets missed")
    print("(%.0f s)" % (time.perf_counter() - started))
    return 1 if missed and args.strict else 0


if __name__ == "__main__":
    sys.exit(main())
