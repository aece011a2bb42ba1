import sys

from tarvolen_tools.report.cli import main

if __name__ == "__main__":
    sys.exit(main())
