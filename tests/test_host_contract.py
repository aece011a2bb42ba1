"""The host's contract is written once for the tools and once for the C++: the two must
name the same settings folder, file and keys."""

import re

import pytest

from conftest import ROOT
from tarvolen_tools import contract as contract

HEADER = ROOT / "strategy" / "host_contract.hpp"


def header_names():
    """The `inline constexpr char kName[] = "value";` lines of the C++ contract."""
    text = HEADER.read_text(encoding="utf-8")
    return dict(re.findall(r'^inline constexpr char (k\w+)\[\] = "([^"]*)";$', text, re.MULTILINE))


def test_the_tools_and_the_cpp_name_the_same_settings():
    assert header_names() == {
        "kSettingsFolder": contract.SETTINGS_FOLDER,
        "kSettingsFile": contract.SETTINGS_FILE,
        "kKeyOption": contract.KEY_OPTION,
        "kKeyWait": contract.KEY_WAIT,
        "kKeyMode": contract.KEY_MODE,
    }


def test_the_cpp_reads_the_settings_only_through_its_contract():
    """No C++ source but the contract (and the installer's page text) spells the names."""
    names = list(header_names().values())
    spelled = []
    for path in sorted((ROOT / "strategy").rglob("*.[ch]pp")):
        if path == HEADER:
            continue
        text = path.read_text(encoding="utf-8")
        spelled += [(path.name, n) for n in names if len(n) > 4 and f'"{n}"' in text]
    assert spelled == []


@pytest.mark.parametrize(
    "amount, cents",
    [(0.1, 10), (1, 100), ("2.50", 250), (164.74, 16474), (0.29, 29)],
)
def test_amounts_become_whole_cents_as_typed(amount, cents):
    assert contract.cents(amount) == cents


@pytest.mark.parametrize("amount", [0.001, "1.005", float("inf"), float("nan")])
def test_amounts_not_in_whole_cents_are_refused(amount):
    with pytest.raises(ValueError):
        contract.cents(amount)


@pytest.mark.parametrize(
    "chip, limit, played",
    [
        (5, None, True),
        (5, 10, True),  # the first stake 10 is at the limit
        (6, 10, False),  # the first stake 12 is above it
        (150, None, False),  # above the goal
        (0, None, False),
    ],
)
def test_which_chip_a_session_plays(chip, limit, played):
    assert (contract.chip_not_played(chip, 1000, 100, 500, limit) is None) is played
