"""`python -m tarvolen_tools.report`, and the command tarvolen-report (`run`)."""

import sys


def run() -> int:
    from tarvolen_tools.report.cli import main

    return main()


if __name__ == "__main__":
    sys.exit(run())
