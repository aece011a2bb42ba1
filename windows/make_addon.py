"""Packs the add-on for the host's folder: the two modules the host imports, as the
Windows x64 build made them, and the player's guide (windows/Tarvolen-guide.txt, with
Windows line ends so that Notepad shows its lines), in the zip
Tarvolen-<version>-win_amd64.zip. The same build gives the same bytes (make_wheel's
dates).

The risk report's solver, tarvolen_odds, stays out: the host never imports it, and it
belongs to the report and the explorer, which run on the player's own Python from the
wheel; in the host's folder it would only be a third file to copy and later remove.

    python windows/make_addon.py BUILD_DIR DIST_DIR   (prints the zip's path)
"""

import sys
import tomllib
from pathlib import Path

from make_wheel import SUFFIX, write_zip

# What the host imports: the strategy, and the installer that puts it into the host's page.
MODULES = ("Tarvolen", "Add_strategy_Tarvolen")
GUIDE = "Tarvolen-guide.txt"


def main(build_dir: Path, dist_dir: Path) -> Path:
    root = Path(__file__).resolve().parent.parent
    version = tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"]
    files = {f"{module}{SUFFIX}": (build_dir / f"{module}{SUFFIX}").read_bytes() for module in MODULES}
    guide = (root / "windows" / GUIDE).read_text(encoding="utf-8").replace("{version}", version)
    files[GUIDE] = guide.replace("\n", "\r\n").encode("utf-8")
    addon = dist_dir / f"Tarvolen-{version}-win_amd64.zip"
    write_zip(addon, files)
    return addon


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    print(main(Path(sys.argv[1]), Path(sys.argv[2])))
