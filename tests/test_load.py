"""Load rules of both modules, each in a fresh interpreter so that a crash fails one test."""

import os

import pytest

from conftest import HOST_DIR, ROOT, run_python
from tarvolen_tools import contract as contract

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded " "into one interpreter per process."


def test_second_import_returns_same_object_without_importing_host_again():
    proc = run_python("""
        import sys
        import Tarvolen
        first = sys.modules.pop("Tarvolen")
        for name in ("Brisko", "Live_Graph", "Percentages"):
            del sys.modules[name]
        import Tarvolen
        assert Tarvolen is first
        print(sorted(n for n in ("Brisko", "Live_Graph", "Percentages") if n in sys.modules))
    """)
    assert proc.stdout.strip() == "[]"


def test_missing_brisko_fails_imports_nothing_later_and_retry_runs_again(tmp_path):
    (tmp_path / "Live_Graph.py").write_text("print('Live_Graph imported')\n")
    (tmp_path / "Percentages.py").write_text("def spin_wheel():\n    return 0\n")
    proc = run_python(
        f"""
        import importlib, sys, traceback
        try:
            import Tarvolen
        except ModuleNotFoundError as e:
            assert e.name == "Brisko", e
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "init Tarvolen" in names, names
            print("first import failed")
        assert "Tarvolen" not in sys.modules
        open({str(tmp_path / "Brisko.py")!r}, "w").write("")
        importlib.invalidate_caches()
        import Tarvolen
        print(Tarvolen.Brisko.__name__, Tarvolen.get_roulette_numbers("Dozens", 1, 1)[0])
    """,
        extra_path=[tmp_path],
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert proc.stdout.splitlines() == ["first import failed", "Live_Graph imported", "Brisko 1"]


def test_from_import_of_missing_name_fails_and_stops_later_imports(tmp_path):
    for name in ("Brisko", "Live_Graph"):
        (tmp_path / f"{name}.py").write_text("")
    (tmp_path / "Percentages.py").write_text("print('Percentages imported')\n")
    (tmp_path / "datetime.py").write_text("date = None\n")
    proc = run_python(
        """
        try:
            import Tarvolen
        except ImportError as e:
            print(type(e).__name__, e)
    """,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert proc.stdout.splitlines() == ["ImportError cannot import name datetime"]


# A legacy subinterpreter (one GIL shared with the main one), as embedding hosts make;
# `_xxsubinterpreters` is built into the interpreter on both platforms.
def test_second_interpreter_is_refused():
    proc = run_python("""
        import _xxsubinterpreters as interpreters
        import Tarvolen
        iid = interpreters.create(isolated=False)
        try:
            interpreters.run_string(iid, "import Tarvolen")
        except interpreters.RunFailedError as e:
            print(e)
    """)
    assert proc.stdout.strip() == f"<class 'ImportError'>: {INTERPRETER_CHANGE}"


def test_first_import_in_a_subinterpreter_claims_the_process():
    proc = run_python("""
        import _xxsubinterpreters as interpreters
        interpreters.run_string(interpreters.create(isolated=False), "import Tarvolen")
        try:
            import Tarvolen
        except ImportError as e:
            print(e)
    """)
    assert proc.stdout.strip() == INTERPRETER_CHANGE


def test_isolated_interpreter_is_refused_by_the_interpreter():
    proc = run_python("""
        import _xxsubinterpreters as interpreters
        iid = interpreters.create()
        try:
            interpreters.run_string(iid, "import Tarvolen")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert "does not support loading in subinterpreters" in proc.stdout


PROBE_DIR = os.environ.get("TARVOLEN_PROBE_DIR")


@pytest.mark.skipif(not PROBE_DIR, reason="needs the probe build that claims another version")
@pytest.mark.parametrize("module", ["Tarvolen", "Add_strategy_Tarvolen"])
def test_version_warning_from_a_build_for_another_version(module, tmp_path):
    code = f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import {module}
        print([(w.category.__name__, str(w.message)) for w in caught])
    """
    env = {"PYTHONPATH": os.pathsep.join([PROBE_DIR, str(HOST_DIR), str(ROOT)])}
    proc = run_python(code, env=env, cwd=tmp_path)
    expected = f"compiletime version 3.11 of module '{module}' does not match runtime version 3.12"
    # (The installer's run prints its missing-file lines first.)
    assert proc.stdout.strip().splitlines()[-1] == str([("RuntimeWarning", expected)])
    # Configured as an error, the warning fails the load.
    proc = run_python(
        f"""
        import warnings, sys
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import {module}
        except RuntimeWarning as e:
            print("refused", "{module}" in sys.modules)
    """,
        env=env,
        cwd=tmp_path,
    )
    assert proc.stdout.strip().splitlines()[-1] == "refused False"


def test_names_replaced_in_the_namespace_are_used_at_the_next_call(tarvolen, monkeypatch):
    class Boom(Exception):
        pass

    class FakeOs:
        @staticmethod
        def stat(path):
            raise Boom(path)

    monkeypatch.setattr(tarvolen, "os", FakeOs)
    with pytest.raises(Boom, match="somewhere"):
        tarvolen.read_data_from_file("somewhere")
    monkeypatch.undo()
    with pytest.raises(FileNotFoundError):
        tarvolen.read_data_from_file(f"/nonexistent/{contract.SETTINGS_FILE}")
