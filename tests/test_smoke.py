import unittest

from support import FreshInterpreterTest


class ImportTest(FreshInterpreterTest):
    def test_import_and_read_both_directories(self):
        self.assertRunsClean("""
            import tempfile, pathlib, context
            workspace = pathlib.Path(tempfile.mkdtemp()) / "ws"
            record = context.MergerContext(workspace, "c")
            assert record.temp_dir == workspace / ".morvallen" / "temp"
            assert record.pulls_dir == workspace / "pulls"
            assert record.temp_dir.is_dir() and record.pulls_dir.is_dir()
        """)


if __name__ == "__main__":
    unittest.main()
