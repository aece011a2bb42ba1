// The risk explorer's page: every change of a setting asks the server for the exact
// figures; the map and the chips follow in requests of their own. The page sends what
// the player typed (a number where the text is one) and shows the server's message
// when it refuses: the server is the one place that checks the settings.
"use strict";

const SETTINGS = ["base_unit", "balance", "goal", "loss_limit", "table_limit", "sessions"];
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
    for (const id of SETTINGS) s[id] = typed(id);
    return s;
}

function chipList() {
    return $("chip_list").value.split(",").map((t) => t.trim()).filter((t) => t !== "")
        .map((t) => (NUMBER.test(t) && Number.isFinite(Number(t)) ? Number(t) : t));
}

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
    $("figures").classList.toggle("stale", Boolean(text));
    markInvalid(text || "");
}

// The field a message names is outlined.
const NAMES = {base_unit: "base unit", balance: "balance", goal: "goal", loss_limit: "loss limit",
               table_limit: "table limit", sessions: "sessions"};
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

function showFigures(f, ms) {
    showMessage("");
    showProgress(null);
    show("f_reach_goal", percent(f.reach_goal), f.reach_goal);
    $("f_reach_goal_bar").style.width = `${(100 * f.reach_goal).toFixed(2)}%`;
    show("f_mean_loss", f.mean_loss_when_missed === null ? "" :
        `when missed, the loss is ${money(f.mean_loss_when_missed, false)} on average`);
    show("f_expected_profit", money(f.expected_profit), f.expected_profit);
    $("f_expected_profit").classList.toggle("neg", f.expected_profit < 0);
    show("f_expected_profit_n", `${money(f.expected_profit_n)} over ${f.sessions} session${f.sessions > 1 ? "s" : ""}`,
         f.expected_profit_n);
    show("f_expected_spins", f.expected_spins.toFixed(1), f.expected_spins);
    show("f_expected_wagered", `${money(f.expected_wagered, false)} staked on average`, f.expected_wagered);
    show("f_lose_most_label", `Chance of losing ${amount(f.most_of_limit)} or more`);
    show("f_lose_most", percent(f.lose_most), f.lose_most);
    show("f_ahead_n_label", `Chance of being ahead after ${f.sessions} session${f.sessions > 1 ? "s" : ""}`);
    show("f_ahead_n", percent(f.ahead_n), f.ahead_n);
    show("f_ahead_1", f.ahead_1 === null ? "" : `after one session: ${percent(f.ahead_1)}`, f.ahead_1);
    show("f_limit_chance", percent(f.limit_chance), f.limit_chance);
    show("f_largest_stake", `largest stake a session can reach: ${amount(f.largest_stake)}`, f.largest_stake);
    const notes = [];
    if (!f.plays) notes.push("The starting stake (twice the base unit) does not fit in the loss limit: no spin is played.");
    else if (f.first_stake_above_limit) notes.push("The first stake (twice the base unit) is above the table limit: a live session would not bet.");
    if (f.unavailable) notes.push(`Not shown: ${f.unavailable}.`);
    if ($("mode").value === "Conservative") notes.push("The odds are those of Standard play; Conservative play cuts some stakes and is not solved here.");
    $("note").hidden = notes.length === 0;
    $("note").textContent = notes.join(" ");
    setStatus(`exact · ${Math.round(ms)} ms`);
}

// ------------------------------------------------------------ the map

// A diverging scale: red for a poor chance, pale near even, blue for a good one.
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

const mapState = {layout: null, cells: new Map()};
const cellKey = (g, l) => `${g}|${l}`;

function drawMap() {
    const m = mapState.layout;
    const box = $("map");
    box.textContent = "";
    if (!m) return;
    const goals = m.goals, losses = m.loss_limits;
    const left = 70, top = 8, bottom = 46, right = 10, width = 640, height = 400;
    const w = (width - left - right) / losses.length, h = (height - top - bottom) / goals.length;
    const svg = node("svg", {viewBox: `0 0 ${width} ${height}`, role: "img", id: "map_svg",
                             "aria-label": "chance of the goal by goal and loss limit"});
    goals.forEach((g, i) => {
        const y = top + (goals.length - 1 - i) * h;   // the goal grows upward
        losses.forEach((l, j) => {
            const x = left + j * w;
            const cell = mapState.cells.get(cellKey(g, l));
            const chance = cell ? cell.chance : undefined;
            const c = chance === undefined || chance === null ? null : colour(chance);
            const rect = node("rect", {x: x + 0.5, y: y + 0.5, width: w - 1, height: h - 1, rx: 3,
                                       class: "cell", fill: c ? c.fill : "#eef0f4",
                                       "data-goal": g, "data-loss-limit": l});
            if (chance !== undefined && chance !== null) rect.dataset.chance = String(chance);
            rect.appendChild(node("title", {}, `goal ${amount(g)}, loss limit ${amount(l)}: ` +
                (c ? percent(chance) : (cell && cell.why) || "being solved")));
            rect.addEventListener("click", () => choose(g, l));
            svg.appendChild(rect);
            if (c && w >= 30) {
                svg.appendChild(node("text", {x: x + w / 2, y: y + h / 2 + 4, "text-anchor": "middle",
                                              class: c.dark ? "in on-dark" : "in"},
                                     `${(100 * chance).toFixed(chance > 0.995 || chance < 0.005 ? 1 : 0)}`));
            } else if (cell && cell.why) {
                svg.appendChild(node("text", {x: x + w / 2, y: y + h / 2 + 4, "text-anchor": "middle", class: "in"}, "…"));
            }
        });
        const chosen = g === m.chosen.goal;
        svg.appendChild(node("text", {x: left - 8, y: y + h / 2 + 4, "text-anchor": "end",
                                      class: chosen ? "chosen" : ""}, amount(g)));
    });
    losses.forEach((l, j) => {
        const chosen = l === m.chosen.loss_limit;
        svg.appendChild(node("text", {x: left + j * w + w / 2, y: height - bottom + 16, "text-anchor": "middle",
                                      class: chosen ? "chosen" : ""}, amount(l)));
    });
    svg.appendChild(node("text", {x: left + (width - left - right) / 2, y: height - 8, "text-anchor": "middle",
                                  class: "axis"}, "loss limit →"));
    svg.appendChild(node("text", {x: 14, y: top + (height - top - bottom) / 2, "text-anchor": "middle", class: "axis",
                                  transform: `rotate(-90 14 ${top + (height - top - bottom) / 2})`}, "goal →"));
    const i = goals.indexOf(m.chosen.goal), j = losses.indexOf(m.chosen.loss_limit);
    if (i >= 0 && j >= 0) {
        const x = left + j * w, y = top + (goals.length - 1 - i) * h;
        svg.appendChild(node("rect", {x: x - 1, y: y - 1, width: w + 2, height: h + 2, rx: 4, fill: "none",
                                      stroke: "#fff", "stroke-width": 5, "pointer-events": "none"}));
        svg.appendChild(node("rect", {x: x - 1, y: y - 1, width: w + 2, height: h + 2, rx: 4, fill: "none",
                                      stroke: "#111827", "stroke-width": 2.5, id: "map_chosen",
                                      "data-goal": m.chosen.goal, "data-loss-limit": m.chosen.loss_limit,
                                      "pointer-events": "none"}));
    }
    box.appendChild(svg);
}

function takeMapCells(cells) {
    for (const cell of cells) {
        if (cell.layout) {
            mapState.layout = cell.layout;
            mapState.cells = new Map();
            $("map").classList.remove("stale");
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

const chipState = {chips: [], rows: new Map(), best: null};

function drawChips() {
    const box = $("chips");
    box.textContent = "";
    const current = typed("base_unit");
    for (const chip of chipState.chips) {
        const row = chipState.rows.get(chip) || {chip};
        const el = document.createElement("div");
        el.className = "chip-row" + (chip === current ? " current" : "") + (chip === chipState.best ? " best" : "");
        el.dataset.chip = String(chip);
        const button = document.createElement("button");
        button.type = "button";
        button.className = "chip";
        button.textContent = amount(chip);
        button.title = "use this chip as the base unit";
        button.addEventListener("click", () => { $("base_unit").value = String(chip); update(); });
        el.appendChild(button);
        if (row.why) {
            const why = document.createElement("span");
            why.className = "why";
            why.textContent = row.why;
            el.appendChild(why);
        } else {
            const track = document.createElement("div");
            track.className = "track";
            const bar = document.createElement("div");
            bar.className = "bar";
            bar.style.width = row.chance === undefined ? "0" : `${(100 * row.chance).toFixed(2)}%`;
            track.appendChild(bar);
            const pct = document.createElement("span");
            pct.className = "pct";
            pct.textContent = row.chance === undefined ? "…" : `${(100 * row.chance).toFixed(2)} %`;
            if (row.chance !== undefined) pct.dataset.value = String(row.chance);
            const profit = document.createElement("span");
            profit.className = "profit";
            profit.textContent = row.expected_profit === undefined ? "" : money(row.expected_profit);
            profit.title = "expected profit of a session";
            el.append(track, pct, profit);
            if (row.limit_chance > 0) {
                const limit = document.createElement("span");
                limit.className = "why limit";
                limit.textContent = `a stake above the table limit: ${percent(row.limit_chance)}`;
                el.appendChild(limit);
            }
        }
        box.appendChild(el);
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

// ------------------------------------------------------------ the three channels

const figures = new Channel("figures", {
    done(result, ms) {
        showFigures(result, ms);
        followUp();
    },
    progress(view, ms) {
        const estimate = view.estimate || 0;
        const seconds = view.seconds || ms / 1000;
        const fraction = estimate > 0 ? Math.min(0.95, seconds / estimate) : 0.1;
        showProgress(fraction, `Large settings: solving exactly in the background` +
            (estimate ? ` (about ${estimate < 1 ? estimate.toFixed(1) : Math.round(estimate)} s)` : "") + "…");
        setStatus("solving…", "busy");
        $("figures").classList.add("stale");
        followUp();
    },
    refused(message) {
        showProgress(null);
        showMessage(message);
        setStatus("refused", "bad");
    },
    failed(message) {
        showProgress(null);
        showMessage(message);
        setStatus("not solved", "bad");
    },
});

const map = new Channel("map", {
    done(result, ms) {
        mapState.layout = {goals: result.goals, loss_limits: result.loss_limits, chosen: result.chosen};
        mapState.cells = new Map(result.cells.map((c) => [cellKey(c.goal, c.loss_limit), c]));
        $("map").classList.remove("stale");
        drawMap();
        const out = result.cells.filter((c) => c.chance === null).length;
        $("map_status").textContent = `base unit ${amount(result.base_unit)} · ${result.goals.length} × ` +
            `${result.loss_limits.length} · ${Math.round(ms)} ms` + (out ? ` · ${out} cells too costly` : "");
    },
    progress(view) {
        takeMapCells(view.partial || []);
        drawMap();
        $("map_status").textContent = `solving… ${Math.round(100 * (view.progress || 0))} %`;
    },
    refused(message) { $("map_status").textContent = message; },
    failed(message) { $("map_status").textContent = message; },
});

const chips = new Channel("chips", {
    done(result, ms) {
        chipState.rows = new Map(result.rows.map((r) => [r.chip, r]));
        chipState.best = result.best;
        drawChips();
        $("chips_status").textContent = `${Math.round(ms)} ms` + (result.best !== null ? ` · best: ${amount(result.best)}` : "");
    },
    progress(view) {
        for (const r of view.partial || []) chipState.rows.set(r.chip, r);
        drawChips();
        $("chips_status").textContent = `solving… ${Math.round(100 * (view.progress || 0))} %`;
    },
    refused(message) { $("chips_status").textContent = message; },
    failed(message) { $("chips_status").textContent = message; },
});

// The map and the chips are asked for once the figures' request was taken (a refused
// setting is shown once, by the figures).
function followUp() {
    const s = settings();
    if (JSON.stringify(s) !== map.latest) $("map").classList.add("stale");
    map.request(s);
    const list = chipList();
    const body = JSON.stringify({...s, chips: list});
    if (body === chips.latest) return;
    chipState.chips = [...new Set(list.filter((c) => typeof c === "number"))].sort((a, b) => a - b);
    chipState.rows = new Map();
    chipState.best = null;
    drawChips();
    chips.request(body);
}

function update() {
    drawChipPick();
    figures.request(settings());
}

// ------------------------------------------------------------ use these settings

async function useSettings() {
    const saved = $("saved");
    const option = document.querySelector("input[name=option_menu_Dallo_Dozens]:checked").value;
    const body = {...settings(), option, wait: $("wait").value.trim(), mode: $("mode").value};
    $("use").disabled = true;
    const answer = await call("POST", "/api/use", body);
    $("use").disabled = false;
    if (answer.status === 200) {
        saved.className = "saved ok";
        saved.textContent = `Saved for the live session at ${answer.data.at}: ${answer.data.written}`;
    } else {
        saved.className = "saved bad";
        saved.textContent = `Not saved: ${answer.data.error}`;
    }
}

// ------------------------------------------------------------ start

async function start() {
    const answer = await call("GET", "/api/config");
    if (answer.status !== 200) {
        setStatus("no server", "bad");
        showMessage(answer.data.error);
        return;
    }
    const config = answer.data;
    for (const [key, value] of Object.entries(config.defaults)) {
        const el = $(key);
        if (el) el.value = String(value);
    }
    $("chip_list").value = config.chips.join(", ");
    $("saved").textContent = `Settings file: ${config.settings_file}`;
    for (const id of SETTINGS) $(id).addEventListener("input", update);
    $("chip_list").addEventListener("input", () => { drawChipPick(); followUp(); });
    $("mode").addEventListener("change", () => figures.request(settings(), true));
    $("use").addEventListener("click", useSettings);
    $("settings").addEventListener("submit", (e) => e.preventDefault());
    update();
}

// For a person at the console (and the browser test): a request of any kind, as sent.
window.explorer = {
    request(kind, body) { ({figures, map, chips})[kind].request(body, true); },
};

start();
