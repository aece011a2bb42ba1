"""Packs the Windows x64 build of the three modules and the tools' package into the
wheel a player installs with pip on a Windows CPython 3.12: the `.pyd` files and the
package `tarvolen_tools` (its modules, its text and its pages) at the top of
site-packages, and a `.dist-info` with METADATA (pyproject.toml's name, version,
summary, licence, interpreter and dependencies), entry_points.txt (the commands of
[project.scripts], which pip makes into .exe files in Scripts), WHEEL (tag
cp312-cp312-win_amd64) and RECORD (each file's sha256 and size), as the wheel format
asks. One wheel, not the modules and a pure wheel of the tools: the tools solve with the
modules of the same build, so they go together. The same build gives the same bytes:
the members are in a fixed order and each is dated SOURCE_DATE_EPOCH (scripts/windows.sh
sets it from the sources' last commit).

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
from typing import Any

TAG = "cp312-cp312-win_amd64"
MODULES = ("Tarvolen", "Add_strategy_Tarvolen", "tarvolen_odds")
SUFFIX = ".cp312-win_amd64.pyd"
SOURCES = Path(__file__).resolve().parent.parent
PACKAGE = "tarvolen_tools"
# What the package reads beside its modules (every other file of it is a .py file).
PACKAGE_DATA = ("strategy_in_words.txt", "explorer/page", "standin/page")


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def package_files(root: Path) -> dict[str, bytes]:
    """The tools' package as the wheel holds it (name: bytes), in the order of the names:
    its .py files and its data, nothing a run left in the work tree (caches, reports)."""
    package = root / PACKAGE
    paths = [*package.rglob("*.py")]
    for data in PACKAGE_DATA:
        path = package / data
        paths += [p for p in path.rglob("*") if not p.is_dir()] if path.is_dir() else [path]
    names = {p.relative_to(root).as_posix(): p for p in paths if "__pycache__" not in p.parts}
    return {name: names[name].read_bytes() for name in sorted(names)}


def metadata(project: dict[str, Any]) -> bytes:
    requires = "".join(f"Requires-Dist: {d}\n" for d in project.get("dependencies", []))
    return (
        f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {project['version']}\n"
        f"Summary: {project['description']}\nLicense: {project['license']['text']}\n"
        f"Requires-Python: {project['requires-python']}\n{requires}"
    ).encode()


def entry_points(project: dict[str, Any]) -> bytes:
    scripts = project.get("scripts", {})
    return ("[console_scripts]\n" + "".join(f"{name} = {scripts[name]}\n" for name in sorted(scripts))).encode()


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


def main(build_dir: Path, dist_dir: Path, root: Path = SOURCES) -> Path:
    """Packs the modules of `build_dir` and the package and pyproject.toml of the
    source tree `root` into a wheel in `dist_dir`; returns its path."""
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files = {f"{module}{SUFFIX}": (build_dir / f"{module}{SUFFIX}").read_bytes() for module in MODULES}
    files.update(package_files(root))
    files[f"{info}/METADATA"] = metadata(project)
    files[f"{info}/entry_points.txt"] = entry_points(project)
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
