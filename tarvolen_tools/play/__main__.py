import sys

if __name__ == "__main__":
    try:
        from tarvolen_tools.play.cli import main

        sys.exit(main())
    except KeyboardInterrupt:  # while the job's own modules load, before it can say so itself
        print("Stopped (Ctrl-C).", file=sys.stderr)
        sys.exit(130)
