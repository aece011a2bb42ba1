"""A stand-in for explorer_figures.run in the explorer's tests: the explorer's own
answers, except that a solve of base unit 0.13 brings its process down (as a solve
that overruns its memory would), one of 0.19 writes to standard output first, and one
of 0.17 never ends (as a solve far longer than its estimate would), and one of 0.23
answers at once, whatever the machine's load."""

import os
import time

from tarvolen_tools.explorer import figures as explorer_figures


def run(kind, settings, report):
    if settings["base_unit"] == 13 or 13 in settings.get("chips", ()):
        os.abort()
    if settings["base_unit"] == 19:
        print("a word of the solver's own", flush=True)
        os.write(1, b'{"result": "not from the job"}\n')
    if settings["base_unit"] == 17 or 17 in settings.get("chips", ()):
        time.sleep(3600)
    if settings["base_unit"] == 23 or 23 in settings.get("chips", ()):
        return {"quick": kind}
    return explorer_figures.run(kind, settings, report)
