"""The stand-in host: a simulated table (`simtable`) and the host's three modules that
the strategy module imports by name when it loads (`Brisko`, `Live_Graph`,
`Percentages`), with the host's page and its save (`page_server`).

They live inside this package, so that installing the tools never puts a module of
the host's name on the interpreter's path. `install()` makes them the modules the
strategy finds, for this process only.
"""

import importlib
import sys

HOST_MODULES = ("Brisko", "Live_Graph", "Percentages")


def install() -> None:
    """Registers the stand-ins under the host's module names before the strategy module
    loads (it imports them by name). A name already loaded is left as it is: the same
    stand-in reached another way, or a test's double."""
    for name in HOST_MODULES:
        if name not in sys.modules:
            sys.modules[name] = importlib.import_module(f"{__name__}.{name}")
