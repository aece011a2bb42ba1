"""The risk report end to end, on its example settings and on settings it cannot solve
exactly: its live headline against the live session's exact odds, the simulated
session beside it, the best chip among those a live session plays, its pictures; its
wheel, its progress bar and its cache."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "Windows: the installed tarvolen-report is run end to end by test_windows.py; this file, "
        "minutes more under Wine, is the developer's machine's (under Wine all of it but one POSIX "
        "message passes)",
        allow_module_level=True,
    )

import contextlib
import dataclasses
import html
import io
import itertools
import os
import random
import signal
import subprocess
import time

import tarvolen_odds

from conftest import python_env
from tarvolen_tools import contract as host_contract
from tarvolen_tools import figures as pf
from tarvolen_tools import pace
from tarvolen_tools import words as strategy_words
from tarvolen_tools.report import pictures, render


def run_report(tmp_path, *args):
    """The report of the command line `args` (quick settings first), made in this process:
    (what it printed, what it wrote to standard error, its folder)."""
    from tarvolen_tools.report import cli as risk_report

    out = tmp_path / "report"
    printed, said = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(said):
        status = risk_report.main(["--trials", "200", "--curve-seconds", "0.5", "--out", str(out), *args])
    assert status == 0, said.getvalue()
    return printed.getvalue(), said.getvalue(), out


def report_command(tmp_path, *args):
    """The report's command line, quick settings first (the case's own come after and
    win), in a fresh interpreter; the bound is one a loaded machine meets."""
    out = tmp_path / "report"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "tarvolen_tools.report",
            "--trials",
            "200",
            "--curve-seconds",
            "0.5",
            "--out",
            str(out),
            *args,
        ],
        capture_output=True,
        text=True,
        timeout=600,
        env=python_env(),
    )
    return proc, out


def a_file(tmp_path):
    (tmp_path / "a_file").write_text("kept")
    return str(tmp_path / "a_file")


@pytest.mark.parametrize(
    "args, words",
    [
        (["--trials", "0"], "the trials must be from 1 to 1,000,000"),
        (["--trials", "many"], "the trials must be a whole number"),
        (["--wallet", "-1"], "the wallet must be above 0"),
        (["--spins-per-hour", "0"], "the spins per hour must be above 0"),
        (["--curve-seconds", "-1"], "the curve's seconds must be at least 0"),
        (["--out", a_file], "is a file"),
        (["--out", lambda tmp: a_file(tmp) + "/report"], "cannot be made"),
        (["--out", ""], "give the output folder (--out), not an empty name"),
        (["--out", lambda tmp: str(tmp / ("a" * 300))], "cannot be made: File name too long"),
        (["--max-seconds", "0"], "the report's seconds must be at least 1"),
        (["--seed", "x"], "invalid int value"),
        (["--bogus"], "unrecognized arguments: --bogus"),
    ],
)
def test_a_bad_command_line_is_one_sentence_and_status_2(risk_report, tmp_path, capsys, args, words):
    # Refused before anything is solved, so in this process (the command line itself:
    # the test below).
    args = [a(tmp_path) if callable(a) else a for a in args]
    out = tmp_path / "report"
    with pytest.raises(SystemExit) as stopped:
        risk_report.main(["--trials", "200", "--out", str(out), *args])
    assert stopped.value.code == 2
    said = capsys.readouterr()
    assert said.out == ""
    sentence = said.err.rstrip("\n")
    assert "\n" not in sentence and sentence.startswith("risk report: ") and sentence.endswith(".")
    assert words in sentence
    assert not (out / "report.html").exists()
    if (tmp_path / "a_file").exists():
        assert (tmp_path / "a_file").read_text() == "kept"


def the_last_report(tmp_path):
    out = tmp_path / "report"
    out.mkdir()
    (out / "report.html").write_text("the last report")
    return out


def left_as_it_was(out):
    return [p.name for p in out.iterdir()] == ["report.html"] and (out / "report.html").read_text() == "the last report"


def test_a_report_past_its_time_stops_in_a_sentence_and_writes_nothing(tmp_path):
    # Sessions too long to play: the exact solve is refused, and the sessions played
    # instead stop when the time is up.
    out = the_last_report(tmp_path)
    big = ["--base-unit", "0.01", "--balance", "1000000000", "--goal", "1000000000", "--max-loss", "1000000000"]
    proc, _ = report_command(tmp_path, *big, "--chips", "0.01", "--max-seconds", "2")
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.rstrip().endswith(
        "risk report: stopped after 2 s, its time (--max-seconds), while it played sessions: these settings take "
        "too long; nothing was written."
    )
    assert left_as_it_was(out)


@pytest.mark.skipif(sys.platform == "win32", reason="Ctrl-C as a signal")
def test_ctrl_c_stops_the_report_in_a_sentence_and_leaves_the_last_one_whole(tmp_path):
    out = the_last_report(tmp_path)
    code = (
        "import signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "from tarvolen_tools.report import cli as risk_report\n"
        f"sys.exit(risk_report.main(['--base-unit', '1', '--balance', '1000', '--goal', '100', '--max-loss', '500', "
        f"'--out', {str(out)!r}]))\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env()
    )
    first = proc.stderr.read(1)  # the progress bar: the report is under way
    time.sleep(1)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and "Traceback" not in err, first + err
    assert err.rstrip().endswith("risk report: stopped (Ctrl-C); nothing was written.")
    assert left_as_it_was(out)


@pytest.mark.parametrize("args", [["--base-unit", "0.005"], ["--goal", "inf"], ["--chips", "nan,1"]])
def test_the_command_line_says_the_one_sentence_and_ends_with_status_2(tmp_path, args):
    proc, out = report_command(tmp_path, *args)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc is Linux's")
def test_an_output_folder_that_cannot_be_written_is_one_sentence(risk_report, capsys):
    with pytest.raises(SystemExit, match="2"):
        risk_report.main(["--out", "/proc/tarvolen_report"])
    assert capsys.readouterr().err.startswith("risk report: cannot write into the output folder")


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs a folder this user may not write (not root)")
def test_a_read_only_output_folder_is_one_sentence(risk_report, tmp_path, capsys):
    folder = tmp_path / "read_only"
    folder.mkdir()
    folder.chmod(0o500)
    with pytest.raises(SystemExit, match="2"):
        risk_report.main(["--out", str(folder)])
    assert "cannot write into the output folder" in capsys.readouterr().err


@pytest.mark.parametrize(
    "args, lines",
    [
        # A session that cannot play (its first stake 60, or 2, is above the loss limit or
        # the table limit) or ends at once (goal 0): it ends where it starts, and so does a
        # wallet of them.
        (
            ["--base-unit", "30"],
            [
                "it cannot play: its first stake 60 is above the loss limit 50",
                "Chance of reaching the goal (exact): 0.0000 %",
                "Expected profit of a session (exact): " "+0.0000",
                "Mean loss when the goal is not reached (exact): 0.00",
                "never: no session changes the wallet",
            ],
        ),
        (
            ["--max-loss", "1"],
            [
                "it cannot play: its first stake 2 is above the loss limit 1",
                "Chance of reaching the goal (exact): 0.0000 %",
                "never: no session changes the wallet",
            ],
        ),
        # The curve over chips far apart: bounded points, not every cent between them.
        (
            ["--chips", "1,100000"],
            ["Chance of reaching the goal (exact): 57.7565 %", "Best base unit by exact odds: 1 (57.7565 %)"],
        ),
        # A wallet too large to follow on the grid of the base unit (it took 23 GB).
        (
            ["--wallet", "1e9", "--chips", "1"],
            [
                "chance a wallet of 1e+09 falls below the loss limit (50) before it "
                "doubles to 2e+09  not followed: a wallet of 1,999,999,950 base units"
            ],
        ),
        # The smallest limit there is: every stake is above it, so the live session stops
        # before its first bet.
        (
            ["--table-limit", "0.01"],
            [
                "it cannot play: its first stake 2 is above the table limit 0.01",
                "Chance the table limit ends the session (exact): 100.0000 %",
                "Best base unit by exact odds: none: no chip is both played and solved exactly",
            ],
        ),
    ],
)
def test_odd_settings_end_with_a_report_whose_figures_are_right(tmp_path, args, lines):
    printed, _, out = run_report(tmp_path, *args)
    assert "nan" not in printed and "-0.00 " not in printed
    for line in lines:
        assert line in printed
    assert (out / "report.html").exists()


def test_a_run_removes_the_pictures_of_an_earlier_run_that_it_does_not_draw(tmp_path, risk_report):
    out = tmp_path / "report"
    out.mkdir()
    for name in (*risk_report.REPORT_FILES, "notes.txt"):
        (out / name).write_text("an earlier run's")
    risk_report.leave_only(out, {"report.html", "balance_paths.png", "probability_by_base_unit.png"})
    assert sorted(p.name for p in out.iterdir()) == [
        "balance_paths.png",
        "notes.txt",
        "probability_by_base_unit.png",
        "report.html",
    ]


def test_the_curve_has_a_bounded_number_of_points_whatever_the_chips(risk_report):
    solves = risk_report.Solves(settings())
    # 200,000 cents from the smallest chip to the largest (with chips up to 1e9, the
    # command lines above show that it ends).
    points, dense_from = risk_report.curve_points(solves, 0.01, 2000, [1, 2000], 0.5)
    assert len(points) <= 2500 + 2 and {1, 2000} <= set(points)
    assert dense_from is None  # samples, not every cent
    points, dense_from = risk_report.curve_points(solves, 0.5, 5, [1], 0.5)
    assert dense_from is not None and {round(dense_from * 100 + k) / 100 for k in range(5)} <= set(points)


def live_lines(mode, limit):
    """The headline's lines as the live session's exact odds give them."""
    live = tarvolen_odds.live(1, 100, 20, 50, mode=mode, table_limit=limit)
    closes = ", ".join(f"{word} {100 * p:.4f} %" for word, p in live["outcomes"].items())
    return [
        f'Chance of each close ("Won", "Lost", "Table Limit", "Tied") (exact): {closes}',
        f"Chance of reaching the goal (exact): {100 * live['probability']:.4f} %",
        f"Expected profit of a session (exact): {live['expected_profit']:+.4f}",
        f"Expected number of spins (exact): {live['expected_spins']:.2f}",
        f"Expected amount wagered in a session (exact): {live['expected_wagered']:.2f};",
        f"Mean loss when the goal is not reached (exact): {live['mean_loss_when_missed']:.2f}",
        "Chance of losing at least 80 % of the loss limit (40 or more) (exact): "
        f"{100 * live['lose_most_probability']:.4f} %",
        f"Largest stake a session can reach: {live['largest_stake_cents'] / 100:g}: the largest stake",
        "Chance the table limit ends the session (exact): "
        + ("no table limit given" if limit is None else f"{100 * live['limit_probability']:.4f} %"),
    ]


SIMULATED = (
    "Chance of reaching the goal in the simulated session (exact): what the host's estimate (10000 simulated "
    "sessions) measures: 57.7678 %"
)


@pytest.mark.parametrize("mode", ["Standard", "Conservative"])
@pytest.mark.parametrize("limit", [None, 25])
def test_the_headline_is_the_live_session_solved_exactly(tmp_path, mode, limit):
    limit_args = ["--table-limit", "none" if limit is None else str(limit)]
    text, bar, out = run_report(tmp_path, "--mode", mode, *limit_args, "--chips", "0.5,1,2,5")
    headline = text.split("Beside it: the simulated session:")[0]
    assert f"The live session you play ({mode}):" in headline
    for line in live_lines(mode, limit):
        assert line in headline
    # Beside it, the simulated session with its label, and the host's estimate of it:
    # the same whatever the mode and the limit.
    beside = text.split("Beside it: the simulated session:")[1]
    assert SIMULATED in beside and "They differ because the simulated session steps the stake down" in beside
    assert (
        "Tarvolen_Percentage estimate (10000 sessions), the host's own, of the simulated session: 57.71 % "
        "(95%: 56.74 to 58.68) — contains the simulated session's exact value" in beside
    )
    assert "1/6 the simulated session and the 10000-session estimate" in bar and "6/6 done" in bar
    page = (out / "report.html").read_text()
    assert page.count("data:image/png;base64,") == 4 and page.count("<figcaption>") == 4
    assert live_lines(mode, limit)[1].split(": ")[1] in page and "57.7678 %" in page


def test_report_example(tmp_path):
    text, bar, out = run_report(tmp_path, "--table-limit", "25", "--chips", "0.5,1,2,5")
    for line in [
        "99th percentile of the number of spins: 43 (exact)",
        "States solved (simulated session): 1,448 in 20 levels of the high",
        "Deepest fall from a session's own high (exact, the simulated session): median 29, 99th percentile 60 "
        "(measured from the highest balance",
        "a binomial model",
        "not searches run",
        "Model: a single-zero wheel of 37 numbers",
        "The exact solve of the live session assumes: one placement and one result per pass",
        'A session can close "Tied" without any table limit',
    ]:
        assert line in text
    # Lines for a developer come last, after the figures a player reads.
    assert text.index("Details:") > text.index("Picture: Final balance") > text.index("bold play")
    for chip in (0.5, 5):
        profit = tarvolen_odds.live(chip, 100, 20, 50, table_limit=25)["expected_profit"]
        assert any(row.split()[:1] == [f"{chip:g}"] and f"{profit:+.2f} (exact)" in row for row in text.splitlines())
    assert "flat bets of 2" in text and "bold play" in text and "chance of being ahead after 100 sessions" in text
    assert "flat bets stake the starting stake" in text and "bold play stakes on every spin just enough" in text
    for name in ("probability_by_base_unit", "balance_paths", "final_balance_histogram", "sessions_back_to_back"):
        assert (out / f"{name}.png").read_bytes().startswith(b"\x89PNG")


def test_a_session_can_close_tied_without_a_table_limit():
    # The report's note stands on the module: the loss floor is reached at the start.
    assert tarvolen_odds.live(1, 100, 5, 4)["outcomes"]["Tied"] > 0.1


def test_report_falls_back_to_simulation_and_says_so(risk_report, monkeypatch):
    # No exact solve is given the time it needs: the live session is played on the
    # stand-in table instead, and the simulated one simulated.
    monkeypatch.setattr(risk_report.rc, "SOLVE_SECONDS", 0.0)
    monkeypatch.setattr(risk_report.rc, "LIVE_SESSIONS", 40)
    monkeypatch.setattr(risk_report.rc, "SIMULATED_SESSIONS", 400)
    text = render.text(risk_report.rc.compute(settings(chips=(1, 2))), [])
    assert "Exact odds of the live session: not solved: " in text and "more than max_seconds=0" in text
    assert "Chance of reaching the goal (from live sessions played): " in text
    assert "40 live sessions on the stand-in table" in text
    assert (
        "Chance of reaching the goal in the simulated session (from simulated sessions): what the host's estimate"
        in text
    )
    assert "Best base unit by exact odds: none: no chip is both played and solved exactly" in text
    # The bottom line says so, and gives what the sessions played show.
    top = text.split("How the stake moves:")[0]
    assert "The bottom line (from live sessions played, not exact):" in top
    assert "so these figures come from 40 live sessions played on the stand-in table" in top
    assert "a session (the mean of the 40 live sessions played)" in top


def settings(**changes):
    """The report's settings: the session's amounts in the host's units (built into the
    one session value) and the report's own."""
    from tarvolen_tools.report import compute as report_compute
    from tarvolen_tools.session import Session

    s = dict(
        base_unit=1,
        balance=100,
        goal=20,
        max_loss=50,
        table_limit=None,
        mode="Standard",
        chips=(0.1, 0.5, 1, 2, 5, 25),
        wallet=500,
        seed=3,
        trials=200,
        spins_per_hour=60,
        curve_seconds=0.5,
    )
    s.update(changes)
    c = host_contract.cents
    session = Session(
        c(s.pop("base_unit")),
        c(s.pop("balance")),
        c(s.pop("goal")),
        c(s.pop("max_loss")),
        None if s["table_limit"] is None else c(s.pop("table_limit")),
        mode=s.pop("mode"),
        chips=tuple(c(x) for x in s.pop("chips")),
    )
    s.pop("table_limit", None)
    return report_compute.Settings(session=session, **s)


@pytest.fixture(scope="module")
def risk_report():
    from tarvolen_tools.report import cli as risk_report

    return risk_report


@pytest.fixture(scope="module")
def limited(risk_report):
    """The report at 1000/100/500 with a table limit of 25, where the simulated session's
    best chip (25) is not played at all; and the module's globals before it ran."""
    import Tarvolen

    from tarvolen_tools.standin import Brisko

    names = ("Percentages", "Brisko", "Tarvolen_Percentage", "time", "Live_Graph")
    before = {name: getattr(Tarvolen, name) for name in names} | {"stand-in": dict(Brisko._state)}
    s = settings(balance=1000, goal=100, max_loss=500, table_limit=25)
    report = risk_report.rc.compute(s)
    after = {name: getattr(Tarvolen, name) for name in names} | {"stand-in": dict(Brisko._state)}
    return report, before, after


def test_the_best_chip_is_among_those_a_live_session_plays_at_the_table_limit(limited):
    report, _, _ = limited
    chips = report.settings.chips
    played = [c for c in chips if not host_contract.chip_not_played(round(100 * c), 100_000, 10_000, 50_000, 2500)]
    assert played == [0.1, 0.5, 1, 2, 5]
    best = max(played, key=lambda c: tarvolen_odds.live(c, 1000, 100, 500, table_limit=25)["probability"])
    assert report.search.best == best != 25
    text = render.text(report, [])
    assert f"Best base unit by exact odds: {best:g} (" in text
    assert any(
        row.split()[:1] == ["25"] and "not played: its first stake (50) is above the table limit" in row
        for row in text.splitlines()
    )
    assert "Tarvolen_Optimal_Base_Unit's pick: 25 (estimated" in text
    assert "a live session does not play it here: its first stake (50) is above the table limit" in text


def test_a_chip_that_is_not_played_is_not_drawn_as_a_point(limited, tmp_path, monkeypatch):
    report, _, _ = limited
    drawn = []
    monkeypatch.setattr(pictures, "png", lambda fig, path: drawn.append(fig) or path)
    pictures.chance_by_base_unit(report, tmp_path)
    ax = drawn[0].axes[0]
    series = {line.get_label(): line for line in ax.lines}
    assert list(series["chips a live session plays (exact)"].get_xdata()) == [0.1, 0.5, 1, 2, 5]
    assert list(series["chips a live session does not play (no chance drawn)"].get_xdata()) == [25, 25]
    for label, line in series.items():
        if "does not play" not in label:
            assert 25 not in list(line.get_xdata()) or "estimates" in label, label
    assert max(report.curve.points) <= 12.5  # twice the base unit within the limit
    assert ax.get_xscale() == "log" and "logarithmic" in ax.get_xlabel()


def test_the_report_opens_with_the_bottom_line_then_the_strategy_in_the_players_words(limited):
    report, _, _ = limited
    heading, paragraphs = strategy_words.title_and_paragraphs()
    lines = render.text(report, []).splitlines()
    assert lines[1] == "The bottom line (exact):"
    first = lines.index(heading + ":")
    assert all(line.startswith("  ") for line in lines[2:first])
    assert lines[first : first + 1 + len(paragraphs)] == [heading + ":", *(f"  {p}" for p in paragraphs)]
    page = render.page(report, [])
    assert (
        page.index("<h2>The bottom line (exact)</h2>")
        < page.index(f"<h2>{heading}</h2>")
        < page.index("<h2>The live session you play")
    )
    assert all(html.escape(p) in page for p in paragraphs)


def test_the_report_puts_the_modules_globals_back(limited):
    _, before, after = limited
    assert after == before


def test_the_wheel_is_put_back_whatever_happens(risk_report):
    import Tarvolen

    host_wheel = Tarvolen.Percentages
    with pytest.raises(RuntimeError, match="mid-run"):
        with risk_report.seeded_wheel(3):
            assert Tarvolen.Percentages is not host_wheel
            rng = random.Random(3)
            assert [Tarvolen.Percentages.spin_wheel() for _ in range(5)] == [rng.randint(0, 36) for _ in range(5)]
            raise RuntimeError("mid-run")
    assert Tarvolen.Percentages is host_wheel


def test_the_wheel_is_the_seeded_randint_sequence(risk_report):
    wheel = risk_report.random_wheel(3).spin_wheel
    rng = random.Random(3)
    assert [wheel() for _ in range(300_000)] == [rng.randint(0, 36) for _ in range(300_000)]


def test_the_bar_names_the_step_that_runs(risk_report, monkeypatch):
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    bar = risk_report.Progress(["first", "second"])
    bar.start("first")
    assert err.getvalue().endswith("0/2 first" + " " * 43)
    bar.start("second")
    assert "1/2 second" in err.getvalue().rsplit("\r", 1)[1]
    bar.finish()
    assert "2/2 done" in err.getvalue()


def test_solves_are_done_once(risk_report, monkeypatch):
    calls = []
    real = risk_report.tarvolen_odds.live
    monkeypatch.setattr(risk_report.tarvolen_odds, "live", lambda *a, **k: calls.append(a) or real(*a, **k))
    solves = risk_report.Solves(settings())
    assert solves.chance(1) == solves.chance(1) == (solves.live(1)["probability"], True, None)
    assert len(calls) == 1
    with pytest.raises(ValueError, match="whole cents"):
        solves.live(0.125)
    with pytest.raises(ValueError, match="whole cents"):
        solves.live(0.125)
    assert len(calls) == 2


def test_a_peak_between_the_chips_is_said_to_be_out_of_reach(risk_report, tmp_path, monkeypatch):
    # At 100/20/50 the live session's chance peaks at base unit 1, between the chips 0.5 and 2.
    report = risk_report.rc.compute(settings(chips=(0.5, 2)))
    drawn = []
    monkeypatch.setattr(pictures, "png", lambda fig, path: drawn.append(fig) or path)
    pictures.chance_by_base_unit(report, tmp_path)
    notes = [text.get_text() for text in drawn[0].axes[0].texts]
    assert notes == ["the curve peaks at 1 (57.76 %),\nbut only the table's chips can be chosen"]
    assert report.search.best == 0.5


def test_a_chip_is_judged_in_the_sessions_whole_cents_at_the_table_limit():
    # The first stake of 0.15 is the limit itself (played); that of 0.2 is above it.
    from tarvolen_tools.report import compute as report_compute

    s = settings(table_limit=0.3, chips=(0.1, 0.15, 0.2))
    assert [report_compute.not_played(c, s) for c in s.chips[:2]] == [None, None]
    assert "above the table limit" in report_compute.not_played(0.2, s)
    with pytest.raises(ValueError):  # never a fraction of a cent taken for an amount
        report_compute.not_played(0.155, s)


@pytest.mark.parametrize(
    "amounts, limit",
    [((1, 100, 20, 50), None), ((1, 1000, 100, 500), 25), ((0.5, 100, 20, 50), 10)],
)
def test_the_final_balance_groups_are_read_off_the_exact_distribution(amounts, limit):
    from tarvolen_tools.report import compute as report_compute

    bu, balance, goal, loss = amounts
    s = settings(base_unit=bu, balance=balance, goal=goal, max_loss=loss, table_limit=limit)
    d = tarvolen_odds.live_distribution(bu, balance, goal, loss, table_limit=limit, spins=False)
    final = report_compute.final_balances(report_compute.outcome_of(d, s), s, d["limit_probability"] > 0)
    short = [(b, p) for b, p in d["final_balance"] if p > 0 and b < balance + goal and b != balance]
    g = final.short_group
    assert g.share == pytest.approx(sum(p for _, p in short), abs=1e-12)
    assert (g.low, g.high) == (min(b for b, _ in short), max(b for b, _ in short))
    assert g.mean == pytest.approx(sum(b * p for b, p in short) / g.share, rel=1e-12)
    assert pictures.range_words(g) == f"final balance {g.low:g} to {g.high:g}, mean {g.mean:.2f}"


def test_the_render_formats_a_hand_built_value_and_computes_nothing():
    from types import SimpleNamespace

    from tarvolen_tools.report import compute as report_compute

    headline = report_compute.Headline(
        None, "too long", None, None, sessions=40, won_share=0.5, words={"Won": 0.5}, won_interval=(0.25, 0.75)
    )
    rows = render._live_simulated_rows(SimpleNamespace(headline=headline))
    assert rows[1] == (
        "Chance of reaching the goal (from live sessions played)",
        "50.00 % (95%: 25.00 to 75.00, 40 live sessions on the stand-in table)",
    )
    assert rows[2] == ("Chance of each close (from live sessions played)", "Won 50.00 %")


def test_the_chips_are_ranked_by_the_chance_and_by_the_expected_profit(limited):
    # At 1000/100/500, limit 25: the best chance is the smallest chip, whose sessions
    # wager the most; the least lost on average is another chip.
    report, _, _ = limited
    played = [0.1, 0.5, 1, 2, 5]
    live = {c: tarvolen_odds.live(c, 1000, 100, 500, table_limit=25) for c in played}
    by_profit = max(played, key=lambda c: live[c]["expected_profit"])
    assert report.search.best_by_profit == by_profit != report.search.best
    text = render.text(report, [])
    assert f"Best base unit by expected profit (the least lost, on average): {by_profit:g} (" in text


def comb(unit, win_at, losses):
    """A one-session outcome that piles half its chance on one win and spreads the rest
    over a range of losses (grid steps of `unit` cents), as the strategy's sessions do."""
    import numpy as np

    from tarvolen_tools import figures as pf

    low = -losses
    chances = np.zeros(win_at - low + 1)
    chances[win_at - low] = 0.5
    chances[: losses // 2] = 0.5 / (losses // 2)
    return pf.Outcome(unit, low, chances, 10.0, 1000.0)


@pytest.mark.parametrize(
    "unit, win_at, losses, n", [(100, 20, 50, 10), (100, 20, 50, 100), (30, 7, 40, 10), (100, 20, 50, 1)]
)
def test_the_totals_back_to_back_are_binned_from_the_exact_distribution(unit, win_at, losses, n):
    import numpy as np

    from tarvolen_tools import figures as pf
    from tarvolen_tools.report import compute as report_compute

    outcome = comb(unit, win_at, losses)
    bins = report_compute.binned_totals(outcome, n)
    low, exact = pf.after_sessions(outcome, n)
    totals = (low + np.arange(len(exact))) * unit / 100
    # Each bin holds the exact chance of the totals above its left edge up to its right one.
    assert len(bins.edges) == len(bins.chances) + 1
    for lo, hi, chance in zip(bins.edges[:-1], bins.edges[1:], bins.chances):
        assert chance == pytest.approx(exact[(totals > lo + 1e-9) & (totals <= hi + 1e-9)].sum(), abs=1e-12)
    assert bins.chances.sum() == pytest.approx(1.0)
    # One width, a whole number of the grid's steps; 0 is an edge, so the bins ahead hold
    # the chance of being ahead.
    assert np.allclose(np.diff(bins.edges), bins.width)
    assert round(bins.width * 100) % unit == 0 and np.isclose(bins.edges, 0).any()
    assert bins.chances[bins.ahead].sum() == pytest.approx(pf.chance_ahead(outcome, n), abs=1e-12)
    # The view holds all but the far ends, in about 30 bins (a round number of steps wide).
    in_view = (bins.edges[:-1] >= bins.view[0] - 1e-9) & (bins.edges[1:] <= bins.view[1] + 1e-9)
    assert bins.chances[in_view].sum() >= 0.999 and 12 <= in_view.sum() <= 80


def test_the_back_to_back_picture_draws_the_bins_ahead_in_green(monkeypatch, tmp_path):
    from types import SimpleNamespace

    import matplotlib.colors
    import numpy as np

    from tarvolen_tools import figures as pf
    from tarvolen_tools.report import compute as report_compute

    outcome = comb(100, 20, 50)
    bins = {n: report_compute.binned_totals(outcome, n) for n in (10, 100)}
    ahead = {"Tarvolen": {n: pf.chance_ahead(outcome, n) for n in (1, 10, 100)}}
    plain = report_compute.Plain({"Tarvolen": outcome}, {}, ahead, None, {}, total_bins=bins)
    drawn = []
    monkeypatch.setattr(pictures, "png", lambda fig, path: drawn.append(fig) or path)
    pictures.back_to_back(SimpleNamespace(plain=plain), tmp_path)
    _, *panels = drawn[0].axes
    for ax, (n, b) in zip(panels, bins.items()):
        bars = ax.patches
        assert [bar.get_x() for bar in bars] == pytest.approx(list(b.edges[:-1]))
        assert [bar.get_height() for bar in bars] == pytest.approx(list(100 * b.chances))
        green = np.array([matplotlib.colors.same_color(bar.get_facecolor(), "C2") for bar in bars])
        assert (green == b.ahead).all()
        assert [t.get_text() for t in ax.get_legend().get_texts()] == [
            f"ahead: {100 * ahead['Tarvolen'][n]:.2f} %",
            f"behind or even: {100 * (1 - ahead['Tarvolen'][n]):.2f} %",
        ]
        assert ax.get_xlim() == pytest.approx(b.view) and f"bins of {b.width:g}" in ax.get_xlabel()


def bottom_line_of(amounts, limit):
    """The bottom line of these settings, computed as the report computes it."""
    from types import SimpleNamespace

    from tarvolen_tools.report import compute as report_compute

    bu, balance, goal, loss = amounts
    s = settings(base_unit=bu, balance=balance, goal=goal, max_loss=loss, table_limit=limit, chips=(bu,))
    headline = report_compute.solve_headline(s, report_compute.Solves(s))
    b = report_compute.bottom_line(s, headline, report_compute.solve_plain(s, headline))
    return b, dict(render.bottom_section(SimpleNamespace(bottom=b, settings=s)).rows)


@pytest.mark.parametrize(
    "amounts, limit, away, tied_words",
    [
        # Nearly every session short of the goal is stopped by the table limit: "Tied", money lost.
        (
            (1, 1000, 100, 500),
            25,
            "Tied",
            "the table limit stops them short of the goal, and they lose {:.2f} on average",
        ),
        # No limit: "Tied" only where the floor is met at the starting balance.
        ((1, 100, 5, 4), None, "Lost", "they end at the starting balance"),
    ],
)
def test_the_bottom_line_is_the_exact_distributions(amounts, limit, away, tied_words):
    b, rows = bottom_line_of(amounts, limit)
    d = tarvolen_odds.live_distribution(*amounts, table_limit=limit)
    _, start, goal, _ = amounts
    if away == "Tied":
        assert d["outcomes"]["Lost"] < 1e-12
    # Each final balance's word: the goal's, the start's, or the others'.
    words = {x: "Won" if x >= start + goal else "Tied" if x == start else away for x, _ in d["final_balance"]}
    assert b.exact and [c.word for c in b.closes] == list(host_contract.OUTCOME_WORDS)
    for c in b.closes:
        ends = [(x - start, p) for x, p in d["final_balance"] if words[x] == c.word]
        assert c.chance == pytest.approx(sum(p for _, p in ends), abs=1e-12)
        if c.chance > 1e-9:
            assert c.mean_money == pytest.approx(sum(m * p for m, p in ends) / c.chance, rel=1e-9, abs=1e-9)
    tied = next(c for c in b.closes if c.word == "Tied")
    assert rows["Tied"] == f"{100 * tied.chance:.1f} % of sessions; " + tied_words.format(-(tied.mean_money or 0)) + (
        ' ("Tied" is only the close\'s word)' if limit else ""
    )
    assert (b.money, b.money_ten) == pytest.approx((d["expected_profit"], 10 * d["expected_profit"]), rel=1e-12)
    # The worst loss: that of the lowest final balance at which 1 session in 1000 or more has ended.
    reached = itertools.accumulate(p for _, p in d["final_balance"])
    lowest, chance = next((x, c) for (x, _), c in zip(d["final_balance"], reached) if c >= 1e-3)
    assert (b.worst_loss, b.worst_chance, b.most_lost) == (
        start - lowest,
        pytest.approx(chance, rel=1e-12),
        start - d["final_balance"][0][0],
    )
    assert b.lose_most == d["lose_most_probability"]
    # The time at the report's pace (these settings: 60 spins an hour).
    at_its_pace = pace.of_live(d, 0, 3600 / 60)
    assert b.seconds == pytest.approx(at_its_pace.seconds, rel=1e-12)
    assert rows["Money"].startswith(f"{d['expected_profit']:+.2f} a session on average, ")
    assert rows["Time at the table"].startswith(f"about {pace.duration_words(at_its_pace.seconds)} a session")
    assert "drawn at 60 s a spin" in rows["Time at the table"]


def test_the_bottom_line_comes_first_in_the_text_and_the_page(limited):
    report, _, _ = limited
    text, page = render.text(report, []), render.page(report, [])
    top = text.split("How the stake moves:")[0]
    assert "  Won: 7.7 % of sessions; they make 100.24 on average" in top
    assert "  Worst loss: 72.00, the most any session loses, in 0.2 % of sessions" in top
    assert "  Losing 400 or more (80 % of the loss limit): never" in top
    assert page.index('<div class="bottom"><h2>The bottom line (exact)') < page.index("Chance of each close")


def test_bold_play_is_compared_at_the_players_table_limit(limited, monkeypatch):
    from tarvolen_tools.report import compute as report_compute

    report, _, _ = limited
    at_limit = pf.bold_play(100, 10000, 50000, 2500)
    assert report.plain.figures["bold play"].reach_goal == pf.reach_goal(at_limit, 10000)
    assert at_limit.chances.tolist() != pf.bold_play(100, 10000, 50000).chances.tolist()
    assert "stakes at most 24, so a win no longer always reaches the goal" in render.text(report, [])
    # Where the limit's chain would take too long to follow, bold play is left out in a sentence.
    monkeypatch.setattr(pf, "BOLD_MOST_WORK", 10_000)
    plain = report_compute.solve_plain(report.settings, report.headline)
    assert list(plain.outcomes) == ["Tarvolen", "flat bets of 2"]
    text = render.text(dataclasses.replace(report, plain=plain), [])
    assert "Bold play is not shown: not solved at the table limit of 25, which cuts its stakes: bold play at" in text
