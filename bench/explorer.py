"""The risk explorer's answers, timed as the page gets them: prints its figures.
Run: bash scripts/bench.sh explorer   (or .venv/bin/python bench/explorer.py [--repeat N])

The explorer runs as `bash scripts/explore.sh` runs it (a process of its own, on a free
port of 127.0.0.1); one client asks over one kept-open connection, as the page does.
Each time is from sending the request until the answer is there, polling its job
where the server hands one back. Measured:

  * the figures of the live session of settings with (goal + loss limit) / base unit up
    to 1000, the goal from a tenth to nine tenths of that, in Standard and in
    Conservative play, each asked `--repeat` times with a new table limit each time (so
    no answer is reused): median, 95th percentile, worst, and how many answered within
    the mode's budget (100 ms in Standard play, 1 s in Conservative);
  * the same chain at base unit 0.1 (amounts a tenth as large), which times the same;
  * a player typing: the figures after every keystroke of a goal and a loss limit;
  * the simulated chance, the map, the chip list and Tarvolen_Optimal_Base_Unit's pick
    of the example settings (the requests that follow the figures);
  * larger settings, answered in the background (the job's time).

The server's standard error goes to out/bench_explorer/server.log.

The machine's load is printed beside: its cores are shared, and the times with them.
"""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUDGET_MS = {"Standard": 100, "Conservative": 1000}
CHIPS = [0.1, 0.5, 1, 2, 5, 25]


class Explorer:
    def __init__(self, folder):
        self.log = open(folder / "server.log", "w")  # what the server writes to standard error
        self.proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "tarvolen_tools.explorer",
                "--port",
                "0",
                "--no-browser",
                "--settings-dir",
                str(folder),
            ],
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
        )
        line = self.proc.stdout.readline()  # Tarvolen risk explorer: http://127.0.0.1:PORT/?token=TOKEN
        address, self.token = line.strip().split("/?token=")
        self.port = int(address.rsplit(":", 1)[1])
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def ask(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        self.conn.request(
            method, path, body=data, headers={"Content-Type": "application/json", "X-Explorer-Token": self.token}
        )
        response = self.conn.getresponse()
        return response.status, json.loads(response.read())

    def answer(self, kind, body):
        """(milliseconds until the answer, the answer, whether it came in the background)."""
        started = time.perf_counter()
        status, answer = self.ask("POST", f"/api/{kind}", body)
        background = status == 202
        estimate = answer.get("estimate")
        while status == 202:
            status, answer = self.ask("GET", f"/api/jobs/{answer['job']}")
        elapsed = 1000 * (time.perf_counter() - started)
        if status != 200 or answer.get("state") != "done":
            raise RuntimeError(f"{kind} {body}: {status} {answer}")
        answer.setdefault("estimate", estimate)
        return elapsed, answer, background

    def close(self):
        self.conn.close()
        self.proc.send_signal(2)
        self.proc.wait(timeout=10)
        self.log.close()


def settings(bu, ratio, goal_share, limit, mode="Standard"):
    goal = round(ratio * goal_share) * bu
    loss = round(ratio * (1 - goal_share)) * bu
    return {
        "mode": mode,
        "base_unit": bu,
        "balance": round(max(loss, 10 * bu) * 2, 2),
        "goal": round(goal, 2),
        "loss_limit": round(loss, 2),
        "table_limit": limit,
        "sessions": 10,
    }


def summary(times):
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
    return statistics.median(times), p95, times[-1]


def figures_table(ex, mode, repeat):
    budget = BUDGET_MS[mode]
    print(
        f"\nFigures in {mode} play, (goal + loss limit) / base unit up to 1000: {repeat} requests each "
        f"(ms: median, 95th percentile, worst; within {budget} ms)"
    )
    print(
        f"  {'base unit':>9} {'goal':>6} {'loss':>6} {'ratio':>5}   {'median':>7} {'p95':>7} {'worst':>7}"
        f"  {'within':>6}  {'background':>10}"
    )
    within = total = 0
    for bu in (1, 0.1):
        for ratio in (100, 250, 500, 750, 1000):
            for share in (0.1, 0.25, 0.5, 0.75, 0.9) if bu == 1 else (0.1, 0.5, 0.9):
                times, background = [], 0
                for i in range(repeat):
                    s = settings(bu, ratio, share, 400 + i, mode)
                    ms, answer, bg = ex.answer("figures", s)
                    assert answer["result"]["mode"] == mode
                    times.append(ms)
                    background += bg
                med, p95, worst = summary(times)
                ok = sum(t <= budget for t in times)
                within += ok
                total += len(times)
                print(
                    f"  {bu:>9g} {s['goal']:>6g} {s['loss_limit']:>6g} {ratio:>5}   {med:7.1f} {p95:7.1f} "
                    f"{worst:7.1f}  {ok:>3}/{len(times)}  {background or '':>10}"
                )
    print(f"  all: {within} of {total} within {budget} ms ({100 * within / total:.1f} %)")


def following(ex, s):
    """The simulated chance, the map, the chips and the pick of one setting, timed."""
    name = f"{s['mode']:<12} {s['base_unit']:g}/{s['balance']:g}/{s['goal']:g}/{s['loss_limit']:g}"
    ms, r, _ = ex.answer("simulated", s)
    print(f"  simulated {name}: {ms:8.1f} ms")
    ms, m, _ = ex.answer("map", s)
    r = m["result"]
    print(f"  map       {name}: {ms:8.1f} ms ({len(r['goals'])} x {len(r['loss_limits'])} cells)")
    ms, c, _ = ex.answer("chips", {**s, "chips": CHIPS})
    best = c["result"]["best_by_chance"], c["result"]["best_by_profit"]
    print(f"  chips     {name}: {ms:8.1f} ms (best by chance {best[0]['chip']:g}, by profit {best[1]['chip']:g})")
    if s["mode"] != "Standard":
        return  # the pick plays simulated sessions, which have no mode: the same in either
    ms, pick, _ = ex.answer("pick", {**s, "chips": CHIPS})
    print(f"  pick      {name}: {ms:8.1f} ms (Tarvolen_Optimal_Base_Unit picks {pick['result']['chip']:g})")


def page_at_table_scale(ex):
    """The page's requests at (goal + loss limit) / base unit = 6000 (0.1/1000/100/500,
    table limit 500), asked at once as the page asks them, in each mode: the time each
    is answered, and the whole page's."""
    import threading

    print("\nThe page at (goal + loss limit) / base unit = 6000 (0.1/1000/100/500, table limit 500), asked at once")
    for mode in ("Standard", "Conservative"):
        s = {"base_unit": 0.1, "balance": 1000, "goal": 100, "loss_limit": 500, "table_limit": 500}
        s |= {"sessions": 10, "mode": mode}
        asks = {"figures": s, "simulated": s, "map": s, "chips": {**s, "chips": CHIPS}}
        times, answers = {}, {}
        started = time.perf_counter()

        def ask(kind, body):
            # A connection of its own for each request, as a browser opens them.
            other = Explorer.__new__(Explorer)
            other.token = ex.token
            other.conn = http.client.HTTPConnection("127.0.0.1", ex.port, timeout=300)
            _, answers[kind], _ = other.answer(kind, body)
            times[kind] = time.perf_counter() - started
            other.conn.close()

        threads = [threading.Thread(target=ask, args=item) for item in asks.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        cells = answers["map"]["result"]["cells"]
        solved = sum(c["chance"] is not None for c in cells)
        side = f"{len(answers['map']['result']['goals'])} x {len(answers['map']['result']['loss_limits'])}"
        chips = answers["chips"]["result"]["rows"]
        print(
            f"  {mode:<12} the whole page {max(times.values()):.1f} s: "
            + ", ".join(f"{k} {v:.1f} s" for k, v in times.items())
            + f" (map {side}, {solved} of {len(cells)} cells solved; "
            f"{sum('chance' in r for r in chips)} of {len(chips)} chips)"
        )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    folder = ROOT / "out" / "bench_explorer"
    folder.mkdir(parents=True, exist_ok=True)
    ex = Explorer(folder)
    try:
        ex.answer("figures", settings(1, 70, 0.3, 500))  # the first job
        print(
            f"Risk explorer on 127.0.0.1:{ex.port}; load average {os.getloadavg()[0]:.2f} " f"on {os.cpu_count()} cores"
        )
        for mode in ("Standard", "Conservative"):
            figures_table(ex, mode, args.repeat)

        print("\nA player typing (every keystroke asks for the figures; base unit 1, balance 1000)")
        typed = []
        for goal_text, loss_text in (("100", "500"), ("250", "750"), ("40", "960")):
            for k in range(1, len(goal_text) + 1):
                typed.append(
                    ex.answer(
                        "figures",
                        {**settings(1, 70, 0.3, 500), "balance": 1000, "goal": int(goal_text[:k]), "loss_limit": 50},
                    )[0]
                )
            for k in range(1, len(loss_text) + 1):
                typed.append(
                    ex.answer(
                        "figures",
                        {
                            **settings(1, 70, 0.3, 500),
                            "balance": 1000,
                            "goal": int(goal_text),
                            "loss_limit": int(loss_text[:k]),
                        },
                    )[0]
                )
        med, p95, worst = summary(typed)
        print(f"  {len(typed)} keystrokes: median {med:.1f} ms, 95th percentile {p95:.1f} ms, worst {worst:.1f} ms")

        print("\nThe requests that follow the figures (the map is 11 x 11 where cheap; chips 0.1, 0.5, 1, 2, 5, 25)")
        for mode in ("Standard", "Conservative"):
            for s in (
                settings(1, 70, 2 / 7, 500, mode) | {"balance": 100},
                {"base_unit": 1, "balance": 1000, "goal": 100, "loss_limit": 500, "table_limit": 500, "sessions": 10}
                | {"mode": mode},
            ):
                following(ex, s)

        print("\nLarger settings, in the background (the page polls the job)")
        for s in (
            {"base_unit": 1, "balance": 3000, "goal": 1500, "loss_limit": 1500, "mode": "Standard"},
            {"base_unit": 0.1, "balance": 1000, "goal": 100, "loss_limit": 500, "mode": "Standard"},
            {"base_unit": 1, "balance": 2000, "goal": 1000, "loss_limit": 1000, "mode": "Conservative"},
        ):
            s = {**s, "table_limit": 500, "sessions": 10}
            ms, a, bg = ex.answer("figures", s)
            print(
                f"  {s['mode']:<12} {s['base_unit']:g}/{s['balance']:g}/{s['goal']:g}/{s['loss_limit']:g} "
                f"(ratio {round((s['goal'] + s['loss_limit']) / s['base_unit'])}): {ms:7.1f} ms"
                f"{' (background)' if bg else ''}, estimated {(a.get('estimate') or 0) * 1000:.0f} ms before"
            )
        page_at_table_scale(ex)
        print(f"\nload average afterwards {os.getloadavg()[0]:.2f}")
    finally:
        ex.close()


if __name__ == "__main__":
    main()
