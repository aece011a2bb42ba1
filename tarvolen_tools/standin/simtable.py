"""A simulated roulette table with a virtual clock, for the stand-in host.

The table runs in rounds: betting is open for `open_seconds`, then closed for
`closed_seconds` while the ball spins; the number is drawn (a fair single-zero
wheel) when betting closes and shown when betting opens again. Time is virtual:
`VirtualClock.sleep` only moves the clock on, so a session of hundreds of spins with
all its pauses runs in well under a second. `can_I_bet` and `bet_time_closed` wait
(on the virtual clock) for the table's next phase, as the host's own operations wait
for the screen.
"""

import math
import random
from collections.abc import Callable, Iterable
from typing import Any


class VirtualClock:
    """Stands in for the module `time`: bind it in place of the strategy's `time`."""

    def __init__(self, start: float = 1_700_000_000.0) -> None:
        self.now = start

    def time(self) -> float:
        return self.now

    def sleep(self, seconds: float) -> None:
        self.now += float(seconds)


# The table's chips. Every multiple of the smallest is a sum of them, so the table places
# any stake whose halves are whole numbers of 0.1 exactly, and drops what is left of others.
CHIPS = (0.1, 0.5, 1, 2, 5, 25)


class Table:
    def __init__(
        self,
        clock: VirtualClock,
        *,
        seed: int | None = None,
        chips: Iterable[float] = CHIPS,
        limit: float = 500,
        open_seconds: float = 15.0,
        closed_seconds: float = 10.0,
        plans: str = "steps",
        light_seconds: float = 0.0,
        on_spin: Callable[[dict[str, Any]], object] | None = None,
    ) -> None:
        self.clock = clock
        self.rng = random.Random(seed)
        self.chips = list(chips)
        self.limit = limit
        self.open_seconds = open_seconds
        self.closed_seconds = closed_seconds
        self.plans = plans
        self.light_until = clock.now + light_seconds
        self.on_spin = on_spin
        self.t0 = clock.now
        self.results: list[int] = []  # this session's numbers, oldest first
        self.history = [self.rng.randint(0, 36) for _ in range(20)]  # shown before the session
        self.settled = 0  # rounds whose bets are settled
        self.marked = 0
        self.selected: float | None = None
        self.placed: list[tuple[tuple[str, int], float]] = []  # (area, amount) on the table for the current round
        self.account = 0.0  # the player's net winnings at the table
        self.spin_log: list[dict[str, Any]] = []

    # -- the table's clock ---------------------------------------------------
    def _round(self) -> tuple[int, bool]:
        period = self.open_seconds + self.closed_seconds
        k = math.floor((self.clock.now - self.t0) / period)
        return k, (self.clock.now - self.t0) - k * period < self.open_seconds

    def _catch_up(self) -> None:
        """Draws and settles every round whose ball has stopped by now."""
        k, is_open = self._round()
        done = k  # rounds 0..k-1 have finished spinning; round k is open or spinning
        while len(self.results) < done:
            number = self.rng.randint(0, 36)
            self.results.append(number)
            self._settle(number)

    def _wait_until(self, want_open: bool) -> None:
        period = self.open_seconds + self.closed_seconds
        k, is_open = self._round()
        if is_open != want_open:
            offset = (self.clock.now - self.t0) - k * period
            target = (period - offset) if want_open else (self.open_seconds - offset)
            self.clock.sleep(target + 1e-6)
        self._catch_up()

    # -- bets ------------------------------------------------------------------
    def _settle(self, number: int) -> None:
        stake = sum(amount for _, amount in self.placed)
        payout = 0.0
        for area, amount in self.placed:
            kind, which = area
            if kind == "dozen" and number and (number - 1) // 12 + 1 == which:
                payout += 3 * amount
            elif kind == "column" and number and (number - 1) % 3 + 1 == which:
                payout += 3 * amount
            elif kind == "black" and number in BLACK:
                payout += 2 * amount
        self.account += payout - stake
        entry = {
            "spin": len(self.results),
            "number": number,
            "stake": round(stake, 2),
            "payout": round(payout, 2),
            "areas": [a for a, _ in self.placed],
        }
        self.spin_log.append(entry)
        self.placed = []
        if self.on_spin is not None:
            self.on_spin(entry)

    def place(self, area: tuple[str, int]) -> None:
        if self.selected is None:
            raise RuntimeError("no chip selected")
        self.placed.append((area, self.selected))

    def double(self) -> None:
        self.placed = self.placed + list(self.placed)

    def undo(self) -> None:
        if self.placed:
            self.placed.pop()

    # -- what the host's operations see ------------------------------------------
    def can_bet(self) -> bool:
        self._wait_until(True)
        return True

    def closed(self) -> bool:
        self._wait_until(False)
        return True

    def is_light(self) -> bool:
        return self.clock.now < self.light_until

    def newest(self, i: int) -> int:
        self._catch_up()
        return (self.history + self.results)[-i]

    def mark(self) -> None:
        self._catch_up()
        self.marked = len(self.results)

    def difference(self) -> bool:
        self._catch_up()
        return len(self.results) != self.marked

    def plan(self, stake: float) -> tuple[list[float], list[int]] | str:
        """A step plan (one chip, doubled d times, per target) when half the stake
        is a chip times a power of two; otherwise the count plan."""
        half = round(stake / 2, 2)
        if self.plans == "steps":
            for chip in sorted(self.chips, reverse=True):
                d = 0
                while round(chip * 2**d, 2) < half:
                    d += 1
                if round(chip * 2**d, 2) == half:
                    return [chip], [d]
        return "Old way"

    def combination(self, half: float) -> dict[float, int]:
        """Chips per target for half the stake, largest first (whole cents)."""
        left = round(half * 100)
        counts: dict[float, int] = {}
        for chip in sorted(self.chips, reverse=True):
            n, left = divmod(left, round(chip * 100))
            if n:
                counts[chip] = n
        return counts


BLACK = {2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35}
