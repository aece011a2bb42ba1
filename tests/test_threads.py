"""Two threads calling the analysis and the installer at once, with a host wheel that
releases the interpreter lock: no crash, and each call's result is its own."""

import threading
import time
import types

import Tarvolen

from conftest import installer_from


def test_two_threads_estimate_and_insert_at_once(monkeypatch, tmp_path, capsys):
    # The wheel answers by thread: always a win in one, always a loss in the other,
    # and now and then lets the other thread run.
    calls = [0]

    def spin_wheel():
        calls[0] += 1
        if calls[0] % 97 == 0:
            time.sleep(0)
        return 1 if threading.current_thread().name == "winner" else 0

    monkeypatch.setattr(Tarvolen, "Percentages", types.SimpleNamespace(spin_wheel=spin_wheel))

    inst = installer_from(tmp_path / "inst")

    results, errors = {}, []

    def work(name):
        try:
            path = tmp_path / f"{name}.txt"
            values = []
            for round_ in range(5):
                values.append(Tarvolen.Tarvolen_Percentage(1, 100, 1, 3, None, True))
                path.write_text("top\nanchor\nend\n")
                inst.add_code_after_line(str(path), f"\n{name}-{round_}\n", "anchor")
                values.append(path.read_text())
            results[name] = values
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,), name=n) for n in ("winner", "loser")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    for name, expected in (("winner", 100.0), ("loser", 0.0)):
        values = results[name]
        assert values[0::2] == [expected] * 5
        assert values[1::2] == [f"top\nanchor\n{name}-{r}\nend\n" for r in range(5)]
