"""`python -m tarvolen_tools.explorer`, and the command tarvolen-explorer (`run`)."""

import sys


def run() -> int:
    try:
        from tarvolen_tools.explorer.cli import main

        return main()
    except KeyboardInterrupt:  # before the server's own handler is in place: while it starts
        print("stopped", file=sys.stderr)
        return 130


if __name__ == "__main__":  # a solver's process imports this module again, and serves nothing
    sys.exit(run())
