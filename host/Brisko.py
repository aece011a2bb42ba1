"""Stand-in for the host's table automation (placeholder; grows with live play)."""


def get_base_units(casino, table, currency):
    return [0.1, 0.5, 1, 2, 5, 25]
