"""The Windows build against the interpreter it runs in: our windows/pyconfig.h states
the sizes of the official Windows x64 build, and the modules come from the wheel; and
the add-on for the host's folder, as the player's guide places it."""

import ctypes
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import warnings
import zipfile
from pathlib import Path

import pytest
from explorer_support import GOOD, ask, body, solved

from conftest import PAGE_DIR, ROOT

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


# The add-on as the player's guide places it: its two modules beside the host's files,
# run by the embeddable interpreter as it ships, whose ._pth file keeps site-packages,
# PYTHONPATH and the current folder off the path. scripts/windows.sh names the zip and
# an unpacked copy of that interpreter.
ADDON = os.environ.get("TARVOLEN_ADDON")
EMBEDDABLE = os.environ.get("TARVOLEN_EMBEDDABLE")
addon_step = pytest.mark.skipif(
    not (ADDON and EMBEDDABLE),
    reason="Windows only, from scripts/windows.sh: it makes the add-on and keeps the interpreter as it ships",
)
PYD = ".cp312-win_amd64.pyd"
GUIDE = "Tarvolen-guide.txt"

# The host's own modules: the strategy imports them by name when it loads, and its
# simulated session spins the host's wheel (here one that always gives 1, in the
# first of the two dozens the simulated session bets on, so the session wins).
STAND_INS = {
    "Brisko.py": '"""The host\'s table automation (its operations are not called while loading)."""\n',
    "Live_Graph.py": '"""The host\'s live statistics window."""\n',
    "Percentages.py": "def spin_wheel():\n    return 1\n",
}

# What the host does at its start, in the interpreter of its folder: the add-on's
# modules are imported (warnings as errors), and what they found is reported.
HOST_START = """
import json, sys, warnings
warnings.simplefilter("error")
import Add_strategy_Tarvolen
import Tarvolen
print(json.dumps({
    "path": sys.path,
    "site": "site" in sys.modules,
    "isolated": sys.flags.isolated,
    "installer": Add_strategy_Tarvolen.__file__,
    "base_path": Add_strategy_Tarvolen.base_path,
    "strategy": Tarvolen.__file__,
    "host": [Tarvolen.Brisko.__file__, Tarvolen.Live_Graph.__file__, Tarvolen.Percentages.__file__],
    "numbers": Tarvolen.get_roulette_numbers("Dozens", 1, 3),
    "session": Tarvolen.Tarvolen_Simulator(1, 100, 10, 50),
}))
"""
# A packaged host has unpacked its files into sys._MEIPASS and starts from there.
PACKAGED_START = "import sys\nsys._MEIPASS = {files!r}\nsys.path.insert(0, sys._MEIPASS)\n"


class Page(html.parser.HTMLParser):
    """The selections of the host's page: for each, its options (value, text) and the
    container it is in (id, class); and whether every div is closed."""

    def __init__(self, text):
        super().__init__()
        self.selects, self.divs, self.open_divs, self.select = {}, [], 0, None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "div":
            self.divs.append((attrs.get("id"), attrs.get("class")))
            self.open_divs += 1
        elif tag == "select":
            self.select = attrs["id"]
            self.selects[self.select] = {"options": [], "in": self.divs[-1] if self.divs else None}
        elif tag == "option" and self.select:
            self.selects[self.select]["options"].append([attrs.get("value"), ""])

    def handle_data(self, data):
        if self.select and self.selects[self.select]["options"] and self.lasttag == "option":
            self.selects[self.select]["options"][-1][1] += data.strip()

    def handle_endtag(self, tag):
        if tag == "div":
            self.divs.pop()
            self.open_divs -= 1
        elif tag == "select":
            self.select = None


def removed_as_the_guide_says(html_text, js_text):
    """The page files with what the add-on added deleted by hand, as the guide's last
    part tells the player."""
    html_lines, js_lines = html_text.splitlines(), js_text.splitlines()
    html_lines = [line for line in html_lines if line.strip() != '<option value="Tarvolen">Tarvolen</option>']
    div = [line.strip() for line in html_lines].index('<div id="Tarvolen_container" class="hidden">')
    select_end = next(i for i in range(div, len(html_lines)) if html_lines[i].strip() == "</select>")
    assert html_lines[div - 1] == "" and html_lines[select_end + 1].strip() == "</div>"
    assert select_end + 2 - (div - 1) == 8
    del html_lines[div - 1 : select_end + 2]
    js_lines = [line for line in js_lines if line != "toggleTarvolenOptions();"]
    function = js_lines.index("function toggleTarvolenOptions() {")
    end = next(i for i in range(function, len(js_lines)) if js_lines[i] == "}")
    assert js_lines[function - 1] == "" and end + 1 - (function - 1) == 16
    del js_lines[function - 1 : end + 1]
    return html_lines, js_lines


@pytest.fixture(scope="module")
def addon():
    """The add-on's members (name: bytes)."""
    with zipfile.ZipFile(ADDON) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


@addon_step
def test_the_addon_holds_the_modules_the_host_imports_and_the_guide(addon):
    site_packages = Path(sysconfig.get_paths()["platlib"])
    assert sorted(addon) == sorted([f"Tarvolen{PYD}", f"Add_strategy_Tarvolen{PYD}", GUIDE])
    for name in (f"Tarvolen{PYD}", f"Add_strategy_Tarvolen{PYD}"):
        assert addon[name] == (site_packages / name).read_bytes(), "the wheel's build"
    guide = addon[GUIDE]
    assert b"\r\n" in guide and b"\n" not in guide.replace(b"\r\n", b""), "Notepad's line ends"
    text = guide.decode("ascii")
    for name in addon:
        assert name in text
    assert "%APPDATA%\\Orvanta_Roulette" in text and "{version}" not in text


@addon_step
@pytest.mark.parametrize("packaged", [False, True], ids=["host run from its folder", "packaged host"])
def test_the_addon_in_the_hosts_folder(addon, tmp_path, packaged):
    program = tmp_path / "Host"
    shutil.copytree(EMBEDDABLE, program)
    assert (program / "python312._pth").is_file()
    files = program / "_internal" if packaged else program
    files.mkdir(exist_ok=True)
    for name, text in STAND_INS.items():
        (files / name).write_text(text)
    for name in ("index.html", "scripts.js"):
        shutil.copy(PAGE_DIR / name, files)
    before = {name: (files / name).read_text() for name in ("index.html", "scripts.js")}
    for name, data in addon.items():  # the guide: copy the two .pyd files
        if name.endswith(".pyd"):
            (files / name).write_bytes(data)
    listing = sorted(p.name for p in files.iterdir())

    start = (PACKAGED_START.format(files=str(files)) if packaged else "") + HOST_START
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    proc = subprocess.run(
        [str(program / "python.exe"), "-B", "-c", start],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, "the install run printed " + repr(lines[:-1])
    seen = json.loads(lines[0])
    same = os.path.normcase
    # The interpreter as it ships: its ._pth file in force, no site-packages.
    assert seen["isolated"] and not seen["site"] and not [p for p in seen["path"] if "site-packages" in p.lower()]
    assert same(seen["path"][-1]) == same(str(program))
    for path in (seen["installer"], seen["strategy"], *seen["host"]):
        assert same(os.path.dirname(path)) == same(str(files)), path
    assert same(seen["base_path"]) == same(str(files))
    assert seen["numbers"] == list(range(1, 13)) + list(range(25, 37)) and seen["session"] == "yes"
    assert sorted(p.name for p in files.iterdir()) == listing, "nothing of ours beside the host's files"

    # The host's page now offers Tarvolen after Quorvex, and with it the choice of
    # Dozens or Columns in a container the page's script shows when Tarvolen is chosen.
    html_text, js_text = ((files / name).read_text() for name in ("index.html", "scripts.js"))
    page = Page(html_text)
    assert page.open_divs == 0
    strategies = page.selects["option_menu_strategy"]["options"]
    assert strategies[[v for v, _ in strategies].index("Quorvex") + 1] == ["Tarvolen", "Tarvolen"]
    choice = page.selects["option_menu_Dallo_Dozens"]
    assert choice["options"] == [["", "Select an option:"], ["Dozens", "Dozens"], ["Columns", "Columns"]]
    assert choice["in"] == ("Tarvolen_container", "hidden")
    assert "toggleTarvolenOptions();" in js_text.splitlines()
    assert js_text.count("{") == js_text.count("}") and "if (this.value === 'Tarvolen') {" in js_text

    # Taken out as the guide says, the page is the host's own again.
    assert removed_as_the_guide_says(html_text, js_text) == tuple(t.splitlines() for t in before.values())


# The tools as a player installs them: scripts/windows.sh installs the wheel with pip,
# beside its dependencies, and the commands are run here from the interpreter's Scripts
# folder as a player runs them (no PYTHONPATH, a folder of their own, the settings under
# APPDATA).
WHEEL = os.environ.get("TARVOLEN_WHEEL")
tools_step = pytest.mark.skipif(
    not WHEEL, reason="Windows only, from scripts/windows.sh: it installs the wheel with the tools' commands"
)
# What the Linux build gives for base unit 1, balance 100, goal 20, loss limit 50 at
# table limit 500 (Standard): the chance of "Won" (as tarvolen_odds.live gives it), and
# as the report prints it.
LINUX_WON = 0.5775652750146552
LINUX_REPORT_LINE = "Chance of reaching the goal (exact): 57.7565 %"
SETTINGS = ["--base-unit", "1", "--balance", "100", "--goal", "20", "--max-loss", "50", "--table-limit", "500"]
COMMAND_SECONDS = 600  # what Wine takes on a loaded machine, with room to spare


def player_command(name):
    path = Path(sysconfig.get_path("scripts")) / f"{name}.exe"
    assert path.is_file(), f"pip made no {path.name}"
    return str(path)


@pytest.fixture
def player(tmp_path):
    """(environment, APPDATA) of a player's shell: nothing of the suite's path."""
    appdata = tmp_path / "AppData" / "Roaming"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["APPDATA"] = str(appdata)
    return env, appdata


@tools_step
def test_the_wheel_installs_the_tools_and_no_module_of_the_hosts():
    site_packages = Path(sysconfig.get_paths()["platlib"])
    info = next(site_packages.glob("tarvolen-*.dist-info"))
    installed = [line.split(",")[0] for line in (info / "RECORD").read_text().splitlines()]
    top = {name.split("/")[0] for name in installed if not name.startswith("..")}
    assert top == {
        info.name,
        "tarvolen_tools",
        *(f"{m}{PYD}" for m in ("Tarvolen", "Add_strategy_Tarvolen", "tarvolen_odds")),
    }
    for name in ("strategy_in_words.txt", "explorer/page/index.html", "standin/page/index.html"):
        assert f"tarvolen_tools/{name}" in installed
    requires = [line for line in (info / "METADATA").read_text().splitlines() if line.startswith("Requires-Dist:")]
    assert {line.split()[1].split(">")[0] for line in requires} == {"numpy", "matplotlib"}
    # The suite itself runs on the work tree's package, not the installed copy.
    import tarvolen_tools

    assert Path(tarvolen_tools.__file__).parent == ROOT / "tarvolen_tools"


@tools_step
def test_the_report_command_writes_the_linux_figures(tmp_path, player):
    env, _ = player
    out = tmp_path / "report"
    proc = subprocess.run(
        [player_command("tarvolen-report"), *SETTINGS, "--out", str(out)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=COMMAND_SECONDS,
    )
    assert proc.returncode == 0, proc.stderr
    assert LINUX_REPORT_LINE in [line.strip() for line in proc.stdout.splitlines()]
    assert f"Report: {out / 'report.html'} (pictures beside it)" in proc.stdout
    assert "57.7565 %" in (out / "report.html").read_text(encoding="utf-8")


@tools_step
def test_the_explorer_command_serves_the_linux_figure_and_its_save_is_what_the_main_job_plays(tmp_path, player):
    env, appdata = player
    with open(tmp_path / "stderr.txt", "w") as stderr:
        proc = subprocess.Popen(
            [player_command("tarvolen-explorer"), "--port", "0", "--no-browser"],
            cwd=tmp_path,
            env=env,
            stdout=subprocess.PIPE,
            stderr=stderr,
            text=True,
        )
        try:
            line = proc.stdout.readline()
            match = re.fullmatch(
                r"Tarvolen risk explorer: http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]{40,})\n", line
            )
            assert match, line + (tmp_path / "stderr.txt").read_text()
            settings_file = appdata / "Orvanta_Roulette" / "form_data.txt"
            assert proc.stdout.readline() == f"  settings file: {settings_file}\n"
            address = type("Address", (), {"port": int(match.group(1)), "token": match.group(2)})()

            figures = solved(address, "figures", GOOD, timeout=COMMAND_SECONDS)["result"]
            # As the page shows it, the Linux figure; in its last bits the sums of the odds
            # module are the odds tests' to hold equal.
            assert f"{100 * figures['reach_goal']:.4f}" == "57.7565"
            assert figures["reach_goal"] == pytest.approx(LINUX_WON, rel=1e-13, abs=0)

            status, answer = ask(address, "POST", "/api/use", body(option="Columns", wait="2", mode="Conservative"))
            assert status == 200, answer
            assert Path(answer["written"]) == settings_file
            assert json.loads(settings_file.read_text()) == answer["settings"]
            assert answer["settings"]["option_menu_Dallo_Dozens"] == "Columns"
        finally:
            proc.terminate()
            proc.wait(timeout=COMMAND_SECONDS)

    # The main job plays what the explorer saved, as a live session in the host would.
    out = tmp_path / "out"
    proc = subprocess.run(
        [player_command("tarvolen-play"), "--saved", "--no-analysis", "--out", str(out)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=COMMAND_SECONDS,
    )
    assert proc.returncode == 0, proc.stderr
    assert f"Playing the settings saved in {settings_file}" in proc.stdout
    assert "Columns, wait 2, mode Conservative" in proc.stdout
    assert json.loads((out / "session_record.json").read_text())["base_unit"] == 1
    assert settings_file.read_bytes() == b"", "the session took its settings out of the file"
