"""The Windows wheel as windows/make_wheel.py packs it, from a stand-in build of the
modules: what a player's pip installs from it (the modules, the tools' package with
its pages and text, the commands, the dependencies) and the same bytes from the same
sources. scripts/windows.sh installs the real one and runs its commands
(tests/test_windows.py)."""

import base64
import configparser
import hashlib
import importlib
import importlib.util
import shutil
import subprocess
import tomllib
import zipfile

import pytest

from conftest import ROOT

# The packer, loaded from its file (its folder also holds the Wine run's sitecustomize).
_spec = importlib.util.spec_from_file_location("make_wheel", ROOT / "windows" / "make_wheel.py")
make_wheel = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_wheel)

PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
INFO = f"{PROJECT['name']}-{PROJECT['version']}.dist-info"


def package_sources():
    """The tools' package as git holds it, or as the work tree has it where there is no git."""
    try:
        listed = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "--cached", "--others", "--exclude-standard", "tarvolen_tools"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("no git here to list the package's files")
    return {name for name in listed if (ROOT / name).is_file()}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """(members, [bytes, bytes]) of a wheel packed from a stand-in build and a copy of
    the sources in which runs left caches and a report, and of one packed again."""
    build = tmp_path_factory.mktemp("build")
    for module in make_wheel.MODULES:
        (build / f"{module}{make_wheel.SUFFIX}").write_bytes(f"the {module} build".encode())
    sources = tmp_path_factory.mktemp("sources")
    shutil.copy(ROOT / "pyproject.toml", sources)
    shutil.copytree(ROOT / "tarvolen_tools", sources / "tarvolen_tools", ignore=shutil.ignore_patterns("__pycache__"))
    for litter in ("__pycache__/words.cpython-312.pyc", "explorer/__pycache__/cli.cpython-312.pyc", "out/report.html"):
        (sources / "tarvolen_tools" / litter).parent.mkdir(parents=True, exist_ok=True)
        (sources / "tarvolen_tools" / litter).write_bytes(b"left by a run")
    paths = [make_wheel.main(build, tmp_path_factory.mktemp(f"dist{i}"), sources) for i in range(2)]
    with zipfile.ZipFile(paths[0]) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    return members, [p.read_bytes() for p in paths]


def test_the_wheel_holds_the_modules_the_package_and_nothing_of_a_run(wheel):
    members, _ = wheel
    modules = {f"{m}{make_wheel.SUFFIX}" for m in make_wheel.MODULES}
    package = {name for name in members if name.startswith("tarvolen_tools/")}
    assert package == package_sources()
    assert set(members) == modules | package | {
        f"{INFO}/{n}" for n in ("METADATA", "entry_points.txt", "WHEEL", "RECORD")
    }
    # No module of the host's names at the top: the stand-in table is inside the package.
    assert {name.split("/")[0] for name in members} == modules | {"tarvolen_tools", INFO}
    for name in package:
        assert members[name] == (ROOT / name).read_bytes(), name


def test_the_record_and_the_metadata_are_what_pip_reads(wheel):
    members, _ = wheel
    record = [line.split(",") for line in members[f"{INFO}/RECORD"].decode().splitlines()]
    assert [name for name, _, _ in record] == list(members)
    for name, digest, size in record[:-1]:
        data = members[name]
        assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert int(size) == len(data)
    assert record[-1] == [f"{INFO}/RECORD", "", ""]
    metadata = members[f"{INFO}/METADATA"].decode().splitlines()
    assert [line.removeprefix("Requires-Dist: ") for line in metadata if line.startswith("Requires-Dist:")] == (
        PROJECT["dependencies"]
    )
    assert "Requires-Python: ==3.12.*" in metadata and "Tag: cp312-cp312-win_amd64" in members[f"{INFO}/WHEEL"].decode()


def test_each_command_is_a_front_end_of_the_package(wheel):
    members, _ = wheel
    points = configparser.ConfigParser()
    points.read_string(members[f"{INFO}/entry_points.txt"].decode())
    scripts = dict(points["console_scripts"])
    assert scripts == PROJECT["scripts"]
    assert sorted(scripts) == ["tarvolen-explorer", "tarvolen-play", "tarvolen-report"]
    for name, target in scripts.items():
        module, function = target.split(":")
        assert callable(getattr(importlib.import_module(module), function)), name


def test_the_same_sources_give_the_same_wheel(wheel):
    _, (first, second) = wheel
    assert first == second
