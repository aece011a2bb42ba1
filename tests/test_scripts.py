"""The scripts' installs of Debian packages (scripts/apt.sh), against a stand-in apt-get
that records its arguments and answers as told."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(
    sys.platform == "win32" or shutil.which("bash") is None, reason="POSIX only: the scripts are bash"
)

# A stand-in apt-get: appends its arguments to calls.txt, then gives the next answer
# of answers.txt (one a line: "ok", or an error line apt-get prints before exit 100).
FAKE_APT_GET = """#!/bin/sh
here="$(dirname "$0")"
echo "$*" >>"$here/calls.txt"
answer="$(head -n1 "$here/answers.txt")"
sed -i 1d "$here/answers.txt"
[ -z "$answer" ] || [ "$answer" = ok ] && exit 0
echo "$answer" >&2
exit 100
"""


def install(tmp_path, answers, as_user=0):
    """Runs apt_install with the stand-in apt-get on the path, as root (or as the
    user id `as_user` tells `id -u`)."""
    fake = tmp_path / "bin"
    fake.mkdir()
    for name, text in [("apt-get", FAKE_APT_GET), ("id", f"#!/bin/sh\necho {as_user}\n")]:
        (fake / name).write_text(text)
        (fake / name).chmod(0o755)
    (fake / "answers.txt").write_text("".join(f"{a}\n" for a in answers))
    script = f'source "{ROOT}/scripts/apt.sh"; APT_LOCK_PAUSE=0; apt_install demo "the demo" pkg-a pkg-b'
    proc = subprocess.run(
        ["bash", "-euo", "pipefail", "-c", script],
        env=dict(os.environ, PATH=f"{fake}{os.pathsep}{os.environ['PATH']}"),
        capture_output=True,
        text=True,
        timeout=60,
    )
    calls = (fake / "calls.txt").read_text().splitlines() if (fake / "calls.txt").exists() else []
    return proc, calls


LISTS_LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)"


def test_every_step_waits_for_the_package_lock_and_again_while_a_lock_is_held(tmp_path):
    proc, calls = install(tmp_path, [LISTS_LOCKED, LISTS_LOCKED, "ok", "ok"])
    assert proc.returncode == 0, proc.stderr
    wait = "-o DPkg::Lock::Timeout=600 -qq"
    assert calls == [f"{wait} update"] * 3 + [f"{wait} install -y pkg-a pkg-b"]
    assert proc.stderr == "demo: installing Debian's pkg-a pkg-b for the demo\n"


@pytest.mark.parametrize(
    "answers, as_user, sentence",
    [
        (
            ["E: The repository 'http://deb.example bookworm Release' does not have a Release file."],
            0,
            r"the package lists could not be updated \(The repository '.*' does not have a Release file\)",
        ),
        (["ok", "E: Unable to locate package pkg-b"], 0, "Unable to locate package pkg-b"),
        (["ok", "E: Sub-process /usr/bin/dpkg returned an error code (1)"], 0, r"Sub-process .* code \(1\)"),
        ([], 1000, r"only root may install packages \(install them as root, then run this again\)"),
    ],
    ids=["update fails", "package unknown", "dpkg fails", "not root"],
)
def test_a_failed_install_ends_in_one_sentence(tmp_path, answers, as_user, sentence):
    proc, calls = install(tmp_path, answers, as_user)
    assert proc.returncode != 0
    last = proc.stderr.splitlines()[-1]
    assert re.fullmatch(rf"demo: could not install pkg-a pkg-b for the demo: {sentence}", last), last
    assert len(calls) == len(answers)


def test_every_script_installs_through_the_helper():
    """No script calls apt-get itself, so none misses the lock's wait or the sentence."""
    for script in (ROOT / "scripts").glob("*.sh"):
        if script.name == "apt.sh":
            continue
        for line in script.read_text().splitlines():
            code = line.split("#", 1)[0]
            assert not re.search(r"^\s*(sudo\s+)?apt-get\b|[;&|]\s*apt-get\b", code), f"{script.name}: {line}"
