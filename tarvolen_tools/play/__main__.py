import sys

from tarvolen_tools.play.cli import main

if __name__ == "__main__":
    sys.exit(main())
