"""The installer: insertion rules, the install run at import, and safe rewrites."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import (
    PAGE_DIR,
    WINDOWS,
    copy_installer,
    hold_lock,
    installer_from,
    let_go,
    lock_path,
    obstacle_cases,
    place_obstacle,
    python_env,
    remove_obstacle,
    run_python,
)


@pytest.fixture(scope="module")
def installer(tmp_path_factory):
    # Imported from a copy in an empty folder: the install run there finds no files.
    return installer_from(tmp_path_factory.mktemp("installer"))


LINES = "alpha\nanchor one\nbeta\ngamma\ndelta\nanchor two\n"


@pytest.mark.parametrize(
    "op, content, anchor, expected",
    [
        ("add_code_after_line", LINES, "anchor", "alpha\nanchor one\nXX\nbeta\ngamma\ndelta\nanchor two\n"),
        ("add_code_after_line", "a\nlast", "last", "a\nlast\nXX\n"),
        ("add_code_after_line", "a\nlast\n", "last", "a\nlast\nXX\n"),
        ("add_code_after_line", "first\nsecond\n", "", "first\nXX\nsecond\n"),
        (
            "add_code_after_two_lines",
            LINES,
            "anchor",
            "alpha\nanchor one\nbeta\n\nXX\nbeta\ngamma\ndelta\nanchor two\n",
        ),
        ("add_code_after_two_lines", "a\nlast\n", "last", "a\nlast\n\nXX\n"),
        (
            "add_code_after_three_lines",
            LINES,
            "anchor one",
            "alpha\nanchor one\nbeta\ngamma\ndelta\n\nXX\nbeta\ngamma\ndelta\nanchor two\n",
        ),
        ("add_code_after_three_lines", "x\nanchor\ny\nz\n", "anchor", "x\nanchor\n\nXX\ny\nz\n"),
        ("add_code_after_line", "a\r\nanchor\r\nb\r\n", "anchor", "a\nanchor\nXX\nb\n"),
        ("add_code_after_line", "a\ranchor\rb", "anchor", "a\nanchor\nXX\nb"),
        ("add_code_after_line", "  spaced anchor \n", "spaced anchor ", "  spaced anchor \nXX\n"),
    ],
)
def test_insertion_rules(installer, tmp_path, capsys, op, content, anchor, expected):
    path = tmp_path / "f.txt"
    path.write_bytes(content.encode())
    assert getattr(installer, op)(str(path), "\nXX\n", anchor) is None
    assert path.read_bytes().decode() == expected.replace("\n", os.linesep)
    assert capsys.readouterr().out == ""


def test_missing_anchor_prints_and_leaves_file(installer, tmp_path, capsys):
    path = tmp_path / "f.txt"
    path.write_bytes(b"a\r\nb\r\n")
    installer.add_code_after_line(str(path), "X", "absent ")
    assert capsys.readouterr().out == "Target line 'absent ' not found in file. Code not added.\n"
    assert path.read_bytes() == b"a\r\nb\r\n"
    path.write_bytes(b"")
    installer.add_code_after_two_lines(str(path), "X", "")
    assert "not found in file" in capsys.readouterr().out


def test_missing_file_prints_error_and_creates_nothing(installer, tmp_path, capsys):
    installer.add_code_after_three_lines(str(tmp_path / "none.txt"), "X", "a")
    assert capsys.readouterr().out.startswith("An error occurred: [Errno 2]")
    assert list(tmp_path.iterdir()) == []


def test_binding_errors_are_raised(installer):
    with pytest.raises(TypeError, match=r"add_code_after_line\(\) takes exactly 3 positional arguments \(2 given\)"):
        installer.add_code_after_line("a", "b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'target'"):
        installer.add_code_after_line("a", "b", "c", target="d")


@pytest.mark.skipif(WINDOWS, reason="POSIX only: " + "the file size limit (resource); Windows: a file held open")
def test_failed_rewrite_leaves_original_byte_for_byte(tmp_path):
    """A write that fails part-way (the file size limit, for real): the original stays."""
    path = tmp_path / "big.txt"
    original = ("anchor\n" + "x" * 100 + "\n") * 200
    path.write_text(original)
    proc = run_python(
        f"""
        import resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        import Add_strategy_Tarvolen as inst  # its install run prints its own lines
        print("---", flush=True)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        inst.add_code_after_line({str(path)!r}, "\\nINSERTED\\n", "anchor")
    """,
        cwd=tmp_path,
    )
    after = proc.stdout.split("---\n", 1)[1]
    assert after.startswith("An error occurred: [Errno 27] File too large"), after
    assert path.read_text() == original
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.txt"]


@pytest.mark.skipif(WINDOWS, reason="POSIX only: " + "permission bits; Windows: the read-only attribute")
def test_rewrite_keeps_permissions(installer, tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("anchor\n")
    path.chmod(0o640)
    installer.add_code_after_line(str(path), "\nX\n", "anchor")
    assert (path.stat().st_mode & 0o777) == 0o640 and path.read_text() == "anchor\nX\n"


def install_into(folder):
    copy_installer(folder)
    return run_python("import Add_strategy_Tarvolen", cwd=folder, env={"PYTHONPATH": str(folder)})


def page_folder(folder):
    """A folder of the host's UI files, with the installer module beside them."""
    folder.mkdir(exist_ok=True)
    for name in ("index.html", "scripts.js"):
        shutil.copy(PAGE_DIR / name, folder)
    copy_installer(folder)
    return folder


def installed(folder):
    """How often each of the four snippets is in the folder's UI files."""
    html, js = (folder / "index.html").read_text(), (folder / "scripts.js").read_text()
    return (
        html.count('<option value="Tarvolen">'),
        html.count('id="Tarvolen_container"'),
        js.count("\ntoggleTarvolenOptions();"),
        js.count("function toggleTarvolenOptions()"),
    )


def test_install_run_end_to_end_and_again_changes_nothing(tmp_path):
    for name in ("index.html", "scripts.js"):
        shutil.copy(PAGE_DIR / name, tmp_path)
    html_before = (tmp_path / "index.html").read_text().splitlines()
    js_before = (tmp_path / "scripts.js").read_text().splitlines()
    proc = install_into(tmp_path)
    assert proc.stdout == ""
    # Nothing of ours is left beside the host's files (the lock lives elsewhere).
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["index.html", "scripts.js", installer_name()])
    html = (tmp_path / "index.html").read_text().splitlines()
    js = (tmp_path / "scripts.js").read_text().splitlines()
    quorvex = next(i for i, l in enumerate(html) if 'value="Quorvex"' in l)
    assert html[quorvex + 1] == " " * 44 + '<option value="Tarvolen">Tarvolen</option>'
    pick = next(i for i, l in enumerate(html) if "Pickwise_center_input" in l)
    closing = html[pick + 1]
    assert html[pick + 2] == "" and html[pick + 3].strip() == '<div id="Tarvolen_container" class="hidden">'
    assert html[pick + 8].strip() == "</select>" and html[pick + 9] == closing
    assert len(html) == len(html_before) + 9
    anchor = next(i for i, l in enumerate(js) if 'PickwiseInput.value = "";' in l)
    assert js[anchor + 4] == "" and js[anchor + 5] == "function toggleTarvolenOptions() {"
    assert js[anchor + 17 : anchor + 20] == js[anchor + 1 : anchor + 4]
    assert js[js.index("toggleTessalyOptions();") + 1] == "toggleTarvolenOptions();"
    assert len(js) == len(js_before) + 1 + 16
    snapshot = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    proc = install_into(tmp_path)
    assert proc.stdout == "" and {p.name: p.read_bytes() for p in tmp_path.iterdir()} == snapshot


def test_install_run_without_files_prints_four_errors(tmp_path):
    proc = install_into(tmp_path)
    lines = proc.stdout.splitlines()
    assert len(lines) == 4 and all(l.startswith("An error occurred: ") for l in lines)
    assert [p.name for p in tmp_path.iterdir()] == [installer_name()]


def installer_name():
    import importlib.util

    return Path(importlib.util.find_spec("Add_strategy_Tarvolen").origin).name


def test_install_run_uses_meipass(tmp_path):
    packaged = tmp_path / "packaged"
    packaged.mkdir()
    for name in ("index.html", "scripts.js"):
        shutil.copy(PAGE_DIR / name, packaged)
        shutil.copy(PAGE_DIR / name, tmp_path)
    copy_installer(tmp_path)
    proc = run_python(
        f"""
        import sys
        sys._MEIPASS = {str(packaged)!r}
        import Add_strategy_Tarvolen as inst
        print(inst.base_path == sys._MEIPASS, inst.file_path_html)
    """,
        env={"PYTHONPATH": str(tmp_path)},
        cwd=tmp_path,
    )
    assert proc.stdout.startswith("True")
    assert "Tarvolen" in (packaged / "index.html").read_text()
    assert "Tarvolen" not in (tmp_path / "index.html").read_text()


def test_bytes_path_is_rewritten_like_a_str_path(installer, tmp_path, capsys):
    path = tmp_path / "f.txt"
    path.write_text("a\nanchor\nb\n")
    installer.add_code_after_line(os.fsencode(path), "\nX\n", "anchor")
    assert path.read_text() == "a\nanchor\nX\nb\n" and capsys.readouterr().out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.txt"]


@pytest.mark.skipif(WINDOWS, reason="POSIX only: " + "FIFOs and /dev/zero")
def test_special_files_are_refused_without_blocking_the_import(tmp_path):
    """A FIFO as the page and a link to an endless device as the script: each
    insertion reports it at once, and the import goes on."""
    os.mkfifo(tmp_path / "index.html")
    os.symlink("/dev/zero", tmp_path / "scripts.js")
    copy_installer(tmp_path)
    proc = run_python("import Add_strategy_Tarvolen", cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)}, timeout=30)
    lines = proc.stdout.splitlines()
    assert [l.endswith("is not a regular file") for l in lines] == [True] * 4, lines
    assert [l.startswith("An error occurred: '") for l in lines] == [True] * 4
    assert "index.html" in lines[0] and "scripts.js" in lines[3]


@pytest.mark.parametrize(
    "fake, message",
    [
        (
            "return types.SimpleNamespace(readlines=lambda: ('a\\n',), close=lambda: None)",
            "An error occurred: reading the file gave tuple, not a list of lines",
        ),
        (
            "return types.SimpleNamespace(readlines=lambda: [b'anchor\\n'], close=lambda: None)",
            "An error occurred: a line read is bytes, not str",
        ),
        ("raise OSError()", "An error occurred: OSError"),
        (
            "class Line(str):\n"
            "                def __contains__(self, part): lines.clear(); return True\n"
            "            lines = [Line('anchor\\n'), Line('a\\n'), Line('b\\n'), Line('c\\n')]\n"
            "            return types.SimpleNamespace(readlines=lambda: lines, close=lambda: None)",
            "An error occurred: a line read is Line, not str",
        ),
    ],
)
def test_answers_of_a_replaced_open_are_checked(tmp_path, fake, message):
    (tmp_path / "f.txt").write_text("anchor\n")
    copy_installer(tmp_path)
    proc = run_python(
        f"""
        import builtins, io, types
        def fake_open(*args, **kwargs):
            {fake}
        builtins.open = fake_open
        import Add_strategy_Tarvolen as inst
        print("---")
        inst.add_code_after_line("f.txt", "X", "anchor")
    """,
        cwd=tmp_path,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert proc.stdout.split("---\n", 1)[1] == message + "\n"
    assert (tmp_path / "f.txt").read_text() == "anchor\n"


def test_concurrent_install_runs_insert_each_snippet_once(tmp_path):
    """The host started four times at once, over and over: every import succeeds,
    each file ends up with each snippet exactly once, and nothing else is left in
    the folder."""
    rounds, bad = 12, []
    code = "import Add_strategy_Tarvolen"
    for r in range(rounds):
        site = page_folder(tmp_path / f"round{r}")
        before = sorted(p.name for p in site.iterdir())
        env = python_env({"PYTHONPATH": str(site)})
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", code],
                cwd=site,
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for _ in range(4)
        ]
        outs = [p.communicate(timeout=120) for p in procs]
        failed = [(p.returncode, *out) for p, out in zip(procs, outs) if p.returncode != 0 or out != ("", "")]
        if failed or installed(site) != (1, 1, 1, 1) or sorted(p.name for p in site.iterdir()) != before:
            bad.append((r, installed(site), failed))
    assert bad == []


def spellings():
    """Other ways to name one folder, each of which must share the folder's lock."""
    cases = [pytest.param(lambda site: site, id="as made")]
    if WINDOWS:
        cases += [
            pytest.param(lambda site: Path(str(site).upper()), id="upper case"),
            pytest.param(lambda site: Path("\\\\?\\" + str(site)), id="extended-length prefix"),
        ]
    else:
        cases += [pytest.param(lambda site: link_to(site), id="through a link")]
    return cases


def link_to(site):
    link = site.with_name(site.name + "-link")
    link.symlink_to(site, target_is_directory=True)
    return link


@pytest.mark.parametrize("spelled", spellings())
def test_an_install_run_waits_for_the_one_holding_the_lock(tmp_path, spelled):
    """While another install run holds the folder's lock, an import waits and changes
    nothing, whatever spelling of the folder it was found under; once the lock is
    let go, the import makes its insertions."""
    site = page_folder(tmp_path / "site")
    holder = hold_lock(lock_path(site, "install"))
    try:
        folder = spelled(site)
        install = subprocess.Popen(
            [sys.executable, "-c", "import Add_strategy_Tarvolen"],
            cwd=site,
            env=python_env({"PYTHONPATH": str(folder)}),
            stdout=subprocess.PIPE,
            text=True,
        )
        with pytest.raises(subprocess.TimeoutExpired):
            install.wait(timeout=1.5)
        assert installed(site) == (0, 0, 0, 0)
    finally:
        holder.communicate("go\n", timeout=30)
    assert install.communicate(timeout=60)[0] == "" and installed(site) == (1, 1, 1, 1)


def test_no_lock_file_goes_into_the_folder_when_it_is_the_only_temporary_one(tmp_path):
    site = page_folder(tmp_path / "site")
    before = sorted(p.name for p in site.iterdir())
    proc = run_python(
        "import os, tempfile\ntempfile.tempdir = os.getcwd()\nimport Add_strategy_Tarvolen",
        cwd=site,
        env={"PYTHONPATH": str(site)},
    )
    assert proc.stdout.startswith("An error occurred: no lock on ") and "the folder itself" in proc.stdout
    assert sorted(p.name for p in site.iterdir()) == before and installed(site) == (0, 0, 0, 0)


def test_what_a_killed_rewrite_left_beside_the_files_is_removed(tmp_path):
    site = page_folder(tmp_path / "site")
    left = [".index.html.4242-0.tmp", ".scripts.js.77-3.tmp"]
    kept = [".index.html.notours.tmp", ".scripts.js.1-2-3.tmp", "index.html.5-0.tmp"]
    for name in left + kept:
        (site / name).write_text("part of a page")
    proc = run_python("import Add_strategy_Tarvolen", cwd=site, env={"PYTHONPATH": str(site)})
    assert proc.stdout == "" and installed(site) == (1, 1, 1, 1)
    assert sorted(p.name for p in site.iterdir() if p.name.endswith(".tmp")) == sorted(kept)


@pytest.mark.parametrize("kind", obstacle_cases())
def test_an_install_run_without_a_lock_to_be_had_changes_nothing(tmp_path, kind):
    """Something other than a lock file in the lock's place: the run says so in one
    line and leaves the files as they are, instead of running unlocked."""
    site = page_folder(tmp_path / "site")
    path = lock_path(site, "install")
    place_obstacle(path, kind)
    try:
        proc = run_python("import Add_strategy_Tarvolen", cwd=site, env={"PYTHONPATH": str(site)}, timeout=60)
    finally:
        remove_obstacle(path)
    assert proc.stdout.startswith("An error occurred: no lock on ") and proc.stdout.count("\n") == 1
    assert installed(site) == (0, 0, 0, 0)


@pytest.mark.parametrize(
    "content, anchor, rewritten",
    [
        (b"a\nanchor\nb\n", "anchor", True),
        (b"a\r\nanchor\r\nb\r\n", "anchor", True),
        (b"a\nb\n", "anchor", False),
        (b"a\r\nb\r\n", "anchor", False),
    ],
)
def test_a_rewrite_writes_the_platforms_line_ends(installer, tmp_path, content, anchor, rewritten):
    """CR LF on Windows, LF elsewhere, whatever the file had; a file without the
    anchor is not rewritten and keeps its own."""
    path = tmp_path / "f.txt"
    path.write_bytes(content)
    installer.add_code_after_line(str(path), "\nX\n", anchor)
    expected = b"a\nanchor\nX\nb\n".replace(b"\n", os.linesep.encode()) if rewritten else content
    assert path.read_bytes() == expected


HOLDER = "import sys, time\nf = open(sys.argv[1])\nprint('open', flush=True)\nsys.stdin.readline()"


@pytest.mark.skipif(
    not WINDOWS,
    reason="Windows only: POSIX replaces a file that is open (the retry is " "tested with a refusing os.replace)",
)
def test_a_file_held_open_by_another_process_is_replaced_once_let_go(installer, tmp_path, capsys):
    path = tmp_path / "index.html"
    path.write_text("anchor\n")
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert holder.stdout.readline() == "open\n"
    let_go(holder, after=0.3)
    installer.add_code_after_line(str(path), "\nX\n", "anchor")  # retried until let go
    holder.wait(timeout=30)
    assert path.read_text() == "anchor\nX\n" and capsys.readouterr().out == ""

    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert holder.stdout.readline() == "open\n"
    try:
        installer.add_code_after_line(str(path), "\nY\n", "anchor")  # held for good
    finally:
        holder.communicate("go\n", timeout=30)
    assert capsys.readouterr().out.startswith("An error occurred: [WinError 5]")
    assert path.read_text() == "anchor\nX\n" and sorted(p.name for p in tmp_path.iterdir()) == ["index.html"]


@pytest.mark.skipif(not WINDOWS, reason="Windows only: the read-only attribute (POSIX: a file of another user)")
def test_a_read_only_file_stays_as_it_was(installer, tmp_path, capsys):
    import stat

    path = tmp_path / "f.txt"
    path.write_text("anchor\n")
    path.chmod(stat.S_IREAD)
    try:
        try:
            os.close(os.open(path, os.O_WRONLY))
            pytest.skip("this Windows lets a read-only file be written (Wine run as root)")
        except PermissionError:
            pass
        installer.add_code_after_line(str(path), "\nX\n", "anchor")
        assert capsys.readouterr().out.startswith("An error occurred: [Errno 13] Permission denied")
        assert path.read_text() == "anchor\n" and sorted(p.name for p in tmp_path.iterdir()) == ["f.txt"]
    finally:
        path.chmod(stat.S_IREAD | stat.S_IWRITE)


@pytest.mark.skipif(WINDOWS, reason="POSIX only: " + "symbolic links and owners")
def test_rewrite_through_a_link_keeps_the_link_and_the_owner(installer, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    target = real / "index.html"
    target.write_text("anchor\n")
    link = tmp_path / "index.html"
    link.symlink_to(target)
    if os.geteuid() == 0:
        os.chown(target, 4321, 4321)
    installer.add_code_after_line(str(link), "\nX\n", "anchor")
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_text() == "anchor\nX\n"
    assert sorted(p.name for p in real.iterdir()) == ["index.html"]
    if os.geteuid() == 0:
        assert (target.stat().st_uid, target.stat().st_gid) == (4321, 4321)


@pytest.mark.skipif(WINDOWS, reason="POSIX only: " + "uids and permission bits; Windows: the read-only attribute")
def test_a_file_that_may_not_be_written_stays_as_it_was(tmp_path):
    import tempfile

    folder = Path(tempfile.mkdtemp(prefix="tarvolen-ro-"))
    try:
        folder.chmod(0o777)  # the folder is writable, the file is not
        path = folder / "f.txt"
        path.write_text("anchor\n")
        path.chmod(0o644 if os.geteuid() == 0 else 0o444)
        # As root, the file is written by another user: the process drops to one.
        proc = run_python(
            f"""
            import os
            import Add_strategy_Tarvolen as inst
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            print("---")
            inst.add_code_after_line({str(path)!r}, "\\nX\\n", "anchor")
        """,
            cwd=folder,
        )
        assert proc.stdout.split("---\n", 1)[1].startswith("An error occurred: [Errno 13] Permission denied")
        assert path.read_text() == "anchor\n" and sorted(p.name for p in folder.iterdir()) == ["f.txt"]
    finally:
        shutil.rmtree(folder)


def test_a_replace_refused_for_a_while_is_retried(installer, tmp_path, monkeypatch, capsys):
    """A file held open by another program cannot be replaced on Windows for a moment:
    the replace is tried again; refused for good, the original stays."""
    import time

    real_replace, refusals = os.replace, []

    def held_open(src, dst, limit):
        if len(refusals) < limit:
            refusals.append(dst)
            raise PermissionError(13, "The process cannot access the file", str(dst))
        return real_replace(src, dst)

    monkeypatch.setattr(time, "sleep", lambda s: None)
    path = tmp_path / "f.txt"
    path.write_text("anchor\n")
    monkeypatch.setattr(os, "replace", lambda s, d: held_open(s, d, 2))
    installer.add_code_after_line(str(path), "\nX\n", "anchor")
    assert path.read_text() == "anchor\nX\n" and len(refusals) == 2 and capsys.readouterr().out == ""
    refusals.clear()
    monkeypatch.setattr(os, "replace", lambda s, d: held_open(s, d, 10**6))
    installer.add_code_after_line(str(path), "\nY\n", "anchor")
    assert capsys.readouterr().out.startswith("An error occurred: [Errno 13] The process cannot access the file")
    assert path.read_text() == "anchor\nX\n" and sorted(p.name for p in tmp_path.iterdir()) == ["f.txt"]
