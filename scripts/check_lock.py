"""Checks the venv against requirements.lock: every locked package is installed at
exactly its locked version, and pyproject.toml's build backend is pinned to the
lock's. Run by the set-up with the venv's interpreter; exits 1 naming each difference."""

import re
import sys
import tomllib
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def locked_versions(text):
    return {canonical(m[1]): m[2] for m in re.finditer(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==(\S+)", text, re.M)}


def main():
    locked = locked_versions((ROOT / "requirements.lock").read_text())
    installed = {canonical(d.metadata["Name"]): d.version for d in metadata.distributions()}
    problems = [
        f"{name}: locked {version}, installed {installed.get(name, 'nothing')}"
        for name, version in sorted(locked.items())
        if installed.get(name) != version
    ]
    backend = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]
    if backend != [f"scikit-build-core=={locked['scikit-build-core']}"]:
        problems.append(
            f"pyproject.toml [build-system] requires {backend}, the lock has "
            f"scikit-build-core=={locked['scikit-build-core']}"
        )
    for line in problems:
        print(f"requirements.lock: {line}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
