""" "Use these settings": the settings file the explorer writes as the host's page saves it, which a
live session picks up; refused settings write nothing, and the file keeps its mode and links."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk explorer is a tool of the developer's POSIX machine: it solves in forked processes "
        "and its page needs Chromium",
        allow_module_level=True,
    )

import json
import os

import Tarvolen
from explorer_support import CENT_CHIPS, LARGE_AMOUNTS, USE, TableStops, ask, body, still_serving

from conftest import Script
from tarvolen_tools import contract
from tarvolen_tools.explorer import server as server_module


def test_used_settings_are_the_file_a_live_session_picks_up(explorer, settings_dir, host, monkeypatch):
    status, answer = ask(
        explorer, "POST", "/api/use", body(base_unit=0.5, option="Columns", wait="2", mode="Conservative")
    )
    assert status == 200
    path = settings_dir / contract.SETTINGS_FILE
    assert answer["written"] == str(path)
    saved = json.loads(path.read_text())
    assert saved == {
        contract.KEY_STRATEGY: "Tarvolen",
        contract.KEY_OPTION: "Columns",
        "wait": "2",
        "mode": "Conservative",
        "base_unit": 0.5,
        "initial_balance": 100,
        "goal": 20,
        "max_loss": 50,
        "table_limit": 500,
    }
    assert sorted(p.name for p in settings_dir.iterdir()) == [contract.SETTINGS_FILE]  # no temporary file left

    monkeypatch.setenv("APPDATA", str(settings_dir.parent))
    scans = []
    monkeypatch.setattr(Tarvolen, "scan_n_numbers", lambda *a: scans.append(a[6]))
    host.answer(
        is_light=Script(False),
        can_I_bet=True,
        bet_time_closed=True,
        result_check=Script(1, TableStops()),
        max_bets=[0, 0, 0, 0, 0, 1000],
        optimize_bet_placement="Old way",
        find_best_combination=lambda *a: {1: 1},
        format_time=lambda seconds: f"{seconds} s",
    )
    Tarvolen.Tarvolen_Strategy("sim", "t1", "USD", 1, 100, 1, 50, 0, "me@example.org", 7, False)
    assert host.calls("click_on_column") and not host.calls("click_on_twelve")
    assert scans == [2]
    assert path.read_bytes() == b""  # taken out for the session


def test_refused_settings_leave_the_file_as_it_was(explorer, settings_dir):
    assert ask(explorer, "POST", "/api/use", body(option="Dozens", wait="", mode="Standard"))[0] == 200
    before = (settings_dir / contract.SETTINGS_FILE).read_bytes()
    status, answer = ask(explorer, "POST", "/api/use", body(goal=0.001, option="Columns", wait="", mode="Standard"))
    assert status == 400 and "whole cents" in answer["error"]
    assert (settings_dir / contract.SETTINGS_FILE).read_bytes() == before


@pytest.mark.parametrize(
    "settings",
    [
        body(base_unit=0.01, **dict.fromkeys(LARGE_AMOUNTS, 10000000)),  # estimated far above 60 s
        body(loss_limit=200),
        body(sessions=0),
    ],
)
def test_settings_the_explorer_cannot_solve_are_never_written(explorer, settings_dir, settings):
    refused = ask(explorer, "POST", "/api/figures", settings)
    assert refused[0] in (400, 413)
    assert ask(explorer, "POST", "/api/use", dict(settings, option="Dozens", wait="")) == refused
    assert not (settings_dir / contract.SETTINGS_FILE).exists()


@pytest.mark.parametrize(
    "where, message",
    [
        (lambda tmp: tmp / "not_a_folder", "not_a_folder is a file, not a folder"),
        (
            lambda tmp: tmp / "not_a_folder" / contract.SETTINGS_FOLDER,
            "not_a_folder, on the way to the settings folder",
        ),
    ],
)
def test_a_settings_folder_that_cannot_be_written_is_said_and_the_server_goes_on(tmp_path, where, message):
    (tmp_path / "not_a_folder").write_text("a file where the settings folder should be")
    server = server_module.serve(chips=CENT_CHIPS, port=0, settings_dir=where(tmp_path))
    try:
        status, answer = ask(server, "POST", "/api/use", body(option="Dozens", wait="", mode="Standard"))
        assert status == 500 and "could not be written" in answer["error"] and message in answer["error"]
        assert "File exists" not in answer["error"]
        still_serving(server)
    finally:
        server_module.stop(server)
    assert (tmp_path / "not_a_folder").read_text() == "a file where the settings folder should be"


@pytest.mark.skipif(os.name != "posix", reason="links and modes as POSIX has them")
@pytest.mark.parametrize("mode", [0o644, 0o640, 0o600])
def test_a_saved_settings_file_keeps_its_mode(explorer, settings_dir, mode):
    settings_dir.mkdir(parents=True)
    path = settings_dir / contract.SETTINGS_FILE
    path.write_text("")
    path.chmod(mode)
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    assert (path.stat().st_mode & 0o7777) == mode and json.loads(path.read_text())["wait"] == "3"


@pytest.mark.skipif(os.name != "posix", reason="links and modes as POSIX has them")
def test_a_new_settings_file_gets_the_mode_of_a_plain_open(explorer, settings_dir):
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    umask = os.umask(0o022)
    os.umask(umask)
    assert ((settings_dir / contract.SETTINGS_FILE).stat().st_mode & 0o777) == 0o666 & ~umask


@pytest.mark.skipif(os.name != "posix", reason="links as POSIX has them")
@pytest.mark.parametrize("target_exists", [True, False])
def test_a_settings_file_that_is_a_link_stays_a_link_and_its_target_is_written(
    explorer, settings_dir, tmp_path, target_exists
):
    real = tmp_path / "elsewhere" / "settings.json"
    real.parent.mkdir()
    if target_exists:
        real.write_text("{}")
        real.chmod(0o640)
    settings_dir.mkdir(parents=True)
    link = settings_dir / contract.SETTINGS_FILE
    link.symlink_to(os.path.relpath(real, settings_dir))
    assert ask(explorer, "POST", "/api/use", USE)[0] == 200
    assert link.is_symlink() and json.loads(real.read_text())[contract.KEY_OPTION] == "Columns"
    if target_exists:
        assert (real.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in real.parent.iterdir()) == ["settings.json"]  # no temporary file left


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a FIFO in the settings file's place (POSIX)")
def test_a_settings_file_that_is_no_regular_file_is_said(explorer, settings_dir):
    settings_dir.mkdir(parents=True)
    os.mkfifo(settings_dir / contract.SETTINGS_FILE)
    status, answer = ask(explorer, "POST", "/api/use", USE)
    assert status == 500 and "is not a regular file" in answer["error"]


def test_an_explorer_removes_the_temporary_files_of_killed_saves_at_its_start(settings_dir):
    import subprocess
    import sys

    settings_dir.mkdir(parents=True)
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = int(gone.stdout)
    left = settings_dir / f".form_data.{dead}.abc123.tmp"  # a save killed half-way
    alive = settings_dir / f".form_data.{os.getppid()}.def456.tmp"  # a save under way elsewhere
    others = [settings_dir / ".form_data.tmp", settings_dir / "notes.tmp", settings_dir / f".form_data.{dead}.txt"]
    for path in (left, alive, *others):
        path.write_text("{}")
    server = server_module.serve(port=0, settings_dir=settings_dir)
    server_module.stop(server)
    assert not left.exists() and alive.exists() and all(p.exists() for p in others)


def test_a_saves_wait_is_checked_however_long_its_solve_takes(explorer, settings_dir, monkeypatch):
    # The check's solve is asked for all along, as the page asks for a figure's: a job no
    # one asks for (here after half a second) is cancelled, and the save would be lost.
    from tarvolen_tools.explorer import solver

    monkeypatch.setattr(solver, "UNASKED", 0.5)
    large = dict(base_unit=0.1, balance=1000, goal=100, loss_limit=500, table_limit=None, mode="Conservative")
    status, answer = ask(explorer, "POST", "/api/use", body(**large, option="Dozens", wait="1"))
    assert status == 200, answer
    assert json.loads((settings_dir / contract.SETTINGS_FILE).read_text())["wait"] == "1"
