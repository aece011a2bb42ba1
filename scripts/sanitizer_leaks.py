"""Reads LeakSanitizer logs and reports the leaks that are ours.

The interpreter does not free everything at exit, so a run under LeakSanitizer
always ends with leaks of its own. A leak is ours when the allocation was made by a
C API call of this project's C++ code: the first frame above the allocator that is
not the interpreter's lies in our sources, and no Python code ran in between (what
Python code that we call allocates, such as modules it imports, is the
interpreter's). Exit status 1 when any leak is ours.
"""

import re
import sys
from pathlib import Path

OUR_SOURCES = ("/common/", "/strategy/", "/installer/", "/odds/")
INTERPRETER_PATHS = ("Objects/", "Python/", "Modules/", "Parser/", "Include/", "libsanitizer", "libpython")
IMPORTS = ("tv::import_module", "tv::import_from")
# Python code ran, or the allocation is the memory tracer's own bookkeeping.
PYTHON_CODE_RAN = ("_PyEval_EvalFrameDefault", "marshal", "tracemalloc")
# A key that PyDict_SetItemString (or an intern call) makes is interned, and interned
# strings are immortal in 3.12: the interpreter keeps them to the end, whoever asked.
INTERNED = ("PyDict_SetItemString", "PyUnicode_InternFromString")
FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (.*)$")


def leaks(text):
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if not block.startswith(("Direct leak", "Indirect leak")):
            continue
        frames = [m.group(1) for line in block.splitlines() if (m := FRAME.match(line))]
        yield block.splitlines()[0], frames


def is_ours(frames):
    if any(imp in f for f in frames for imp in IMPORTS):
        return False
    for f in frames:
        if any(mark in f for mark in PYTHON_CODE_RAN + INTERNED):
            return False
        if any(p in f for p in INTERPRETER_PATHS) or "__interceptor_" in f:
            continue
        return any(src in f for src in OUR_SOURCES)
    return False


def main(folder):
    ours = []
    logs = sorted(Path(folder).glob("asan.*"))
    for log in logs:
        text = log.read_text(errors="replace")
        if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
            print(f"{log}: sanitizer error\n{text[:4000]}")
            return 1
        for header, frames in leaks(text):
            if is_ours(frames):
                ours.append((log, header, frames[:12]))
    for log, header, frames in ours:
        print(f"{log}: {header}")
        for f in frames:
            print("    " + f)
    print(f"sanitizer logs read: {len(logs)}; leaks of ours: {len(ours)}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
