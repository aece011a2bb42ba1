"""Packs the Windows x64 build of the three modules into a wheel that pip on a
Windows CPython 3.12 installs: the `.pyd` files at the top of site-packages, and a
`.dist-info` with METADATA, WHEEL (tag cp312-cp312-win_amd64) and RECORD (each file's
sha256 and size), as the wheel format asks.

    python windows/make_wheel.py BUILD_DIR DIST_DIR   (prints the wheel's path)
"""

import base64
import hashlib
import sys
import tomllib
import zipfile
from pathlib import Path

TAG = "cp312-cp312-win_amd64"
MODULES = ("Tarvolen", "Add_strategy_Tarvolen", "tarvolen_odds")
SUFFIX = ".cp312-win_amd64.pyd"


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(build_dir: Path, dist_dir: Path) -> Path:
    root = Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files = {f"{module}{SUFFIX}": (build_dir / f"{module}{SUFFIX}").read_bytes() for module in MODULES}
    files[f"{info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        f"Summary: {project['description']}\nRequires-Python: {project['requires-python']}\n"
    ).encode()
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: tarvolen make_wheel\nRoot-Is-Purelib: false\nTag: {TAG}\n"
    ).encode()
    record = [record_line(path, data) for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()

    dist_dir.mkdir(parents=True, exist_ok=True)
    wheel = dist_dir / f"{name}-{version}-{TAG}.whl"
    partial = wheel.with_name(wheel.name + ".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            archive.writestr(
                zipfile.ZipInfo(path, date_time=(2026, 1, 1, 0, 0, 0)), data, compress_type=zipfile.ZIP_DEFLATED
            )
    partial.replace(wheel)
    return wheel


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    print(main(Path(sys.argv[1]), Path(sys.argv[2])))
