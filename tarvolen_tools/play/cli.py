"""The main job: a live session of the strategy on the simulated table, then the
analysis. Run: bash scripts/main.sh [options]   (see --help)

The settings are written into the settings file as the host's page saves them, and
the strategy reads them back (and empties the file). With --saved the session plays
the settings the explorer or the host's page saved instead, and nothing is written
over them. The table's clock is virtual: a few hundred spins with all their pauses
take seconds.

Bad settings end the job with one sentence that says what to change, and exit
status 2, before anything is written.
"""

import argparse
import contextlib
import json
import os
import sys
import time as real_time
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path
from typing import Any, NoReturn, cast

from tarvolen_tools import contract, pace, session
from tarvolen_tools.standin import Brisko, Live_Graph, Percentages, simtable

SIMULATED_SESSIONS = 10000  # what Tarvolen_Percentage plays for one estimate
EXACT_SECONDS = 10  # the longest exact solve the analysis waits for


class BadInput(Exception):
    """A setting the job refuses: its message is the one sentence the player reads."""


class CannotWrite(Exception):
    """The session's files could not be written (a full disk, a folder gone read-only):
    its message is the one sentence the player reads."""


class Arguments(argparse.ArgumentParser):
    """argparse, with a bad command line said in one sentence (and exit status 2)."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{message[0].upper()}{message[1:].rstrip('.')}.\n")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = Arguments(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    session.add_arguments(p)
    p.add_argument("--seed", type=int, default=7, help="seed of the table's wheel (repeatable; default 7)")
    p.add_argument("--casino", default="SimCasino", help="the casino's name, as the session passes it to the host")
    p.add_argument("--out", default="out", help="folder for the chart, the record and the mail (default out)")
    p.add_argument(
        "--saved",
        action="store_true",
        help="play the settings saved by the explorer or the host's page (their amounts, "
        "option, wait and mode; what they do not hold comes from the options above)",
    )
    p.add_argument("--no-analysis", action="store_true", help="play the session only, without the analysis after it")
    return p.parse_args(argv)


def as_number(x: float) -> int | float:
    return int(x) if float(x).is_integer() else x


def wait_words(wait: int) -> str:
    return f"{wait}" if wait else "none"


def the_table_chips() -> tuple[int, ...]:
    """The stand-in table's chips, in cents: a base unit must be a whole number of the smallest."""
    return tuple(contract.cents(c) for c in simtable.CHIPS)


EMPTY_OUT = "--out is empty: give a folder for the chart, the record and the mail (it is made if missing)."


def prepare_out(text: str) -> Path:
    if not text:
        raise BadInput(EMPTY_OUT)
    try:
        out = Path(text).resolve()
    except (OSError, RuntimeError) as e:  # a loop of links, a name too long
        raise BadInput(f"--out {text} cannot be made a folder ({e}): give a folder that can be written.") from None
    try:
        out.mkdir(parents=True, exist_ok=True)
    except FileExistsError as e:
        # POSIX says NotADirectoryError below a file; Windows says FileExistsError for
        # the file above: name the file that is in the way.
        if Path(e.filename or out).resolve() != out:
            raise BadInput(
                f"--out {text} cannot be made a folder ({e.filename} is a file): give a folder that " f"can be written."
            ) from None
        raise BadInput(
            f"--out {text} is a file: give a folder for the chart, the record and the mail " f"(it is made if missing)."
        ) from None
    except OSError as e:
        raise BadInput(
            f"--out {text} cannot be made a folder ({e.strerror or e}): give a folder that can be " f"written."
        ) from None
    if not os.access(out, os.W_OK):
        raise BadInput(f"--out {text} cannot be written: give a folder that can be written.")
    return out


# ------------------------------------------------------------------ the session log

LEGEND = (
    "Columns: spin (every spin drawn, those the wait holds the bet through too); number drawn;\n"
    "  stake (both targets together) and its targets (D1 = first dozen, C1 = first column);\n"
    "  result (won, lost, or wait: no stake while the session waits for its streak); net of the spin;\n"
    "  table account (the net won or lost since the start); balance (the starting balance plus that net)."
)
HEADER = (
    f"{'spin':>4}  {'number':>6}  {'stake':>8}  {'targets':8s}  {'result':6s}  {'net':>9}  "
    f"{'table account':>13}  {'balance':>10}"
)


def spin_line(entry: dict[str, Any], account: float, starting_balance: float) -> str:
    areas = "+".join(f"{k[0].upper()}{w}" for k, w in dict.fromkeys(entry["areas"]) if k != "black") or "-"
    net = entry["payout"] - entry["stake"]
    word = "won" if net > 0 else "lost" if entry["stake"] else "wait"
    return (
        f"{entry['spin']:4d}  {entry['number']:6d}  {entry['stake']:8.2f}  {areas:8s}  {word:6s}  "
        f"{net:+9.2f}  {account:+13.2f}  {starting_balance + account:10.2f}"
    )


def spins_words(n: int) -> str:
    return "1 spin" if n == 1 else f"{n} spins"


def stop_reason(s: session.Session, balance: float, stake: float | None, spins: int) -> str:
    """Why the live loop ended, by its own tests in their order: the next stake must
    fit above the loss floor, the balance must be below the goal, the stake within the
    table limit. A stop that fails both stake tests names both, so that the sentence
    never contradicts the close's word ("Table Limit" while the balance is the start's)."""
    start = s.amount("balance")
    floor, target = start - s.amount("loss_limit"), start + s.amount("goal")
    when = "before the first spin" if spins == 0 else f"after {spins_words(spins)}"
    if not balance < target:  # the close names "Won" first, whatever else holds
        return (
            f"Play stopped {when}: the balance {as_number(balance)} reached the goal "
            f"{as_number(round(target, 2))} (start {as_number(start)} + goal {s.amount('goal')})."
        )
    reasons = []
    if stake is not None and not balance >= floor + stake:
        reasons.append(f"would pass the loss floor {as_number(round(floor, 2))} (the balance is {as_number(balance)})")
    if stake is not None and s.table_limit is not None and stake > cast(float, s.amount("table_limit")):
        reasons.append(f"is above the table limit {s.amount('table_limit')}")
    if stake is None or not reasons:
        return f"Play stopped {when}."
    return f"Play stopped {when}: the next stake {as_number(stake)} {' and '.join(reasons)}."


def exact_chance(base_unit: float, balance: float, goal: float, max_loss: float) -> str:
    """The exact chance of the simulated session, in words, or why it is not solved."""
    try:
        import tarvolen_odds

        odds = tarvolen_odds.exact(base_unit, balance, goal, max_loss, max_seconds=EXACT_SECONDS)
    except (ImportError, ValueError, MemoryError) as e:
        return f"exact: not solved, {e}"
    return f"exact {100 * odds['probability']:.4f} %"


def solve_live(base_unit: float, s: session.Session) -> dict[str, Any] | str:
    """The session played with this base unit, in its mode and at its table limit,
    solved exactly (tarvolen_odds.live's figures); or why it is not solved, in words."""
    try:
        import tarvolen_odds

        return dict(
            tarvolen_odds.live(
                base_unit,
                *s.host_amounts[1:],
                mode=s.mode,
                table_limit=s.amount("table_limit"),
                max_seconds=EXACT_SECONDS,
            )
        )
    except (ImportError, ValueError, MemoryError) as e:
        return f"not solved, {e}"


def live_won(base_unit: float, s: session.Session, solved: dict[str, Any] | str | None = None) -> float | str:
    """The exact chance that the session played closes "Won" with this base unit (from
    `solved`, its solve, where given); or why it is not solved or not played, in words."""
    not_played = contract.chip_not_played(contract.cents(base_unit), s.balance, s.goal, s.loss_limit, s.table_limit)
    if not_played:
        return f"a live session does not play it here ({not_played.removeprefix('not played: ')})"
    d = solve_live(base_unit, s) if solved is None else solved
    return d if isinstance(d, str) else float(d["outcomes"]["Won"])


def pace_words(solved: dict[str, Any] | str, wait: int, casino: str) -> str:
    """The session's expected spins staked and drawn and its time at the table, from its
    solve; or why it is not solved."""
    return solved if isinstance(solved, str) else "expected " + pace.words(pace.of_live(solved, wait, casino=casino))


def won_words(won: float | str) -> str:
    return won if isinstance(won, str) else f'exact chance of "Won" {100 * won:.4f} %'


def print_the_session_as_played(chips: list[float], s: session.Session, casino: str) -> dict[float, float | str]:
    """The session as played, in its mode and at its table limit, solved exactly: for the
    player's base unit and for the best chip a live session plays at this table."""
    bu = s.host_amounts[0]
    limit = "no table limit" if s.table_limit is None else f"table limit {s.amount('table_limit')}"
    print(f"The session as played ({s.mode} play, {limit}), solved exactly:")
    own = solve_live(bu, s)  # the chance of "Won" and the time at the table, from one solve
    chances = {c: live_won(c, s, own if c == bu else None) for c in dict.fromkeys([bu, *chips])}
    print(f"  with base unit {bu}: {won_words(chances[bu])}")
    solved = {c: w for c, w in chances.items() if not isinstance(w, str) and c in chips}
    if solved:
        best = max(solved, key=lambda c: (solved[c], -chips.index(c)))
        same = " (your base unit)" if best == bu else ""
        print(f"  with the best chip a live session plays at this table, {best}{same}: {won_words(solved[best])}")
    print(
        f"  with base unit {bu} and wait {wait_words(s.wait)}, its time at the table: {pace_words(own, s.wait, casino)}"
    )
    return chances


def print_analysis(casino: str, chips: list[float], s: session.Session) -> None:
    """The session as played first; then the host's estimate and its search, which are of
    the simulated session, with a sentence where the search's pick is worse for the
    session played than the player's own base unit."""
    from tarvolen_tools.strategy import Tarvolen

    live = print_the_session_as_played(chips, s, casino)
    bu, balance, goal, max_loss = s.host_amounts
    print(
        "The host's estimate and its search, of the simulated session (the first and third dozens, one unit "
        "less on each after a win below the high, no wait, no table limit, Standard play):"
    )
    pct = Tarvolen.Tarvolen_Percentage(bu, balance, goal, max_loss, None, False)
    print(
        f"  Chance of reaching the goal {goal} with base unit {bu}: estimated {pct} % from "
        f"{SIMULATED_SESSIONS} simulated sessions ({exact_chance(bu, balance, goal, max_loss)})"
    )
    unit, best = Tarvolen.Tarvolen_Optimal_Base_Unit(casino, "table-1", "USD", balance, goal, max_loss, None)
    print(
        f"  Best base unit among the table's chips {chips}: {unit}, estimated {best} % from {SIMULATED_SESSIONS} "
        f"simulated sessions each ({exact_chance(unit, balance, goal, max_loss)})"
    )
    if unit == bu:
        return
    picked = live.get(unit, live_won(unit, s))
    own = live[bu]
    if isinstance(picked, str):
        print(f"  For the session you play, the search's pick {unit} is no choice: {picked}.")
    elif not isinstance(own, str) and picked < own:
        print(
            f"  For the session you play, the search's pick {unit} is worse than your own base unit {bu}: "
            f"{100 * picked:.4f} % against {100 * own:.4f} %."
        )


# ------------------------------------------------------------------ the job


def choose_settings(args: argparse.Namespace) -> tuple[session.Session, Path | None]:
    """The settings to play and the settings file the session reads them from (None:
    the job writes its own)."""
    try:
        command_line = session.from_command_line(args, chips=the_table_chips())
        if args.saved:
            path = contract.default_settings_folder() / contract.SETTINGS_FILE
            return session.from_settings_file(path, command_line), path
    except session.Refused as e:
        raise BadInput(str(e)) from None
    return command_line, None


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return play(args)
    except BadInput as e:
        print(e, file=sys.stderr)
        return 2
    except CannotWrite as e:
        print(e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # The session, the chart and the record write whole files or none.
        print("Stopped (Ctrl-C).", file=sys.stderr)
        return 130


def own_settings_file(out_text: str | os.PathLike[str]) -> Path:
    """Where the job writes the settings it plays, as the host's page saves its form."""
    return prepare_out_path(out_text) / "appdata" / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE


def prepare_out_path(text: str | os.PathLike[str]) -> Path:
    try:
        return Path(text).resolve()
    except (OSError, RuntimeError):
        return Path(text)  # prepare_out says what is wrong with it


def page_form(s: session.Session) -> dict[str, Any]:
    # The host page saves the form: the strategy's selection, the wait and the mode.
    return contract.settings_content(s.option, s.wait_text, s.mode)


def check_no_save_is_waiting(s: session.Session, path: Path) -> None:
    """The job's own settings file is also the explorer's and the page's default folder
    where there is no APPDATA: a save waiting there for a live session is not written
    over by settings of the command line."""
    try:
        held = path.read_bytes() if path.is_file() else b""
    except OSError:
        return  # saving over it says what is wrong
    if held.strip() and held != json.dumps(page_form(s)).encode():
        raise BadInput(
            f"The settings file {path} holds settings saved for a live session (by the explorer or the host's "
            f"page): play them with --saved, or empty the file to play the settings of the command line."
        )


def settings_taken(s: session.Session, items: Any) -> session.Session:
    """The settings as the session took them from the file (option, wait, mode), with the
    amounts of `s`."""
    option, wait, mode = items
    try:
        wait = session.parse_wait(wait, "wait")
    except session.Refused:
        wait = s.wait  # the session itself refuses it
    return replace(s, option=option, wait=wait, mode="Conservative" if mode == "Conservative" else "Standard")


def settings_played(s: session.Session, played: list[Any]) -> session.Session:
    """The settings as the session played them. A save that lands after the job read the
    file and before the session took it is the one the session plays: its option, wait
    and mode then differ from those shown at the start, and the job says so."""
    if not played:
        return s
    took = settings_taken(s, played[-1])
    if (took.option, wait_words(took.wait), took.mode) != (s.option, wait_words(s.wait), s.mode):
        print(
            f"The settings file changed as the session took its settings: it played {took.option}, wait "
            f"{wait_words(took.wait)}, mode {took.mode} (the amounts are those shown above)."
        )
    return took


def take_back_own_save(s: session.Session, saved_path: Path | None, settings: Path) -> None:
    """A session that ended before it took the job's own settings out of the file leaves
    them there; they go, so that the file holds no save nobody made. A save of the
    explorer's or the page's (--saved) stays for the next session."""
    if saved_path is None:
        with contextlib.suppress(OSError):
            if settings.read_bytes() == json.dumps(page_form(s)).encode():
                settings.write_bytes(b"")


def settings_file_for_the_session(s: session.Session, saved_path: Path | None, out: Path) -> Path:
    """The settings file the session reads: the saved one, or one written in the out
    folder as the host's page saves its form. Points APPDATA at its folder."""
    if saved_path is None:
        settings = own_settings_file(out)
        try:
            contract.save_settings(settings, page_form(s))
        except (OSError, contract.SettingsFolderProblem) as e:
            raise BadInput(f"The settings file {settings} cannot be written ({e}): give another --out.") from None
    else:
        settings = saved_path
    os.environ["APPDATA"] = str(settings.parent.parent)
    return settings


def print_outcome(s: session.Session, out: Path, settings: Path, drawn: int, wall: float, cpu: float) -> None:
    record = json.loads((out / "session_record.json").read_text())
    window = Live_Graph.LiveGraph.last
    assert window is not None  # the session opened its window (the job asks for live stats)
    spins = window.counts[-1]
    # The session counts the spins it staked on; the log's spin column counts every spin
    # the table drew, the ones the wait held the bet through too.
    waited = f" ({drawn} drawn, with those the wait held the bet through)" if drawn != spins else ""
    print(
        f"Outcome: {contract.with_money(record['result'], record['balance'] - s.amount('balance'))}, after "
        f"{spins_words(spins)}{waited}; final balance {record['balance']} "
        f"({record['duration']} of table time, {wall:.2f} s wall, {cpu:.2f} s CPU)"
    )
    print(stop_reason(s, record["balance"], window.stake, spins))
    if record["result"] == "Tied" and record["balance"] != s.amount("balance"):
        net = as_number(round(record["balance"] - s.amount("balance"), 2))
        print(
            '  "Tied" is the close\'s word also when the table limit stops play while half the next stake (one '
            f"target's share) is within the limit: the session ended {net} from its start."
        )
    print(f"Settings file after the session read it: {settings.stat().st_size} bytes ({settings})")
    if window.chart is not None:
        print(f"Chart:  {window.chart}")
    else:
        print(f"Chart:  none drawn, since the session staked no spin and its balance stayed at {record['balance']}.")
    print(f"Record: {out / 'session_record.json'}  (graph lists: {out / 'graph_lists.json'})")
    print(f"Mail:   {out / 'report.eml'}")


def run_session(
    Tarvolen: Any,
    casino: str,
    amounts: tuple[float, ...],
    take_back: Callable[[], None],
    took: Callable[[Any], None] = lambda items: None,
) -> list[Any]:
    """Plays the live session as the host calls it (number 0: the settings come from the
    file). Returns what the session took from the settings file, as it processed it;
    `took` is told each time it takes them, `take_back` runs when the session ends
    before it has taken them."""
    played = []
    process_data = Tarvolen.process_data

    def processed(data: Any) -> Any:
        items = process_data(data)
        played.append(items)
        took(items)
        return items

    Tarvolen.process_data = processed  # the session looks it up by name at each use
    try:
        Tarvolen.Tarvolen_Strategy(casino, "table-1", "USD", *amounts, 0, "player@example.org", 1, True)
    except ValueError as e:  # the session's own refusals come before any stake
        take_back()
        raise BadInput(f"The live session refused the settings: {e}.") from None
    except KeyboardInterrupt:
        take_back()
        raise
    except OSError as e:
        take_back()
        if not played:  # the settings file could not be taken: its lock, its rights
            raise CannotWrite(f"The live session could not take its settings: {str(e).rstrip('.')}.") from None
        # the close could not write the session's files
        raise CannotWrite(
            f"The session's files could not be written ({e.strerror or e}"
            f"{f': {e.filename}' if e.filename else ''}): free some space, or give another --out; "
            "none of its files is left half written."
        ) from None
    finally:
        Tarvolen.process_data = process_data
    return played


# What a session writes into --out (through the stand-in host); a run removes those of an
# earlier one first.
SESSION_FILES = ("graph_lists.json", "session_record.json", "report.eml", Live_Graph.CHART_FILE)


def check_casino(name: str) -> None:
    """The casino's name goes into the session's record and the report mail's subject: a
    name on one line of printable characters, or the mail could not carry it."""
    if not name.isprintable():
        raise BadInput(
            f"--casino {name!r} cannot stand in the report mail's subject: give a name on one line, of printable "
            "characters."
        )


def check_the_wait(s: session.Session, saved_path: Path | None, casino: str) -> None:
    """A wait that keeps a session at the table longer than the bound, on average, is
    refused before anything is played or written."""
    why = pace.refusal(s, "--wait" if saved_path is None else "The saved wait", casino=casino)
    if why:
        raise BadInput(why)


def earlier_results_line(table: simtable.Table, s: session.Session, casino: str) -> str | None:
    """The table's results before the session that its first wait reads (newest first),
    and how many of them in a row miss the first targets: the log shows only the spins
    drawn during the session. (At "Stake_us" the wait reads the newest alone; a wait
    longer than the results the table shows is one no session that bets is let play.)"""
    if s.wait <= 0 or s.wait > len(table.history):
        return None
    from tarvolen_tools.strategy import Tarvolen

    first = set(Tarvolen.get_roulette_numbers(s.option, 1, 2))  # the session's first targets
    read = 1 if casino == pace.NEWEST_ONLY else s.wait
    shown = [table.newest(i) for i in range(1, read + 1)]
    in_a_row = next((i for i, n in enumerate(shown) if n in first), len(shown))
    return (
        f"The table's latest results before the session, newest first: {', '.join(map(str, shown))}. "
        f"The first wait counts the misses in a row among them: {in_a_row} of the {s.wait} it waits for."
    )


def play(args: argparse.Namespace) -> int:
    check_casino(args.casino)
    s, saved_path = choose_settings(args)
    check_the_wait(s, saved_path, args.casino)
    if not args.out:
        raise BadInput(EMPTY_OUT)
    if saved_path is None:
        check_no_save_is_waiting(s, own_settings_file(args.out))
    out = prepare_out(args.out)
    os.environ["TARVOLEN_OUT"] = str(out)
    settings = settings_file_for_the_session(s, saved_path, out)
    for stale in SESSION_FILES:
        (out / stale).unlink(missing_ok=True)

    clock = simtable.VirtualClock()
    limit = float("inf") if s.table_limit is None else cast(float, s.amount("table_limit"))
    start = s.amount("balance")
    table = simtable.Table(
        clock, seed=args.seed, limit=limit, on_spin=lambda entry: print(spin_line(entry, table.account, start))
    )
    Brisko.attach(table, out)
    Percentages.seed(args.seed)

    from tarvolen_tools.strategy import Tarvolen

    Tarvolen.time = clock  # the strategy's pauses run on the table's virtual clock

    amounts = s.host_amounts
    Live_Graph.session_limits(goal=amounts[2], max_loss=amounts[3], table_limit=limit)  # for the chart

    def tell_the_chart(items: Any) -> None:  # the settings the session took, which its chart names
        taken = settings_taken(s, items)
        Live_Graph.session_settings(option=taken.option, wait=taken.wait, mode=taken.mode)

    if saved_path is not None:
        print(f"Playing the settings saved in {saved_path}")
    print(
        f"Tarvolen on {args.casino}: base unit {amounts[0]}, balance {amounts[1]}, goal {amounts[2]}, "
        f"loss limit {amounts[3]}, table limit {s.amount('table_limit') or 'none'}, {s.option}, "
        f"wait {wait_words(s.wait)}, "
        f"mode {s.mode}, seed {args.seed}"
    )
    print(LEGEND)
    earlier = earlier_results_line(table, s, args.casino)
    if earlier:
        print(earlier)
    print(HEADER)
    started = real_time.perf_counter()
    cpu = real_time.process_time()
    played = run_session(
        Tarvolen, args.casino, amounts, lambda: take_back_own_save(s, saved_path, settings), tell_the_chart
    )
    s = settings_played(s, played)
    drawn = table.spin_log[-1]["spin"] if table.spin_log else 0
    print_outcome(s, out, settings, drawn, real_time.perf_counter() - started, real_time.process_time() - cpu)

    if not args.no_analysis:
        Tarvolen.time = real_time
        print_analysis(args.casino, table.chips, s)
    return 0
