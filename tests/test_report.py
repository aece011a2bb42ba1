"""The risk report end to end, on its example settings and on a setting too large to
solve exactly."""
from conftest import ROOT, run_python


def run_report(tmp_path, *args):
    out = tmp_path / "report"
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(ROOT / 'tools')!r})
        import risk_report
        risk_report.main({[*args, '--trials', '200', '--curve-points', '8', '--out', str(out)]!r})
    """)
    return proc.stdout, out


def test_report_example(tmp_path):
    text, out = run_report(tmp_path, "--table-limit", "25", "--chips", "0.5,1,2,5")
    assert "Chance of reaching the goal (exact): 57.7678 %" in text
    assert "Expected profit of a session (exact): -4.6247" in text
    assert "Best base unit by exact odds: 5" in text
    page = (out / "report.html").read_text()
    assert page.count("data:image/png;base64,") == 3 and "57.7678 %" in page
    for name in ("probability_by_base_unit", "balance_paths", "final_balance_histogram"):
        assert (out / f"{name}.png").read_bytes().startswith(b"\x89PNG")


def test_report_falls_back_to_simulation_and_says_so(tmp_path):
    text, _ = run_report(tmp_path, "--base-unit", "0.625", "--chips", "1")
    assert "Exact odds: not solved: exact odds need amounts in whole cents" in text
    assert "Chance of reaching the goal (simulated)" in text and "95%" in text
