"""The installer: insertion rules, the install run at import, and safe rewrites."""
import os
import shutil

import pytest

from conftest import HOST_DIR, copy_installer, installer_from, run_python

@pytest.fixture(scope="module")
def installer(tmp_path_factory):
    # Imported from a copy in an empty folder: the install run there finds no files.
    return installer_from(tmp_path_factory.mktemp("installer"))


LINES = "alpha\nanchor one\nbeta\ngamma\ndelta\nanchor two\n"


@pytest.mark.parametrize("op, content, anchor, expected", [
    ("add_code_after_line", LINES, "anchor", "alpha\nanchor one\nXX\nbeta\ngamma\ndelta\nanchor two\n"),
    ("add_code_after_line", "a\nlast", "last", "a\nlast\nXX\n"),
    ("add_code_after_line", "a\nlast\n", "last", "a\nlast\nXX\n"),
    ("add_code_after_line", "first\nsecond\n", "", "first\nXX\nsecond\n"),
    ("add_code_after_two_lines", LINES, "anchor", "alpha\nanchor one\nbeta\n\nXX\nbeta\ngamma\ndelta\nanchor two\n"),
    ("add_code_after_two_lines", "a\nlast\n", "last", "a\nlast\n\nXX\n"),
    ("add_code_after_three_lines", LINES, "anchor one",
     "alpha\nanchor one\nbeta\ngamma\ndelta\n\nXX\nbeta\ngamma\ndelta\nanchor two\n"),
    ("add_code_after_three_lines", "x\nanchor\ny\nz\n", "anchor", "x\nanchor\n\nXX\ny\nz\n"),
    ("add_code_after_line", "a\r\nanchor\r\nb\r\n", "anchor", "a\nanchor\nXX\nb\n"),
    ("add_code_after_line", "a\ranchor\rb", "anchor", "a\nanchor\nXX\nb"),
    ("add_code_after_line", "  spaced anchor \n", "spaced anchor ", "  spaced anchor \nXX\n"),
])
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


def test_failed_rewrite_leaves_original_byte_for_byte(tmp_path):
    """A write that fails part-way (the file size limit, for real): the original stays."""
    path = tmp_path / "big.txt"
    original = ("anchor\n" + "x" * 100 + "\n") * 200
    path.write_text(original)
    proc = run_python(f"""
        import resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        import Add_strategy_Tarvolen as inst  # its install run prints its own lines
        print("---", flush=True)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        inst.add_code_after_line({str(path)!r}, "\\nINSERTED\\n", "anchor")
    """, cwd=tmp_path)
    after = proc.stdout.split("---\n", 1)[1]
    assert after.startswith("An error occurred: [Errno 27] File too large"), after
    assert path.read_text() == original
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.txt"]


def test_rewrite_keeps_permissions(installer, tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("anchor\n")
    path.chmod(0o640)
    installer.add_code_after_line(str(path), "\nX\n", "anchor")
    assert (path.stat().st_mode & 0o777) == 0o640 and path.read_text() == "anchor\nX\n"


def install_into(folder):
    copy_installer(folder)
    return run_python("import Add_strategy_Tarvolen", cwd=folder, env={"PYTHONPATH": str(folder)})


def test_install_run_end_to_end_and_again_changes_nothing(tmp_path):
    for name in ("index.html", "scripts.js"):
        shutil.copy(HOST_DIR / "page" / name, tmp_path)
    html_before = (tmp_path / "index.html").read_text().splitlines()
    js_before = (tmp_path / "scripts.js").read_text().splitlines()
    proc = install_into(tmp_path)
    assert proc.stdout == ""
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
    assert js[anchor + 17:anchor + 20] == js[anchor + 1:anchor + 4]
    assert js[js.index("toggleTessalyOptions();") + 1] == "toggleTarvolenOptions();"
    assert len(js) == len(js_before) + 1 + 16
    snapshot = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    proc = install_into(tmp_path)
    assert proc.stdout == "" and {p.name: p.read_bytes() for p in tmp_path.iterdir()} == snapshot


def test_install_run_without_files_prints_four_errors(tmp_path):
    proc = install_into(tmp_path)
    lines = proc.stdout.splitlines()
    assert len(lines) == 4 and all(l.startswith("An error occurred: ") for l in lines)


def test_install_run_uses_meipass(tmp_path):
    packaged = tmp_path / "packaged"
    packaged.mkdir()
    for name in ("index.html", "scripts.js"):
        shutil.copy(HOST_DIR / "page" / name, packaged)
        shutil.copy(HOST_DIR / "page" / name, tmp_path)
    copy_installer(tmp_path)
    proc = run_python(f"""
        import sys
        sys._MEIPASS = {str(packaged)!r}
        import Add_strategy_Tarvolen as inst
        print(inst.base_path == sys._MEIPASS, inst.file_path_html)
    """, env={"PYTHONPATH": str(tmp_path)}, cwd=tmp_path)
    assert proc.stdout.startswith("True")
    assert "Tarvolen" in (packaged / "index.html").read_text()
    assert "Tarvolen" not in (tmp_path / "index.html").read_text()
