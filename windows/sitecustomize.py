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
