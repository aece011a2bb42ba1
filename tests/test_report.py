"""The risk report end to end, on its example settings and on settings it cannot solve
exactly; its wheel, its progress bar and its cache."""
import sys

import pytest

if sys.platform == "win32":
    pytest.skip("the risk report is a tool of the developer's machine, and numpy calls complex functions (cpow) that Wine 8's C runtime lacks",
                allow_module_level=True)

import io
import random

from conftest import ROOT, run_python

sys.path.insert(0, str(ROOT / "tools"))


def run_report(tmp_path, *args):
    out = tmp_path / "report"
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(ROOT / 'tools')!r})
        import risk_report
        risk_report.main({[*args, '--trials', '200', '--curve-seconds', '0.5', '--out', str(out)]!r})
    """)
    return proc.stdout, proc.stderr, out


def test_report_example(tmp_path):
    text, bar, out = run_report(tmp_path, "--table-limit", "25", "--chips", "0.5,1,2,5")
    for line in ["Chance of reaching the goal (exact): 57.7678 %", "Chance of not reaching the goal (exact): 42.2322 %",
                 "Expected profit of a session (exact): -4.6247",
                 "the expected profit is -1/37 of it (-4.6247)", "99th percentile of the number of spins: 57 (exact)",
                 "States solved: 1,448 in 20 levels of the high",
                 "Deepest fall from a session's own high (exact): median 29, 99th percentile 60 (measured from the "
                 "highest balance", "Tarvolen_Percentage estimate (10000 sessions): 57.71 % (95%: 56.74 to 58.68)",
                 "Best base unit by exact odds: 5 (59.0352 %)", "a binomial model", "not searches run",
                 "Model: a single-zero wheel of 37 numbers"]:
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
    assert any(row.split()[:1] == ["0.625"] and "(the search's 10000-session estimate: not solved exactly: exact "
               "odds need amounts in whole cents)" in row for row in text.splitlines())


@pytest.fixture(scope="module")
def risk_report():
    import risk_report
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
