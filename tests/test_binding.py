"""Argument binding: the counts reported, missing-before-unexpected, multiple values,
non-string keys, and the one-argument functions that refuse keywords."""

import pytest
import Tarvolen

GRN = "get_roulette_numbers"
COUNT = "{}() takes exactly {} positional arguments ({} given)"

STRATEGY_10 = ("c", "t", "USD", 1, 100, 10, 50, 0, "a@b", 1)


@pytest.mark.parametrize(
    "fn, args, kwargs, message",
    [
        (GRN, (), {}, COUNT.format(GRN, 3, 0)),
        (GRN, ("Dozens", 1), {}, COUNT.format(GRN, 3, 2)),
        (GRN, (), {"option": "Dozens", "second": 1}, COUNT.format(GRN, 3, 1)),
        (GRN, (), {"first": 1, "second": 2}, COUNT.format(GRN, 3, 0)),
        (GRN, ("Dozens", 1, 2, 3), {}, COUNT.format(GRN, 3, 4)),
        (GRN, ("Dozens", 1, 2, 3), {"option": "Dozens"}, COUNT.format(GRN, 3, 4)),
        (GRN, ("Dozens", 1, 2), {"option": "Dozens"}, f"{GRN}() got multiple values for keyword argument 'option'"),
        (GRN, ("Dozens", 1, 2), {"third": 3}, f"{GRN}() got an unexpected keyword argument 'third'"),
        (
            GRN,
            ("Dozens",),
            {"first": 1, "second": 2, "Option": 0},
            f"{GRN}() got an unexpected keyword argument 'Option'",
        ),
        (GRN, ("Dozens", 1, 2), {1: 2}, f"{GRN}() keywords must be strings"),
        # A missing parameter is reported before a problem with the keywords.
        (GRN, ("Dozens",), {1: 2}, COUNT.format(GRN, 3, 1)),
        ("Tarvolen_Strategy", STRATEGY_10, {"livestats": True}, COUNT.format("Tarvolen_Strategy", 11, 10)),
        (
            "Tarvolen_Simulator",
            (1, 100),
            {"goal": 1, "max_loss": 1, "base_unit": 1},
            "Tarvolen_Simulator() got multiple values for keyword argument 'base_unit'",
        ),
        ("Tarvolen_Percentage", (1,) * 7, {}, COUNT.format("Tarvolen_Percentage", 6, 7)),
        ("Tarvolen_Optimal_Base_Unit", (1,) * 6, {}, COUNT.format("Tarvolen_Optimal_Base_Unit", 7, 6)),
        ("scan_n_numbers", (), {}, COUNT.format("scan_n_numbers", 9, 0)),
    ],
)
def test_binding_errors(fn, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(Tarvolen, fn)(*args, **kwargs)
    assert str(info.value) == message


def test_first_failing_keyword_in_dictionary_order_is_reported():
    kwargs = {"option": "Dozens", "zz": 1, "first": 1, "second": 2, "aa": 2}
    with pytest.raises(TypeError, match="unexpected keyword argument 'zz'"):
        Tarvolen.get_roulette_numbers(**kwargs)
    kwargs = {"option": "Dozens", "first": 1, "second": 2, 5: 1, "aa": 2}
    with pytest.raises(TypeError, match="keywords must be strings"):
        Tarvolen.get_roulette_numbers(**kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"option": "Dozens", "first": 1, "second": 3},
        {"second": 3, "first": 1, "option": "Dozens"},
    ],
)
def test_parameters_bind_by_name_in_any_order(kwargs):
    assert Tarvolen.get_roulette_numbers(**kwargs) == Tarvolen.get_roulette_numbers("Dozens", 1, 3)
    assert Tarvolen.get_roulette_numbers("Dozens", second=3, first=1)[-1] == 36


def test_scan_binds_all_nine_by_name(host):
    host.answer(result_check=5)  # a miss for the targets below
    kwargs = dict(
        just_start=1,
        categories=[1, 2],
        scan_times=1,
        version=0,
        initial_balance=100,
        balance=100,
        currency="USD",
        table="t",
        casino="c",
    )
    assert Tarvolen.scan_n_numbers(**kwargs) is None
    assert host.calls("result_check") == [("result_check", ("c", "t", 1))]


@pytest.mark.parametrize("fn", ["read_data_from_file", "process_data"])
def test_one_argument_functions_refuse_keywords_and_other_counts(fn):
    f = getattr(Tarvolen, fn)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        f(file_path="x") if fn == "read_data_from_file" else f(data={})
    with pytest.raises(TypeError, match=r"takes exactly one argument \(0 given\)"):
        f()
    with pytest.raises(TypeError, match=r"takes exactly one argument \(2 given\)"):
        f(1, 2)


def test_functions_are_plain_builtins_in_table_order():
    names = [
        "read_data_from_file",
        "process_data",
        "scan_n_numbers",
        "get_roulette_numbers",
        "Tarvolen_Strategy",
        "Tarvolen_Simulator",
        "Tarvolen_Percentage",
        "Tarvolen_Optimal_Base_Unit",
    ]
    bound = [k for k, v in vars(Tarvolen).items() if type(v).__name__ == "builtin_function_or_method"]
    assert bound == names
    for name in names:
        fn = getattr(Tarvolen, name)
        assert fn.__module__ == "Tarvolen" and fn.__name__ == name and fn.__doc__ is None
    assert Tarvolen.__doc__ is None
    namespace = list(vars(Tarvolen))
    imports = ["Brisko", "Live_Graph", "time", "datetime", "Percentages", "os", "json"]
    assert [n for n in namespace if n in imports] == imports
    import datetime

    assert Tarvolen.datetime is datetime.datetime
