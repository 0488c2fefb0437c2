// The page at the size of a long-used library, in headless Chromium against
// `tovalmie --serve`: 10,000 meetings of 20 segments each and one meeting of 10,000
// segments. Reports what a user waits for, beside the floor of the same run:
//
//   list shown         page start until the meeting list is drawn, then the click on
//                      "Meetings" until it is painted; floor: a plain document of the
//                      bridge's own origin (its logo image, no script of the app) that
//                      fetches the same "list_meetings" reply and draws the items the
//                      app's list draws at once (bench/floor_rows.js); goal: the app's
//                      list drawn within 1.25 times the floor's. Also each one's part
//                      from the list's reply reaching the page until the rows are
//                      painted: the page's own work, which the core's reply time (the
//                      bulk of both, and most of their spread) leaves out
//   search             typing a word in the meeting search: the longest main-thread task
//                      while typing and the time from the last key to the result painted
//   filter chip        a click on each filter chip until painted
//   open transcript    a click on the long meeting's row until its turns are painted;
//                      floor: "get_meeting_transcript_segments" from the page
//   save one segment   Save in a segment editor until the toast is painted; floor:
//                      "update_transcript_segment" from the page
//   find / replace all a query typed in the find bar until its count is painted, and
//                      "Replace all" until its toast is painted; floor:
//                      "replace_all_transcript_text" from the page
//   "list_meetings"    from the plain page's sending until the whole reply arrived
//                      (before parsing); floor: `sqlite3 -json` of the same rows
//
//   node bench/page_scale.mjs [--meetings N] [--per-meeting N] [--segments N] [--runs N] [--profile]
//
// --profile records the page's CPU profile of each step of the first run and prints the
// functions that took the most time of their own (the .cpuprofile files are kept in
// build/page-profiles/ with the step's trace, for Chromium's DevTools).
//
// Uses the program and browser the browser scenarios use (tests/browser/harness.mjs).
// Everything lives in one temporary folder that is removed at the end.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT, SEASONED_USER, load_page, open_browser, preset_prefs, start_app, watch_problems } from "../tests/browser/harness.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const MEETINGS = option("meetings", 10_000);
const LONG_SEGMENTS = option("segments", 10_000);
const RUNS = option("runs", 3);
const PROFILE = process.argv.includes("--profile");
// Every meeting's transcript is 20 sentences; this many of them are stored as segments too.
const SEGMENTS_PER_MEETING = option("per-meeting", 20);
const SENTENCES_PER_MEETING = 20;
const RARE_WORD = "zephyrine"; // in the transcripts of RARE_COUNT meetings only
const RARE_COUNT = 7;
const LONG_ID = "meeting-long";
// Words the core's replace-all floor replaces, one per run (each is gone afterwards).
const FLOOR_WORDS = ["thanks", "okay", "fine", "week", "data", "export", "next", "look", "should", "numbers"];

// ---- the library

// A fixed pseudo-random sequence, so every run seeds the same library.
function random_source(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const WORDS = ["we", "should", "ship", "the", "release", "after", "review", "budget", "numbers", "look", "fine",
  "thanks", "Anna", "question", "about", "customer", "data", "export", "next", "week", "okay"];

function sentence(random) {
  const length = 6 + Math.floor(random() * 15);
  return Array.from({ length }, () => WORDS[Math.floor(random() * WORDS.length)]).join(" ");
}

const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");

// Meetings one hour apart, newest first from an hour ago; the long meeting third.
function build_library() {
  const random = random_source(42);
  const now = Date.now();
  const meetings = [];
  const segments = [];
  const rare = new Set(Array.from({ length: RARE_COUNT }, (_, i) => 100 + i * Math.floor(MEETINGS / RARE_COUNT - 20)));
  for (let m = 0; m < MEETINGS; m += 1) {
    const id = `meeting-${String(m).padStart(5, "0")}`;
    const started = iso(now - (m + 1) * 3_600_000);
    let start = 0;
    const texts = [];
    for (let s = 0; s < SENTENCES_PER_MEETING; s += 1) {
      let text = sentence(random);
      if (s === 5 && rare.has(m)) text += ` ${RARE_WORD}`;
      const end = start + 2 + text.length / 15;
      if (s < SEGMENTS_PER_MEETING) segments.push([id, start, end, text, s % 2 === 0 ? "You" : null]);
      texts.push(text);
      start = end;
    }
    meetings.push({
      id, title: `Meeting ${m}`, started_at: started, duration: start, transcript: texts.join(" "),
      summary: `${sentence(random)}. ${sentence(random)}.`,
      action_items: JSON.stringify([sentence(random), sentence(random)]),
      local_notes: JSON.stringify(m % 10 === 0 ? { summary_prompt: sentence(random) } : {}),
      highlights: JSON.stringify(m % 7 === 0 ? [12.5, start / 2] : []),
    });
  }
  const speakers = ["You", "Ana", "Ben", null];
  let start = 0;
  const texts = [];
  for (let s = 0; s < LONG_SEGMENTS; s += 1) {
    const text = sentence(random);
    const end = start + 2 + text.length / 15;
    segments.push([LONG_ID, start, end, text, speakers[s % speakers.length]]);
    texts.push(text);
    start = end;
  }
  meetings.push({
    id: LONG_ID, title: "All-hands, the long one", started_at: iso(now - 2.5 * 3_600_000), duration: start,
    transcript: texts.join(" "), summary: "", action_items: "[]", local_notes: "{}", highlights: JSON.stringify([60, 3600]),
  });
  return { meetings, segments };
}

// Written by the SQLite shell into the library of a program that has stopped, from JSON
// files it reads itself: the program then starts on a library in place, as a user's does.
function seed(app, tmp) {
  const { meetings, segments } = build_library();
  const meetings_file = join(tmp, "meetings.json");
  const segments_file = join(tmp, "segments.json");
  writeFileSync(meetings_file, JSON.stringify(meetings));
  writeFileSync(segments_file, JSON.stringify(segments));
  const sql = `
    BEGIN;
    INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path,
      system_audio_path, mixed_audio_path, transcript, summary, action_items, local_notes, created_at,
      transcription_model, highlights)
    SELECT value ->> 'id', value ->> 'title', 'ready', value ->> 'started_at', value ->> 'started_at',
      value ->> 'duration', '', '', NULL, value ->> 'transcript', value ->> 'summary', value ->> 'action_items',
      value ->> 'local_notes', value ->> 'started_at', 'parakeet-tdt-0.6b-v3', value ->> 'highlights'
    FROM json_each(readfile('${meetings_file}'));
    INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker)
    SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4 FROM json_each(readfile('${segments_file}'));
    COMMIT;`;
  const run = spawnSync("sqlite3", ["-bail", "-cmd", ".timeout 10000", join(app.data_dir, "meetings.sqlite3")],
    { input: sql, encoding: "utf8" });
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
  rmSync(meetings_file);
  rmSync(segments_file);
}

// ---- measuring inside the page

// Installed before the page's scripts: long tasks, key times, the time the meeting list
// was first drawn (and painted), and `__bench.until`, which resolves with the time from
// `t0` to the frame after `done()` first holds. In the plain page, its whole work.
function install_probes() {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  if (location.pathname === "/brand-logo.png") {
    // The plain page: the same socket and reply, one row per meeting, nothing else. It
    // runs in the image document of the logo, a file of the bridge's own origin that
    // loads no script of the app (the bridge answers an unknown path with the app's page,
    // and a routed document would count as public and be kept from the loopback
    // socket), timed from its navigation start.
    const socket = new WebSocket(`ws://${location.host}/ws`);
    let sent = 0;
    socket.onopen = () => {
      sent = performance.now();
      socket.send(JSON.stringify({ id: 1, cmd: "list_meetings", args: {} }));
    };
    socket.onmessage = async (event) => {
      const arrived = performance.now();
      draw_floor_rows(JSON.parse(event.data).ok);
      await frame();
      socket.close();
      window.__floor = { done: performance.now(), received: arrived - sent, drawing: performance.now() - arrived };
    };
    return;
  }
  window.__bench = { longTasks: [], keys: [], frame };
  // When the list's reply (the first message of over a megabyte) reached the page.
  const listen = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function addEventListener(type, handler, ...rest) {
    if (type !== "message") return listen.call(this, type, handler, ...rest);
    return listen.call(this, type, (event) => {
      if (window.__bench.listArrived === undefined && event.data.length > 1e6) window.__bench.listArrived = performance.now();
      handler(event);
    }, ...rest);
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  window.addEventListener("keydown", (event) => window.__bench.keys.push(event.timeStamp), true);
  const drawn = new MutationObserver(() => {
    if (!document.querySelector("#meeting-list .meeting-row")) return;
    drawn.disconnect();
    frame().then(() => { window.__bench.listDrawn = performance.now(); });
  });
  drawn.observe(document, { childList: true, subtree: true });
  window.__bench.until = async (t0, done, limit = 60_000) => {
    while (!done()) {
      if (performance.now() - t0 > limit) throw new Error("gave up waiting");
      await frame();
    }
    await frame();
    return performance.now() - t0;
  };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (value) => `${Math.round(value)} ms`;
// App over floor of each run, their median first.
const ratios = (app, floor) => {
  const each = app.map((value, i) => value / floor[i]);
  return `${median(each).toFixed(2)}× (${each.map((r) => r.toFixed(2)).join(", ")})`;
};
const spread = (values) => (values.length > 1
  ? `${ms(median(values))} (${values.map((v) => Math.round(v)).join(", ")})`
  : ms(values[0]));

// The plain page's time, and how long "list_meetings" took from its sending until the
// whole reply had arrived (before it is parsed).
async function floor_list(context, app) {
  const page = await context.newPage();
  await page.goto(`${app.origin}/brand-logo.png`, { waitUntil: "commit" });
  await page.waitForFunction(() => window.__floor !== undefined, null, { timeout: 120_000 });
  const times = await page.evaluate(() => window.__floor);
  await page.close();
  return times;
}

// The SQLite shell writing the same rows as JSON, process start included.
function sqlite_json(app) {
  const times = [];
  const command = `sqlite3 -json '${join(app.data_dir, "meetings.sqlite3")}' `
    + "'SELECT * FROM meetings ORDER BY started_at DESC' > /dev/null";
  for (let run = 0; run < RUNS; run += 1) {
    const t0 = performance.now();
    if (spawnSync("sh", ["-c", command]).status !== 0) throw new Error("sqlite3 -json failed");
    times.push(performance.now() - t0);
  }
  return times;
}

// One command from inside the page, as the page sends it: milliseconds to the parsed reply.
function timed_invoke(page, cmd, args) {
  return page.evaluate(async ([c, a]) => {
    const bridge = await import("/assets/bridge.js");
    const t0 = performance.now();
    await bridge.invoke(c, a);
    return performance.now() - t0;
  }, [cmd, args]);
}

// ---- profiles

// Runs `step` under the CPU profiler (first run only, with --profile) and prints the ten
// functions with the most time of their own.
async function profiled(page, name, run, step) {
  if (!PROFILE || run > 0) return step();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const traced = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  const result = await step();
  const { profile } = await cdp.send("Profiler.stop");
  await cdp.send("Tracing.end");
  await traced;
  await cdp.detach();
  const folder = join(ROOT, "build", "page-profiles");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${name}.cpuprofile`), JSON.stringify(profile));
  writeFileSync(join(folder, `${name}.trace.json`), JSON.stringify({ traceEvents: events }));
  const self = new Map();
  const ticks = new Map();
  for (const sample of profile.samples) ticks.set(sample, (ticks.get(sample) ?? 0) + 1);
  const interval = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
  for (const node of profile.nodes) {
    const { functionName, url, lineNumber } = node.callFrame;
    const key = `${functionName || "(anonymous)"} ${url.replace(/^.*\/\/[^/]+/, "")}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (ticks.get(node.id) ?? 0) * interval);
  }
  const top = [...self.entries()].filter(([key]) => !key.startsWith("(idle)")).sort((a, b) => b[1] - a[1]).slice(0, 10);
  console.log(`\nprofile of ${name}:`);
  for (const [key, time] of top) console.log(`  ${ms(time).padStart(8)}  ${key}`);
  // The renderer's main thread: time per kind of work (outermost events only), and its
  // CPU time, which a busy machine does not inflate as it does the wall-clock time.
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const work = new Map();
  let cpu = 0;
  let until = 0;
  const on_main = (x) => main && x.pid === main.pid && x.tid === main.tid && x.ph === "X";
  for (const e of events.filter(on_main).sort((a, b) => a.ts - b.ts)) {
    if (e.ts < until) continue;
    until = e.ts + (e.dur ?? 0);
    cpu += (e.tdur ?? 0) / 1000;
  }
  until = 0;
  for (const e of events.filter((x) => on_main(x) && !/RunTask/.test(x.name)).sort((a, b) => a.ts - b.ts)) {
    if (e.ts < until) continue;
    until = e.ts + (e.dur ?? 0);
    work.set(e.name, (work.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
  }
  console.log(`  main thread CPU ${ms(cpu)}: ${[...work.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8)
    .map(([k, v]) => `${k} ${ms(v)}`).join(", ")}`);
  return result;
}

// ---- the page's paths

async function list_shown(page, app) {
  // From navigation start (the page's time origin) to the list drawn on Home's start-up.
  await load_page(page, app);
  await page.waitForFunction(() => window.__bench.listDrawn !== undefined);
  const { started, drawing } = await page.evaluate(() => ({
    started: window.__bench.listDrawn, drawing: window.__bench.listDrawn - window.__bench.listArrived,
  }));
  const opened = await page.evaluate(() => {
    const t0 = performance.now();
    document.getElementById("nav-meetings").click();
    return window.__bench.until(t0, () => !document.getElementById("page-meetings").classList.contains("hidden")
      && document.querySelector("#meeting-list .meeting-row") !== null);
  });
  return { started, drawing, opened };
}

async function search(page) {
  await page.evaluate(() => {
    const field = document.getElementById("meeting-search");
    field.value = "";
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.waitForTimeout(1000);
  await page.evaluate(() => {
    window.__bench.keys = [];
    window.__bench.longTasks = [];
  });
  await page.focus("#meeting-search");
  await page.keyboard.type(RARE_WORD.slice(0, 6), { delay: 120 });
  return page.evaluate(async (count) => {
    const keys = window.__bench.keys;
    const last = keys[keys.length - 1];
    const result = await window.__bench.until(last, () =>
      document.querySelectorAll("#meeting-list .meeting-row").length === count);
    const end = last + result;
    const tasks = window.__bench.longTasks.filter((t) => t.start + t.duration >= keys[0] && t.start <= end);
    return { result, longest: Math.max(0, ...tasks.map((t) => t.duration)) };
  }, RARE_COUNT);
}

async function clear_search(page) {
  await page.evaluate(async () => {
    const field = document.getElementById("meeting-search");
    field.value = "";
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.waitForTimeout(1000);
}

function filter_chip(page, key) {
  return page.evaluate((k) => {
    const t0 = performance.now();
    document.getElementById(`filter-${k}`).click();
    return window.__bench.until(t0, () => document.getElementById(`filter-${k}`).classList.contains("active"));
  }, key);
}

function open_long(page) {
  return page.evaluate(async (id) => {
    document.getElementById("nav-meetings").click();
    const t0 = performance.now();
    document.querySelector(`#meeting-list [data-meeting-id="${id}"]`).click();
    return window.__bench.until(t0, () =>
      document.querySelector(`#meeting-list [data-meeting-id="${id}"]`)?.classList.contains("active")
      && document.querySelector("#transcript-body .speaker-turn") !== null);
  }, LONG_ID);
}

async function save_segment(page, run) {
  const index = 3 + run;
  await page.click(`#transcript-body [data-edit="${index}"]`, { force: true });
  await page.waitForSelector("#transcript-body .segment-editor textarea");
  return page.evaluate(async ([i, r]) => {
    const editor = document.querySelector("#transcript-body .segment-editor");
    editor.querySelector("textarea").value = `Edited line ${i}, run ${r}.`;
    document.getElementById("toast-message").textContent = "";
    const t0 = performance.now();
    editor.querySelector(".button.primary").click();
    const time = await window.__bench.until(t0, () =>
      document.querySelector("#transcript-body .segment-editor") === null
      && document.getElementById("toast-message").textContent.includes("Transcript updated."));
    return { time, nodes: document.getElementById("transcript-body").getElementsByTagName("*").length };
  }, [index, run]);
}

async function find_and_replace(page, run) {
  const word = ["budget", "customer", "release"][run % 3];
  if (!(await page.isVisible("#transcript-search"))) await page.click("#toggle-transcript-search-button");
  const find = await page.evaluate((w) => {
    const field = document.getElementById("transcript-search-input");
    field.value = w;
    const t0 = performance.now();
    field.dispatchEvent(new Event("input", { bubbles: true }));
    return window.__bench.until(t0, () => / of \d+$/.test(document.getElementById("transcript-search-count").textContent));
  }, word);
  const replace = await page.evaluate(async (w) => {
    const field = document.getElementById("transcript-replace-input");
    field.value = `${w}s`;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("toast-message").textContent = "";
    const t0 = performance.now();
    document.getElementById("replace-all-transcript-matches").click();
    return window.__bench.until(t0, () =>
      /Replaced \d+ transcript match/.test(document.getElementById("toast-message").textContent));
  }, word);
  await page.waitForTimeout(300);
  return { find, replace };
}

// ---- the run

async function main() {
  const started_load = loadavg()[0];
  const tmp = mkdtempSync(join(tmpdir(), "tovalmie-page-bench-"));
  let app = null;
  let context = null;
  try {
    // A first start makes the library; it is filled while no program runs.
    const empty = await start_app(tmp, {});
    await empty.stop();
    rmSync(join(tmp, "bridge.json"), { force: true });
    const seeding = Date.now();
    seed(empty, tmp);
    console.log(`Seeded ${MEETINGS} meetings (+1 of ${LONG_SEGMENTS} segments) in ${Date.now() - seeding} ms`);
    app = await start_app(tmp, {});
    context = await open_browser(tmp);
    await preset_prefs(context, SEASONED_USER);
    await context.addInitScript({ path: join(ROOT, "bench/floor_rows.js") });
    await context.addInitScript(install_probes);
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(120_000);
    const problems = watch_problems(page);

    const rows = { started: [], drawing: [], opened: [], searchResult: [], searchTask: [], chips: [], open: [], save: [],
      nodes: [], find: [], replace: [] };
    // Each floor is measured in the run of its app step, right beside it, so that both see
    // the same load of the machine. The app's page is loaded once first: its address lets
    // the browser in (the bridge's cookie), which the plain page then needs too.
    await load_page(page, app);
    const floor = { done: [], received: [], drawing: [] };
    const floors = { segments: [], update: [], replace: [] };
    for (let run = 0; run < RUNS; run += 1) {
      const plain = await floor_list(context, app);
      floor.done.push(plain.done);
      floor.received.push(plain.received);
      floor.drawing.push(plain.drawing);
      const shown = await profiled(page, "list", run, () => list_shown(page, app));
      rows.started.push(shown.started);
      rows.drawing.push(shown.drawing);
      rows.opened.push(shown.opened);
      const typed = await profiled(page, "search", run, () => search(page));
      rows.searchResult.push(typed.result);
      rows.searchTask.push(typed.longest);
      await clear_search(page);
      for (const key of ["notes", "highlights", "all"]) rows.chips.push(await filter_chip(page, key));
      floors.segments.push(await timed_invoke(page, "get_meeting_transcript_segments", { id: LONG_ID }));
      rows.open.push(await profiled(page, "open", run, () => open_long(page)));
      const segments = await page.evaluate(async (id) => (await import("/assets/bridge.js")).invoke(
        "get_meeting_transcript_segments", { id }), LONG_ID);
      const s = segments[40];
      floors.update.push(await timed_invoke(page, "update_transcript_segment", {
        meetingId: LONG_ID, startSeconds: s.start_seconds, originalText: s.text, newText: `${s.text} floor ${run}`,
      }));
      const saved = await profiled(page, "save", run, () => save_segment(page, run));
      rows.save.push(saved.time);
      rows.nodes.push(saved.nodes);
      floors.replace.push(await timed_invoke(page, "replace_all_transcript_text", {
        meetingId: LONG_ID, search: FLOOR_WORDS[run % FLOOR_WORDS.length], replacement: "right",
      }));
      const found = await profiled(page, "find-replace", run, () => find_and_replace(page, run));
      rows.find.push(found.find);
      rows.replace.push(found.replace);
    }
    const shell = sqlite_json(app);
    const list_total = rows.started.map((s, i) => s + rows.opened[i]);
    console.log(`\n${MEETINGS} meetings, one of ${LONG_SEGMENTS} segments; ${RUNS} runs, median (each run); `
      + `load average ${started_load.toFixed(1)} at the start, ${loadavg()[0].toFixed(1)} at the end\n`);
    const table = [
      ["navigation → Meetings list shown", spread(list_total), ""],
      ["  start-up until the list is drawn", spread(rows.started),
        `plain page ${spread(floor.done)}: ${ratios(rows.started, floor.done)} (goal ≤ 1.25×)`],
      ["    from the list's arrival", spread(rows.drawing),
        `plain page ${spread(floor.drawing)}: ${ratios(rows.drawing, floor.drawing)}`],
      ["  click on Meetings until painted", spread(rows.opened), ""],
      ["search: result after the last key", spread(rows.searchResult), ""],
      ["search: longest task while typing", spread(rows.searchTask), "(tasks over 50 ms only)"],
      ["a filter chip", spread(rows.chips), ""],
      [`open a ${LONG_SEGMENTS}-segment transcript`, spread(rows.open), `core reply ${spread(floors.segments)}`],
      ["save one segment", spread(rows.save), `core reply ${spread(floors.update)}: ${ratios(rows.save, floors.update)}`],
      ["  transcript elements after the save", String(median(rows.nodes)), ""],
      ["find", spread(rows.find), ""],
      ["replace all", spread(rows.replace), `core reply ${spread(floors.replace)}`],
      ['"list_meetings" over the WebSocket', spread(floor.received), `sqlite3 -json ${spread(shell)}`],
    ];
    for (const [what, value, beside] of table) console.log(`${what.padEnd(40)} ${value.padEnd(34)} ${beside}`);
    if (problems.length > 0) console.log(`\nThe page had problems:\n${problems.join("\n")}`);
  } finally {
    await context?.close().catch(() => {});
    await app?.stop().catch(() => {});
    rmSync(tmp, { recursive: true, force: true });
  }
}

await main();
