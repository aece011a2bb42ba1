"""The wait's cost: the expected spins a session draws (staked plus waited through),
as tarvolen_tools.pace computes them exactly, beside the mean count over 20,000 live
sessions of the strategy module on the stand-in table, at waits 2 and 4.

    bash scripts/bench.sh wait
"""

import statistics
import sys
import time

import tarvolen_odds

from tarvolen_tools import pace, strategy

SESSIONS = 20_000
SETTINGS = [(1.0, 100.0, 10.0, 20.0, "Standard"), (1.0, 100.0, 10.0, 20.0, "Conservative")]


def main() -> int:
    print(f"{'settings':32s} {'wait':>4s} {'exact drawn':>12s} {'mean drawn':>11s} {'std err':>8s} {'z':>6s} {'s':>6s}")
    worst = 0.0
    for *amounts, mode in SETTINGS:
        d = tarvolen_odds.live(*amounts, mode=mode)
        for wait in (2, 4):
            started = time.perf_counter()
            counts = [strategy.play_live(*amounts, mode, None, 1_000_000 + k, wait=wait).drawn for k in range(SESSIONS)]
            mean = statistics.fmean(counts)
            error = statistics.stdev(counts) / SESSIONS**0.5
            exact = pace.of_live(d, wait).drawn
            z = (mean - exact) / error
            worst = max(worst, abs(z))
            name = f"{'/'.join(f'{a:g}' for a in amounts)} {mode}"
            print(
                f"{name:32s} {wait:4d} {exact:12.3f} {mean:11.3f} {error:8.3f} {z:+6.2f} "
                f"{time.perf_counter() - started:6.1f}"
            )
    print(f"largest |z| over {SESSIONS} sessions each: {worst:.2f} (within 3 standard errors: {worst <= 3})")
    return 0 if worst <= 3 else 1


if __name__ == "__main__":
    sys.exit(main())
