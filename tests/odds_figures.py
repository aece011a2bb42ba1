"""The figures of a table of settings as bits: every float of live(...),
live_distribution(...), exact(...) and distribution(...) by float.hex, and of each
list a digest of its floats' bits. tests/odds_figures.json holds them as the Linux
build gives them; the Windows build must give the same bits.

Run: PYTHONPATH=<the built module> python tests/odds_figures.py   (writes the file anew;
only when the figures were meant to change)."""

import hashlib
import json
import sys
from pathlib import Path

FILE = Path(__file__).with_name("odds_figures.json")

# (call, positional arguments, keyword arguments): the live session in both modes with
# and without a table limit, amounts that binary floats do not hold (base unit 0.37,
# balance 164.74), the Conservative cycles, the spin counts, and the simulated session
# with its watches.
TABLE = [
    ("live", (1, 1000, 100, 500), {}),
    ("live", (1, 1000, 100, 500), {"mode": "Conservative"}),
    ("live", (1, 1000, 100, 500), {"table_limit": 25}),
    ("live", (0.5, 1000, 100, 500), {"mode": "Conservative", "table_limit": 60}),
    ("live", (0.5, 200, 40, 100), {"mode": "Conservative", "table_limit": 40}),
    ("live", (2, 1000, 300, 700), {}),
    ("live", (0.37, 20, 3.1, 7.3), {"mode": "Conservative", "table_limit": 3.99}),
    ("live", (0.1, 164.74, 15.3, 50), {"mode": "Conservative"}),
    ("live", (1, 100, 0, 50), {}),
    ("live_distribution", (1, 100, 20, 50), {}),
    ("live_distribution", (1, 100, 20, 50), {"mode": "Conservative", "table_limit": 12}),
    ("live_distribution", (1, 300, 100, 30), {"mode": "Conservative", "spins": False}),
    ("exact", (1, 1000, 100, 500), {}),
    ("exact", (0.37, 100, 20, 50.5), {"table_limit": 7, "fall": 12.5}),
    ("exact", (0.5, 1000, 100, 500), {"table_limit": 30}),
    ("exact", (1, 100, 20, 50), {"method": "levels"}),
    ("distribution", (1, 100, 20, 50), {}),
    ("distribution", (0.5, 50, 10, 20), {}),
]


def key(call, args, kwargs):
    return f"{call}{args!r} {sorted(kwargs.items())!r}"


def bits(figures):
    """Each float by float.hex; each list by its length and a digest of its floats' bits."""
    out = {}
    for name, value in sorted(figures.items()):
        if isinstance(value, float):
            out[name] = value.hex()
        elif isinstance(value, dict):
            out.update({f"{name}.{k}": v for k, v in bits(value).items()})
        elif isinstance(value, list):
            flat = [x for item in value for x in (item if isinstance(item, tuple) else (item,))]
            digest = hashlib.sha256(" ".join(float(x).hex() for x in flat).encode()).hexdigest()[:32]
            out[name] = f"{len(value)} {digest}"
    return out


def table_bits(odds):
    return {key(call, args, kwargs): bits(getattr(odds, call)(*args, **kwargs)) for call, args, kwargs in TABLE}


if __name__ == "__main__":
    import tarvolen_odds

    FILE.write_text(json.dumps(table_bits(tarvolen_odds), indent=1, sort_keys=True) + "\n")
    print(f"wrote {FILE} from {tarvolen_odds.__file__}", file=sys.stderr)
