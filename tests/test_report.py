"""The risk report end to end, on its example settings and on settings it cannot solve
exactly; its wheel, its progress bar and its cache."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip(
        "the risk report is a tool of the developer's machine, and numpy calls complex functions (cpow) "
        "that Wine 8's C runtime lacks",
        allow_module_level=True,
    )

import io
import os
import random
import subprocess

from conftest import python_env, run_python


def run_report(tmp_path, *args):
    out = tmp_path / "report"
    proc = run_python(f"""
        from tools import risk_report
        risk_report.main({[*args, '--trials', '200', '--curve-seconds', '0.5', '--out', str(out)]!r})
    """)
    return proc.stdout, proc.stderr, out


def report_command(tmp_path, *args):
    """The report's command line, quick settings first (the case's own come after and
    win); every run must end within 30 s."""
    out = tmp_path / "report"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "tools.risk_report",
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
        timeout=30,
        env=python_env(),
    )
    return proc, out


def a_file(tmp_path):
    (tmp_path / "a_file").write_text("kept")
    return str(tmp_path / "a_file")


@pytest.mark.parametrize(
    "args, words",
    [
        (["--base-unit", "0"], "the base unit must be at least 0.01"),
        (["--base-unit", "-1"], "the base unit must be at least 0.01"),
        (["--base-unit", "nan"], "the base unit must be a finite number"),
        (["--base-unit", "0.005"], "the base unit must be at least 0.01"),
        (["--base-unit", "one"], "the base unit must be a number (not 'one')"),
        (["--balance", "inf"], "the balance must be a finite number"),
        (["--balance", "nan"], "the balance must be a finite number"),
        (["--balance", "0"], "the balance must be above 0"),
        (["--balance", "-5"], "the balance must be above 0"),
        (["--goal", "nan"], "the goal must be a finite number"),
        (["--goal", "inf"], "the goal must be a finite number"),
        (["--goal", "-1"], "the goal must be at least 0"),
        (["--max-loss", "inf"], "the loss limit must be a finite number"),
        (["--max-loss", "-1"], "the loss limit must be at least 0"),
        (["--chips", ""], "give at least one chip"),
        (["--chips", "abc"], "a chip must be a number (not 'abc')"),
        (["--chips", "0"], "a chip must be at least 0.01"),
        (["--chips", "nan,1"], "a chip must be a finite number"),
        (["--chips", ",".join(["1"] * 101)], "at most 100 chips"),
        (["--trials", "0"], "the trials must be from 1 to 1,000,000"),
        (["--trials", "many"], "the trials must be a whole number"),
        (["--table-limit", "0"], "the table limit must be above 0"),
        (["--table-limit", "-1"], "the table limit must be above 0"),
        (["--table-limit", "nan"], "the table limit must be a finite number"),
        (["--wallet", "-1"], "the wallet must be above 0"),
        (["--spins-per-hour", "0"], "the spins per hour must be above 0"),
        (["--curve-seconds", "-1"], "the curve's seconds must be at least 0"),
        (["--out", a_file], "is a file"),
        (["--out", lambda tmp: a_file(tmp) + "/report"], "cannot be made"),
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


@pytest.mark.parametrize("args", [["--base-unit", "0.005"], ["--goal", "inf"], ["--chips", "nan,1"]])
def test_the_command_line_says_the_one_sentence_and_ends_with_status_2(tmp_path, args):
    proc, out = report_command(tmp_path, *args)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith("risk report: ") and proc.stderr.count("\n") == 1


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
        # A session that cannot play (its first stake 60, or 2, is above the loss limit) or
        # ends at once (goal 0): it ends where it starts, and so does a wallet of them.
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
        (
            ["--goal", "0", "--chips", "1,2"],
            [
                "it ends at once: a goal of 0 is reached before any spin",
                "Chance of reaching the goal (exact): 100.0000 %",
                "Mean loss when the goal is not reached (exact): none: the goal is always reached",
                "Best base unit by exact odds: none: no chip is both played and solved exactly",
                "How often the search picks a worse chip: not modelled",
                "never: no session changes the wallet",
            ],
        ),
        # The curve over chips far apart: bounded points, not every cent between them.
        (
            ["--chips", "1,100000"],
            ["Chance of reaching the goal (exact): 57.7678 %", "Best base unit by exact odds: 1 (57.7678 %)"],
        ),
        (["--chips", "1e9"], ["Best base unit by exact odds: none: no chip is both played and solved exactly"]),
        # A wallet too large to follow on the grid of the base unit (it took 23 GB).
        (
            ["--wallet", "1e9", "--chips", "1"],
            [
                "chance a wallet of 1e+09 falls below the loss limit (50) before it "
                "doubles to 2e+09  not followed: a wallet of 1,999,999,950 base units"
            ],
        ),
        # The smallest limit there is: every stake is above it.
        (["--table-limit", "0.01"], ["Chance a stake above the table limit 0.01 is asked for: 100.0000 %"]),
    ],
)
def test_odd_settings_end_with_a_report_whose_figures_are_right(tmp_path, args, lines):
    proc, out = report_command(tmp_path, *args)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr and "nan" not in proc.stdout and "-0.00 " not in proc.stdout
    for line in lines:
        assert line in proc.stdout
    assert (out / "report.html").exists()


def test_a_run_removes_the_pictures_of_an_earlier_run_that_it_does_not_draw(tmp_path):
    small = ["--balance", "20", "--goal", "5", "--max-loss", "10", "--chips", "1,2"]
    proc, out = report_command(tmp_path, *small)
    assert proc.returncode == 0 and len(list(out.glob("*.png"))) == 4
    (out / "notes.txt").write_text("not the report's")
    proc, out = report_command(tmp_path, *small, "--base-unit", "0.625")  # simulated: two pictures
    assert proc.returncode == 0, proc.stderr
    assert sorted(p.name for p in out.iterdir()) == [
        "balance_paths.png",
        "notes.txt",
        "probability_by_base_unit.png",
        "report.html",
    ]
    assert (out / "report.html").read_text().count("data:image/png;base64,") == 2


def test_the_curve_has_a_bounded_number_of_points_whatever_the_chips(risk_report):
    solves = risk_report.Solves(100, 20, 50)
    # 200,000 cents from the smallest chip to the largest (with chips up to 1e9, the
    # command lines above show that it ends).
    points, dense_from = risk_report.curve_points(solves, 0.01, 2000, [1, 2000], 0.5)
    assert len(points) <= 2500 + 2 and {1, 2000} <= set(points)
    assert dense_from is None  # samples, not every cent
    points, dense_from = risk_report.curve_points(solves, 0.5, 5, [1], 0.5)
    assert dense_from is not None and {round(dense_from * 100 + k) / 100 for k in range(5)} <= set(points)


def test_report_example(tmp_path):
    text, bar, out = run_report(tmp_path, "--table-limit", "25", "--chips", "0.5,1,2,5")
    for line in [
        "Chance of reaching the goal (exact): 57.7678 %",
        "Chance of not reaching the goal (exact): 42.2322 %",
        "Expected profit of a session (exact): -4.6247",
        "the expected profit is -1/37 of it (-4.6247)",
        "99th percentile of the number of spins: 57 (exact)",
        "States solved: 1,448 in 20 levels of the high",
        "Deepest fall from a session's own high (exact): median 29, 99th percentile 60 (measured from the "
        "highest balance",
        "Tarvolen_Percentage estimate (10000 sessions): 57.71 % (95%: 56.74 to 58.68)",
        "Best base unit by exact odds: 5 (59.0352 %)",
        "a binomial model",
        "not searches run",
        "Model: a single-zero wheel of 37 numbers",
    ]:
        assert line in text
    for chip, profit in [("0.5", "-6.98"), ("5", "-1.84")]:
        assert any(row.split()[:1] == [chip] and f"{profit} (exact)" in row for row in text.splitlines())
    assert "flat bets of 2" in text and "bold play" in text and "chance of being ahead after 100 sessions" in text
    page = (out / "report.html").read_text()
    assert page.count("data:image/png;base64,") == 4 and "57.7678 %" in page
    for name in ("probability_by_base_unit", "balance_paths", "final_balance_histogram", "sessions_back_to_back"):
        assert (out / f"{name}.png").read_bytes().startswith(b"\x89PNG")
    assert "1/9 10000-session estimate" in bar and "9/9 done" in bar


def test_report_falls_back_to_simulation_and_says_so(tmp_path):
    text, _, _ = run_report(tmp_path, "--base-unit", "0.625", "--chips", "0.625,1")
    assert "Exact odds: not solved: exact odds need amounts in whole cents" in text
    assert "Chance of reaching the goal (simulated)" in text and "95%" in text
    # The chip that cannot be solved exactly is marked and left out of the best.
    assert "Best base unit by exact odds: 1 (57.7678 %)" in text
    assert any(
        row.split()[:1] == ["0.625"]
        and "(the search's 10000-session estimate: not solved exactly: exact " "odds need amounts in whole cents)"
        in row
        for row in text.splitlines()
    )


@pytest.fixture(scope="module")
def risk_report():
    from tools import risk_report

    return risk_report


def test_the_wheel_is_the_seeded_randint_sequence(risk_report):
    wheel = risk_report.random_wheel(3).spin_wheel
    rng = random.Random(3)
    assert [wheel() for _ in range(300_000)] == [rng.randint(0, 36) for _ in range(300_000)]


def test_the_bar_names_the_step_that_runs(risk_report, monkeypatch):
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    bar = risk_report.Progress(2)
    bar.start("first")
    assert err.getvalue().endswith("0/2 first" + " " * 43)
    bar.start("second")
    assert "1/2 second" in err.getvalue().rsplit("\r", 1)[1]
    bar.finish()
    assert "2/2 done" in err.getvalue()


def test_solves_are_done_once(risk_report, monkeypatch):
    calls = []
    real = risk_report.tarvolen_odds.exact
    monkeypatch.setattr(risk_report.tarvolen_odds, "exact", lambda *a, **k: calls.append(a) or real(*a, **k))
    solves = risk_report.Solves(100, 20, 50)
    assert solves.chance(1) == solves.chance(1) == (solves.exact(1)["probability"], True, None)
    assert len(calls) == 1
    with pytest.raises(ValueError, match="whole cents"):
        solves.exact(0.125)
    with pytest.raises(ValueError, match="whole cents"):
        solves.exact(0.125)
    assert len(calls) == 2
