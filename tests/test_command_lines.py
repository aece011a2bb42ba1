"""The main job's and the explorer's command lines: bad input is one sentence and exit
status 2, with nothing written; --saved plays what was saved; the session log says
what its columns are and why play stopped."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest
import tarvolen_odds
from PIL import Image

from conftest import python_env
from tarvolen_tools import contract as contract
from tarvolen_tools import pace

ROOT = Path(__file__).resolve().parent.parent


def run(script, *args, env=None, timeout=600, cwd=None):
    """Runs a script of the work tree (a path) or a tool (a module name, run with -m)."""
    command = [str(ROOT / script)] if script.endswith(".py") else ["-m", script]
    return subprocess.run(
        [sys.executable, *command, *args],
        capture_output=True,
        text=True,
        env=python_env(env),
        timeout=timeout,
        cwd=cwd,
    )


def main_job(*args, env=None, cwd=None):
    return run("tarvolen_tools.play", *args, env=env, cwd=cwd)


def saved_file(appdata, **settings):
    path = appdata / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(settings))
    return path


@pytest.mark.parametrize(
    "args, sentence",
    [
        (
            ["--base-unit", "0.001"],
            "--base-unit 0.001 is less than a cent: give an amount of 0.01 or more.",
        ),
        (["--goal", "-10"], "--goal -10 is reached before a single spin: give a goal above 0"),
        # The longest wait taken at all: its expected time is past what a float holds.
        (["--wait", "999"], "--wait 999 keeps a session at the table for longer than any figure can say on average"),
        (["--wait", "9" * 5000], "(5000 digits) is more results in a row than a session waits for"),
        # Settings too large to solve: no wait's time can be told, so none is taken.
        (
            ["--base-unit", "0.1", "--balance", "1000000000", "--goal", "1000000000", "--max-loss", "1000000000"]
            + ["--wait", "3"],
            "--wait 3 cannot be told against the time at the table for these settings",
        ),
        (
            ["--balance", "100", "--goal", "100", "--max-loss", "200"],
            "--max-loss 200 is above the balance 100: a live table takes no stake beyond the balance, so give a loss "
            "limit of at most 100.",
        ),
        (
            ["--base-unit", "0.33"],
            "--base-unit 0.33 is not a whole number of the table's smallest chip 0.1: the chips (0.1, 0.5, 1, 2, "
            "5, 25) cannot place it on a target, so give a base unit that is a multiple of 0.1.",
        ),
        (["--base-unit", "0.25"], "--base-unit 0.25 is not a whole number of the table's smallest chip 0.1"),
        (["--base-unit", "0.003"], "--base-unit 0.003 is less than a cent"),
        (["--goal", "1e308"], "--goal 1e308 is more than a session plays: give at most 1,000,000,000."),
        (["--max-loss", "0"], "--max-loss 0 allows no stake at all: give a loss limit above 0"),
        (["--limit", "-5"], "--table-limit -5 allows no stake at all: give a table limit above 0."),
        (["--table-limit", "0"], "--table-limit 0 allows no stake at all: give a table limit above 0."),
        (["--wait", "1000"], "--wait 1000 is more results in a row than a session waits for"),
        (["--mode", "Bold"], "--mode Bold is neither Standard nor Conservative"),
        (["--casino", "a\nb"], "--casino 'a\\nb' cannot stand in the report mail's subject: give a name on one line"),
        pytest.param(
            ["--casino", "a\udc80"],
            "--casino 'a\\udc80' cannot stand in the report mail's subject",
            marks=pytest.mark.skipif(sys.platform == "win32", reason="a byte no file name encoding decodes is POSIX's"),
        ),
        (["--out", "{file}"], "--out {file} is a file: give a folder"),
        (["--out", "{file}/below"], "--out {file}/below cannot be made a folder"),
        (["--out", ""], "--out is empty: give a folder"),
        (["--out", "{loop}"], "--out {loop} cannot be made a folder"),
        (["--goal", "nan"], "--goal 'nan' is not an amount: give a number such as 20 or 0.5."),
        (["--wait", "2.5"], "--wait '2.5' is not a whole number of results"),
    ],
)
def test_bad_main_job_input_is_one_sentence_exit_2_and_nothing_written(tmp_path, args, sentence):
    a_file = tmp_path / "a_file"
    a_file.write_text("kept")
    loop = tmp_path / "loop"
    if sys.platform != "win32":
        loop.symlink_to(tmp_path / "loop_back")
        (tmp_path / "loop_back").symlink_to(loop)
    elif "{loop}" in args:
        pytest.skip("links need a privilege on Windows")
    out = tmp_path / "out"
    args = [a.format(file=a_file, loop=loop) for a in args]
    proc = main_job(*(["--out", str(out)] if "--out" not in args else []), *args, "--no-analysis", cwd=tmp_path)
    assert proc.returncode == 2 and proc.stdout == ""
    assert sentence.format(file=a_file, loop=loop) in proc.stderr and "Traceback" not in proc.stderr
    if not proc.stderr.startswith("usage:"):
        assert proc.stderr.count("\n") == 1
    assert not out.exists() and a_file.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a_file"] + (
        ["loop", "loop_back"] if loop.is_symlink() else []
    )


@pytest.mark.parametrize(
    "content, sentence",
    [
        (None, "No settings are saved in"),
        ("", "is empty (a session has taken its settings)"),
        ("[1, 2]", "does not hold saved settings"),
        (
            json.dumps({contract.KEY_OPTION: "Dozens", "initial_balance": 100, "max_loss": 150}),
            "The saved max_loss 150 is above the balance 100",
        ),
        (json.dumps({contract.KEY_OPTION: "Rows"}), "The saved option 'Rows'"),
        (json.dumps({contract.KEY_OPTION: "Dozens", "wait": "x"}), "The saved wait 'x'"),
        # The live session takes "" and " " for no wait, and no other blank.
        (json.dumps({contract.KEY_OPTION: "Dozens", "wait": "  "}), "The saved wait '  ' in "),
        (
            json.dumps({contract.KEY_OPTION: "Dozens", "wait": "40"}),
            "The saved wait 40 keeps a session at the table about",
        ),
        pytest.param(
            "fifo",
            "is not a regular file",
            marks=pytest.mark.skipif(sys.platform == "win32", reason="FIFOs are POSIX's"),
        ),
    ],
)
def test_saved_settings_that_cannot_be_played_are_refused_and_kept(tmp_path, content, sentence):
    path = tmp_path / "appdata" / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE
    if content == "fifo":  # read, it would hold the job until something writes to it
        path.parent.mkdir(parents=True)
        os.mkfifo(path)
    elif content is not None:
        path.parent.mkdir(parents=True)
        path.write_text(content)
    proc = main_job(
        "--saved", "--out", str(tmp_path / "out"), "--no-analysis", env={"APPDATA": str(tmp_path / "appdata")}
    )
    assert proc.returncode == 2 and sentence in proc.stderr and "Traceback" not in proc.stderr
    if content is None:
        assert not path.exists()
    elif content != "fifo":
        assert path.read_text() == content


@pytest.mark.parametrize("base_unit", ["0.1", "0.3", "2.5"])
def test_the_sessions_books_are_the_tables_account(tmp_path, base_unit):
    # Every share the session puts on a target is a sum of the table's chips, so the
    # balance the session ends with is the one the table's account gives.
    proc = main_job("--out", str(tmp_path), "--base-unit", base_unit, "--seed", "4", "--no-analysis")
    assert proc.returncode == 0, proc.stderr
    spins = [line.split() for line in proc.stdout.splitlines() if line[:4].strip().isdigit()]
    record = json.loads((tmp_path / "session_record.json").read_text())
    assert float(spins[-1][-1]) == pytest.approx(record["balance"], abs=1e-9)


def test_a_save_waiting_in_the_jobs_settings_file_is_not_written_over(tmp_path):
    # Without APPDATA the explorer saves into the job's default folder: a plain run
    # leaves that save for --saved instead of playing its own settings over it.
    saved = saved_file(tmp_path / "out" / "appdata", **contract.settings_content("Columns", "3", "Conservative"))
    kept = saved.read_bytes()
    proc = main_job("--out", str(tmp_path / "out"), "--no-analysis")
    assert proc.returncode == 2 and proc.stdout == "" and "Traceback" not in proc.stderr
    assert f"The settings file {saved} holds settings saved for a live session" in proc.stderr
    assert "play them with --saved" in proc.stderr and saved.read_bytes() == kept
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["appdata"]
    # Once the file is empty (a session took it, or the player emptied it), the job plays.
    saved.write_bytes(b"")
    assert main_job("--out", str(tmp_path / "out"), "--no-analysis").returncode == 0


def test_saved_settings_are_played_not_overwritten(tmp_path):
    # As the explorer saves them: the amounts too. The session takes them out of the file.
    path = saved_file(
        tmp_path / "appdata",
        **contract.settings_content("Columns", "", "Conservative"),
        base_unit=2,
        initial_balance=300,
        goal=8,
        max_loss=150,
        table_limit=400,
    )
    out = tmp_path / "out"
    proc = main_job(
        "--saved", "--out", str(out), "--no-analysis", "--goal", "99", env={"APPDATA": str(tmp_path / "appdata")}
    )
    assert proc.returncode == 0, proc.stderr
    assert f"Playing the settings saved in {path}" in proc.stdout
    assert (
        "base unit 2, balance 300, goal 8, loss limit 150, table limit 400, Columns, wait none, " "mode Conservative"
    ) in proc.stdout
    record = json.loads((out / "session_record.json").read_text())
    assert (record["base_unit"], record["initial_balance"], record["goal"]) == (2, 300, 8)
    assert "C1+C2" in proc.stdout and path.read_bytes() == b""  # played, and taken out by the session
    assert not (out / "appdata").exists()


def test_session_log_names_its_columns_and_says_why_play_stopped(tmp_path):
    proc = main_job(
        "--out", str(tmp_path), "--seed", "1", "--max-loss", "30", "--goal", "100", "--wait", "0", "--no-analysis"
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "wait none" in lines[0] and "table account (the net won or lost since the start)" in proc.stdout
    header = next(line for line in lines if line.startswith("spin"))
    assert header.split()[-3:] == ["table", "account", "balance"]
    spins = [line.split() for line in lines if line[:4].strip().isdigit()]
    assert all(float(s[-1]) == pytest.approx(100 + float(s[-2])) for s in spins)
    record = json.loads((tmp_path / "session_record.json").read_text())
    assert record["result"] == "Lost"
    stopped = next(line for line in lines if line.startswith("Play stopped"))
    assert stopped.startswith(f"Play stopped after {len(spins)} spins: the next stake ")
    assert "would pass the loss floor 70 " in stopped


@pytest.mark.skipif(
    bool(os.environ.get("TARVOLEN_SANITIZER_RUN")),
    reason="the main job's analysis (10000-session estimates for every chip) takes minutes under "
    "the sanitizers; the estimate and the search are tested on their own there",
)
@pytest.mark.parametrize(
    "args, live",
    [
        (["--seed", "2", "--table-limit", "10", "--mode", "Conservative"], dict(mode="Conservative", table_limit=10)),
        (["--table-limit", "5"], dict(table_limit=5)),
    ],
)
def test_the_analysis_opens_with_the_session_as_played_then_the_hosts_estimates(tmp_path, args, live):
    proc = main_job("--out", str(tmp_path), *args)
    assert proc.returncode == 0, proc.stderr
    # (The module's own progress lines, "Please wait while ...", come between.)
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("Please wait")]
    amounts = (100, 20, 50)
    chips = (0.1, 0.5, 1, 2, 5, 25)
    chance = {
        c: tarvolen_odds.live(c, *amounts, **live)["outcomes"]["Won"] for c in chips if 2 * c <= live["table_limit"]
    }
    first = next(i for i, line in enumerate(lines) if line.startswith("The session as played"))
    mode, limit = live.get("mode", "Standard"), live["table_limit"]
    assert lines[first : first + 2] == [
        f"The session as played ({mode} play, table limit {limit}), solved exactly:",
        f'  with base unit 1: exact chance of "Won" {100 * chance[1]:.4f} %',
    ]
    best = max(chance, key=chance.get)
    assert lines[first + 2].startswith(f"  with the best chip a live session plays at this table, {best:g}")
    # Its time at the table, from the same solve.
    d = tarvolen_odds.live(1, *amounts, **live)
    assert lines[first + 3] == (
        f"  with base unit 1 and wait none, its time at the table: expected {pace.words(pace.of_live(d, 0))}"
    )
    # Then the host's estimate and its search, labelled as the simulated session.
    assert lines[first + 4].startswith("The host's estimate and its search, of the simulated session")
    assert "estimated" in lines[first + 5] and "from 10000 simulated sessions" in lines[first + 5]
    assert lines[first + 6].startswith("  Best base unit among the table's chips") and "exact" in lines[first + 6]
    picked = float(lines[first + 6].split(": ", 1)[1].split(",")[0])
    if picked != 1 and picked in chance and chance[picked] < chance[1]:
        assert lines[first + 7].startswith(f"  For the session you play, the search's pick {picked:g} is worse")
    elif picked != 1 and picked not in chance:
        assert lines[first + 7].startswith(f"  For the session you play, the search's pick {picked:g} is no choice")


@pytest.mark.parametrize("port", ["99999", "-1", "abc"])
def test_explorer_port_out_of_range_is_one_sentence_and_exit_2(port):
    proc = run("tarvolen_tools.explorer", f"--port={port}", timeout=60)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr
    assert f"argument --port: give a port from 0 to 65535 (0 picks a free one), not '{port}'" in proc.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="the scripts are bash")
@pytest.mark.parametrize("script", ["main.sh", "report.sh", "explore.sh"])
def test_each_script_finds_what_its_tool_imports(script):
    # The tool imports the strategy module, and so the stand-in host's modules: the
    # script must put them on the path (the tests' own path would hide a script that
    # does not).
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(
        ["bash", str(ROOT / "scripts" / script), "--help"], capture_output=True, text=True, env=env, timeout=300
    )
    assert proc.returncode == 0 and "Traceback" not in proc.stderr, proc.stderr
    assert "usage:" in proc.stdout


def test_a_tied_close_away_from_the_start_is_explained(tmp_path):
    # Seed 3, table limit 10: the limit stops play with the balance at 86.
    proc = main_job("--out", str(tmp_path), "--seed", "3", "--limit", "10", "--no-analysis")
    assert proc.returncode == 0, proc.stderr
    assert "Outcome: Tied, -14.00, after 10 spins; final balance 86.0" in proc.stdout
    assert "the session ended -14 from its start." in proc.stdout
    # Its chart marks the stop and names the limit.
    with Image.open(tmp_path / "balance_chart.png") as chart:
        assert chart.text["Description"].endswith(", stopped: the next stake 14 is above the table limit 10")
        assert "; Dozens, wait none, mode Standard, table limit 10; " in chart.text["Title"]


def test_a_session_of_no_spin_draws_no_chart_and_says_why(tmp_path):
    # The first stake (120) would pass the loss floor (50): the session closes before a
    # spin. The chart an earlier session left is not taken for this one's.
    (tmp_path / "balance_chart.png").write_bytes(b"\x89PNG an earlier session's")
    proc = main_job("--out", str(tmp_path), "--base-unit", "60", "--max-loss", "50", "--no-analysis")
    assert proc.returncode == 0 and "Traceback" not in proc.stderr, proc.stderr
    assert "Play stopped before the first spin: the next stake 120 would pass the loss floor 50" in proc.stdout
    assert "Chart:  none drawn, since the session staked no spin and its balance stayed at 100.\n" in proc.stdout
    assert not (tmp_path / "balance_chart.png").exists()
    # The host's record and mail of the close are as it writes them.
    assert json.loads((tmp_path / "session_record.json").read_text())["result"] == "Tied"
    assert (tmp_path / "report.eml").is_file()


@pytest.mark.parametrize(
    "folder, why",
    [
        ("a_file", " is a file, not a folder"),
        pytest.param(
            "loop",
            " cannot be a folder: Too many levels of symbolic links",
            marks=pytest.mark.skipif(sys.platform == "win32", reason="links need a privilege on Windows"),
        ),
    ],
)
def test_explorer_settings_folder_that_cannot_be_one_is_one_sentence_and_exit_2(tmp_path, folder, why):
    (tmp_path / "a_file").write_text("kept")
    if folder == "loop":  # every save would fail
        (tmp_path / "loop").symlink_to(tmp_path / "loop_back")
        (tmp_path / "loop_back").symlink_to(tmp_path / "loop")
    proc = run("tarvolen_tools.explorer", "--settings-dir", str(tmp_path / folder), "--port", "0", timeout=60)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr
    assert f"the settings cannot be saved there: {tmp_path / folder}{why}" in proc.stderr
    assert (tmp_path / "a_file").read_text() == "kept"


@pytest.mark.skipif(sys.platform == "win32", reason="Ctrl-C as a signal")
def test_ctrl_c_stops_the_main_job_in_a_sentence(tmp_path):
    # A long session (1112 spins), stopped once its spins are printing (unbuffered).
    code = (
        "import signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "from tarvolen_tools.play import cli as main\n"
        f"sys.exit(main.main(['--out', {str(tmp_path)!r}, '--base-unit', '0.1', '--goal', '1000', '--max-loss', '100', "
        "'--seed', '3', '--no-analysis']))\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-u", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env()
    )
    while not proc.stdout.readline().startswith("spin"):  # the header: the session is under way
        assert proc.poll() is None, proc.stderr.read()
    proc.stdout.readline()
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and "Traceback" not in err and err.strip() == "Stopped (Ctrl-C)."
    # The job's own settings, if the session had not yet taken them, are not left as a save.
    settings = tmp_path / "appdata" / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE
    assert settings.read_bytes() == b""


def test_a_save_landing_as_the_session_starts_is_said_and_played(tmp_path):
    # The page saves again after the job read the file and before the session took it:
    # the session plays the new save, and the job says so instead of showing the old one.
    path = saved_file(tmp_path / "appdata", **contract.settings_content("Dozens", "", "Standard"))
    newer = json.dumps(contract.settings_content("Columns", "2", "Conservative"))
    code = (
        "import sys\nfrom tarvolen_tools.play import cli as main\n"
        "chosen = main.choose_settings\n"
        "def and_the_page_saves_again(args):\n"
        "    settings = chosen(args)\n"
        f"    open({str(path)!r}, 'w').write({newer!r})\n"
        "    return settings\n"
        "main.choose_settings = and_the_page_saves_again\n"
        f"sys.exit(main.main(['--saved', '--out', {str(tmp_path / 'out')!r}, '--seed', '1', '--no-analysis']))\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=python_env({"APPDATA": str(tmp_path / "appdata")}),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert "Dozens, wait none, mode Standard" in proc.stdout.splitlines()[1]
    assert (
        "The settings file changed as the session took its settings: it played Columns, wait 2, mode Conservative"
    ) in proc.stdout
    assert "C1+C2" in proc.stdout and "D1+D2" not in proc.stdout
    # Its chart names the settings it played, not those shown at the start.
    with Image.open(tmp_path / "out" / "balance_chart.png") as chart:
        assert "; Columns, wait 2, mode Conservative, table limit 500; " in chart.text["Title"]


@pytest.fixture
def full_disk(tmp_path):
    """A folder on a tmpfs of 48 KB (Linux, as root): room for a little, not for a chart."""
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        pytest.skip("mounts a tiny tmpfs: Linux, as root")
    folder = tmp_path / "full"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", str(folder)], capture_output=True).returncode:
        pytest.skip("a tmpfs cannot be mounted here")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def test_a_full_disk_is_one_sentence_and_leaves_no_file_half_written(tmp_path, full_disk):
    proc = main_job("--out", str(full_disk), "--seed", "1", "--no-analysis", env={"APPDATA": str(tmp_path / "ad")})
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.strip().splitlines() == [proc.stderr.strip()]
    assert "The session's files could not be written (No space left on device" in proc.stderr
    # Whole files or none; the job's own save is taken back out of its settings file.
    assert not list(full_disk.glob("**/.*.tmp"))
    for name in ("graph_lists.json", "session_record.json"):
        if (full_disk / name).exists():
            json.loads((full_disk / name).read_text())
    own = full_disk / "appdata" / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE
    assert not own.exists() or own.read_bytes() == b""

    report = run("tarvolen_tools.report", "--trials", "200", "--curve-seconds", "0.2", "--out", str(full_disk / "r"))
    assert report.returncode == 1 and "Traceback" not in report.stderr, report.stderr
    assert "could not be written into" in report.stderr and "No space left on device" in report.stderr
    assert sorted(p.name for p in (full_disk / "r").iterdir()) == []


def test_a_settings_lock_that_cannot_be_had_is_one_sentence_and_the_jobs_save_is_taken_back(tmp_path):
    from conftest import lock_path, place_obstacle, remove_obstacle

    out = tmp_path / "out"
    folder = out / "appdata" / contract.SETTINGS_FOLDER
    folder.mkdir(parents=True)
    lock = lock_path(folder, "settings")
    place_obstacle(lock, "folder")  # another local user's folder where the lock file belongs
    try:
        proc = main_job("--out", str(out), "--seed", "1", "--no-analysis")
    finally:
        remove_obstacle(lock)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.startswith("The live session could not take its settings: no lock on ")
    assert proc.stderr.count("\n") == 1
    assert (folder / contract.SETTINGS_FILE).read_bytes() == b""
    assert not (out / "session_record.json").exists()


@pytest.mark.parametrize(
    "args, word, reason",
    [
        (
            ["--base-unit", "1e9"],
            "Table Limit",
            "the next stake 2000000000 would pass the loss floor 50 (the balance is 100) and is above the table "
            "limit 500.",
        ),
        (["--base-unit", "300", "--balance", "1000", "--max-loss", "1000"], "Tied", "is above the table limit 500."),
        (["--base-unit", "30"], "Tied", "the next stake 60 would pass the loss floor 50 (the balance is 100)."),
    ],
)
def test_a_stop_before_the_first_spin_gives_every_reason_the_loop_had(tmp_path, args, word, reason):
    proc = main_job("--out", str(tmp_path), *args, "--no-analysis")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert next(x for x in lines if x.startswith("Outcome:")).startswith(f"Outcome: {word}, +0.00, after 0 spins")
    stopped = next(x for x in lines if x.startswith("Play stopped"))
    assert stopped.startswith("Play stopped before the first spin: ") and stopped.endswith(reason)
