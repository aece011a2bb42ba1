"""The wait's cost: the expected spins a session draws, staked or waited through, as
computed exactly, against the count of live sessions of the strategy module on the
stand-in table; and the table's results before the session that the first wait reads,
in the main job's log."""

import os
import statistics
import subprocess
import sys

import pytest
import tarvolen_odds

from conftest import python_env
from tarvolen_tools import pace, strategy


def main_job(tmp_path, *args):
    return subprocess.run(
        [sys.executable, "-m", "tarvolen_tools.play", *args, "--out", str(tmp_path), "--no-analysis"],
        capture_output=True,
        text=True,
        timeout=300,
        env=python_env({"APPDATA": str(tmp_path / "appdata")}),
    )


# Small sessions, so that thousands of them take seconds: base unit 1, balance 100, goal 4,
# loss limit 10.
AMOUNTS = (1.0, 100.0, 4.0, 10.0)


@pytest.mark.skipif(
    bool(os.environ.get("TARVOLEN_SANITIZER_RUN")),
    reason="thousands of live sessions take minutes under the sanitizers; the benchmark counts 20,000",
)
@pytest.mark.parametrize(
    "wait, mode, casino",
    [
        (1, "Standard", "sim"),
        (2, "Standard", "sim"),
        (4, "Standard", "sim"),
        (3, "Conservative", "sim"),
        # A table that shows its wait the newest result alone.
        (1, "Standard", "Stake_us"),
        (3, "Standard", "Stake_us"),
    ],
)
def test_the_expected_spins_drawn_are_the_mean_count_of_live_sessions(wait, mode, casino):
    sessions = 1500
    counts = [
        strategy.play_live(*AMOUNTS, mode, None, 50_000 + k, wait=wait, casino=casino).drawn for k in range(sessions)
    ]
    d = tarvolen_odds.live(*AMOUNTS, mode=mode)
    expected = pace.of_live(d, wait, casino=casino)
    error = statistics.stdev(counts) / sessions**0.5
    assert abs(statistics.fmean(counts) - expected.drawn) <= 3 * error
    # Without a wait every spin drawn is staked.
    assert pace.of_live(d, 0).drawn == d["expected_spins"] < expected.drawn
    assert expected.seconds == expected.drawn * pace.SPIN_SECONDS


def test_a_session_that_places_no_bet_never_waits(tmp_path):
    d = tarvolen_odds.live(60.0, 100.0, 20.0, 50.0)  # its first stake, 120, is above the loss limit
    assert d["expected_bets_at_high"] == 0 and pace.of_live(d, 5).drawn == 0
    assert pace.words(pace.of_live(d, 5)) == "no spin staked or drawn: the session places no bet"
    # Any wait is taken there, one longer than the results the table shows too.
    proc = main_job(tmp_path, "--wait", "999", "--base-unit", "60")
    assert proc.returncode == 0 and "Traceback" not in proc.stderr, proc.stderr
    assert "after 0 spins" in proc.stdout


def test_an_endless_wait_of_a_session_that_returns_to_its_high_once_is_no_figure_but_a_sentence():
    # Goal 1 at base unit 1: the first win ends the session, so it bets at the high once.
    d = tarvolen_odds.live(1.0, 100.0, 1.0, 2.0)
    assert d["expected_bets_at_high"] == 1
    why = pace.refusal_of(700, d["expected_spins"], d["expected_bets_at_high"], "--wait")
    assert why.startswith("--wait 700 keeps a session at the table for longer than any figure can say")
    assert "nan" not in why


def test_the_log_shows_the_results_the_first_wait_reads(tmp_path):
    proc = main_job(tmp_path, "--wait", "3", "--seed", "4")
    assert proc.returncode == 0, proc.stderr
    line = next(x for x in proc.stdout.splitlines() if x.startswith("The table's latest results before"))
    shown = [int(n) for n in line.split("newest first: ", 1)[1].split(".", 1)[0].split(", ")]
    assert len(shown) == 3
    in_a_row = next((i for i, n in enumerate(shown) if 1 <= n <= 24), 3)  # the first targets: dozens 1 and 2
    assert line.endswith(f"The first wait counts the misses in a row among them: {in_a_row} of the 3 it waits for.")
    # The log's first stake comes once the streak, those results included, is 3 long.
    spins = [x.split() for x in proc.stdout.splitlines() if x[:4].strip().isdigit()]
    first_bet = next(i for i, s in enumerate(spins) if s[4] != "wait")
    numbers = [*reversed(shown), *(int(s[1]) for s in spins[:first_bet])]
    streak = 0
    for n in numbers:
        streak = 0 if 1 <= n <= 24 else streak + 1
    assert streak >= 3 if first_bet == 0 else streak == 3
