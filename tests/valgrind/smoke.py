"""A short run of the module's main road, for valgrind: import, construct,
read both properties, and one failing read. Exits non-zero when anything
turns out other than expected; valgrind's own findings make it exit with
--error-exitcode."""
import os
import pathlib
import sys
import tempfile

import context

workspace = pathlib.Path(tempfile.mkdtemp(prefix="context-valgrind-")) / "ws"
record = context.MergerContext(workspace, "container")
assert repr(record).startswith("MergerContext(workspace_path=")
temp = record.temp_dir
pulls = record.pulls_dir
assert temp == workspace / ".morvallen" / "temp" and temp.is_dir(), temp
assert pulls == workspace / "pulls" and pulls.is_dir(), pulls
# A second read reuses the property's frame.
assert record.temp_dir == temp

# A failing read: the value of workspace_path does not support `/`.
broken = context.MergerContext(os.fspath(workspace), "container")
try:
    broken.pulls_dir
except TypeError as exc:
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert (tb.tb_frame.f_code.co_name, tb.tb_lineno) == ("pulls_dir", 21)
    del exc, tb
else:
    raise AssertionError("reading pulls_dir of a string workspace did not fail")
print("valgrind smoke run passed", file=sys.stderr)
