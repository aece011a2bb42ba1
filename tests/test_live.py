"""The live session on scripted tables: driver, bet cycle, close, with full host traces."""

import contextlib
import datetime as real_datetime
import json
import os
import re
import stat
import subprocess
import sys
import time
import types
from decimal import Decimal
from pathlib import Path

import pytest
import Tarvolen

from conftest import (
    WINDOWS,
    Script,
    hold_lock,
    let_go,
    lock_path,
    obstacle_cases,
    place_obstacle,
    python_env,
    remove_obstacle,
    run_python,
)
from tarvolen_tools import contract


class TableStops(Exception):
    """Ends a scripted table: nothing is caught, so the session ends with it."""


def open_table(host, results, *, limit=1000, plan="Old way", combination=None, light=(False,)):
    host.answer(
        is_light=Script(*light),
        can_I_bet=True,
        bet_time_closed=True,
        result_check=Script(*results, TableStops()),
        max_bets=[0, 0, 0, 0, 0, limit],
        optimize_bet_placement=plan,
        find_best_combination=lambda c, t, cur, half, v: combination if combination is not None else {1: 1},
        format_time=lambda seconds: f"{seconds} s",
    )


def play(**overrides):
    args = dict(
        casino="sim",
        table="t1",
        currency="USD",
        base_unit=1,
        initial_balance=100,
        goal=1,
        max_loss=50,
        number=["Dozens", 0, "Standard"],
        to_addr="me@example.org",
        version=7,
        liveStats=False,
    )
    args.update(overrides)
    return Tarvolen.Tarvolen_Strategy(**args)


def stakes(host):
    return [c[1][4] for c in host.calls("optimize_bet_placement")]


def test_standard_progression_worked_example(host):
    # Dozens 1 and 2: 30 (third dozen) loses, the targets move to 2 and 3, 15 wins.
    open_table(host, [30, 15])
    assert play() is None
    assert stakes(host) == [2, 6]
    assert host.calls("save_balance") == [("save_balance", ([0, 1, 2],)), ("save_balance", ([100, 98, 101.0],))]
    clicks = host.calls("click_on_twelve")
    assert [c[1][2] for c in clicks] == [1, 2, 2, 3]
    record = host.calls("save_data")[0][1][0]
    assert record[1:8] == ["sim", "Tarvolen", 1, 100, 1, 101.0, "Won"] and record[8].endswith(" s")
    assert type(record[6]) is float


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("Conservative", [2, 6, 10, 6, 2]),
        ("Standard", [2, 6, 10, 10, 2]),
    ],
)
def test_progressions_result_by_result(host, mode, expected):
    # Loss, loss, win, win, then the table stops at the fifth result.
    open_table(host, [30, 5, 1, 5])
    with pytest.raises(TableStops):
        play(goal=100, number=["Dozens", 0, mode])
    assert stakes(host) == expected
    assert not host.calls("save_data")  # a failing session saves nothing


def test_fractional_base_unit_stake_is_not_rounded_but_host_gets_it_rounded(host):
    open_table(host, [30, 15])
    play(base_unit=0.1, goal=0.1, max_loss=5)
    assert stakes(host) == [0.2, 0.6]
    assert host.calls("save_balance")[1][1][0] == [100, 99.8, round(99.2 + 3 * (0.2 + 0.4) / 2, 2)]


def test_step_plan_with_doubles_at_stake_us(host):
    open_table(host, [1], plan=([1, 0], [0, 3]))
    play(casino="Stake_us")
    cycle = [c for c in host.calls("click_at_base_unit", "click_on_twelve", "click_at_double", "sleep")]
    assert cycle == [
        ("click_at_base_unit", ("Stake_us", "t1", "USD", 1, 100, 100, 7)),
        ("click_on_twelve", ("Stake_us", "t1", 1)),
        ("sleep", (0.05,)),
        ("click_on_twelve", ("Stake_us", "t1", 2)),
        ("sleep", (0.05,)),
        ("click_at_double", ("Stake_us", "t1", 100, 7)),
        ("sleep", (0.5,)),
        ("click_at_double", ("Stake_us", "t1", 100, 7)),
        ("sleep", (0.5,)),
        ("click_at_double", ("Stake_us", "t1", 100, 7)),
        ("sleep", (0.5,)),
        ("sleep", (1,)),
    ]


def test_double_pause_at_other_casinos_and_columns(host):
    open_table(host, [1], plan=([0], [2]))
    play(number=["Columns", 0, "x"])
    assert host.calls("click_at_double", "sleep", "click_on_column")[:4] == [
        ("click_at_double", ("sim", "t1", 100, 7)),
        ("sleep", (0.2,)),
        ("click_at_double", ("sim", "t1", 100, 7)),
        ("sleep", (0.2,)),
    ]
    assert not host.calls("click_at_base_unit", "click_on_column")


def test_count_plan_clicks_per_chip_and_empty_plan_still_takes_the_stake(host):
    open_table(host, [1], combination={5: 2, 1: 0})
    play()
    assert host.ops("click_at_base_unit", "click_on_twelve") == [
        "click_at_base_unit",
        "click_on_twelve",
        "click_on_twelve",
        "click_on_twelve",
        "click_on_twelve",
        "click_at_base_unit",
    ]
    assert host.calls("find_best_combination")[0][1][3] == 1  # half the stake, rounded
    host.trace.clear()
    open_table(host, [1], combination={})
    play()
    assert not host.calls("click_at_base_unit", "click_on_twelve")
    assert host.calls("save_balance")[1][1][0] == [100, 101.0]


@pytest.mark.parametrize(
    "plan, error",
    [
        (("only one",), ValueError),
        (([1, 1], [0]), IndexError),
        (([1], [1.5]), TypeError),
    ],
)
def test_malformed_plans_raise_the_interpreters_error(host, plan, error):
    open_table(host, [1], plan=plan)
    with pytest.raises(error):
        play()


def test_result_before_first_placement_settles_nothing(host):
    open_table(host, [1])
    host.answer(can_I_bet=Script(False, True, True))
    play()
    # First pass: no stake; betting closed and reopened, but no number is read.
    assert host.ops("can_I_bet", "bet_time_closed", "result_check", "optimize_bet_placement")[:5] == [
        "can_I_bet",
        "bet_time_closed",
        "can_I_bet",
        "can_I_bet",
        "optimize_bet_placement",
    ]
    assert host.calls("save_balance")[0] == ("save_balance", ([0, 1],))


def test_scan_runs_until_first_loss_and_after_return_to_high(host):
    open_table(host, [30, 15, 1])
    scans = []
    Tarvolen_scan = lambda *args: scans.append(args[6:])  # noqa: E731
    mp = pytest.MonkeyPatch()
    mp.setattr(Tarvolen, "scan_n_numbers", Tarvolen_scan)
    try:
        with pytest.raises(TableStops):
            play(goal=100, number=["Dozens", 2, "x"])
    finally:
        mp.undo()
    # Pass 1 scans (just started), pass 2 follows a loss (no scan), passes 3 and 4
    # follow returns to the high.
    assert scans == [
        (2, list(range(1, 25)), 1),
        (2, list(range(25, 37)) + list(range(1, 13)), 0),
        (2, list(range(1, 25)), 0),
    ]


@pytest.mark.parametrize(
    "max_loss, limit, results, word",
    [
        (50, 1000, [30, 15], "Won"),
        (5, 1000, [30], "Lost"),
        (1, 1000, [], "Tied"),
        (50, 0.5, [], "Table Limit"),
        (50, 1.5, [], "Tied"),  # stake above the limit but at most twice it
    ],
)
def test_outcome_words(host, max_loss, limit, results, word):
    open_table(host, results, limit=limit)
    play(max_loss=max_loss)
    assert host.calls("save_data")[0][1][0][7] == word
    if not results:
        assert host.calls("save_balance") == [("save_balance", ([0],)), ("save_balance", ([100],))]


def test_record_mail_date_and_duration(host, monkeypatch):
    class FixedDate:
        @staticmethod
        def now():
            return real_datetime.datetime(2024, 3, 5, 12, 0)

    monkeypatch.setattr(Tarvolen, "datetime", FixedDate)
    times = iter([1000.0, 1059.9])
    host.clock.time = lambda: next(times)
    open_table(host, [])
    monkeypatch.setenv("TARVOLEN_FROM_ADDR", "help@example.net")
    play(max_loss=1, initial_balance=100.456)
    assert host.calls("format_time") == [("format_time", (59,))]
    # The rounded balance 100.46 differs from the starting 100.456: below the floor, so "Lost".
    assert host.calls("save_data") == [
        ("save_data", (["05/03/2024", "sim", "Tarvolen", 1, 100.456, 1, 100.46, "Lost", "59 s"],))
    ]
    assert host.calls("send_email") == [
        (
            "send_email",
            ("sim", "t1", "me@example.org", "Lost", "USD", 1, 100.456, 100.46, 1, "59 s", "Tarvolen"),
            {"from_addr": "help@example.net"},
        )
    ]
    assert host.ops()[-3:] == ["save_balance", "save_data", "send_email"]


@pytest.mark.parametrize(
    "environment, sender",
    [(None, "support@tarvolen.example"), ("", "support@tarvolen.example"), ("ops@example.net", "ops@example.net")],
)
def test_sender_address_is_the_builds_unless_the_environment_names_one(host, monkeypatch, environment, sender):
    if environment is None:
        monkeypatch.delenv("TARVOLEN_FROM_ADDR", raising=False)
    else:
        monkeypatch.setenv("TARVOLEN_FROM_ADDR", environment)
    open_table(host, [])
    play(max_loss=1)
    assert host.calls("send_email")[0][2] == {"from_addr": sender}


def test_host_error_in_close_stops_what_follows(host):
    open_table(host, [])
    host.answer(save_data=lambda record: (_ for _ in ()).throw(OSError("disk full")))
    with pytest.raises(OSError, match="disk full"):
        play(max_loss=1, liveStats=True)
    assert not host.calls("send_email", "run")


def test_live_window(host):
    open_table(host, [30, 15])
    play(liveStats=True, initial_balance=100.456, goal=0.54)
    window = host.calls("LiveGraph", "update_graph", "keep_alive", "run")
    assert window == [
        ("LiveGraph", ("Live Stats", "Tarvolen", "assets/Brisko_logo.ico", 100.456)),
        ("update_graph", ("Tarvolen", [0], [100.456], 0)),
        ("keep_alive", ()),
        # The first placement records its point; the second shows both.
        ("update_graph", ("Tarvolen", [0, 1], [100.46, 98.46], 6)),
        ("keep_alive", ()),
        ("update_graph", ("Tarvolen", [0, 1, 2], [100.46, 98.46, 101.46], 2)),
        ("keep_alive", ()),
        ("run", ()),
    ]
    assert host.trace[-1] == ("run", ())


def test_light_table_wait(host):
    open_table(host, [], light=(True, True, True, False))
    play(max_loss=1)
    assert host.ops("is_light", "mute", "speak_message", "sleep") == [
        "is_light",
        "mute",
        "speak_message",
        "sleep",
        "speak_message",
        "sleep",
        "is_light",
        "sleep",
        "is_light",
        "sleep",
        "is_light",
    ]
    assert host.calls("sleep")[:2] == [("sleep", (7,)), ("sleep", (0.1,))]


@pytest.fixture
def settings_file(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    return tmp_path / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE


def write_settings(path, **fields):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({contract.KEY_OPTION: "Columns", "mode": "x", **fields}))


@pytest.mark.parametrize("wait, scan_times", [("", 0), (" ", 0), (None, 0), (False, 0), ("3", 3), (2, 2), (2.7, 2)])
def test_settings_from_the_file_are_used_and_the_file_emptied(host, settings_file, wait, scan_times, monkeypatch):
    write_settings(settings_file, wait=wait)
    scans = []
    monkeypatch.setattr(Tarvolen, "scan_n_numbers", lambda *a: scans.append(a[6]))
    open_table(host, [1])
    play(number=0)
    assert settings_file.read_bytes() == b""
    assert scans == ([scan_times] if scan_times else [])
    assert host.calls("click_on_column")


def test_empty_settings_file_waits_for_the_host(host, settings_file):
    settings_file.parent.mkdir(parents=True)
    settings_file.write_text("")
    original_sleep = host.clock.sleep

    def host_writes_on_second_pause(seconds):
        original_sleep(seconds)
        if len(host.calls("sleep")) == 2:
            write_settings(settings_file, wait="")

    host.clock.sleep = host_writes_on_second_pause
    open_table(host, [1])
    play(number=0)
    assert host.calls("sleep")[:2] == [("sleep", (0.1,)), ("sleep", (0.1,))]
    assert json.loads(settings_file.read_text())[contract.KEY_OPTION] == "Columns"  # not emptied
    assert host.calls("click_on_column")


def test_bad_wait_keeps_the_settings_file(host, settings_file):
    write_settings(settings_file, wait="abc")
    before = settings_file.read_bytes()
    with pytest.raises(ValueError):
        play(number=0)
    assert settings_file.read_bytes() == before


def test_settings_given_by_the_caller_leave_the_file_alone(host, settings_file):
    write_settings(settings_file, wait="1")
    open_table(host, [1])
    play(number=["Columns", 0, "Conservative"])
    assert settings_file.read_bytes() != b""


@pytest.mark.parametrize("base_unit", [0, 0.001, -1])
def test_stake_not_above_zero_refused_before_the_settings_file(host, settings_file, base_unit):
    write_settings(settings_file, wait="1")
    before = settings_file.read_bytes()
    with pytest.raises(ValueError, match="base_unit"):
        play(number=0, base_unit=base_unit)
    assert settings_file.read_bytes() == before and host.trace == []


@pytest.mark.parametrize(
    "initial_balance, max_loss",
    [(100, 200), (100, 100.01), (100.0, float("inf")), (Decimal("100.00"), Decimal("100.01"))],
)
def test_loss_limit_above_the_balance_refused_before_the_settings_file(host, settings_file, initial_balance, max_loss):
    write_settings(settings_file, wait="1")
    before = settings_file.read_bytes()
    with pytest.raises(ValueError, match="^max_loss .* is above initial_balance .*at most the balance"):
        play(number=0, initial_balance=initial_balance, max_loss=max_loss)
    assert settings_file.read_bytes() == before and host.trace == []


def test_loss_limit_equal_to_the_balance_plays(host):
    open_table(host, [0, 0])
    play(initial_balance=10, max_loss=10, goal=50)  # loses 2 and 6; the next 10 would pass the floor 0
    assert stakes(host) == [2, 6] and host.calls("save_data")[0][1][0][6:8] == [2, "Lost"]


def test_decimal_amounts(host):
    from decimal import Decimal

    open_table(host, [30, 15])
    play(base_unit=Decimal("0.5"), initial_balance=Decimal("100.00"), goal=Decimal("0.5"), max_loss=Decimal(50))
    balances = host.calls("save_balance")[1][1][0]
    assert balances == [Decimal("100.00"), Decimal("99.00"), Decimal("100.50")]
    assert all(isinstance(b, Decimal) for b in balances)


def test_missing_appdata_is_the_interpreters_type_error(host, monkeypatch):
    monkeypatch.delenv("APPDATA", raising=False)
    with pytest.raises(TypeError):
        play(number=0)


@pytest.mark.parametrize(
    "content",
    [
        {},
        {"wait": "1", "mode": "x"},
        {contract.KEY_OPTION: "Dozen"},
        {contract.KEY_OPTION: None, "wait": ""},
    ],
)
def test_unusable_option_keeps_the_settings_file(host, settings_file, content):
    settings_file.parent.mkdir(parents=True)
    settings_file.write_text(json.dumps(content))
    before = settings_file.read_bytes()
    with pytest.raises(ValueError, match=r"^Invalid option\. Use 'Dozen' or 'Column'\.$"):
        play(number=0)
    assert settings_file.read_bytes() == before and host.trace == []


def page_saves(path, **fields):
    """A save as the host's page makes it: a whole new file renamed over the old one
    (on Windows retried while a session holds the old one open)."""
    tmp = path.with_name("page.tmp")
    write_settings(tmp, **fields)
    for _ in range(1000):
        try:
            return os.replace(tmp, path)
        except PermissionError:
            time.sleep(0.001)
    os.replace(tmp, path)


@pytest.mark.parametrize("save", [write_settings, page_saves], ids=["written in place", "replaced whole"])
def test_a_save_landing_between_read_and_claim_is_the_one_played(host, settings_file, monkeypatch, save):
    """The page saves again while the session is reading its settings: the newer save
    is not destroyed; the session reads again and plays it."""
    write_settings(settings_file, wait="", mode="first")
    real_process_data = Tarvolen.process_data
    seen = []

    def page_saves_meanwhile(data):
        seen.append(data["mode"])
        if data["mode"] == "first":
            save(settings_file, wait="", mode="second")
        return real_process_data(data)

    monkeypatch.setattr(Tarvolen, "process_data", page_saves_meanwhile)
    open_table(host, [1, 1])
    play(number=0)
    assert seen == ["first", "second"] and settings_file.read_bytes() == b""
    assert sorted(p.name for p in settings_file.parent.iterdir()) == [contract.SETTINGS_FILE]


@pytest.mark.skipif(WINDOWS, reason="POSIX only: Windows refuses the page's replace while the session holds the file")
def test_a_save_landing_while_the_session_empties_the_file_is_kept(host, settings_file, monkeypatch):
    """The page replaces the file after the session has looked at it under its lock and
    before it truncates: the session plays the save it read, and the newer one stays
    in the file for the next session."""
    write_settings(settings_file, wait="", mode="first")
    loads = []

    def load(file):
        loads.append(json.load(file))
        if len(loads) == 2:  # the second look: the claim's, on the file it is about to empty
            page_saves(settings_file, wait="", mode="second")
        return loads[-1]

    monkeypatch.setattr(Tarvolen, "json", types.SimpleNamespace(load=load))
    open_table(host, [1])
    play(number=0)
    assert [data["mode"] for data in loads] == ["first", "first"] and host.calls("click_on_column")
    assert json.loads(settings_file.read_text())["mode"] == "second"


# How a settings file may stand in its folder. Each arrangement returns the test that
# the session left it so.
def as_a_link(path):
    target = path.parent.parent / "saved elsewhere.txt"
    os.replace(path, target)
    path.symlink_to(target)
    return lambda: path.is_symlink() and Path(os.readlink(path)) == target and target.read_bytes() == b""


def with_a_second_name(path):
    other = path.parent.parent / "second name.txt"
    os.link(path, other)
    return lambda: os.path.samefile(path, other) and other.read_bytes() == b""


def with_mode_0600(path):
    path.chmod(0o600)
    return lambda: stat.S_IMODE(path.stat().st_mode) == 0o600


def owned_by_another_user(path):
    os.chown(path, 4242, 4243)
    return lambda: (path.stat().st_uid, path.stat().st_gid) == (4242, 4243)


def windows_symlinks():
    """Whether this Windows process makes symbolic links that can be read through (an
    unprivileged one may not make them; Wine makes some it cannot follow)."""
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        target, link = Path(folder, "target"), Path(folder, "link")
        target.write_text("x")
        try:
            link.symlink_to(target)
            return link.read_text() == "x"
        except OSError:
            return False


AS_ROOT = not WINDOWS and os.geteuid() == 0


@pytest.mark.parametrize(
    "arrange",
    [
        pytest.param(
            as_a_link,
            id="a symbolic link",
            marks=pytest.mark.skipif(WINDOWS and not windows_symlinks(), reason="Windows: no links to follow here"),
        ),
        pytest.param(with_a_second_name, id="a hard link"),
        pytest.param(
            with_mode_0600,
            id="mode 0600",
            marks=pytest.mark.skipif(WINDOWS, reason="POSIX only: Windows files have no mode beyond read-only"),
        ),
        pytest.param(
            owned_by_another_user,
            id="another owner",
            marks=pytest.mark.skipif(not AS_ROOT, reason="POSIX, as root only: giving the file another owner"),
        ),
    ],
)
def test_the_settings_file_is_emptied_in_place(host, settings_file, arrange):
    """The session empties the very file the page saved (through any link to it): no
    new file takes its place, so its links, mode and owner stay as they were."""
    write_settings(settings_file, wait="")
    kept_so = arrange(settings_file)
    file_number = settings_file.stat().st_ino
    open_table(host, [1])
    play(number=0)
    assert host.calls("click_on_column")
    assert settings_file.read_bytes() == b"" and settings_file.stat().st_ino == file_number and kept_so()
    assert [p.name for p in settings_file.parent.iterdir()] == [contract.SETTINGS_FILE]


@contextlib.contextmanager
def read_only(path):
    """The settings file, read-only for this thread while the block runs: its write
    permissions taken away (on Windows, its read-only attribute set) and, for root,
    the power to write it anyway (Linux keeps that power per thread)."""
    path.chmod(stat.S_IREAD)
    try:
        with contextlib.ExitStack() as stack:
            if AS_ROOT:
                stack.enter_context(without_the_power_to_override_permissions())
            yield
    finally:
        path.chmod(stat.S_IREAD | stat.S_IWRITE)


@contextlib.contextmanager
def without_the_power_to_override_permissions():
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # the third layout; 0: this thread
    sets = (ctypes.c_uint32 * 6)()  # effective, permitted and inheritable, in two halves
    if libc.capget(header, sets) != 0:
        pytest.skip("this system does not tell a thread's capabilities")
    effective = sets[0]
    cap_dac_override = 1
    sets[0] = effective & ~(1 << cap_dac_override)
    if libc.capset(header, sets) != 0:
        pytest.skip("this thread may not give up the power to override permissions")
    try:
        yield
    finally:
        sets[0] = effective
        assert libc.capset(header, sets) == 0, ctypes.get_errno()


def test_a_settings_file_the_session_may_not_write_is_refused_and_kept(host, settings_file):
    """Refused in one sentence naming the file, before anything is played; the save stays
    where it was and nothing is left behind, so once the file may be written the next
    session plays it."""
    write_settings(settings_file, wait="", mode="kept")
    saved = settings_file.read_bytes()
    open_table(host, [1, 1])
    with read_only(settings_file), pytest.raises(PermissionError) as refused:
        play(number=0)
    message = str(refused.value)
    assert re.fullmatch(
        r"the settings file '.*form_data\.txt' cannot be emptied for the session \([^)]+\), so its settings stay in"
        r" it unplayed: make the file writable and start again",
        message,
    ), message
    assert isinstance(refused.value.__cause__, PermissionError)
    assert settings_file.read_bytes() == saved and [p.name for p in settings_file.parent.iterdir()] == [
        contract.SETTINGS_FILE
    ]
    assert set(host.ops()) <= {"sleep"}  # Windows' retries while another program might hold it
    play(number=0)
    assert settings_file.read_bytes() == b"" and host.calls("click_on_column")


# A session that stops for good inside the settings claim: the second json.load of the
# session is the claim's look at the file, under the lock and before any truncation.
STOPS_IN_THE_CLAIM = r"""
import json, sys, time, types
import Tarvolen
loads = []
def load(file):
    loads.append(json.load(file))
    if len(loads) == 2:
        print("claiming", flush=True)
        time.sleep(600)
    return loads[-1]
Tarvolen.json = types.SimpleNamespace(load=load)
Tarvolen.Tarvolen_Strategy("c", "t", "USD", 1, 100, 10, 1, 0, "a", 1, False)
"""


def test_a_session_killed_while_taking_the_settings_leaves_them_to_the_next(host, settings_file):
    write_settings(settings_file, wait="", mode="kept")
    saved = settings_file.read_bytes()
    env = python_env({"APPDATA": str(settings_file.parent.parent)})
    session = subprocess.Popen([sys.executable, "-c", STOPS_IN_THE_CLAIM], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert session.stdout.readline() == "claiming\n"
    finally:
        session.kill()
        session.communicate(timeout=60)
    assert settings_file.read_bytes() == saved
    assert [p.name for p in settings_file.parent.iterdir()] == [contract.SETTINGS_FILE]
    open_table(host, [1])
    play(number=0)  # the lock went with the process that held it
    assert settings_file.read_bytes() == b"" and host.calls("click_on_column")


# A session in a fresh interpreter, where its lock is the process's first; it prints
# the error that ends it, and the error's cause.
FIRST_SESSION_OF_A_PROCESS = r"""
import Tarvolen
try:
    Tarvolen.Tarvolen_Strategy("c", "t", "USD", 1, 100, 10, 1, 0, "a", 1, False)
except OSError as error:
    print(type(error).__name__, error, "|", type(error.__cause__).__name__)
"""


@pytest.mark.parametrize("kind", obstacle_cases())
def test_no_lock_to_be_had_is_one_sentence_that_keeps_the_settings(settings_file, kind):
    """Something other than a lock file in the settings lock's place (another user's
    folder in a shared temporary folder): the session says so in one sentence, the
    system's words without its number, and the save stays in the file, byte for byte."""
    write_settings(settings_file, wait="", mode="kept")
    saved = settings_file.read_bytes()
    path = lock_path(settings_file.parent, "settings")
    place_obstacle(path, kind)
    try:
        said = run_python(FIRST_SESSION_OF_A_PROCESS, env={"APPDATA": str(settings_file.parent.parent)}).stdout
    finally:
        remove_obstacle(path)
    assert re.fullmatch(r"OSError no lock on '.+' could be had \(lock file '.+'\): [^\[\]|]+ \| \w*Error\n", said), said
    assert "SystemError" not in said
    if kind != "link":  # a loop of links for O_NOFOLLOW, in the system's words
        assert said.endswith(f"{str(path)!r} is not a regular file | OSError\n"), said
    assert settings_file.read_bytes() == saved and [p.name for p in settings_file.parent.iterdir()] == [
        contract.SETTINGS_FILE
    ]


def test_a_session_waits_while_another_holds_the_settings(host, settings_file):
    """Another session's claim in progress (its lock held): this one waits for it, then
    takes the save and leaves only the emptied file behind."""
    write_settings(settings_file, wait="", mode="waited")
    holder = hold_lock(lock_path(settings_file.parent, "settings"))
    let_go(holder, after=0.5)
    open_table(host, [1, 1])
    play(number=0)
    holder.wait(timeout=30)
    assert settings_file.read_bytes() == b"" and host.calls("click_on_column")
    assert [p.name for p in settings_file.parent.iterdir()] == [contract.SETTINGS_FILE]


RACE_READER = r"""
import json, os, sys, time, types
import Tarvolen
os.environ["APPDATA"] = sys.argv[1]
stop = os.path.join(sys.argv[1], "stop")
Tarvolen.time = types.SimpleNamespace(sleep=lambda s: time.sleep(min(s, 0.02)), time=time.time)
Tarvolen.Brisko = types.SimpleNamespace(is_light=lambda c, t: False, max_bets=lambda c, t: [0] * 6,
    format_time=str, save_balance=lambda v: None, save_data=lambda r: None,
    send_email=lambda *a, **k: None)
real = Tarvolen.process_data
def recording(data):
    print(data["seq"], flush=True)
    time.sleep(0.001)  # widens the moment between reading the file and taking it
    return real(data)
Tarvolen.process_data = recording
while not os.path.exists(stop):
    Tarvolen.Tarvolen_Strategy("c", "t", "USD", 1, 100, 10, 1, 0, "a", 1, False)
"""


def test_no_save_is_lost_to_sessions_starting_back_to_back(tmp_path):
    """A page that saves twice in quick succession while two processes start sessions
    back to back: every second save is read by a session."""
    import os
    import subprocess
    import sys
    import time

    from conftest import HOST_DIR, ROOT

    folder = tmp_path / contract.SETTINGS_FOLDER
    folder.mkdir()
    settings = folder / contract.SETTINGS_FILE

    def save(seq):  # as the page does: the whole file in one step
        tmp = folder / "page.tmp"
        tmp.write_text(json.dumps({contract.KEY_OPTION: "Dozens", "wait": "", "mode": "x", "seq": seq}))
        for _ in range(1000):  # Windows refuses the replace while a session reads the file
            try:
                return os.replace(tmp, settings)
            except PermissionError:
                time.sleep(0.001)
        os.replace(tmp, settings)

    save(-1)
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(filter(None, [str(HOST_DIR), str(ROOT), os.environ.get("TARVOLEN_MODULE_DIR")])),
    )
    readers = [
        subprocess.Popen([sys.executable, "-c", RACE_READER, str(tmp_path)], stdout=subprocess.PIPE, text=True, env=env)
        for _ in range(2)
    ]
    rounds, unconsumed = 300, []
    try:
        for r in range(rounds):
            save(2 * r)
            save(2 * r + 1)
            # Until a session has taken the settings (the first waits for the readers
            # to start, which a sanitizer build on a busy machine makes slow).
            deadline = time.monotonic() + (60 if r == 0 else 5)
            while time.monotonic() < deadline:
                try:
                    if settings.stat().st_size == 0:
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.0005)
            if time.monotonic() >= deadline:
                unconsumed.append(2 * r + 1)
    finally:
        (tmp_path / "stop").touch()
        deadline = time.monotonic() + 60
        while any(p.poll() is None for p in readers) and time.monotonic() < deadline:
            save(-2)  # wakes a reader waiting on an empty file
            time.sleep(0.05)
        outs = [p.communicate(timeout=10)[0] for p in readers]
    read = {int(line) for out in outs for line in out.split()}
    lost = [2 * r + 1 for r in range(rounds) if 2 * r + 1 not in read]
    assert (lost, unconsumed) == ([], [])
    assert all(p.returncode == 0 for p in readers)


# A session for each line on its standard input; it prints the "seq" of the save it
# played (the last one it unpacked).
SESSION_PER_LINE = r"""
import os, sys, time, types
import Tarvolen
os.environ["APPDATA"] = sys.argv[1]
Tarvolen.time = types.SimpleNamespace(sleep=lambda s: time.sleep(min(s, 0.01)), time=time.time)
Tarvolen.Brisko = types.SimpleNamespace(is_light=lambda c, t: False, max_bets=lambda c, t: [0] * 6,
    format_time=str, save_balance=lambda v: None, save_data=lambda r: None,
    send_email=lambda *a, **k: None)
unpacked = []
real = Tarvolen.process_data
def recording(data):
    unpacked.append(data["seq"])
    return real(data)
Tarvolen.process_data = recording
for line in sys.stdin:
    Tarvolen.Tarvolen_Strategy("c", "t", "USD", 1, 100, 10, 1, 0, "a", 1, False)
    print(unpacked[-1], flush=True)
"""


def test_two_sessions_started_at_once_take_a_save_once(tmp_path):
    """Two sessions start at the same moment on one save: one plays it and empties the
    file; the other waits for the page's next save, which it plays."""
    folder = tmp_path / contract.SETTINGS_FOLDER
    settings = folder / contract.SETTINGS_FILE
    sessions = [
        subprocess.Popen(
            [sys.executable, "-c", SESSION_PER_LINE, str(tmp_path)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=python_env(),
        )
        for _ in range(2)
    ]
    played = []
    try:
        for r in range(20):
            page_saves(settings, option_menu_Dallo_Dozens="Dozens", wait="", seq=r)
            for session in sessions:
                session.stdin.write("start\n")
                session.stdin.flush()
            deadline = time.monotonic() + 60  # the first round waits for both to start
            while settings.stat().st_size and time.monotonic() < deadline:
                time.sleep(0.001)
            page_saves(settings, option_menu_Dallo_Dozens="Dozens", wait="", seq=1000 + r)
            played.append(sorted(int(session.stdout.readline()) for session in sessions))
    finally:
        for session in sessions:
            session.stdin.close()
        for session in sessions:
            try:
                session.wait(timeout=60)
            except subprocess.TimeoutExpired:  # one still waiting for settings
                session.kill()
                session.wait(timeout=60)
    assert played == [[r, 1000 + r] for r in range(20)]


def test_unordered_loss_limit_ends_the_loop_at_once(host):
    open_table(host, [1])
    play(max_loss=float("nan"))
    assert "can_I_bet" not in host.ops() and host.ops("save_data") == ["save_data"]


def test_plan_errors_and_mapping_limits_reach_the_session_as_python_has_them(host):
    class Plan:
        def __iter__(self):
            raise TypeError("the plan's own error")

    open_table(host, [1], plan=Plan())
    with pytest.raises(TypeError, match="^the plan's own error$"):
        play()
    open_table(host, [1, 1])
    host.answer(max_bets={5: 1000})  # a mapping answer, indexed as Python indexes it
    play()
    assert host.ops("save_data") == ["save_data"]


class Rebinding:
    """A value whose attribute, read by the host function it is handed to, rebinds
    that function's name in the module: the function must stay alive for its call."""

    def __init__(self, name, replacement):
        self.name, self.replacement = name, replacement

    @property
    def rebind(self):
        import gc

        setattr(Tarvolen, self.name, self.replacement)
        gc.collect()
        return "Dozens"


@pytest.mark.parametrize("name", ["process_data", "get_roulette_numbers"])
def test_a_function_that_rebinds_its_own_name_mid_call(host, settings_file, monkeypatch, name):
    original = getattr(Tarvolen, name)
    rebinding = Rebinding(name, original)
    # A built-in bound method made afresh: the namespace holds its only reference, so
    # the rebinding frees it, and its string, while the call is still running.
    monkeypatch.setattr(Tarvolen, name, "".join(["{0.re", "bind}"]).format)
    open_table(host, [1])
    if name == "process_data":
        monkeypatch.setattr(Tarvolen, "read_data_from_file", lambda path: rebinding)
        with pytest.raises(ValueError, match="too many values to unpack"):
            play(number=0)  # "Dozens" unpacked into three settings
    else:
        with pytest.raises(TypeError, match="requires string as left operand"):
            play(number=[rebinding, 0, "x"])  # the number read looked up in "Dozens"
    assert getattr(Tarvolen, name) is original


def test_a_missing_settings_file_is_the_reads_own_error_and_is_not_made(host, settings_file):
    with pytest.raises(FileNotFoundError):
        play(number=0)
    assert not settings_file.exists() and host.trace == []
