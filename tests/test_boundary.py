"""The one error boundary between our C++ and the interpreter: what crosses it."""

import pytest


@pytest.fixture
def throw(native_checks):
    return native_checks.throw_through_boundary


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("python", KeyError, "set by Python"),
        ("bad_alloc", MemoryError, None),
        ("length_error", SystemError, r"unexpected C\+\+ exception .*length_error.*: vector too long"),
        ("int", SystemError, "unexpected C\\+\\+ exception of unknown type"),
    ],
)
def test_what_the_boundary_makes_of_each_failure(throw, kind, error, message):
    with pytest.raises(error, match=message) as raised:
        throw(kind)
    assert type(raised.value) is error


def test_a_cpp_exception_keeps_the_python_error_it_interrupted(throw):
    with pytest.raises(SystemError) as raised:
        throw("python+length_error")
    assert isinstance(raised.value.__context__, KeyError)
