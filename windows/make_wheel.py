"""Packs the Windows x64 build of the three modules into a wheel that pip on a
Windows CPython 3.12 installs: the `.pyd` files at the top of site-packages, and a
`.dist-info` with METADATA (pyproject.toml's name, version, summary, licence and
interpreter), WHEEL (tag cp312-cp312-win_amd64) and RECORD (each file's sha256 and
size), as the wheel format asks. The same build gives the same bytes: each member is
dated SOURCE_DATE_EPOCH (scripts/windows.sh sets it from the sources' last commit).

    python windows/make_wheel.py BUILD_DIR DIST_DIR   (prints the wheel's path)
"""

import base64
import hashlib
import os
import sys
import time
import tomllib
import zipfile
from pathlib import Path

TAG = "cp312-cp312-win_amd64"
MODULES = ("Tarvolen", "Add_strategy_Tarvolen", "tarvolen_odds")
SUFFIX = ".cp312-win_amd64.pyd"


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def member_date() -> tuple[int, int, int, int, int, int]:
    """The date of every member: SOURCE_DATE_EPOCH in UTC (a zip holds no date before
    1980), or a fixed day when it is unset."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return (2026, 1, 1, 0, 0, 0)
    return max((1980, 1, 1, 0, 0, 0), time.gmtime(int(epoch))[:6])


def write_zip(path: Path, files: dict[str, bytes]) -> None:
    """Writes `files` (name: bytes) into the zip `path` in their order, all of one date,
    through a partial file, so that no half-written zip is ever left under its name."""
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    date = member_date()
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            member = zipfile.ZipInfo(name, date_time=date)
            member.external_attr = 0o644 << 16
            archive.writestr(member, data, compress_type=zipfile.ZIP_DEFLATED)
    partial.replace(path)


def main(build_dir: Path, dist_dir: Path) -> Path:
    root = Path(__file__).resolve().parent.parent
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files = {f"{module}{SUFFIX}": (build_dir / f"{module}{SUFFIX}").read_bytes() for module in MODULES}
    files[f"{info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        f"Summary: {project['description']}\nLicense: {project['license']['text']}\n"
        f"Requires-Python: {project['requires-python']}\n"
    ).encode()
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: tarvolen make_wheel\nRoot-Is-Purelib: false\nTag: {TAG}\n"
    ).encode()
    record = [record_line(path, data) for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel = dist_dir / f"{name}-{version}-{TAG}.whl"
    write_zip(wheel, files)
    return wheel


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    print(main(Path(sys.argv[1]), Path(sys.argv[2])))
