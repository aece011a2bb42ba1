"""The modules as a player takes them, on the platform the suite runs on: the release
that is installed (the venv's on Linux, the wheel's on Windows) is built with the
interpreter headers' asserts off, stripped, holds no folder of the build, and, on
Windows, where scripts/windows.sh builds it twice, the same sources give the same bytes."""

import os
import re
import struct
import sysconfig
from pathlib import Path, PureWindowsPath

import pytest

from conftest import ROOT, WINDOWS

MODULES = ("Tarvolen", "Add_strategy_Tarvolen", "tarvolen_odds")


def installed(name):
    """The installed release of module `name` (not whatever the path imports first: a
    sanitizer run puts its own build there)."""
    suffix = ".cp312-win_amd64.pyd" if WINDOWS else ".cpython-312*.so"
    found = sorted(Path(sysconfig.get_paths()["platlib"]).glob(name + suffix))
    if not found:
        pytest.skip(f"no installed release of {name} (the suite runs on a build of its own)")
    return found[0]


def elf_sections(data):
    """The section names of a 64-bit little-endian ELF file."""
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [data[shoff + i * shentsize : shoff + (i + 1) * shentsize] for i in range(shnum)]
    names_at = struct.unpack_from("<Q", headers[shstrndx], 0x18)[0]
    offsets = [struct.unpack_from("<I", header, 0)[0] for header in headers]
    return [data[names_at + o : data.index(b"\0", names_at + o)].decode() for o in offsets]


def pe_header(data):
    """A PE file's COFF header fields, its section table and the timestamp of its
    export directory. A section name of the form "/N" lives in the symbol table's
    strings: only debug sections have such long names."""
    at = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[at : at + 4] == b"PE\0\0"
    _, count, stamp, symbols_at, symbols, optional_size, _ = struct.unpack_from("<HHIIIHH", data, at + 4)
    optional = at + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B  # PE32+
    export_rva = struct.unpack_from("<I", data, optional + 112)[0]  # data directory 0
    sections, export_stamp = [], None
    for entry in range(optional + optional_size, optional + optional_size + 40 * count, 40):
        size, address, _, raw_at = struct.unpack_from("<IIII", data, entry + 8)
        sections.append(data[entry : entry + 8].rstrip(b"\0").decode())
        if address <= export_rva < address + size:
            export_stamp = struct.unpack_from("<I", data, raw_at + export_rva - address + 4)[0]
    return {
        "stamp": stamp,
        "export stamp": export_stamp,
        "symbol table": (symbols_at, symbols),
        "sections": sections,
    }


@pytest.mark.parametrize("name", MODULES)
def test_the_release_is_stripped(name):
    data = installed(name).read_bytes()
    if WINDOWS:
        header = pe_header(data)
        assert header["symbol table"] == (0, 0)
        sections = header["sections"]
        assert not [s for s in sections if s.startswith((".debug", "/"))], sections
    else:
        sections = elf_sections(data)
        assert not [s for s in sections if s.startswith((".debug", ".zdebug")) or s == ".symtab"], sections


def build_folders():
    """The folders a build could record, in the spellings a compiler writes."""
    root = Path(ROOT)
    if WINDOWS:  # the suite sees the work tree through Wine's drive Z:
        posix = "/" + "/".join(PureWindowsPath(root).parts[1:])
        return [posix, str(root)]
    return [str(root), str(root.resolve())]


# A file name of a source or a header, as an assert (or a leftover of debug data)
# records it.
FILE_NAME = re.compile(rb"[\w./\\-]+\.(?:c|cc|cpp|h|hpp)\0")


def our_file_names():
    """The names of our sources and of the interpreter's headers: with NDEBUG no
    assert of the interpreter's inline functions, nor of ours, names its file. (The
    static MinGW runtime keeps asserts of its own, named from its own tree.)"""
    folders = [ROOT / part for part in ("common", "strategy", "installer", "odds")]
    folders += [ROOT / "build" / "windows" / "include", Path(sysconfig.get_paths()["include"])]
    return {p.name for folder in folders for p in folder.rglob("*") if p.suffix in (".c", ".cpp", ".h", ".hpp")}


@pytest.mark.parametrize("name", MODULES)
def test_the_release_holds_no_build_folder_and_no_assert(name):
    data = installed(name).read_bytes()
    for folder in build_folders():
        assert folder.encode() not in data and folder.encode("utf-16-le") not in data, folder
    ours = our_file_names()
    named = [n.rstrip(b"\0").decode() for n in FILE_NAME.findall(data)]
    assert [n for n in named if re.split(r"[/\\]", n)[-1] in ours] == []


windows_step = pytest.mark.skipif(
    not WINDOWS or not os.environ.get("TARVOLEN_RELEASE_AGAIN_DIR"),
    reason="Windows only, from scripts/windows.sh: it builds the modules twice, from two folders, "
    "with the timestamps from SOURCE_DATE_EPOCH",
)


@windows_step
@pytest.mark.parametrize("name", MODULES)
def test_a_second_build_elsewhere_gives_the_same_bytes(name):
    again = Path(os.environ["TARVOLEN_RELEASE_AGAIN_DIR"]) / installed(name).name
    first, second = installed(name).read_bytes(), again.read_bytes()
    assert len(first) == len(second) and first == second


@windows_step
@pytest.mark.parametrize("name", MODULES)
def test_the_timestamps_are_the_sources(name):
    data = installed(name).read_bytes()
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    header = pe_header(data)
    assert (header["stamp"], header["export stamp"]) == (epoch, epoch)
