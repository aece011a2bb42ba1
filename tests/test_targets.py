import pytest
import Tarvolen

D1, D2, D3 = list(range(1, 13)), list(range(13, 25)), list(range(25, 37))
C1, C2, C3 = list(range(1, 37, 3)), list(range(2, 37, 3)), list(range(3, 37, 3))


@pytest.mark.parametrize(
    "option, first, second, expected",
    [
        ("Dozens", 1, 3, D1 + D3),
        ("Columns", 2, 1, C2 + C1),
        ("Dozens", 2, 2, D2 + D2),
        ("Columns", 4, 3, C3),
        ("Dozens", 0, "1", []),
        ("Dozens", 2.0, True, D2 + D1),
        ("Columns", 3, 1.5, C3),
    ],
)
def test_targets(option, first, second, expected):
    numbers = Tarvolen.get_roulette_numbers(option, first, second)
    assert numbers == expected and all(type(n) is int for n in numbers)
    assert Tarvolen.get_roulette_numbers(option, first, second) is not numbers  # fresh list


@pytest.mark.parametrize("option", ["Dozen", "dozens", None, 1, "Column"])
def test_invalid_option(option):
    with pytest.raises(ValueError) as info:
        Tarvolen.get_roulette_numbers(option, 1, 2)
    assert str(info.value) == "Invalid option. Use 'Dozen' or 'Column'."


def test_unhashable_target_raises_lookup_error():
    with pytest.raises(TypeError, match="unhashable"):
        Tarvolen.get_roulette_numbers("Dozens", [1], 2)
