"""The risk report's words: the computed `Report` laid out as sections (a heading, a
few sentences, rows of figures, a table), then rendered as text for the terminal or
as a self-contained HTML page with the pictures inside it."""

import base64
import html
from dataclasses import dataclass, field
from pathlib import Path

from tarvolen_tools import pace
from tarvolen_tools import words as strategy_words
from tarvolen_tools.report import compute as rc

MODEL = (
    "a single-zero wheel of 37 numbers; every spin stakes on two dozens, and the stake is both bets "
    "together: 24 of the 37 numbers win half the stake net, 13 lose it, so a spin gives back 1/37 of "
    "its stake on average."
)
CHAIN = (
    "one placement and one result per pass of the live loop (the host's can_I_bet and bet_time_closed "
    "wait for the table); amounts in whole cents. For amounts that binary floats hold exactly (such as "
    "base units 0.5, 1 or 5 with whole balances) the module's own arithmetic is the chain's; for other "
    "amounts the two can part at exact ties of the rounding to cents."
)
WHY_THEY_DIFFER = (
    "They differ because the simulated session steps the stake down two base units after a win below "
    "the high and has no table limit and no Conservative cut, while the live session keeps (Standard) or "
    "cuts (Conservative) the stake after such a win and stops at the table limit."
)
TIED = (
    'A session can close "Tied" without any table limit: when the next stake no longer fits above the '
    "loss floor while the balance is exactly the starting balance (it happens, for example, at base unit "
    "1, balance 100, goal 5, loss limit 4)."
)
DEFINITIONS = {
    "flat bets": "flat bets stake the starting stake (two base units) on every spin, win or lose",
    "bold play": "bold play stakes on every spin just enough to reach the goal with one win, or all the loss "
    "limit still allows if that is less, and never more than the table limit",
}
SESSIONS_BACK_TO_BACK = (
    "Sessions back to back are sessions played one after another, each starting afresh with the same "
    "settings; a wallet is the money a player brings for them, from which each session's loss is paid and "
    "into which each profit goes."
)


@dataclass
class Section:
    heading: str
    paragraphs: list = field(default_factory=list)
    rows: list = field(default_factory=list)  # (label, value)
    table: list = field(default_factory=list)  # a header row, then rows


def percent(p: float, places: int = 4) -> str:
    return f"{100 * p:.{places}f} %"


def money(x: float) -> str:
    return f"{x + 0.0:.2f}"  # + 0.0: no "-0.00" for a loss of nothing


def mean_loss(x: float | None) -> str:
    # None where no session misses the goal: a figure of no session.
    return "none: the goal is always reached" if x is None else money(x)


def title(s: rc.Settings) -> str:
    limit = "no table limit" if s.table_limit is None else f"table limit {s.table_limit:g}"
    return (
        f"Tarvolen risk report: base unit {s.base_unit:g}, balance {s.balance:g}, goal {s.goal:g}, "
        f"loss limit {s.max_loss:g}, {limit}, {s.mode}"
    )


def share(p: float) -> str:
    """A chance in a player's few decimals: "57.8 %", "below 0.1 %", "never"."""
    if p <= 0:
        return "never"
    if p < 0.0005:
        return "below 0.1 %"
    if 0.9995 < p < 1:
        return "above 99.9 %"
    return f"{100 * p:.1f} %"


def _close_words(c: rc.Close, exact: bool) -> str:
    if c.chance <= 0:
        return "never" if exact else "none of the sessions played"
    said = f"{share(c.chance)} of sessions" if exact else f"{share(c.chance)} of the sessions played"
    if c.mean_money is None:
        return said
    money = money_made(c.mean_money)
    if c.limit_stops:
        return (
            f"{said}; the table limit stops them short of the goal, and they {money} on average "
            f'("{c.word}" is only the close\'s word)'
        )
    if round(c.mean_money, 2) == 0:
        return f"{said}; they end at the starting balance"
    return f"{said}; they {money} on average"


def money_made(x: float) -> str:
    return f"lose {money(-x)}" if x < 0 else f"make {money(x)}"


def _worst_words(b: rc.BottomLine) -> str:
    if not b.exact and not b.sessions:
        return "not known"
    if not b.exact:
        if b.worst_loss is None:
            return f"none of the {b.sessions} live sessions played lost money"
        return f"the worst of the {b.sessions} live sessions played lost {money(b.worst_loss)}"
    if b.most_lost is None:
        return "no session loses money"
    if b.worst_loss is None:
        return f"fewer than 1 session in {b.one_in:,} loses money; none loses more than {money(b.most_lost)}"
    assert b.worst_chance is not None
    if b.worst_loss == b.most_lost:
        return f"{money(b.worst_loss)}, the most any session loses, in {share(b.worst_chance)} of sessions"
    return (
        f"{money(b.worst_loss)} or more in {share(b.worst_chance)} of sessions (the largest loss at least 1 session "
        f"in {b.one_in:,} reaches); none loses more than {money(b.most_lost)}"
    )


def _money_words(b: rc.BottomLine) -> str:
    if b.money is None or b.money_ten is None:
        return "not known: no live session was played"
    if not b.exact:
        return (
            f"about {b.money:+.2f} a session (the mean of the {b.sessions} live sessions played), about "
            f"{b.money_ten:+.2f} over ten sessions in a row"
        )
    said = f"{b.money:+.2f} a session on average, {b.money_ten:+.2f} over ten sessions in a row"
    if b.ahead_after_ten is not None and b.ahead_after_ten <= 0:
        said += "; ten in a row never end ahead"
    elif b.ahead_after_ten is not None:
        said += f"; ten in a row end ahead with the chance {share(b.ahead_after_ten)}"
    return said


def _time_words(b: rc.BottomLine, wait: int) -> str:
    if b.seconds is None or b.spins is None:
        return "not known"
    if b.spins <= 0:
        return "none: no spin is drawn"
    spins = f"{b.spins:,.1f} spins drawn at {b.seconds / b.spins:.3g} s a spin"
    if not b.exact:
        spins += f", the mean of the {b.sessions} live sessions played"
        if wait:
            spins += f"; the wait of {wait} is not counted"
    elif wait:
        spins += f", the wait of {wait} included"
    return f"about {pace.duration_words(b.seconds)} a session ({spins})"


def bottom_section(report: rc.Report) -> Section | None:
    """The report's first lines: what a player reads in ten seconds."""
    b, s = report.bottom, report.settings
    if b is None:
        return None
    paragraphs = []
    if b.refused:
        said = f"A live session refuses these settings: {b.refused}."
        if b.exact:
            said += " The figures are those of the settings as written; a live session would not be played."
        paragraphs.append(said)
    if b.no_play:
        paragraphs.append(f"The session places no stake: {b.no_play}.")
    if not b.exact and not b.sessions:
        paragraphs.append(
            f"The live session is not solved exactly ({b.why_not_exact}), and no live session was played for it: "
            "the bottom line has no figures."
        )
    elif not b.exact:
        paragraphs.append(
            f"The live session is not solved exactly ({b.why_not_exact}), so these figures come from "
            f"{b.sessions} live sessions played on the stand-in table: estimates; the chance of the worst loss and "
            "of losing 80 % of the loss limit are not given."
        )
    rows = [(c.word, _close_words(c, b.exact)) for c in b.closes]
    rows += [
        ("Money", _money_words(b)),
        ("Worst loss", _worst_words(b)),
    ]
    if b.lose_most is not None:
        rows.append(
            (
                f"Losing {b.most_of_limit:g} or more (80 % of the loss limit)",
                f"{share(b.lose_most)} of sessions" if b.lose_most > 0 else "never",
            )
        )
    rows.append(("Time at the table", _time_words(b, s.session.wait)))
    heading = "The bottom line (exact)" if b.exact else "The bottom line (from live sessions played, not exact)"
    return Section(heading, paragraphs, rows)


def strategy_section() -> Section:
    heading, paragraphs = strategy_words.title_and_paragraphs()
    return Section(heading, paragraphs)


def _refusal_rows(report: rc.Report) -> list:
    rows = []
    if report.why_no_play:
        rows.append(
            (
                "The session",
                report.why_no_play + ": it never changes the balance, and every figure below is that of a "
                "session that ends where it starts",
            )
        )
    if report.headline.refused:
        rows.append(
            (
                "Not a session the player can play",
                report.headline.refused + ". The live figures below are the chain solved for the setting as "
                "written; they are not the player's, since a live session would not be played",
            )
        )
    return rows


def _closes(outcomes: dict, places: int = 4) -> str:
    return ", ".join(f"{word} {percent(p, places)}" for word, p in outcomes.items())


def _live_exact_rows(report: rc.Report) -> list:
    s, d = report.settings, report.headline.odds
    assert d is not None
    me = report.plain.figures["Tarvolen"]
    most = report.most_of_limit
    ends = d.get("ends_at_spin")
    p99 = f"{report.headline.spins_p99} (exact)" if ends else f"not counted exactly: {d.get('spins_note')}"
    limit = "no table limit given" if s.table_limit is None else percent(d["limit_probability"])
    if s.table_limit is not None and d["limit_probability"] > 0:
        limit += (
            f'; the close names these "Tied" {percent(report.headline.limit_words["Tied"])} (one target\'s share of '
            f'the next stake within the limit) and "Table Limit" {percent(report.headline.limit_words["Table Limit"])}'
        )
    return [
        ('Chance of each close ("Won", "Lost", "Table Limit", "Tied") (exact)', _closes(d["outcomes"])),
        ("Chance of reaching the goal (exact)", percent(d["probability"])),
        ("Chance of not reaching the goal (exact)", percent(1 - d["probability"])),
        ("Chance the table limit ends the session (exact)", limit),
        ("Mean loss when the goal is not reached (exact)", mean_loss(d["mean_loss_when_missed"])),
        (
            f"Chance of losing at least 80 % of the loss limit ({most:g} or more) (exact)",
            percent(d["lose_most_probability"]),
        ),
        ("Expected profit of a session (exact)", f"{d['expected_profit']:+.4f}"),
        (
            "Expected amount wagered in a session (exact)",
            f"{d['expected_wagered']:.2f}; the expected profit is -1/37 of it "
            f"({-d['expected_wagered'] / 37 + 0.0:+.4f}): the wheel's edge on every stake",
        ),
        (
            "Loss per 100 spins (exact)",
            f"{money(me.loss_per_100_spins)}; per hour at {s.spins_per_hour:g} spins an hour: "
            f"{money(me.loss_per_hour)}",
        ),
        ("Expected number of spins (exact)", f"{d['expected_spins']:.2f}"),
        (
            f"Expected time at the table, wait {s.session.wait or 'none'} (exact)",
            pace.words(report.headline.pace) if report.headline.pace else "not solved",
        ),
        ("99th percentile of the number of spins", p99),
        (
            "Largest stake a session can reach",
            f"{d['largest_stake_cents'] / 100:g}: the largest stake (both targets together) of any state the "
            "exact solve reaches, however small its chance; most sessions never stake that much",
        ),
        *_back_to_back_rows(report),
    ]


def _back_to_back_rows(report: rc.Report) -> list:
    s, plain = report.settings, report.plain
    if plain.back_to_back_why:
        ahead = plain.back_to_back_why
    else:
        ahead = percent(plain.ahead["Tarvolen"][100], 2)
    return [
        ("Chance of being ahead after 100 sessions back to back (played one after another, exact)", ahead),
        (
            f"Chance a wallet (the money brought for sessions back to back) of {s.wallet:g} falls below the loss "
            f"limit ({s.max_loss:g}) before it doubles to {2 * s.wallet:g}",
            plain.wallet_lost["Tarvolen"],
        ),
    ]


def _live_simulated_rows(report: rc.Report) -> list:
    h = report.headline
    if h.won_share is None:
        return [("Exact odds of the live session", f"not solved: {h.why_not_exact}")]
    assert h.won_interval is not None
    lo, hi = h.won_interval
    return [
        ("Exact odds of the live session", f"not solved: {h.why_not_exact}"),
        (
            "Chance of reaching the goal (from live sessions played)",
            f"{100 * h.won_share:.2f} % (95%: {100 * lo:.2f} to {100 * hi:.2f}, {h.sessions} live sessions on the "
            "stand-in table)",
        ),
        ("Chance of each close (from live sessions played)", _closes(h.words, 2)),
    ]


def live_section(report: rc.Report) -> Section:
    rows = _refusal_rows(report)
    rows += _live_exact_rows(report) if report.headline.odds is not None else _live_simulated_rows(report)
    heading = f"The live session you play ({report.settings.mode})"
    if report.headline.refused:
        heading = (
            f"No live session: the setting as written, solved by the live session's rules ({report.settings.mode})"
        )
    return Section(heading, [TIED], rows)


SIMULATED_LABEL = "what the host's estimate (10000 simulated sessions) measures"


def beside_section(report: rc.Report) -> Section:
    b = report.beside
    if b.odds is not None:
        chance = (
            f"Chance of reaching the goal in the simulated session (exact): {SIMULATED_LABEL}",
            percent(b.odds["probability"]),
        )
    else:
        assert b.simulated_interval is not None
        lo, hi = b.simulated_interval
        chance = (
            f"Chance of reaching the goal in the simulated session (from simulated sessions): {SIMULATED_LABEL}",
            f"{100 * b.simulated_share:.2f} % (95%: {100 * lo:.2f} to {100 * hi:.2f}, "  # type: ignore[operator]
            f"{rc.SIMULATED_SESSIONS} sessions; exact odds not solved: {b.why_not_exact})",
        )
    low, high = b.estimate_interval
    inside = b.odds is not None and low <= b.odds["probability"] <= high
    rows = [
        chance,
        (
            "Tarvolen_Percentage estimate (10000 sessions), the host's own, of the simulated session",
            f"{b.estimate:.2f} % (95%: {100 * low:.2f} to {100 * high:.2f})"
            + (" — contains the simulated session's exact value" if inside else ""),
        ),
    ]
    if isinstance(b.falls, list):
        rows.append(
            (
                "Deepest fall from a session's own high (exact, the simulated session)",
                f"median {b.falls[0]:g}, 99th percentile {b.falls[1]:g} (measured from the highest balance the "
                "session has reached, not from its start, so it can exceed the loss limit)",
            )
        )
    else:
        rows.append(
            ("Deepest fall from a session's own high (the simulated session)", f"not solved exactly: {b.falls}")
        )
    return Section("Beside it: the simulated session", [WHY_THEY_DIFFER], rows)


def _chip_cells(r: rc.Chip) -> tuple:
    if r.not_played:
        return (r.chip, r.not_played, "-", "-")
    sim = percent(r.simulated_exact) if r.simulated_exact is not None else "-"
    if not r.exact:
        return (r.chip, f"not solved exactly: {r.why}", "-", sim)
    return (r.chip, percent(r.chance) + " (exact)", f"{r.profit:+.2f} (exact)", sim)  # type: ignore[arg-type]


def chips_section(report: rc.Report) -> Section:
    se, s = report.search, report.settings
    table = [("chip", "live session: chance of the goal", "expected profit", "simulated session: chance")]
    table += [_chip_cells(r) for r in se.chips]
    by_chip = {r.chip: r for r in se.chips}
    best = (
        f"{se.best:g} ({percent(by_chip[se.best].chance)})"  # type: ignore[arg-type]
        if se.best is not None
        else "none: no chip is both played and solved exactly"
    )
    if report.headline.refused and se.best is not None:
        best = f"none for a live session, which refuses these settings (by the live rules as written: {best})"
    pick = by_chip.get(se.picked)
    if pick is not None and pick.not_played:
        live = f"a live session does not play it here: {pick.not_played.removeprefix('not played: ')}"
    elif pick is not None and pick.exact and pick.chance is not None:
        live = f"live exact {percent(pick.chance)}"
    else:
        live = "not solved exactly"
    limit = "" if s.table_limit is None else f" at the table limit {s.table_limit:g}"
    return Section(
        "Every chip of the table",
        [
            f"The best base unit is chosen among the chips a live session plays{limit}, by the live session's exact "
            "odds. Tarvolen_Optimal_Base_Unit searches by 10000-session estimates of the simulated session, with "
            "no table limit."
        ],
        [
            ("Best base unit by exact odds", best),
            ("Best base unit by expected profit (the least lost, on average)", _by_profit(report)),
            ("Tarvolen_Optimal_Base_Unit's pick", f"{se.picked:g} (estimated {se.picked_pct} %, {live})"),
        ],
        table,
    )


def _by_profit(report: rc.Report) -> str:
    se = report.search
    row = next((r for r in se.chips if r.chip == se.best_by_profit), None)
    if row is None or row.profit is None or report.headline.refused:
        return "none: no chip is both played and solved exactly"
    return f"{row.chip:g} ({row.profit:+.2f} a session, exact; chance of the goal {percent(row.chance or 0.0)})"


def plain_section(report: rc.Report) -> Section | None:
    plain, s = report.plain, report.settings
    if not plain.outcomes:
        return None
    names, f = list(plain.outcomes), plain.figures
    most = report.most_of_limit
    limit = _plain_limit_words(report)
    table = [
        ("", *names),
        ("chance of reaching the goal", *(percent(f[n].reach_goal, 2) for n in names)),
        ("chance of not reaching it", *(percent(f[n].miss_goal, 2) for n in names)),
        ("mean loss when it is not reached", *(mean_loss(f[n].mean_loss_when_missed) for n in names)),
        (f"chance of losing {most:g} or more", *(percent(f[n].lose_most, 2) for n in names)),
        ("expected profit of a session", *(f"{f[n].expected_profit:+.2f}" for n in names)),
        ("expected amount wagered", *(money(f[n].wagered) for n in names)),
        ("-1/37 of the amount wagered", *(f"{-f[n].wagered / 37 + 0.0:+.2f}" for n in names)),
        ("expected number of spins", *(f"{f[n].spins:.1f}" for n in names)),
        ("loss per 100 spins", *(money(f[n].loss_per_100_spins) for n in names)),
        (f"loss per hour at {s.spins_per_hour:g} spins", *(money(f[n].loss_per_hour) for n in names)),
    ]
    words = (
        f"The same goal and loss limit chased two plain ways, beside the live session (Tarvolen): "
        f"{DEFINITIONS['flat bets']}; {DEFINITIONS['bold play']}.{limit}"
    )
    return Section("The same goal and loss limit, played plainly (exact)", [words], [], table)


def _plain_limit_words(report: rc.Report) -> str:
    """How the table limit meets the plain ways of playing, in a sentence or two."""
    s, plain = report.settings, report.plain
    said = ""
    limited = plain.at_the_limit
    if s.table_limit is not None and limited is not None:
        flat = f"flat bets stake {limited.flat_stake:g} on every spin"
        if not limited.flat_allowed:
            flat += ", above the limit, so they place no stake"
        if limited.bold_cut_to is None:
            bold = f"bold play never stakes more than {limited.bold_largest_free:g} here, so the limit changes nothing"
        elif limited.bold_cut_to == 0:
            bold = "bold play cannot place a stake within it"
        else:
            bold = (
                f"bold play, which would stake up to {limited.bold_largest_free:g}, stakes at most "
                f"{limited.bold_cut_to:g}, so a win no longer always reaches the goal and its sessions last longer"
            )
        said = f" Both keep every stake within the table limit of {s.table_limit:g}: {flat}; {bold}."
    for name, why in plain.left_out.items():
        said += f" {name[0].upper()}{name[1:]} is not shown: {why}."
    return said


def back_to_back_section(report: rc.Report) -> Section | None:
    plain, s = report.plain, report.settings
    if not plain.outcomes:
        return None
    names = list(plain.outcomes)
    table = [("", *names)]
    if plain.back_to_back_why:
        table.append(("sessions in a row", *([plain.back_to_back_why] * len(names))))
    else:
        for n in rc.AHEAD_AFTER:
            label = f"chance of being ahead after {n} session{'s' * (n > 1)}"
            table.append((label, *(percent(plain.ahead[name][n], 2) for name in names)))
        for n in (10, 100):
            totals = (", ".join(f"{t / 100:+g}" for t in plain.totals[m][n]) for m in names)
            table.append((f"total after {n} sessions: 5 %, median, 95 %", *totals))
    table.append(
        (
            f"chance a wallet of {s.wallet:g} falls below the loss limit ({s.max_loss:g}) before it "
            f"doubles to {2 * s.wallet:g}",
            *(plain.wallet_lost[name] for name in names),
        )
    )
    return Section(
        "Sessions back to back (exact, from the one-session distribution)", [SESSIONS_BACK_TO_BACK], [], table
    )


def details_section(report: rc.Report) -> Section:
    d, se = report.headline.odds, report.search
    rows = [
        ("Model", MODEL),
        ("The exact solve of the live session assumes", CHAIN),
    ]
    if d is not None:
        rows.append(("States solved (live session)", f"{d['states']:,} in {d['levels']} levels of the high"))
    if report.beside.odds is not None:
        b = report.beside.odds
        rows.append(("States solved (simulated session)", f"{b['states']:,} in {b['levels']} levels of the high"))
    rows.append(
        (
            "How often the search picks a worse chip",
            f"{100 * se.worse_share:.1f} % of {report.settings.trials} searches (a binomial model: each chip's "
            "10000-session estimate drawn around the simulated session's exact chance, the pick judged by the live "
            "session's; not searches run)"
            if se.worse_share is not None
            else "not modelled: no chip is both played and solved exactly",
        )
    )
    return Section("Details", [], rows)


def caption(name: str, report: rc.Report) -> str:
    """One or two sentences under each picture."""
    s = report.settings
    if name == "probability_by_base_unit":
        limit = "" if s.table_limit is None else f" at the table limit {s.table_limit:g}"
        return (
            f"The live session's exact chance of reaching the goal for each base unit{limit}; the green diamonds "
            "are the table's chips a live session plays, a dotted grey line a chip it does not play. "
            "The orange dots are the search's estimates of the simulated session, which has no table limit."
        )
    if name == "final_balance_histogram":
        return (
            "How live sessions close, then the chance of each final balance: the tallest bar is the most likely "
            "final balance, and the bars at the goal are the sessions that reached it. The lowest view shows "
            "the same chances on a logarithmic scale, so that the rare ones can be seen."
        )
    if name == "balance_paths":
        return (
            f"{len(report.paths)} live sessions of the strategy module played on the stand-in table (seeded "
            f"wheel, {s.mode}), balance after every spin. A few sessions show how single sessions go, not how "
            "often each outcome comes."
        )
    return (
        "Above: the chance of being ahead after a number of sessions back to back (one after another). "
        "Below: the total profit after 10 and after 100 live sessions, as the chance that it falls in each bin "
        "(green: ahead, red: behind or even)."
    )


def sections(report: rc.Report) -> list:
    found = [
        bottom_section(report),
        strategy_section(),
        live_section(report),
        beside_section(report),
        chips_section(report),
        plain_section(report),
        back_to_back_section(report),
    ]
    return [section for section in found if section is not None]


def _table_text(body: list) -> list:
    widths = [max(len(str(r[i])) for r in body) for i in range(len(body[0]))]
    return ["  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in body]


def _section_text(section: Section) -> list:
    lines = [section.heading + ":"]
    lines += [f"  {paragraph}" for paragraph in section.paragraphs]
    lines += [f"  {k}: {v}" for k, v in section.rows]
    return lines + (_table_text(section.table) if section.table else [])


def text(report: rc.Report, pictures: list) -> str:
    """The report for the terminal: every section, the pictures named with their captions,
    and the details last."""
    lines = [title(report.settings)]
    for section in sections(report):
        lines += _section_text(section)
    if isinstance(report.paths, str):
        lines.append(f"Example live sessions: {report.paths}")
    for heading, path in pictures:
        lines.append(f"Picture: {heading} ({path.name}): {caption(path.stem, report)}")
    lines += _section_text(details_section(report))
    return "\n".join(lines)


def _table_html(rows: list) -> str:
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in r) + "</tr>" for r in rows)
    return f"<table>{body}</table>"


def _section_html(section: Section, level: str = "h2") -> str:
    parts = [f"<{level}>{html.escape(section.heading)}</{level}>"]
    parts += [f"<p>{html.escape(p)}</p>" for p in section.paragraphs]
    if section.rows:
        parts.append(_table_html(section.rows))
    if section.table:
        parts.append(_table_html(section.table))
    return "".join(parts)


def _picture_html(heading: str, path: Path, report: rc.Report) -> str:
    data = base64.b64encode(path.read_bytes()).decode()
    return (
        f'<h2>{html.escape(heading)}</h2><figure><img alt="{path.stem}" src="data:image/png;base64,{data}">'
        f"<figcaption>{html.escape(caption(path.stem, report))}</figcaption></figure>"
    )


def page(report: rc.Report, pictures: list) -> str:
    """The report as one self-contained HTML page (the pictures inside it)."""
    name = html.escape(title(report.settings))
    found = sections(report)
    body = [_section_html(section) for section in found]
    if report.bottom is not None:  # the bottom line stands out above the rest
        body[0] = f'<div class="bottom">{body[0]}</div>'

    body += [_picture_html(heading, path, report) for heading, path in pictures]
    if isinstance(report.paths, str):
        body.append(f"<p>Example live sessions: {html.escape(report.paths)}</p>")
    body.append(_section_html(details_section(report)))
    return (
        f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{name}</title>"
        "<style>body{font-family:sans-serif;max-width:60em;margin:2em auto}td{padding:.2em .8em}"
        "tr:nth-child(odd){background:#f3f3f3}img{max-width:100%}figcaption{color:#444;font-size:.9em}"
        ".bottom{border:2px solid #357;border-radius:6px;padding:0 1em 1em;font-size:1.1em}"
        ".bottom td:first-child{font-weight:bold;white-space:nowrap}"
        f"</style></head><body><h1>{name}</h1>" + "".join(body) + "</body></html>"
    )
