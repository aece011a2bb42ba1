"""The fast round(x, 2) of the simulator against the interpreter's own."""

import math
import random
import struct
from array import array

import pytest


@pytest.fixture(scope="module")
def round2_all(native_checks):
    return native_checks.round2_all


def check(round2_all, values):
    values = array("d", values)
    got = array("d")
    got.frombytes(round2_all(values))
    bad = [(x, y) for x, y in zip(values, got) if struct.pack("d", round(x, 2)) != struct.pack("d", y)]
    assert bad[:5] == [] and len(values) > 0


def test_halfway_cases(round2_all):
    # Every k/200 below 10**6 / 2 ... k + 0.5 hundredths, and their neighbours.
    halves = [(2 * k + 1) / 200 for k in range(-200000, 200000)]
    near = [math.nextafter(x, math.inf) for x in halves] + [math.nextafter(x, -math.inf) for x in halves]
    check(round2_all, halves + near + [2.675, 1.005, 0.125, 0.375, -0.005, -2.675, 0.0, -0.0, 1e-300, -1e-300])


def test_millions_of_random_values(round2_all):
    rng = random.Random(7)
    values = [rng.uniform(-1000, 1000) for _ in range(1_000_000)]
    values += [round(rng.uniform(-1e6, 1e6), rng.randint(0, 4)) for _ in range(1_000_000)]
    values += [rng.uniform(-1, 1) * 10 ** rng.randint(-8, 13) for _ in range(500_000)]
    check(round2_all, values)
