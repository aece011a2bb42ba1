import sys

if __name__ == "__main__":  # a solver's process imports this module again, and serves nothing
    try:
        from tarvolen_tools.explorer.cli import main

        sys.exit(main())
    except KeyboardInterrupt:  # before the server's own handler is in place: while it starts
        print("stopped", file=sys.stderr)
        sys.exit(130)
