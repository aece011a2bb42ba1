"""Stand-in for the host's wheel simulation: a fair single-zero wheel."""

import random

_rng = random.Random()


def seed(value: int | float | str | bytes | bytearray | None) -> None:
    """Makes the wheel repeatable (the real host has no such need)."""
    _rng.seed(value)


def spin_wheel() -> int:
    return _rng.randint(0, 36)
