// The risk explorer's page: every change of a setting asks the server for the exact
// figures of the live session; the simulated session's chance, the wallet, the map, the
// chips and Tarvolen_Optimal_Base_Unit's pick follow in requests of their own, once the
// figures are there. The page sends what the player typed (a number where the text is
// one) and shows the server's message when it refuses: the server is the one place that
// checks the settings. No card ever shows figures of another setting than the fields':
// a change clears them all until its own answers come.
"use strict";

const AMOUNTS = ["base_unit", "balance", "goal", "loss_limit", "table_limit", "sessions"];
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
// A poll waits at the server up to a quarter second for its job's end; the next
// poll follows at once.
const POLL_MS = 10;
const $ = (id) => document.getElementById(id);
// The server's token, from the address it printed (…/?token=…): every request to the
// API carries it, and the server refuses one without it.
const TOKEN = new URLSearchParams(window.location.search).get("token") || "";

// ------------------------------------------------------------ talking to the server

async function call(method, path, body) {
    const init = {method, headers: {"X-Explorer-Token": TOKEN}};
    if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = typeof body === "string" ? body : JSON.stringify(body);
    }
    try {
        const response = await fetch(path, init);
        let data;
        try {
            data = await response.json();
        } catch (e) {
            data = {error: `the server answered ${response.status} without a message`};
        }
        return {status: response.status, data};
    } catch (e) {
        return {status: 0, data: {error: "the explorer's server does not answer (is it still running?)"}};
    }
}

// One kind of answer (figures, map, chips): at most one request in flight; a change
// made meanwhile waits and replaces any other waiting one; a job that a newer change
// makes useless is cancelled; an answer to anything but the latest change is dropped.
class Channel {
    constructor(kind, handlers) {
        this.kind = kind;
        this.handlers = handlers;
        this.latest = null;   // the text of the latest request body
        this.waiting = null;
        this.inFlight = false;
        this.job = null;
        this.timer = null;
        this.started = 0;
    }

    request(body, force = false) {
        const text = typeof body === "string" ? body : JSON.stringify(body);
        if (text === this.latest && !force) return;
        this.latest = text;
        this.waiting = text;
        this.stopPolling();
        this.pump();
    }

    // Nothing of this channel is wanted any more: its job ends, and an answer on the way
    // is dropped.
    cancel() {
        this.latest = null;
        this.waiting = null;
        this.stopPolling();
    }

    stopPolling() {
        clearTimeout(this.timer);
        if (this.job) {
            call("POST", `/api/jobs/${this.job}/cancel`, {});
            this.job = null;
        }
    }

    async pump() {
        if (this.inFlight || this.waiting === null) return;
        const text = this.waiting;
        this.waiting = null;
        this.inFlight = true;
        this.started = performance.now();
        const answer = await call("POST", `/api/${this.kind}`, text);
        this.inFlight = false;
        if (text === this.latest) {
            this.take(answer, text);
        } else if (answer.status === 202 && answer.data.job) {
            call("POST", `/api/jobs/${answer.data.job}/cancel`, {});   // typed past while it was asked for
        }
        this.pump();
    }

    take(answer, text) {
        const data = answer.data || {};
        if (answer.status !== 200 && answer.status !== 202) {
            this.handlers.refused(data.error || `refused (${answer.status})`, answer.status);
            return;
        }
        if (data.state === "done") {
            this.job = null;
            this.handlers.done(data.result, performance.now() - this.started, data);
        } else if (data.state === "failed" || data.state === "cancelled") {
            this.job = null;
            this.handlers.failed(data.error);
        } else {
            this.job = data.job;
            this.handlers.progress(data, performance.now() - this.started);
            this.timer = setTimeout(() => this.poll(data.job, text), POLL_MS);
        }
    }

    async poll(job, text) {
        const answer = await call("GET", `/api/jobs/${job}`);
        if (text !== this.latest || this.job !== job) return;
        this.take(answer, text);
    }
}

// ------------------------------------------------------------ reading the form

function typed(id) {
    const text = $(id).value.trim();
    if (NUMBER.test(text)) {
        const n = Number(text);
        if (Number.isFinite(n)) return n;
    }
    return text;
}

function settings() {
    const s = {};
    for (const id of AMOUNTS) s[id] = typed(id);
    s.mode = $("mode").value;
    return s;
}

function chipList() {
    return $("chip_list").value.split(",").map((t) => t.trim()).filter((t) => t !== "")
        .map((t) => (NUMBER.test(t) && Number.isFinite(Number(t)) ? Number(t) : t));
}

const rank = () => document.querySelector("input[name=rank]:checked").value;

// ------------------------------------------------------------ showing figures

function percent(p) {
    if (p === null || p === undefined) return "–";
    const v = 100 * p;
    if (v > 0 && v < 0.00005) return "< 0.0001 %";
    return `${v.toFixed(4)} %`;
}

function money(x, signed = true) {
    if (x === null || x === undefined) return "–";
    const text = Math.abs(x).toLocaleString("en-US", {minimumFractionDigits: 2, maximumFractionDigits: 2});
    if (!signed) return text;
    return (x < 0 ? "−" : "+") + text;
}

function amount(x) {
    return Number(x).toLocaleString("en-US", {maximumFractionDigits: 2});
}

function show(id, text, value) {
    const el = $(id);
    el.textContent = text;
    if (value === undefined || value === null) el.removeAttribute("data-value");
    else el.dataset.value = String(value);
}

function showMessage(text) {
    const box = $("message");
    box.hidden = !text;
    box.textContent = text || "";
    markInvalid(text || "");
}

// The field a message names is outlined.
const NAMES = {base_unit: "base unit", balance: "balance", goal: "goal", loss_limit: "loss limit",
               table_limit: "table limit", sessions: "sessions", mode: "mode"};
function markInvalid(text) {
    for (const [id, name] of Object.entries(NAMES)) {
        $(id).classList.toggle("invalid", text.toLowerCase().includes(name));
    }
}

function setStatus(text, kind = "") {
    const el = $("status");
    el.textContent = text;
    el.className = `status ${kind}`;
}

function showProgress(fraction, text) {
    $("progress").hidden = fraction === null;
    if (fraction !== null) {
        $("progress_bar").style.width = `${Math.round(100 * Math.min(1, fraction))}%`;
        $("progress_text").textContent = text;
    }
}

const FIGURE_IDS = ["f_reach_goal", "f_won", "f_lost", "f_table_limit", "f_tied", "f_expected_profit",
    "f_expected_spins", "f_time", "f_lose_most", "f_ahead_n", "f_limit_chance", "f_wallet", "f_simulated"];
const FIGURE_SUBS = ["f_mean_loss", "f_expected_profit_n", "f_expected_wagered", "f_time_words", "f_limit_words",
    "f_ahead_1", "f_largest_stake"];

// The settings whose figures are shown (the text sent for them), or null while the
// fields hold another setting: "Use these settings" writes these and no other.
let shown = null;

// A change of the fields: every figure, the map and the chips go, and each card says why.
// The words under the simulated chance and the wallet, as the page has them.
const SUBS = {};

function clearAll(why) {
    shown = null;
    $("f_title").textContent = "The live session";
    lastFigures = null;
    for (const id of FIGURE_IDS) show(id, "–");
    for (const id of FIGURE_SUBS) show(id, "");
    for (const [id, text] of Object.entries(SUBS)) $(id).textContent = text;
    show("f_lose_most_label", "Chance of losing most of the limit");  // its amount is the old setting's
    $("f_reach_goal_bar").style.width = "0";
    $("f_expected_profit").classList.remove("neg");
    $("note").hidden = true;
    $("figures").classList.add("stale");
    $("figures_status").textContent = why;
    for (const channel of [simulated, wallet, map, chips, pick]) channel.cancel();
    mapState.layout = null;
    mapState.cells = new Map();
    mapState.result = null;
    drawMap();
    $("map_status").textContent = why;
    chipState.chips = [];
    chipState.rows = new Map();
    chipState.result = null;
    drawChips();
    $("chips_status").textContent = why;
    $("chips_pick").textContent = "";
    $("use").disabled = true;
}

// The time at the table depends on the wait (no chance does): the figures carry it for
// every wait a session may use, and the wait field picks the one shown.
let lastFigures = null;
function showTime() {
    const f = lastFigures;
    if (f === null) return;
    const typed = $("wait").value.trim();
    const wait = /^[0-9]+$/.test(typed) ? Number(typed) : 0;
    const row = f.pace[Math.min(wait, f.pace.length - 1)];
    show("f_time_label", `Time at the table, wait ${wait ? wait : "none"}`);
    if (wait > f.longest_wait) {
        show("f_time", `over ${f.most_time}`);
        show("f_time_words", `a wait of ${wait} is not used: give a wait of at most ${f.longest_wait}`);
    } else {
        show("f_time", `about ${row.time}`, row.seconds);
        show("f_time_words", `expected ${row.words}`, row.drawn);
    }
}

function showFigures(f, ms) {
    showMessage("");
    showProgress(null);
    $("figures").classList.remove("stale");
    $("f_title").textContent = `The live session, ${f.mode} play`;
    $("figures_status").textContent = `exact · ${Math.round(ms)} ms`;
    show("f_reach_goal", percent(f.reach_goal), f.reach_goal);
    $("f_reach_goal_bar").style.width = `${(100 * f.reach_goal).toFixed(2)}%`;
    for (const [word, id] of [["Won", "f_won"], ["Lost", "f_lost"], ["Table Limit", "f_table_limit"], ["Tied", "f_tied"]]) {
        show(id, percent(f.outcomes[word]), f.outcomes[word]);
    }
    show("f_mean_loss", f.mean_loss_when_missed === null ? "the goal is always reached" :
        `when missed, the loss is ${money(f.mean_loss_when_missed, false)} on average`, f.mean_loss_when_missed);
    show("f_expected_profit", money(f.expected_profit), f.expected_profit);
    $("f_expected_profit").classList.toggle("neg", f.expected_profit < 0);
    show("f_expected_profit_n", `${money(f.expected_profit_n)} over ${f.sessions} session${f.sessions > 1 ? "s" : ""}`,
         f.expected_profit_n);
    show("f_expected_spins", f.expected_spins.toFixed(1), f.expected_spins);
    show("f_expected_wagered", `${money(f.expected_wagered, false)} staked on average`, f.expected_wagered);
    lastFigures = f;
    showTime();
    show("f_lose_most_label", `Chance of losing ${amount(f.most_of_limit)} or more`);
    show("f_lose_most", percent(f.lose_most), f.lose_most);
    show("f_ahead_n_label", `Chance of being ahead after ${f.sessions} session${f.sessions > 1 ? "s" : ""}`);
    show("f_ahead_n", percent(f.ahead_n), f.ahead_n);
    show("f_ahead_1", `after one session: ${percent(f.ahead_1)}`, f.ahead_1);
    show("f_limit_chance", percent(f.limit_chance), f.limit_chance);
    show("f_limit_words", f.limit_chance > 0
        ? `the close names these "Tied" ${percent(f.limit_words["Tied"])} and "Table Limit" ` +
          `${percent(f.limit_words["Table Limit"])}: "Tied" while one target's share of the next stake is within the limit`
        : "", f.limit_words["Tied"]);
    show("f_largest_stake", `largest stake a session places: ${amount(f.largest_stake)}`, f.largest_stake);
    show("f_wallet", "solving…");
    show("f_simulated", "solving…");
    const notes = [];
    if (!f.plays) notes.push("The starting stake (twice the base unit) does not fit in the loss limit: no spin is played.");
    else if (f.first_stake_above_limit) notes.push("The first stake (twice the base unit) is above the table limit: a live session does not bet.");
    $("note").hidden = notes.length === 0;
    $("note").textContent = notes.join(" ");
    setStatus(`exact · ${Math.round(ms)} ms`);
}

// ------------------------------------------------------------ the map

// A diverging scale: red for a poor figure, pale in the middle, blue for a good one.
const RAMP = [[178, 24, 43], [239, 138, 98], [253, 219, 199], [209, 229, 240], [103, 169, 207], [33, 102, 172]];
function colour(p) {
    const x = Math.max(0, Math.min(1, p)) * (RAMP.length - 1);
    const i = Math.min(RAMP.length - 2, Math.floor(x));
    const t = x - i;
    const c = RAMP[i].map((v, k) => Math.round(v + t * (RAMP[i + 1][k] - v)));
    return {fill: `rgb(${c.join(",")})`, dark: 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2] < 140};
}

const SVG = "http://www.w3.org/2000/svg";
function node(name, attrs, text) {
    const el = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    if (text !== undefined) el.textContent = text;
    return el;
}

const mapState = {layout: null, cells: new Map(), result: null};
const cellKey = (g, l) => `${g}|${l}`;

// Where a figure of the map falls on the colour scale: the chance as it is, the expected
// profit between the lowest and the highest of the map.
function scale(figure) {
    if (figure === "chance") return {at: (v) => v, low: "0 %", high: "100 %"};
    const values = [...mapState.cells.values()].map((c) => c.expected_profit).filter((v) => v !== null && v !== undefined);
    const lo = Math.min(...values), hi = Math.max(...values);
    return {at: (v) => (hi > lo ? (v - lo) / (hi - lo) : 0.5),
            low: values.length ? money(lo) : "lowest", high: values.length ? money(hi) : "highest"};
}

function outline(svg, x, y, w, h, colourName, id, at) {
    svg.appendChild(node("rect", {x: x - 1, y: y - 1, width: w + 2, height: h + 2, rx: 4, fill: "none",
                                  stroke: "#fff", "stroke-width": 5, "pointer-events": "none"}));
    svg.appendChild(node("rect", {x: x - 1, y: y - 1, width: w + 2, height: h + 2, rx: 4, fill: "none",
                                  stroke: colourName, "stroke-width": 2.5, id, "data-goal": at.goal,
                                  "data-loss-limit": at.loss_limit, "pointer-events": "none"}));
}

function drawMap() {
    const m = mapState.layout;
    const box = $("map");
    box.textContent = "";
    if (!m) return;
    const figure = rank();
    const sc = scale(figure);
    $("legend_low").textContent = sc.low;
    $("legend_high").textContent = sc.high;
    $("map_title").textContent = figure === "chance" ? "Chance of the goal by goal and loss limit"
        : "Expected profit by goal and loss limit";
    const goals = m.goals, losses = m.loss_limits;
    const left = 70, top = 8, bottom = 46, right = 10, width = 640, height = 400;
    const w = (width - left - right) / losses.length, h = (height - top - bottom) / goals.length;
    const svg = node("svg", {viewBox: `0 0 ${width} ${height}`, role: "img", id: "map_svg",
                             "aria-label": `${figure === "chance" ? "chance of the goal" : "expected profit"} by goal and loss limit`});
    const position = (g, l) => [left + losses.indexOf(l) * w, top + (goals.length - 1 - goals.indexOf(g)) * h];
    goals.forEach((g) => {
        losses.forEach((l) => {
            const [x, y] = position(g, l);
            const cell = mapState.cells.get(cellKey(g, l));
            const value = cell ? cell[figure] : undefined;
            const c = value === undefined || value === null ? null : colour(sc.at(value));
            const rect = node("rect", {x: x + 0.5, y: y + 0.5, width: w - 1, height: h - 1, rx: 3,
                                       class: "cell", fill: c ? c.fill : "#eef0f4",
                                       "data-goal": g, "data-loss-limit": l});
            if (cell && cell.chance !== null && cell.chance !== undefined) rect.dataset.chance = String(cell.chance);
            if (cell && cell.expected_profit !== null && cell.expected_profit !== undefined) {
                rect.dataset.expectedProfit = String(cell.expected_profit);
            }
            rect.appendChild(node("title", {}, `goal ${amount(g)}, loss limit ${amount(l)}: ` +
                (c ? `${percent(cell.chance)}, expected profit ${money(cell.expected_profit)}`
                   : (cell && cell.why) || "being solved")));
            rect.addEventListener("click", () => choose(g, l));
            svg.appendChild(rect);
            if (c && w >= 30) {
                const text = figure === "chance"
                    ? `${(100 * value).toFixed(value > 0.995 || value < 0.005 ? 1 : 0)}`
                    : `${Math.abs(value) >= 100 ? Math.round(value) : value.toFixed(1)}`;
                svg.appendChild(node("text", {x: x + w / 2, y: y + h / 2 + 4, "text-anchor": "middle",
                                              class: c.dark ? "in on-dark" : "in"}, text));
            } else if (cell && cell.why) {
                svg.appendChild(node("text", {x: x + w / 2, y: y + h / 2 + 4, "text-anchor": "middle", class: "in"}, "…"));
            }
        });
        const [, y] = position(g, losses[0]);
        svg.appendChild(node("text", {x: left - 8, y: y + h / 2 + 4, "text-anchor": "end",
                                      class: g === m.chosen.goal ? "chosen" : ""}, amount(g)));
    });
    losses.forEach((l, j) => {
        svg.appendChild(node("text", {x: left + j * w + w / 2, y: height - bottom + 16, "text-anchor": "middle",
                                      class: l === m.chosen.loss_limit ? "chosen" : ""}, amount(l)));
    });
    svg.appendChild(node("text", {x: left + (width - left - right) / 2, y: height - 8, "text-anchor": "middle",
                                  class: "axis"}, "loss limit →"));
    svg.appendChild(node("text", {x: 14, y: top + (height - top - bottom) / 2, "text-anchor": "middle", class: "axis",
                                  transform: `rotate(-90 14 ${top + (height - top - bottom) / 2})`}, "goal →"));
    if (goals.includes(m.chosen.goal) && losses.includes(m.chosen.loss_limit)) {
        const [x, y] = position(m.chosen.goal, m.chosen.loss_limit);
        outline(svg, x, y, w, h, "#111827", "map_chosen", m.chosen);
    }
    const best = mapState.result && mapState.result[figure === "chance" ? "best_by_chance" : "best_by_profit"];
    if (best) {
        const [x, y] = position(best.goal, best.loss_limit);
        outline(svg, x + 4, y + 4, w - 8, h - 8, "#d97706", "map_best", best);
    }
    box.appendChild(svg);
}

function takeMapCells(cells) {
    for (const cell of cells) {
        if (cell.layout) {
            mapState.layout = cell.layout;
            mapState.cells = new Map();
        } else {
            mapState.cells.set(cellKey(cell.goal, cell.loss_limit), cell);
        }
    }
}

function choose(goal, lossLimit) {
    $("goal").value = String(goal);
    $("loss_limit").value = String(lossLimit);
    update();
}

// ------------------------------------------------------------ the chips

const chipState = {chips: [], rows: new Map(), result: null};

function cellOf(tr, className, text, value) {
    const td = document.createElement("td");
    td.className = className;
    td.textContent = text;
    if (value !== undefined && value !== null) td.dataset.value = String(value);
    tr.appendChild(td);
    return td;
}

function drawChips() {
    const box = $("chip_rows");
    box.textContent = "";
    const current = typed("base_unit");
    const result = chipState.result;
    const bestChance = result && result.best_by_chance ? result.best_by_chance.chip : null;
    const bestProfit = result && result.best_by_profit ? result.best_by_profit.chip : null;
    const best = rank() === "chance" ? bestChance : bestProfit;
    for (const chip of chipState.chips) {
        const row = chipState.rows.get(chip) || {chip};
        const tr = document.createElement("tr");
        tr.className = "chip-row" + (chip === current ? " current" : "") + (chip === best ? " best" : "");
        tr.dataset.chip = String(chip);
        const first = document.createElement("td");
        const button = document.createElement("button");
        button.type = "button";
        button.className = "chip";
        button.textContent = amount(chip);
        button.title = "use this chip as the base unit";
        button.addEventListener("click", () => { $("base_unit").value = String(chip); update(); });
        first.appendChild(button);
        tr.appendChild(first);
        if (row.why) {
            const why = cellOf(tr, "why", row.why);
            why.colSpan = 3;
        } else {
            const pct = cellOf(tr, "pct" + (chip === bestChance ? " best-chance" : ""),
                row.chance === undefined ? "…" : `${(100 * row.chance).toFixed(2)} %`, row.chance);
            const bar = document.createElement("div");
            bar.className = "bar";
            bar.style.width = row.chance === undefined ? "0" : `${(100 * row.chance).toFixed(2)}%`;
            pct.prepend(bar);
            cellOf(tr, "profit" + (chip === bestProfit ? " best-profit" : ""),
                row.expected_profit === undefined ? "" : money(row.expected_profit), row.expected_profit);
            cellOf(tr, "limit", row.limit_chance === undefined ? "" : percent(row.limit_chance), row.limit_chance);
        }
        box.appendChild(tr);
    }
    drawChipPick();
}

function drawChipPick() {
    const box = $("chip_pick");
    box.textContent = "";
    const or = document.createElement("span");
    or.className = "or";
    or.textContent = "or a chip:";
    box.appendChild(or);
    const current = typed("base_unit");
    for (const chip of chipList().filter((c) => typeof c === "number")) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = amount(chip);
        b.className = chip === current ? "on" : "";
        b.addEventListener("click", () => { $("base_unit").value = String(chip); update(); });
        box.appendChild(b);
    }
}

// ------------------------------------------------------------ the channels

const figures = new Channel("figures", {
    done(result, ms) {
        showFigures(result, ms);
        shown = figures.latest;
        $("use").disabled = false;
        followUp();
    },
    progress(view, ms) {
        const estimate = view.estimate || 0;
        const seconds = view.seconds || ms / 1000;
        const fraction = estimate > 0 ? Math.min(0.95, seconds / estimate) : 0.1;
        const about = estimate ? `about ${estimate < 1 ? estimate.toFixed(1) : Math.round(estimate)} s, ` : "";
        const note = `Large settings: solving exactly in the background (${about}${Math.round(seconds)} s so far)…`;
        showProgress(fraction, note);
        setStatus("solving…", "busy");
    },
    refused(message) {
        showProgress(null);
        clearAll("not solved: the settings are refused");
        showMessage(message);
        setStatus("refused", "bad");
    },
    failed(message) {
        showProgress(null);
        clearAll(`not solved: ${message}`);
        showMessage(message);
        setStatus("not solved", "bad");
    },
});

const simulated = new Channel("simulated", {
    done(result) { show("f_simulated", percent(result.reach_goal), result.reach_goal); },
    progress() { show("f_simulated", "solving…"); },
    refused(message) { show("f_simulated", "not solved"); $("f_simulated_sub").textContent = message; },
    failed(message) { show("f_simulated", "not solved"); $("f_simulated_sub").textContent = message; },
});

const wallet = new Channel("wallet", {
    done(result) {
        show("f_wallet", result.wallet_lost === null ? "–" : percent(result.wallet_lost), result.wallet_lost);
        $("f_wallet_sub").textContent = result.why || "sessions one after another while it holds the loss limit";
    },
    progress() { show("f_wallet", "solving…"); },
    refused(message) { show("f_wallet", "not solved"); $("f_wallet_sub").textContent = message; },
    failed(message) { show("f_wallet", "not solved"); $("f_wallet_sub").textContent = message; },
});

const map = new Channel("map", {
    done(result, ms) {
        mapState.layout = {goals: result.goals, loss_limits: result.loss_limits, chosen: result.chosen};
        mapState.cells = new Map(result.cells.map((c) => [cellKey(c.goal, c.loss_limit), c]));
        mapState.result = result;
        drawMap();
        const out = result.cells.filter((c) => c.chance === null).length;
        $("map_status").textContent = `${result.mode} · base unit ${amount(result.base_unit)} · ` +
            `${result.goals.length} × ${result.loss_limits.length} · ${Math.round(ms)} ms` +
            (out ? ` · ${out} cells too costly` : "");
    },
    progress(view) {
        takeMapCells(view.partial || []);
        drawMap();
        $("map_status").textContent = `solving… ${Math.round(100 * (view.progress || 0))} %`;
    },
    refused(message) { $("map_status").textContent = `not solved: ${message}`; },
    failed(message) { $("map_status").textContent = `not solved: ${message}`; },
});

const chips = new Channel("chips", {
    done(result, ms) {
        chipState.rows = new Map(result.rows.map((r) => [r.chip, r]));
        chipState.result = result;
        drawChips();
        const bc = result.best_by_chance, bp = result.best_by_profit;
        $("chips_status").textContent = `${result.mode} · ${Math.round(ms)} ms` +
            (bc ? ` · best chance: ${amount(bc.chip)}` : "") + (bp ? ` · best profit: ${amount(bp.chip)}` : "");
    },
    progress(view) {
        for (const r of view.partial || []) chipState.rows.set(r.chip, r);
        drawChips();
        $("chips_status").textContent = `solving… ${Math.round(100 * (view.progress || 0))} %`;
    },
    refused(message) { $("chips_status").textContent = `not solved: ${message}`; },
    failed(message) { $("chips_status").textContent = `not solved: ${message}`; },
});

const PICK = "Tarvolen_Optimal_Base_Unit's pick (10000 simulated sessions per chip: no table limit, Standard play)";
const pick = new Channel("pick", {
    done(result) {
        $("chips_pick").textContent = `${PICK}: ${amount(result.chip)}, its estimate ${result.estimate_percent} %` +
            (result.not_played ? ` (a live session does not play it: ${result.not_played.replace(/^not played: /, "")})` : "");
        $("chips_pick").dataset.chip = String(result.chip);
    },
    progress() { $("chips_pick").textContent = `${PICK}: being worked out in the background (seconds per chip)…`; },
    refused(message) { $("chips_pick").textContent = `${PICK}: not had: ${message}`; },
    failed(message) { $("chips_pick").textContent = `${PICK}: not had: ${message}`; },
});

// What follows the figures of a setting: each asked for once they are shown, so that no
// answer of another setting can arrive beside them.
function followUp() {
    const s = JSON.parse(shown);
    simulated.request(s);
    wallet.request(s);
    map.request(s);
    const list = chipList();
    chipState.chips = [...new Set(list.filter((c) => typeof c === "number"))].sort((a, b) => a - b);
    chipState.rows = new Map();
    chipState.result = null;
    drawChips();
    chips.request({...s, chips: list});
    $("chips_pick").removeAttribute("data-chip");
    pick.request({...s, chips: list});
}

function update() {
    drawChipPick();
    forgetSaved();
    const text = JSON.stringify(settings());
    if (text === figures.latest) return;
    clearAll("solving…");
    showMessage("");  // a refusal of the fields as they were goes with them
    figures.request(text);
}

// ------------------------------------------------------------ use these settings

// The note of a save (or of a save refused) speaks of the fields as they were sent: it
// goes once any of them changes.
function forgetSaved() {
    const saved = $("saved");
    if (saved.classList.contains("ok") || saved.classList.contains("bad")) {
        saved.className = "saved";
        saved.textContent = "";
    }
}

// What "Use these settings" sends: the settings of the figures shown, and the option and wait.
function useBody() {
    const option = document.querySelector("input[name=option_menu_Dallo_Dozens]:checked").value;
    return {...settings(), option, wait: $("wait").value.trim()};
}

async function useSettings() {
    if (shown === null || shown !== JSON.stringify(settings())) return;   // the figures are of another setting
    const saved = $("saved");
    const body = useBody();
    const sent = JSON.stringify(body);
    $("use").disabled = true;
    const answer = await call("POST", "/api/use", body);
    $("use").disabled = shown === null;
    // Fields changed while the answer was on the way: its note would name what is no
    // longer in them, so none is shown.
    if (JSON.stringify(useBody()) !== sent) return;
    if (answer.status === 200) {
        saved.className = "saved ok";
        saved.textContent = `Saved for the live session at ${answer.data.at} (${body.mode} play): ${answer.data.written}`;
    } else {
        saved.className = "saved bad";
        saved.textContent = `Not saved: ${answer.data.error}`;
    }
}

// ------------------------------------------------------------ start

function showWords(words) {
    $("words_title").textContent = words.title;
    const box = $("words_text");
    box.textContent = "";
    for (const paragraph of words.paragraphs) {
        const p = document.createElement("p");
        p.textContent = paragraph;
        box.appendChild(p);
    }
}

async function start() {
    const answer = await call("GET", "/api/config");
    if (answer.status !== 200) {
        setStatus("no server", "bad");
        showMessage(answer.data.error);
        return;
    }
    const config = answer.data;
    // The modes, the defaults and the bounds are the server's, the same as the command lines'.
    for (const mode of config.modes) {
        const option = document.createElement("option");
        option.value = option.textContent = mode;
        $("mode").appendChild(option);
    }
    const [least, most] = config.bounds.amount;
    for (const id of ["base_unit", "balance", "goal", "loss_limit", "table_limit"]) {
        $(id).title = `default ${config.defaults[id]}; from ${least} to ${most.toLocaleString("en")}`;
    }
    $("sessions").title = `default ${config.defaults.sessions}; from ${config.bounds.sessions.join(" to ")}`;
    $("wait").title = `default none; from ${config.bounds.wait.join(" to ")}, or none`;
    for (const [key, value] of Object.entries(config.defaults)) {
        const el = $(key);
        if (el) el.value = String(value);
    }
    showWords(config.strategy_words);
    for (const id of ["f_simulated_sub", "f_wallet_sub"]) SUBS[id] = $(id).textContent;
    $("chip_list").value = config.chips.join(", ");
    $("saved").textContent = `Settings file: ${config.settings_file}`;
    for (const id of AMOUNTS) $(id).addEventListener("input", update);
    $("mode").addEventListener("change", update);
    for (const el of document.querySelectorAll("input[name=option_menu_Dallo_Dozens], #wait")) {
        el.addEventListener("input", forgetSaved);
    }
    $("wait").addEventListener("input", showTime);
    for (const el of document.querySelectorAll("input[name=rank]")) {
        el.addEventListener("change", () => { drawMap(); drawChips(); });
    }
    $("chip_list").addEventListener("input", () => {
        drawChipPick();
        if (shown !== null) followUp();
    });
    $("use").addEventListener("click", useSettings);
    $("settings").addEventListener("submit", (e) => e.preventDefault());
    update();
}

// For a person at the console (and the browser test): a request of any kind, as sent.
window.explorer = {
    request(kind, body) { ({figures, simulated, wallet, map, chips, pick})[kind].request(body, true); },
};

start();
