"""Speed of the analysis: prints its figures. Run: bash scripts/bench.sh

For a short and a long setting it measures, in this process:
  * with a Python wheel: our estimate's time over the floor (the same number of bare
    spin_wheel calls in a Python loop);
  * with a C-level wheel (itertools.cycle(...).__next__): our time per spin beyond
    the wheel's own cost;
  * the same estimate by the plain-Python reading of the simulator (tests/reference.py);
and the time of one optimal-base-unit search on the stand-in table's chips.
"""

import collections
import itertools
import operator
import random
import time
import types

from tarvolen_tools.strategy import Tarvolen
from tests import reference

SETTINGS = {"short": (1, 100, 20, 50), "long": (1, 1000, 100, 500)}


class CountingWheel:
    """Counts spins of one estimate, to size the floor loops."""

    def __init__(self, rng):
        self.rng = rng
        self.calls = 0

    def spin_wheel(self):
        self.calls += 1
        return self.rng.randint(0, 36)


def wheel_module(spin_wheel):
    """A host wheel module, as the host's Percentages is a module."""
    module = types.ModuleType("Percentages")
    module.spin_wheel = spin_wheel
    return module


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    repeats = 5
    for label, args in SETTINGS.items():
        # Python wheel. Each timed estimate starts from the same seed, so it draws
        # exactly the spins counted here, and the floor makes as many bare calls.
        seed = 2
        counter = CountingWheel(random.Random(seed))
        Tarvolen.Percentages = wheel_module(counter.spin_wheel)
        Tarvolen.Tarvolen_Percentage(*args, None, True)
        spins = counter.calls

        rng = random.Random(seed)

        def spin_wheel():
            return rng.randint(0, 36)

        Tarvolen.Percentages = wheel_module(spin_wheel)

        def estimate():
            rng.seed(seed)
            Tarvolen.Tarvolen_Percentage(*args, None, True)

        def floor():
            rng.seed(seed)
            for _ in range(spins):
                spin_wheel()

        ours, bare = float("inf"), float("inf")
        for _ in range(repeats):  # interleaved, so that both see the same machine
            ours = min(ours, best_of(1, estimate))
            bare = min(bare, best_of(1, floor))

        # C-level wheel: pre-drawn numbers, cycled. Its spins are counted by
        # replaying the same cycle through a counting wheel.
        draw = random.Random(3)
        pre_drawn = [draw.randint(0, 36) for _ in range(1_000_003)]
        replay = CountingWheel(None)
        replay_cycle = itertools.cycle(pre_drawn)
        replay.spin_wheel = lambda: (setattr(replay, "calls", replay.calls + 1), next(replay_cycle))[1]
        Tarvolen.Percentages = replay
        Tarvolen.Tarvolen_Percentage(*args, None, True)
        c_spins = replay.calls
        c_times = []
        for _ in range(repeats):
            cyc = itertools.cycle(pre_drawn)
            Tarvolen.Percentages = wheel_module(cyc.__next__)
            c_times.append(best_of(1, lambda: Tarvolen.Tarvolen_Percentage(*args, None, True)))
        c_ours = min(c_times)
        # The wheel's own cost, called from C as we call it.
        nxt = itertools.cycle(pre_drawn).__next__
        c_wheel = best_of(
            repeats, lambda: collections.deque(map(operator.call, itertools.repeat(nxt, c_spins)), maxlen=0)
        )
        per_spin_ns = c_ours / c_spins * 1e9
        beyond_ns = (c_ours - c_wheel) / c_spins * 1e9

        plain = best_of(1, lambda: reference.percentage(*args, spin_wheel))

        print(f"[{label}] settings base_unit, balance, goal, loss limit = {args}; ~{spins} spins per estimate")
        print(f"  python wheel: estimate {ours:.3f} s, floor {bare:.3f} s, ratio {ours / bare:.3f} (target <= 1.10)")
        print(
            f"  C-level wheel: estimate {c_ours * 1e3:.1f} ms for {c_spins} spins: {per_spin_ns:.1f} ns per spin "
            f"with the wheel call; beyond the wheel {beyond_ns:.1f} ns (target <= 25)"
        )
        print(f"  plain-Python reading: {plain:.3f} s, speed-up {plain / ours:.1f}x (python wheel)")

    from tarvolen_tools.standin import Brisko, Percentages

    Tarvolen.Percentages = Percentages
    Tarvolen.Brisko = Brisko
    chips = Brisko.get_base_units("sim", "table-1", "USD")
    t = time.perf_counter()
    best = Tarvolen.Tarvolen_Optimal_Base_Unit("sim", "table-1", "USD", 100, 20, 50, None)
    print(f"optimal base unit over chips {chips}: {best} in {time.perf_counter() - t:.3f} s")


if __name__ == "__main__":
    main()
