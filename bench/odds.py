"""The exact solver: time and peak memory, how the cost grows, and agreement with a
million simulated sessions. Run: bash scripts/bench.sh odds"""
import math
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

ONE = """
import resource, sys, time
import tarvolen_odds
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
r = tarvolen_odds.exact(*map(float, sys.argv[1:5]))
elapsed = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, (peak - base) / 1024, r["states"], r["probability"], r["expected_profit"])
"""


def timed(args):
    out = subprocess.run([sys.executable, "-c", ONE, *map(str, args)], capture_output=True, text=True,
                         check=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2]), float(out[3]), float(out[4])


def random_wheel_bytes(n):
    """Uniform numbers 0..36 as bytes (rejection of the bytes 222..255), for a C-level wheel."""
    table = bytes(b % 37 for b in range(256))
    data = b""
    while len(data) < n:
        chunk = os.urandom(n + n // 6)
        data += chunk.translate(None, bytes(range(222, 256)))
    return data[:n].translate(table)


def main():
    print("exact solve (a fresh process each; peak memory above the interpreter's own):")
    for args, target in [((1, 1000, 100, 500), 0.1), ((0.5, 1000, 100, 500), 2.0)]:
        t, mem, states, p, profit = timed(args)
        print(f"  {args}: {t:.3f} s (target <= {target}), peak +{mem:.0f} MB, {states:,} states, "
              f"P = {100 * p:.4f} %, expected profit {profit:+.4f}")

    print("cost against N = (goal + loss limit) / base unit (balance 1000, goal : loss limit = 1 : 5):")
    prev = None
    for n in (150, 300, 600, 1200):
        bu = 600 / n
        t, mem, states, _, _ = timed((bu, 1000, 100, 500))
        growth = "" if prev is None else f", x{states / prev[1]:.1f} states and x{t / prev[0]:.1f} time for 2N"
        print(f"  N = {n:5d} (base unit {bu:g}): {t:.3f} s, {states:,} states, peak +{mem:.0f} MB{growth}")
        prev = (t, states)

    import Tarvolen
    import tarvolen_odds
    print("agreement with 1,000,000 sessions of the module's own simulator (C-level random wheel):")
    sessions = 1_000_000
    for args in [(1, 100, 20, 50), (2, 100, 30, 60), (0.5, 50, 10, 20), (1, 200, 10, 100), (5, 100, 20, 50)]:
        p = tarvolen_odds.exact(*args)["probability"]
        spins = tarvolen_odds.exact(*args)["expected_spins"]
        wheel = type("Wheel", (), {})()
        wheel.spin_wheel = iter(random_wheel_bytes(int(sessions * spins * 1.2) + 100000)).__next__
        Tarvolen.Percentages = wheel
        t = time.perf_counter()
        yes = sum(Tarvolen.Tarvolen_Simulator(*args) == "yes" for _ in range(sessions))
        est = yes / sessions
        half = 3.290527 * math.sqrt(p * (1 - p) / sessions)
        verdict = "inside" if abs(est - p) <= half else "OUTSIDE"
        print(f"  {args}: exact {100 * p:.4f} %, simulated {100 * est:.4f} % "
              f"(99.9%: +-{100 * half:.4f}) {verdict}  [{time.perf_counter() - t:.1f} s]")


if __name__ == "__main__":
    main()
