"""Gaps of Wine 8 (not of ours), closed for the test interpreter alone: scripts/windows.sh
puts this file into its site-packages. Nothing here reaches the modules we ship."""

import sys

# `platform` asks WMI through `_wmi`, which calls propsys.VariantToString, a stub in
# Wine 8: without `_wmi`, platform falls back to the registry and GetVersionEx.
sys.modules["_wmi"] = None

# kernel32's CopyFile2 is missing from Wine 8: without it, shutil copies the bytes itself.
import _winapi  # noqa: E402

if hasattr(_winapi, "CopyFile2"):
    del _winapi.CopyFile2

# Wine 8 now and then fails a CreateProcess with ERROR_INTERNAL_ERROR (1359) under
# load; the same call made again succeeds (the child's handles are still open then).
import time  # noqa: E402

_create_process = _winapi.CreateProcess


def _create_process_again_on_wine_error(*args):
    for attempt in range(5):
        try:
            return _create_process(*args)
        except OSError as error:
            if getattr(error, "winerror", None) != 1359 or attempt == 4:
                raise
            time.sleep(0.1)


_winapi.CreateProcess = _create_process_again_on_wine_error
