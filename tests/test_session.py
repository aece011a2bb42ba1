"""One model of a session under the three front ends: the same settings typed into the
main job, the risk report's command line and the explorer's API are refused in the same
sentence (but for the name of the field, which each spells its own way) or accepted
alike, and where all accept, each shows the same exact chance of "Won"; and the session
value's own parsers."""

import json
import re
import subprocess
import sys
from decimal import Decimal

import pytest
import tarvolen_odds

from conftest import python_env
from tarvolen_tools import contract, pace, session
from tarvolen_tools.explorer import hardening
from tarvolen_tools.explorer import server as explorer_server

# Settings, as (main job / report options, the explorer's JSON changes).
DEFAULT_JSON = {"base_unit": 1, "balance": 100, "goal": 20, "loss_limit": 50, "table_limit": 500, "mode": "Standard"}
OPTION_OF = {
    "base_unit": "--base-unit",
    "balance": "--balance",
    "goal": "--goal",
    "loss_limit": "--max-loss",
    "table_limit": "--table-limit",
    "mode": "--mode",
    "wait": "--wait",
}


def options(changes):
    return [part for field, value in changes.items() for part in (OPTION_OF[field], str(value))]


REFUSED = [
    pytest.param({"base_unit": "0.33"}, "is not a whole number of the table's smallest chip 0.1", id="base-unit-0.33"),
    pytest.param({"loss_limit": "150"}, "is above the balance 100", id="loss-limit-above-balance"),
    pytest.param({"goal": "0"}, "is reached before a single spin", id="goal-0"),
    pytest.param({"balance": "2000000000"}, "is more than a session plays", id="balance-2e9"),
    pytest.param({"table_limit": "0"}, "allows no stake at all: give a table limit above 0", id="table-limit-0"),
    pytest.param({"base_unit": "-1"}, "is not above 0", id="base-unit-negative"),
]
ACCEPTED = [
    pytest.param({}, id="defaults"),
    pytest.param({"mode": "Conservative", "table_limit": "25"}, id="conservative-limit-25"),
]


def after_the_value(sentence):
    """The sentence past the setting's name and value: the same in every front end."""
    return sentence.split(" is ", 1)[1] if " is " in sentence else sentence.split(" allows ", 1)[1]


def main_job(tmp_path, changes, *extra):
    proc = subprocess.run(
        [sys.executable, "-m", "tarvolen_tools.play", *options(changes), "--seed", "1", "--out", str(tmp_path), *extra],
        capture_output=True,
        text=True,
        timeout=600,
        env=python_env({"APPDATA": str(tmp_path / "appdata")}),
    )
    return proc


def report(tmp_path, capsys, changes):
    from tarvolen_tools.report import cli

    args = [*options(changes), "--trials", "200", "--curve-seconds", "0.2", "--out", str(tmp_path / "report")]
    try:
        status = cli.main(args)
    except SystemExit as e:
        status = e.code
    said = capsys.readouterr()
    return status, said.out, said.err


@pytest.fixture(scope="module")
def explorer(tmp_path_factory):
    server = explorer_server.serve(port=0, settings_dir=tmp_path_factory.mktemp("appdata") / "Orvanta_Roulette")
    yield server
    explorer_server.stop(server)


def ask(server, kind, changes):
    import http.client

    data = {**DEFAULT_JSON, "sessions": 10}
    if kind == "use":
        data.update(option="Dozens", wait="")
    for field, value in changes.items():
        data[field] = value if field in ("mode", "wait") else Decimal(value)
    body = json.dumps({k: (float(v) if isinstance(v, Decimal) else v) for k, v in data.items()})
    method, path = "POST", f"/api/{kind}"
    while True:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
        conn.request(
            method,
            path,
            body if method == "POST" else None,
            {
                "Content-Type": "application/json",
                hardening.TOKEN_HEADER: server.token,
                "Host": f"127.0.0.1:{server.port}",
            },
        )
        response = conn.getresponse()
        answer = json.loads(response.read())
        conn.close()
        # A solve not done at once (a job's process is a fresh interpreter where there is
        # no fork) is polled as the page polls it, until the server's deadline for it.
        if response.status != 202:
            return response.status, answer
        method, path = "GET", f"/api/jobs/{answer['job']}"


@pytest.mark.parametrize("changes, words", REFUSED)
def test_every_front_end_refuses_the_same_settings_in_the_same_sentence(tmp_path, capsys, explorer, changes, words):
    job = main_job(tmp_path, changes, "--no-analysis")
    assert job.returncode == 2 and job.stdout == ""
    job_sentence = job.stderr.strip()
    status, out, err = report(tmp_path, capsys, changes)
    assert status == 2 and out == ""
    report_sentence = err.strip()
    answers = [ask(explorer, kind, changes) for kind in ("figures", "use")]
    assert [status for status, _ in answers] == [400, 400]
    explorer_sentences = [answer["error"] for _, answer in answers]
    sentences = [job_sentence, report_sentence, *explorer_sentences]
    assert all(words in s and "\n" not in s for s in sentences), sentences
    assert len({after_the_value(s) for s in sentences}) == 1, sentences
    # The command lines spell the field the same way; nothing was written.
    assert job_sentence == report_sentence
    assert not (tmp_path / "report" / "report.html").exists()
    assert not (tmp_path / "appdata").exists() and not explorer.settings_path.exists()


@pytest.mark.parametrize("changes", ACCEPTED)
def test_where_all_accept_each_shows_the_same_exact_chance_of_won(tmp_path, capsys, explorer, changes):
    s = {**{k: str(v) for k, v in DEFAULT_JSON.items()}, **changes}
    exact = tarvolen_odds.live(
        float(s["base_unit"]),
        float(s["balance"]),
        float(s["goal"]),
        float(s["loss_limit"]),
        mode=s["mode"],
        table_limit=float(s["table_limit"]),
    )["outcomes"]["Won"]
    shown = f"{100 * exact:.4f} %"

    job = main_job(tmp_path, changes)
    assert job.returncode == 0, job.stderr
    assert re.search(rf'with base unit 1: exact chance of "Won" {re.escape(shown)}', job.stdout), job.stdout

    status, out, _ = report(tmp_path, capsys, changes)
    assert status == 0
    assert f"Won {shown}" in out

    status, answer = ask(explorer, "figures", changes)
    assert status == 200 and f"{100 * answer['result']['outcomes']['Won']:.4f} %" == shown
    status, answer = ask(explorer, "use", changes)
    assert status == 200 and json.loads(explorer.settings_path.read_text())[contract.KEY_MODE] == s["mode"]


def test_the_table_limit_has_one_name_and_one_default_on_both_command_lines():
    import argparse

    for chips in (False, True):
        p = argparse.ArgumentParser()
        session.add_arguments(p, chips=chips)
        assert p.parse_args([]).table_limit == "500"
        assert p.parse_args(["--table-limit", "25"]).table_limit == "25"
        assert p.parse_args(["--limit", "25"]).table_limit == "25"
        assert session.from_command_line(p.parse_args(["--table-limit", "none"])).table_limit is None


@pytest.mark.parametrize(
    "text, cents",
    [("0.1", 10), ("12.25", 1225), ("1,000", 100000), ("1e3", 100000), ("0", 0), ("-1", -100)],
)
def test_amounts_are_read_as_typed_into_whole_cents(text, cents):
    assert session.parse_amount(text, "--goal") == cents


@pytest.mark.parametrize(
    "text, words",
    [
        ("abc", "is not an amount"),
        ("nan", "is not an amount"),
        ("inf", "is not an amount"),
        ("0.001", "is less than a cent"),
        ("1.005", "is not in whole cents"),
    ],
)
def test_an_amount_that_is_not_whole_cents_is_one_sentence(text, words):
    with pytest.raises(session.Refused, match=words):
        session.parse_amount(text, "--goal")


@pytest.mark.parametrize(
    "wait, value",
    [("", 0), (" ", 0), (None, 0), (False, 0), ("0", 0), ("3", 3), (3, 3)],
)
def test_a_wait_is_read_as_the_host_reads_it(wait, value):
    assert session.parse_wait(wait, "--wait") == value


@pytest.mark.parametrize("wait", ["2.5", "abc", "-1", "³", True, [1]])
def test_a_wait_that_is_no_whole_number_is_refused(wait):
    with pytest.raises(session.Refused, match="is not a whole number of results"):
        session.parse_wait(wait, "--wait")


def test_the_host_amounts_keep_whole_numbers_as_int_and_cents_as_float():
    s = session.Session(10, 100000, 2000, 5000, None)
    assert s.host_amounts == (0.1, 1000, 20, 50)
    assert all(type(a) is t for a, t in zip(s.host_amounts, (float, int, int, int)))
    assert s.amount("table_limit") is None


@pytest.mark.parametrize(
    "text, words",
    [
        ("", "give 1 to 12 chips"),
        (",".join(["1"] * 13), "give 1 to 12 chips"),
        ("abc", "a chip 'abc' is not an amount"),
        ("0", "every chip must be from 0.01"),
        ("nan,1", "is not an amount"),
        ("0.001", "is less than a cent"),
    ],
)
def test_the_tables_chips_that_cannot_be_placed_are_refused(text, words):
    with pytest.raises(session.Refused, match=re.escape(words)):
        session.parse_chips(text)


def test_the_explorers_page_takes_the_modes_defaults_and_bounds_of_the_command_lines(explorer):
    import argparse
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", explorer.port, timeout=60)
    conn.request("GET", "/api/config", headers={hardening.TOKEN_HEADER: explorer.token})
    config = json.loads(conn.getresponse().read())
    conn.close()
    assert set(config) == {"chips", "settings_file", "modes", "options", "strategy_words", "defaults", "bounds"}
    assert config["modes"] == list(contract.MODES) and config["options"] == list(contract.OPTIONS)
    p = argparse.ArgumentParser()
    session.add_arguments(p)
    command_line = session.from_command_line(p.parse_args([]))
    page = session.from_json({**config["defaults"], "wait": ""})
    assert page == command_line
    assert config["bounds"]["amount"] == [0.01, contract.LARGEST_AMOUNT]
    assert config["chips"] == [c / 100 for c in session.DEFAULT_CHIPS]


def test_a_wait_longer_than_a_day_is_refused_by_every_front_end_with_its_expected_time(tmp_path, capsys, explorer):
    # At the defaults a wait of 4 keeps a session at the table about 9:40 h on average, 5 about 27:44 h.
    d = tarvolen_odds.live(1, 100, 20, 50, table_limit=500)
    assert pace.longest_wait(d["expected_spins"], d["expected_bets_at_high"]) == 4
    changes = {"wait": "40"}
    saved_before = explorer.settings_path.read_bytes() if explorer.settings_path.exists() else None
    job = main_job(tmp_path, changes, "--no-analysis")
    assert job.returncode == 2 and job.stdout == ""
    status, out, err = report(tmp_path, capsys, changes)
    assert status == 2 and out == ""
    status, answer = ask(explorer, "use", changes)
    assert status == 400
    sentences = [job.stderr.strip(), err.strip(), answer["error"]]
    assert sentences[0] == sentences[1] and sentences[2] == "The wait" + sentences[0].removeprefix("--wait")
    assert sentences[0].startswith("--wait 40 keeps a session at the table about ")
    assert "years on average" in sentences[0] and sentences[0].endswith(
        "give a wait of at most 4, which keeps it within a day."
    )
    assert not (tmp_path / "appdata").exists()
    assert (explorer.settings_path.read_bytes() if explorer.settings_path.exists() else None) == saved_before
    # The longest wait within the bound is taken by all three.
    status, answer = ask(explorer, "use", {"wait": "4"})
    assert status == 200 and json.loads(explorer.settings_path.read_text())["wait"] == "4"
