"""The Windows build against the interpreter it runs in: our windows/pyconfig.h states
the sizes of the official Windows x64 build, and the modules come from the wheel."""

import ctypes
import re
import struct
import sys
import sysconfig
import warnings
from pathlib import Path

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="Windows only: the Windows build's configuration")

CONFIG = (ROOT / "windows" / "pyconfig.h").read_text()
HEADERS = ROOT / "build" / "windows" / "include"

# What the running interpreter says each size is.
SIZES = {
    "SIZEOF_SHORT": struct.calcsize("h"),
    "SIZEOF_INT": struct.calcsize("i"),
    "SIZEOF_LONG": struct.calcsize("l"),
    "SIZEOF_LONG_LONG": struct.calcsize("q"),
    "SIZEOF_VOID_P": struct.calcsize("P"),
    "SIZEOF_SIZE_T": struct.calcsize("N"),
    "SIZEOF_DOUBLE": struct.calcsize("d"),
    "SIZEOF_FLOAT": struct.calcsize("f"),
    "SIZEOF_WCHAR_T": ctypes.sizeof(ctypes.c_wchar),
    "SIZEOF_TIME_T": ctypes.sizeof(ctypes.c_time_t),
    "SIZEOF_HKEY": ctypes.sizeof(ctypes.c_void_p),  # a handle
    "SIZEOF_OFF_T": ctypes.sizeof(ctypes.c_long),  # the C runtime's off_t is a long
    "SIZEOF_FPOS_T": ctypes.sizeof(ctypes.c_int64),  # and its fpos_t a 64-bit integer
    "LONG_BIT": 8 * struct.calcsize("l"),
}


def defined(name):
    match = re.search(rf"^#define {name} (\S+)", CONFIG, re.MULTILINE)
    return match and match.group(1)


def test_every_size_in_the_configuration_is_the_interpreters():
    stated = dict(re.findall(r"^#define ((?:SIZEOF_\w+)|LONG_BIT) (\d+)", CONFIG, re.MULTILINE))
    assert set(stated) == set(SIZES)
    assert {name: int(size) for name, size in stated.items()} == SIZES
    for name, value in sysconfig.get_config_vars().items():  # what the build itself records
        if name in stated and isinstance(value, int):
            assert value == int(stated[name]), name


def test_the_configuration_is_the_official_builds():
    assert sys.platform == "win32" and sys.maxsize == 2**63 - 1 and "64 bit (AMD64)" in sys.version
    for name in ("MS_WIN32", "MS_WIN64", "MS_WINDOWS", "HAVE_DECLSPEC_DLL"):
        assert re.search(rf"^#define {name}\b", CONFIG, re.MULTILINE), name
    assert defined("Py_ENABLE_SHARED") == "1"
    # The headers the modules were built with are of this interpreter's release line.
    patchlevel = (HEADERS / "patchlevel.h").read_text()
    major, minor = (
        int(re.search(rf"#define PY_{part}_VERSION\s+(\d+)", patchlevel).group(1)) for part in ("MAJOR", "MINOR")
    )
    assert (major, minor) == sys.version_info[:2] == (3, 12)


def test_the_modules_are_the_wheels_and_load_without_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        import Tarvolen
        import tarvolen_odds
    site_packages = Path(sysconfig.get_paths()["platlib"])
    for module in (Tarvolen, tarvolen_odds):
        assert Path(module.__file__) == site_packages / f"{module.__name__}.cp312-win_amd64.pyd"
    # The installer is not imported here: its install run works on the folder it is in.
    record = (next(site_packages.glob("tarvolen-*.dist-info")) / "RECORD").read_text()
    for name in ("Tarvolen", "Add_strategy_Tarvolen", "tarvolen_odds"):
        assert (site_packages / f"{name}.cp312-win_amd64.pyd").is_file()
        assert f"\n{name}.cp312-win_amd64.pyd,sha256=" in "\n" + record
