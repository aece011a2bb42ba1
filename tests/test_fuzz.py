"""Fuzzing (Hypothesis, a bounded number of examples): the argument binder of all
eleven functions, the settings reader, the insertion operations against a plain
reading of their rules, and the simulator with odd number objects."""

import decimal
import io
import json
import locale
import math
import os
import sys
import types

import pytest
import Tarvolen
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import installer_from
from reference import simulator as reference_simulator
from tarvolen_tools import contract as contract

EXAMPLES = int(os.environ.get("TARVOLEN_FUZZ_EXAMPLES", "300"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))

SIGNATURES = {
    "scan_n_numbers": [
        "casino",
        "table",
        "currency",
        "balance",
        "initial_balance",
        "version",
        "scan_times",
        "categories",
        "just_start",
    ],
    "get_roulette_numbers": ["option", "first", "second"],
    "Tarvolen_Strategy": [
        "casino",
        "table",
        "currency",
        "base_unit",
        "initial_balance",
        "goal",
        "max_loss",
        "number",
        "to_addr",
        "version",
        "liveStats",
    ],
    "Tarvolen_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Tarvolen_Percentage": ["base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"],
    "Tarvolen_Optimal_Base_Unit": ["casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"],
    "read_data_from_file": ["file_path"],
    "process_data": ["data"],
    "add_code_after_line": ["file_path", "code_to_add", "target_line"],
    "add_code_after_two_lines": ["file_path", "code_to_add", "target_line"],
    "add_code_after_three_lines": ["file_path", "code_to_add", "target_line"],
}


ONE_ARGUMENT = {"read_data_from_file", "process_data"}


def expected_binding_error(fn, params, given, kwargs):
    """The binding rules, read plainly: the message, or None when the call binds."""
    if fn in ONE_ARGUMENT:  # the interpreter's own rule for one-argument built-ins
        if any(not isinstance(k, str) for k in kwargs):
            return "keywords must be strings"
        if kwargs:
            return f"Tarvolen.{fn}() takes no keyword arguments"
        return None if given == 1 else f"Tarvolen.{fn}() takes exactly one argument ({given} given)"
    n = len(params)
    count = f"{fn}() takes exactly {n} positional arguments ({{}} given)"
    if given > n:
        return count.format(given)
    if not kwargs and given < n:
        return count.format(given)
    filled = 0
    for i in range(given, n):
        if params[i] not in kwargs:
            return count.format(i)
        filled += 1
    if len(kwargs) > filled:
        for key in kwargs:
            if not isinstance(key, str):
                return f"{fn}() keywords must be strings"
            if key in params[given:]:
                continue
            if key in params:
                return f"{fn}() got multiple values for keyword argument '{key}'"
            return f"{fn}() got an unexpected keyword argument '{key}'"
    return None


@pytest.fixture(scope="module")
def installer(tmp_path_factory):
    return installer_from(tmp_path_factory.mktemp("fuzz_installer"))


class Inert:
    """An argument every body refuses at once, so a bound call ends quickly."""

    def __bool__(self, *other):
        raise LookupError("inert")

    __eq__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __bool__


KEYS = st.one_of(
    st.sampled_from(sorted({p for ps in SIGNATURES.values() for p in ps}) + ["livestats", "x"]),
    st.integers(0, 3),
    st.text(max_size=3),
)


@fuzz
@given(
    fn=st.sampled_from(sorted(SIGNATURES)), given_count=st.integers(0, 12), keys=st.lists(KEYS, max_size=6, unique=True)
)
def test_binder_binds_or_gives_one_of_the_four_messages(installer, fn, given_count, keys):
    params = SIGNATURES[fn]
    target = getattr(installer if fn.startswith("add_code") else Tarvolen, fn)
    kwargs = {k: Inert() for k in keys}
    expected = expected_binding_error(fn, params, given_count, kwargs)
    quiet = types.ModuleType("Brisko")  # every host call refuses: the body stops at once
    old_brisko, old_stdout = Tarvolen.Brisko, sys.stdout
    Tarvolen.Brisko, sys.stdout = quiet, io.StringIO()
    try:
        target(*[Inert()] * given_count, **kwargs)
        outcome = None
    except TypeError as e:
        outcome = str(e)
    except Exception:
        outcome = None
    finally:
        Tarvolen.Brisko, sys.stdout = old_brisko, old_stdout
    if expected is not None:
        assert outcome == expected
    else:
        assert outcome is None or not outcome.startswith((f"{fn}()", f"Tarvolen.{fn}()"))


def reference_read(path):
    if os.stat(path).st_size == 0:
        return None
    with open(path) as f:
        return json.load(f)


def outcome_of(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as e:
        return ("error", type(e))


@fuzz
@given(
    content=st.one_of(
        st.binary(max_size=40),
        st.recursive(
            st.none() | st.booleans() | st.integers() | st.text(max_size=5),
            lambda c: st.lists(c, max_size=3) | st.dictionaries(st.text(max_size=5), c, max_size=3),
            max_leaves=8,
        ).map(lambda v: json.dumps(v).encode()),
        st.fixed_dictionaries(
            {
                contract.KEY_OPTION: st.sampled_from(["Dozens", "Columns", ""]),
                "wait": st.one_of(st.text(max_size=3), st.integers(), st.none()),
            }
        ).map(lambda d: json.dumps(d).encode()),
    )
)
def test_settings_reader_matches_plain_reading(tmp_path_factory, content):
    path = str(tmp_path_factory.mktemp("settings") / contract.SETTINGS_FILE)
    with open(path, "wb") as f:
        f.write(content)
    ours = outcome_of(Tarvolen.read_data_from_file, path)
    assert ours == outcome_of(reference_read, path)
    if ours[0] == "value":
        assert outcome_of(Tarvolen.process_data, ours[1]) == outcome_of(
            lambda d: (d.get(contract.KEY_OPTION), d.get("wait"), d.get("mode")), ours[1]
        )


def reference_insert(path, code, target, copies):
    """The insertion rules, read plainly: (new file text or None, printed text)."""
    try:
        with open(path) as f:
            lines = f.readlines()
    except Exception as e:
        return None, f"An error occurred: {e}\n"
    new_lines, found = [], False
    for i, line in enumerate(lines):
        new_lines.append(line)
        if not found and target in line:
            if copies == 0 and line.endswith("\n"):
                new_lines[-1] = line[:-1]
            elif copies == 1 and i + 1 < len(lines):
                new_lines.append(lines[i + 1])
            elif copies == 3 and i + 3 < len(lines):
                new_lines.extend(lines[i + 1 : i + 4])
            new_lines.append(code)
            found = True
    if not found:
        return None, f"Target line '{target}' not found in file. Code not added.\n"
    return "".join(new_lines), ""


OPERATIONS = {"add_code_after_line": 0, "add_code_after_two_lines": 1, "add_code_after_three_lines": 3}
PIECES = st.lists(st.sampled_from(["a", "b", "anchor", " ", "\n", "\r\n", "\r", "é"]), max_size=14).map("".join)


@fuzz
@given(
    op=st.sampled_from(sorted(OPERATIONS)),
    content=PIECES,
    target=st.sampled_from(["anchor", "a", "", "b ", "zz"]),
    code=PIECES,
)
def test_insertion_matches_plain_reading(installer, tmp_path_factory, capsys, op, content, target, code):
    path = tmp_path_factory.mktemp("insert") / "f.txt"
    path.write_bytes(content.encode())
    expected_text, expected_out = reference_insert(str(path), code, target, OPERATIONS[op])
    capsys.readouterr()
    getattr(installer, op)(str(path), code, target)
    assert capsys.readouterr().out == expected_out
    if expected_text is None:
        assert path.read_bytes() == content.encode()
    else:
        # Written in the default text encoding (UTF-8 here, the ANSI code page on Windows).
        assert path.read_bytes() == expected_text.replace("\n", os.linesep).encode(locale.getpreferredencoding(False))
    assert [p.name for p in path.parent.iterdir()] == ["f.txt"]


class Odd:
    """A number whose comparison or arithmetic may raise."""

    def __init__(self, value, fail):
        self.value, self.fail = value, fail

    def _check(self, op):
        if op == self.fail:
            raise ArithmeticError(op)

    def __eq__(self, other):
        self._check("eq")
        return self.value == getattr(other, "value", other)

    def __hash__(self):
        return hash(self.value)

    def _binary(op):
        def f(self, other):
            self._check(op)
            o = getattr(other, "value", other)
            return Odd(getattr(self.value, f"__{op}__")(o), self.fail)

        return f

    __add__, __sub__, __mul__, __truediv__ = _binary("add"), _binary("sub"), _binary("mul"), _binary("truediv")
    __radd__, __rsub__, __rmul__ = _binary("radd"), _binary("rsub"), _binary("rmul")

    def __lt__(self, other):
        self._check("lt")
        return self.value < getattr(other, "value", other)

    def __ge__(self, other):
        self._check("ge")
        return self.value >= getattr(other, "value", other)

    def __gt__(self, other):
        self._check("gt")
        return self.value > getattr(other, "value", other)

    def __round__(self, n):
        self._check("round")
        return Odd(round(self.value, n), self.fail)


ODD_NUMBERS = st.one_of(
    st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 2**70, -(2**70), 10**30 + 0.5]),
    st.integers(-5, 400),
    st.floats(-1e3, 1e3, allow_nan=False),
    st.decimals(min_value=-500, max_value=500, places=3, allow_nan=False),
    st.builds(
        Odd, st.integers(1, 200), st.sampled_from(["eq", "add", "sub", "mul", "lt", "ge", "round", "truediv", None])
    ),
)


class Exhausted(Exception):
    pass


def scripted(numbers):
    it = iter(numbers)
    count = [0]

    def spin():
        count[0] += 1
        try:
            return next(it)
        except StopIteration:
            raise Exhausted() from None

    return spin, count


@fuzz
@given(
    args=st.tuples(ODD_NUMBERS, ODD_NUMBERS, ODD_NUMBERS, ODD_NUMBERS),
    numbers=st.lists(st.one_of(st.integers(0, 36), st.sampled_from([12.0, "7", None, math.nan])), max_size=300),
)
def test_simulator_with_odd_numbers_matches_plain_reading(monkeypatch, args, numbers):
    spin, count = scripted(numbers)
    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=spin))
    with decimal.localcontext():
        ours = outcome_of(Tarvolen.Tarvolen_Simulator, *args)
    ours_calls = count[0]
    spin, count = scripted(numbers)
    with decimal.localcontext():
        expected = outcome_of(reference_simulator, *args, spin)
    assert (ours, ours_calls) == (expected, count[0])
