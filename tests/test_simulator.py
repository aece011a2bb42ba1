"""The simulated session: scripted wheels, number types, stop tests, the mends."""

import decimal
import itertools
import random
import types

import pytest
import Tarvolen

from reference import simulator as reference_simulator


class ScriptedWheel(types.ModuleType):
    def __init__(self, numbers):
        super().__init__("Percentages")
        self.numbers = list(numbers)
        self.calls = 0

    def spin_wheel(self):
        if self.calls >= len(self.numbers):
            raise AssertionError("the session drew more numbers than scripted")
        value = self.numbers[self.calls]
        self.calls += 1
        return value


class ZeroTailWheel(ScriptedWheel):
    """The scripted numbers, then zeros (which lose every bet) up to `cap` draws: the
    tail that ends any session, without a list of that length."""

    def __init__(self, numbers, cap=100_400):
        super().__init__(())
        self.stream = itertools.chain(numbers, itertools.repeat(0))
        self.cap = cap

    def spin_wheel(self):
        if self.calls >= self.cap:
            raise AssertionError("the session drew more numbers than scripted")
        self.calls += 1
        return next(self.stream)


@pytest.fixture
def wheel(monkeypatch):
    def install(numbers):
        w = ScriptedWheel(numbers)
        monkeypatch.setattr(Tarvolen, "Percentages", w)
        return w

    return install


@pytest.mark.parametrize(
    "args, numbers, expected, draws",
    [
        ((1, 100, 3, 50), [0, 0, 7, 30, 20, 1, 12], "yes", 7),
        ((1, 100, 10, 10), [0, 0], "no", 2),
        ((1, 100, 10, 1), [], "no", 0),
        ((1, 100, 10, 2), [0], "no", 1),
        ((1, 100, 0, 50), [], "yes", 0),
        ((1, 100.25, 0, 50), [], "yes", 0),
        # Back exactly at the high: 100 -2 (98) lose, -6 (92) win +9 = 101 -> reset.
        ((1, 100, 1, 50), [0, 1], "yes", 2),
        ((1, 100, 1, 5), [0, 1], "no", 1),
        # A loss limit above the balance is played as written (only a live session refuses
        # it): 10 -2 -6 -10 -14 -18 = -40, and the next 22 would pass the floor -40.
        ((1, 10, 5, 50), [0] * 5, "no", 5),
    ],
)
def test_scripted_sessions(wheel, args, numbers, expected, draws):
    w = wheel(numbers)
    assert Tarvolen.Tarvolen_Simulator(*args) == expected
    assert w.calls == draws


@pytest.mark.parametrize(
    "number, wins",
    [
        (12, True),
        (25, True),
        (1, True),
        (36, True),
        (12.0, True),
        (decimal.Decimal(30), True),
        (0, False),
        (13, False),
        (24, False),
        (37, False),
        (12.5, False),
        ("12", False),
        (None, False),
        (True, True),
        (2**70, False),
    ],
)
def test_winning_and_losing_numbers_by_value(wheel, number, wins):
    # goal 1: a first win (98 + 3 = 101) ends the session with "yes"; a loss leaves
    # 98 with a stake of 6, below the floor 100 - 3 + 6, so "no".
    w = wheel([number])
    assert Tarvolen.Tarvolen_Simulator(1, 100, 1, 3) == ("yes" if wins else "no")
    assert w.calls == 1


def test_wheel_value_whose_comparison_raises_propagates(wheel):
    class Bad:
        def __eq__(self, other):
            raise ArithmeticError("no comparison")

    wheel([Bad()])
    with pytest.raises(ArithmeticError, match="no comparison"):
        Tarvolen.Tarvolen_Simulator(1, 100, 1, 3)


NUMBERS = [0, 0, 7, 30, 20, 1, 12, 0, 0, 0, 5, 5, 5, 5, 17, 33] * 400


@pytest.mark.parametrize(
    "args",
    [
        (1, 100, 3, 50),
        (1.0, 100.0, 3.0, 50.0),
        (0.1, 10, 2, 5),
        (0.35, 20.456, 3.3, 7.77),
        (decimal.Decimal("0.35"), decimal.Decimal("20.456"), decimal.Decimal("3.3"), decimal.Decimal("7.77")),
        (0.125, 5, 1, 3),  # 2 * 0.125 = 0.25 exactly; 4 * 0.125 = 0.5
        (0.0125, 5, 1, 3),  # round(0.025, 2) = 0.03 but round(0.05, 2) = 0.05: step down is held
        (1, 2**50, 20, 50),  # too large for the fast arithmetic
        (True, 100, 3, 50),
        # Mixed types that the session's own arithmetic never adds to each other.
        (decimal.Decimal("0.5"), 171, 2.7, 35),
        (1, 100, 20, decimal.Decimal(50)),
    ],
)
def test_agrees_with_plain_reading_of_the_rules(wheel, args):
    w = wheel(NUMBERS)
    result = Tarvolen.Tarvolen_Simulator(*args)
    it = iter(NUMBERS)
    calls = itertools.count()
    expected = reference_simulator(*args, lambda: (next(calls), next(it))[1])
    assert (result, w.calls) == (expected, next(calls))


def test_integer_and_float_parameters_agree(wheel):
    w = wheel(NUMBERS)
    as_int = Tarvolen.Tarvolen_Simulator(1, 100, 30, 50), w.calls
    w = wheel(NUMBERS)
    as_float = Tarvolen.Tarvolen_Simulator(1.0, 100.0, 30.0, 50.0), w.calls
    assert as_int == as_float


@pytest.mark.parametrize("base_unit", [0, 0.002, -1, 0.0, float("nan"), decimal.Decimal("0.001")])
def test_stake_not_above_zero_is_refused_before_any_spin(wheel, base_unit):
    w = wheel([])
    with pytest.raises(ValueError, match="base_unit .* starting stake"):
        Tarvolen.Tarvolen_Simulator(base_unit, 100, 10, 50)
    assert w.calls == 0


def test_step_down_is_held_at_the_starting_stake(wheel):
    # base unit 0.0125: starting stake round(0.025, 2) = 0.03 (0.025 is stored a
    # little above), step up round(0.05, 2) = 0.05. Loss, win: 0.08 - 0.03 = 0.05,
    # fine; loss, win, win: the second win would take the stake to 0.02, below
    # the starting stake, so it stays at 0.03.
    numbers = [0, 1, 1, 0, 0]
    w = wheel(numbers)
    result = Tarvolen.Tarvolen_Simulator(0.0125, 5, 100, 0.2)
    it = iter(numbers)
    assert result == reference_simulator(0.0125, 5, 100, 0.2, lambda: next(it))
    assert w.calls == len(numbers) - sum(1 for _ in it)


def test_errors_propagate_unchanged(wheel, monkeypatch):
    class WheelBroke(Exception):
        pass

    def broken():
        raise WheelBroke("stuck")

    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=broken))
    with pytest.raises(WheelBroke):
        Tarvolen.Tarvolen_Simulator(1, 100, 10, 50)
    with pytest.raises(TypeError):
        Tarvolen.Tarvolen_Simulator("1", 100, 10, 50)


def mixed_amount(rng, lo, hi):
    """One amount as an int, a float or a Decimal of cents."""
    cents = rng.randint(round(lo * 100), round(hi * 100))
    return rng.choice([lambda: cents // 100, lambda: cents / 100, lambda: decimal.Decimal(cents) / 100])()


def outcome_or_error(function):
    try:
        return function()
    except (ValueError, TypeError) as error:
        return type(error).__name__


def test_differential_random_settings(monkeypatch):
    """Random settings and scripted wheels: identical results (or the same error) and
    wheel-call counts. Mixed int, float and Decimal amounts raise the interpreter's
    TypeError only where the session's own arithmetic meets the two types."""
    rng = random.Random(20261215)
    for _ in range(3000):
        numbers = [rng.randint(0, 36) for _ in range(400)]
        kind = rng.choice(["int", "float", "cents", "mixed", "types"])
        if kind == "int":
            args = (rng.randint(1, 5), rng.randint(10, 500), rng.randint(0, 60), rng.randint(0, 100))
        elif kind == "cents":
            args = tuple(round(rng.uniform(lo, hi), 2) for lo, hi in [(0.01, 3), (1, 300), (0, 30), (0, 60)])
        elif kind == "float":
            args = tuple(rng.uniform(lo, hi) for lo, hi in [(0.003, 3), (1, 300), (0, 30), (0, 60)])
        elif kind == "mixed":
            args = (
                rng.choice([1, 0.5, 0.25, 0.1, 0.05]),
                rng.randint(10, 500),
                round(rng.uniform(0, 30), 1),
                rng.randint(0, 80),
            )
        else:
            args = tuple(mixed_amount(rng, lo, hi) for lo, hi in [(1, 3), (10, 300), (0, 30), (0, 60)])
        w = ZeroTailWheel(numbers)
        monkeypatch.setattr(Tarvolen, "Percentages", w)
        got = outcome_or_error(lambda: Tarvolen.Tarvolen_Simulator(*args))
        ref = ZeroTailWheel(numbers)
        expected = outcome_or_error(lambda: reference_simulator(*args, ref.spin_wheel))
        assert (got, w.calls) == (expected, ref.calls), args
        if got == "TypeError":
            # The session's own arithmetic, without the checks against endless
            # sessions, meets the same error at the same spin.
            plain = ZeroTailWheel(numbers)
            assert outcome_or_error(lambda: reference_simulator(*args, plain.spin_wheel, checks=False)) == got
            assert plain.calls == w.calls, args


@pytest.mark.parametrize("rebind", ["module attribute", "namespace", "module class"])
def test_wheel_rebound_mid_session_is_used_at_the_next_spin(monkeypatch, rebind):
    seen = []
    m = types.ModuleType("Percentages")
    other = types.ModuleType("Percentages")

    class Redirect(types.ModuleType):
        def __getattribute__(self, name):
            return second if name == "spin_wheel" else super().__getattribute__(name)

    def first():
        seen.append("first")
        if rebind == "module attribute":
            m.spin_wheel = second
        elif rebind == "namespace":
            Tarvolen.Percentages = other
        else:
            m.__class__ = Redirect
        return 0

    def second():
        seen.append("second")
        return 0

    m.spin_wheel = first
    other.spin_wheel = second
    monkeypatch.setattr(Tarvolen, "Percentages", m)
    assert Tarvolen.Tarvolen_Simulator(1, 100, 10, 10) == "no"  # two losses
    assert seen == ["first", "second"]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "args, amount",
    [
        ((1, NAN, 20, 50), "initial_balance nan"),
        ((1, INF, -INF, 50), "initial_balance inf"),
        ((1, 100, 20, NAN), "max_loss nan"),
        ((1, 100, 20, INF), "max_loss inf"),
        ((1, decimal.Decimal(100), 20, decimal.Decimal("Infinity")), "max_loss Decimal"),
        # So large that the stake is lost in the rounding: the balance could never move.
        ((1, 10**20, 10, 10), "initial_balance 100000000000000000000"),
        ((1, 1e20, 1e6, 1e6), "initial_balance 1e\\+20"),
        ((1, 100, 20, 1e300), "max_loss 1e\\+300"),
    ],
)
def test_amounts_with_which_a_session_never_ends_are_refused_before_any_spin(wheel, args, amount):
    for function in (Tarvolen.Tarvolen_Simulator, lambda *a: Tarvolen.Tarvolen_Percentage(*a, None, True)):
        w = wheel([])
        with pytest.raises(ValueError, match=f"^{amount}.*could never end"):
            function(*args)
        assert w.calls == 0


@pytest.mark.parametrize(
    "args, numbers, expected",
    [
        ((1, INF, 20, 50), [], "yes"),  # at the goal before any spin
        ((1, 100, NAN, 10), [0, 0], "no"),  # no goal to reach, but a floor to stop at
        ((1, 100, INF, 10), [0, 0], "no"),
        ((1, 100, 20, -INF), [], "no"),  # the floor lies above the balance
    ],
)
def test_sessions_with_unusual_amounts_that_do_end(wheel, args, numbers, expected):
    w = wheel(numbers)
    assert Tarvolen.Tarvolen_Simulator(*args) == expected and w.calls == len(numbers)


@pytest.mark.parametrize(
    "args",
    [
        (2**37, 2**40 - 2**38, 2**40, 2**40),  # the goal lies beyond the bound
        (0.5, 2.0**40 - 3, 10.0, 2.0**39),  # a float balance crossing it
    ],
)
def test_amounts_crossing_the_fast_bound_mid_session_carry_on_exactly(wheel, args):
    """The fast arithmetic is exact up to 2**40; a session that starts below and goes
    past it carries on in the interpreter's arithmetic from the very same state."""
    numbers = [1, 30, 0, 25, 2, 14, 3] * 40
    w = wheel(numbers)
    got = Tarvolen.Tarvolen_Simulator(*args)
    it = iter(numbers)
    expected = reference_simulator(*args, lambda: next(it))
    assert (got, w.calls) == (expected, len(numbers) - sum(1 for _ in it))
