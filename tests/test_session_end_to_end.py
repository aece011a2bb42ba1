"""A whole live session on the simulated table, through the main job."""

import email
import json

from PIL import Image

from conftest import run_python
from tarvolen_tools import contract as contract


def test_main_job_plays_a_full_session_and_leaves_chart_record_and_mail(tmp_path):
    out = tmp_path / "out"
    proc = run_python(f"""
        from tarvolen_tools.play import cli as main
        main.main(["--out", {str(out)!r}, "--seed", "3", "--goal", "30", "--max-loss", "60",
                   "--wait", "2", "--mode", "Conservative", "--no-analysis"])
    """)
    record = json.loads((out / "session_record.json").read_text())
    assert record["strategy"] == "Tarvolen" and record["result"] in {"Won", "Lost", "Table Limit", "Tied"}
    spins, balances = json.loads((out / "graph_lists.json").read_text())
    assert len(spins) == len(balances) >= 2 and balances[-1] == record["balance"]
    mail = email.message_from_bytes((out / "report.eml").read_bytes())
    assert mail["To"] == "player@example.org" and record["result"] in mail["Subject"]
    # The chart's title and lines (kept in the PNG's text too): the record's outcome and
    # table time, and the session's limits.
    with Image.open(out / "balance_chart.png") as chart:
        assert chart.format == "PNG" and chart.size == (800, 450)
        assert chart.text["Description"] == "starting balance 100, goal at 130, loss floor 40"
        money = f"{record['result']}, {record['balance'] - 100:+.2f}"
        assert chart.text["Title"].startswith(f"Tarvolen at SimCasino: {money};")
        assert mail["Subject"].endswith(f": {money}") and f"Result: {money}\n" in mail.get_payload()
        # The settings the session played, and the spins it staked (the log numbers every spin drawn).
        assert "; Dozens, wait 2, mode Conservative, table limit 500; " in chart.text["Title"]
        assert chart.text["Title"].endswith(f"{len(balances) - 1} spins staked, {record['duration']} at the table")
    assert (out / "appdata" / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE).read_bytes() == b""
    # The table's own ledger agrees with the strategy's balance.
    account = [line for line in proc.stdout.splitlines() if line[:4].strip().isdigit()][-1].split()[-2]
    assert abs(float(account) - (record["balance"] - 100)) < 1e-6
