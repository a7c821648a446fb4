from pathlib import Path
from dataclasses import dataclass

@dataclass
class MergerContext:
    """Context passed to mergers containing workspace info"""
    workspace_path: Path
    container_name: str
    standard: str = "generic/v1"

    @property
    def temp_dir(self) -> Path:
        """Get temp directory for merger work"""
        temp = self.workspace_path / ".morvallen" / "temp"
        temp.mkdir(parents=True, exist_ok=True)
        return temp

    @property
    def pulls_dir(self) -> Path:
        """Get pulls directory"""
        pulls = self.workspace_path / "pulls"
        pulls.mkdir(parents=True, exist_ok=True)
        return pulls
