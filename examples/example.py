"""Imports the built module, makes a MergerContext on a temporary workspace and
shows the record and both of its directories."""
import sys
import tempfile
from pathlib import Path

import context

print("module:", context.__name__, "from", context.__file__)
print("namespace:", ", ".join(name for name in vars(context) if not name.startswith("__")))

with tempfile.TemporaryDirectory() as workspace:
    record = context.MergerContext(Path(workspace) / "workspace", "merger")
    print("record:", record)
    print("temp_dir:", record.temp_dir, "exists:", record.temp_dir.is_dir())
    print("pulls_dir:", record.pulls_dir, "exists:", record.pulls_dir.is_dir())
sys.exit(0)
