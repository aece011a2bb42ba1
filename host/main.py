"""The main job: a live session of the strategy on the simulated table, then the
analysis. Run: bash scripts/main.sh [options]   (see --help)

The settings are written into the settings file as the host's page saves them, and
the strategy reads them back (and empties the file). The table's clock is virtual:
a few hundred spins with all their pauses take seconds.
"""
import argparse
import json
import os
import sys
import time as real_time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import Brisko  # noqa: E402
import Live_Graph  # noqa: E402
import Percentages  # noqa: E402
import simtable  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--base-unit", type=float, default=1, help="betting unit (default 1)")
    p.add_argument("--balance", type=float, default=100, help="starting balance (default 100)")
    p.add_argument("--goal", type=float, default=20, help="target profit (default 20)")
    p.add_argument("--max-loss", type=float, default=50, help="loss limit (default 50)")
    p.add_argument("--option", choices=["Dozens", "Columns"], default="Dozens")
    p.add_argument("--wait", default="", help="misses in a row to wait for before the first bet")
    p.add_argument("--mode", default="Standard", help='"Conservative" or anything else')
    p.add_argument("--seed", type=int, default=7, help="seed of the table's wheel (repeatable)")
    p.add_argument("--casino", default="SimCasino")
    p.add_argument("--limit", type=float, default=500, help="table limit")
    p.add_argument("--out", default="out", help="folder for the chart, the record and the mail")
    p.add_argument("--no-analysis", action="store_true")
    return p.parse_args(argv)


def as_number(x):
    return int(x) if float(x).is_integer() else x


def main(argv=None):
    args = parse_args(argv)
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    os.environ["TARVOLEN_OUT"] = str(out)
    appdata = out / "appdata"
    os.environ["APPDATA"] = str(appdata)
    for stale in ("graph_lists.json", "session_record.json", "report.eml", "balance_chart.png"):
        (out / stale).unlink(missing_ok=True)

    # The host page saves the form: the strategy's selection, the wait and the mode.
    settings = appdata / "Orvanta_Roulette" / "form_data.txt"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text(json.dumps({"option_menu_strategy": "Tarvolen",
                                    "option_menu_Dallo_Dozens": args.option,
                                    "wait": args.wait, "mode": args.mode}))

    clock = simtable.VirtualClock()

    def on_spin(entry):
        areas = "+".join(f"{k[0].upper()}{w}" for k, w in dict.fromkeys(entry["areas"])) or "-"
        net = entry["payout"] - entry["stake"]
        print(f"spin {entry['spin']:4d}  number {entry['number']:2d}  stake {entry['stake']:8.2f} on {areas:8s}"
              f"  {'won ' if net > 0 else 'lost' if entry['stake'] else 'idle'} {net:+9.2f}"
              f"  table account {table.account:+9.2f}")
    table = simtable.Table(clock, seed=args.seed, limit=args.limit, on_spin=on_spin)
    Brisko.attach(table, out)
    Percentages.seed(args.seed)

    import Tarvolen
    Tarvolen.time = clock  # the strategy's pauses run on the table's virtual clock

    amounts = [as_number(v) for v in (args.base_unit, args.balance, args.goal, args.max_loss)]
    Live_Graph.session_limits(goal=amounts[2], max_loss=amounts[3])  # for the chart's lines
    print(f"Tarvolen on {args.casino}: base unit {amounts[0]}, balance {amounts[1]}, goal {amounts[2]}, "
          f"loss limit {amounts[3]}, {args.option}, wait {args.wait!r}, mode {args.mode}, seed {args.seed}")
    started = real_time.perf_counter()
    cpu = real_time.process_time()
    Tarvolen.Tarvolen_Strategy(args.casino, "table-1", "USD", amounts[0], amounts[1], amounts[2], amounts[3],
                               0, "player@example.org", 1, True)
    wall, cpu = real_time.perf_counter() - started, real_time.process_time() - cpu
    record = json.loads((out / "session_record.json").read_text())
    print(f"Outcome: {record['result']}; final balance {record['balance']} after {len(table.spin_log)} spins "
          f"({record['duration']} of table time, {wall:.2f} s wall, {cpu:.2f} s CPU)")
    print(f"Settings file after reading: {settings.stat().st_size} bytes")
    print(f"Chart:  {out / 'balance_chart.png'}")
    print(f"Record: {out / 'session_record.json'}  (graph lists: {out / 'graph_lists.json'})")
    print(f"Mail:   {out / 'report.eml'}")

    if not args.no_analysis:
        Tarvolen.time = real_time
        pct = Tarvolen.Tarvolen_Percentage(amounts[0], amounts[1], amounts[2], amounts[3], None, False)
        print(f"Chance of reaching the goal of {amounts[2]} with base unit {amounts[0]}: {pct} %")
        unit, best = Tarvolen.Tarvolen_Optimal_Base_Unit(args.casino, "table-1", "USD", amounts[1], amounts[2],
                                                         amounts[3], None)
        print(f"Best base unit among the table's chips {table.chips}: {unit} ({best} %)")


if __name__ == "__main__":
    main()
