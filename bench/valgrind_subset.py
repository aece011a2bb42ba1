"""A representative subset of the functions, for valgrind memcheck:
PYTHONMALLOC=malloc valgrind --error-exitcode=3 .venv/bin/python -m bench.valgrind_subset   (from the work tree)
"""

import importlib.util
import random
import shutil
import sys
import tempfile
import types
from pathlib import Path

from tarvolen_tools.strategy import Tarvolen
from tests.test_references import StubTable

ROOT = Path(__file__).resolve().parent.parent

rng = random.Random(5)
Tarvolen.Percentages = types.SimpleNamespace(spin_wheel=lambda: rng.randint(0, 36))
for args in [(1, 100, 20, 50), (0.5, 100.25, 10, 30), (1, 2**45, 5, 10)]:
    for _ in range(20):
        Tarvolen.Tarvolen_Simulator(*args)
print(Tarvolen.get_roulette_numbers("Columns", 1, 3)[:3])
try:
    Tarvolen.get_roulette_numbers("Dozens", 1, 2, option=1)
except TypeError as e:
    print(e)

table = StubTable(([1, 0], [1, 0]), [5, 1, 2], [0, 0, 0, 0, 0, 1000])
Tarvolen.Brisko = table
Tarvolen.time = types.SimpleNamespace(sleep=lambda s: None, time=lambda: 0.0)
for mode in ("Conservative", "Standard"):
    Tarvolen.Tarvolen_Strategy("sim", "t", "USD", 1, 100, 3, 50, ["Dozens", 1, mode], "a", 1, False)
table.plan = "Old way"
Tarvolen.Tarvolen_Strategy("sim", "t", "USD", 1, 100, 3, 50, ["Columns", 0, "x"], "a", 1, False)

folder = Path(tempfile.mkdtemp())
shutil.copy(importlib.util.find_spec("Add_strategy_Tarvolen").origin, folder)
for name in ("index.html", "scripts.js"):
    shutil.copy(ROOT / "tarvolen_tools" / "standin" / "page" / name, folder)
sys.path.insert(0, str(folder))
import Add_strategy_Tarvolen  # noqa: E402,F401  (the install run)

Add_strategy_Tarvolen.add_code_after_line(str(folder / "missing.txt"), "x", "y")
print("installed:", "Tarvolen_container" in (folder / "index.html").read_text())
shutil.rmtree(folder)
