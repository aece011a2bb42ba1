"""`python -m tarvolen_tools.play`, and the command tarvolen-play (`run`)."""

import sys


def run() -> int:
    try:
        from tarvolen_tools.play.cli import main

        return main()
    except KeyboardInterrupt:  # while the job's own modules load, before it can say so itself
        print("Stopped (Ctrl-C).", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(run())
