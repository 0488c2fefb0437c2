// What every page scenario needs: the program serving the page on a fresh HOME (with a
// private sound server when asked), a fresh Chromium profile, a guard that fails the
// scenario on any console error, page error or content-security-policy report, and
// screenshots under build/screenshots/.
//
//   import { test } from "node:test";
//   import { with_page, expect_text } from "../harness.mjs";
//
//   test("the user opens Activity", () => with_page({}, async ({ page, app, shot }) => {
//     await page.click("#open-jobs-button");
//     await expect_text(page, "#activity-title", "Activity");
//     await shot("activity");
//   }));
//
// Everything a scenario starts lives in one temporary folder (HOME, XDG folders, the
// sound server's socket, the browser profile) that is removed afterwards. Environment:
//   TOVALMIE_BIN          the program (default: build/tovalmie of this checkout)
//   TOVALMIE_CHROMIUM     the browser (default: /usr/bin/chromium)
//   TOVALMIE_SCREENSHOTS  screenshot folder (default: build/screenshots of this checkout)
//   TOVALMIE_TEST_MODELS_DIR  the generated test models (default: build/test_models)
//   TOVALMIE_KEEP_TMP=1   keep the temporary folders (their paths are printed)
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(here, "..", "..");
const BIN = process.env.TOVALMIE_BIN ?? join(ROOT, "build", "tovalmie");
const CHROMIUM = process.env.TOVALMIE_CHROMIUM ?? "/usr/bin/chromium";
export const SCREENSHOTS = process.env.TOVALMIE_SCREENSHOTS ?? join(ROOT, "build", "screenshots");
export const TEST_MODELS = process.env.TOVALMIE_TEST_MODELS_DIR ?? join(ROOT, "build", "test_models");

// The desktop window's size in logical pixels.
export const WINDOW = { width: 1180, height: 780 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function wait_for(what, fn, timeout_ms) {
  const give_up = Date.now() + timeout_ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > give_up) throw new Error(`${what} did not happen within ${timeout_ms / 1000} s`);
    await sleep(50);
  }
}

// ---- the sound server

// A private PulseAudio server in `dir`: a null sink "Speakers" (the default sink, whose
// monitor is the meeting audio) and a source "Test Mic" fed by a second null sink.
// Returns { env, play(file), stop() }.
export async function start_sound_server(dir) {
  mkdirSync(dir, { recursive: true });
  const socket = join(dir, "native");
  writeFileSync(join(dir, "client.conf"), "autospawn = no\n");
  const env = {
    PULSE_SERVER: `unix:${socket}`,
    PULSE_COOKIE: join(dir, "cookie"),
    PULSE_CLIENTCONFIG: join(dir, "client.conf"),
    PULSE_RUNTIME_PATH: dir,
  };
  // The server and its tools keep their own files (the server's cookie) in `dir` too.
  const full_env = {
    ...process.env, ...env, HOME: dir, XDG_CONFIG_HOME: join(dir, "config"), XDG_RUNTIME_DIR: dir,
  };
  const server = spawn("pulseaudio", [
    "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
    "--high-priority=no", "--disable-shm=yes", `--log-target=file:${join(dir, "server.log")}`,
    "-L", `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
  ], { env: full_env, stdio: "ignore" });
  const pactl = (...args) => spawnSync("pactl", args, { env: full_env, encoding: "utf8" });
  await wait_for("the sound server's start", () => existsSync(socket) && pactl("info").status === 0, 10_000);
  const steps = [
    ["load-module", "module-null-sink", "sink_name=tovalmie_speakers", "rate=48000", "channels=2",
      "sink_properties=device.description=Speakers"],
    ["load-module", "module-null-sink", "sink_name=tovalmie_mic_feed", "rate=44100", "channels=2",
      "sink_properties=device.description=Mic_feed"],
    ["load-module", "module-remap-source", "master=tovalmie_mic_feed.monitor", "source_name=tovalmie_test_mic",
      "source_properties=device.description=Test_Mic"],
    ["set-default-sink", "tovalmie_speakers"],
    ["set-default-source", "tovalmie_test_mic"],
  ];
  for (const step of steps) {
    const r = pactl(...step);
    if (r.status !== 0) throw new Error(`pactl ${step.join(" ")} failed: ${r.stderr}`);
  }
  // A real microphone delivers silence when nothing plays; a null sink delivers nothing.
  const keep_alive = spawn("pacat", ["--playback", "--raw", "--device=tovalmie_mic_feed", "--format=float32le",
    "--rate=44100", "--channels=2", "--stream-name=keep-alive", "/dev/zero"], { env: full_env, stdio: "ignore" });
  return {
    env,
    // Plays a WAV file into the test microphone; resolves when it has played.
    play(file, device = "tovalmie_mic_feed") {
      return new Promise((res) => {
        spawn("paplay", [`--device=${device}`, file], { env: full_env, stdio: "ignore" }).on("exit", res);
      });
    },
    async stop() {
      keep_alive.kill("SIGTERM");
      server.kill("SIGTERM");
      await Promise.race([new Promise((r) => server.once("exit", r)), sleep(3000)]);
      if (server.exitCode === null) server.kill("SIGKILL");
    },
  };
}

// ---- the program

// Starts `tovalmie --serve` on a fresh HOME inside `tmp`. Options:
//   sound:       start a private sound server for it (default false)
//   models:      { folder: { file name: generated model path } } copied into the models folder
//   settings:    an object written as settings.json before the start
//   library_is_a_folder: a folder where the meeting library belongs (opening it fails)
//   args:        extra arguments after --serve (e.g. ["--test-shell"] once the program has it)
//   env:         extra environment
// Returns { url, origin, home, data_dir, tmp, sound, log(), stop() }.
export async function start_app(tmp, options = {}) {
  const home = join(tmp, "home");
  const xdg = {
    HOME: home,
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: join(tmp, "runtime"),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const data_dir = join(xdg.XDG_DATA_HOME, "tovalmie");
  const models_dir = join(xdg.XDG_DATA_HOME, "palvork", "models");
  for (const [folder, files] of Object.entries(options.models ?? {})) {
    mkdirSync(join(models_dir, folder), { recursive: true });
    for (const [name, source] of Object.entries(files)) copyFileSync(join(TEST_MODELS, source), join(models_dir, folder, name));
  }
  if (options.library_is_a_folder) {
    // A folder where the library file belongs: the core cannot open it.
    mkdirSync(join(data_dir, "meetings.sqlite3"), { recursive: true, mode: 0o700 });
  }
  if (options.settings) {
    mkdirSync(data_dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(data_dir, "settings.json"), JSON.stringify(options.settings), { mode: 0o600 });
  }
  const sound = options.sound ? await start_sound_server(join(tmp, "pulse")) : null;
  // Without a server of its own the program must not find the user's.
  const pulse_env = sound?.env ?? { PULSE_SERVER: `unix:${join(tmp, "no-sound-server")}` };
  const bridge_file = join(tmp, "bridge.json");
  const log_file = join(tmp, "tovalmie.log");
  const out = [];
  const proc = spawn(BIN, ["--serve", ...(options.args ?? [])], {
    env: { ...process.env, ...xdg, ...pulse_env, TOVALMIE_BRIDGE_FILE: bridge_file, ...(options.env ?? {}) },
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout.on("data", (d) => out.push(d));
  proc.stderr.on("data", (d) => out.push(d));
  const log = () => Buffer.concat(out).toString("utf8");
  let exited = false;
  proc.on("exit", () => { exited = true; });
  const bridge = await wait_for("the program's bridge file", () => {
    if (exited) throw new Error(`tovalmie --serve exited at start:\n${log()}`);
    return existsSync(bridge_file) ? JSON.parse(readFileSync(bridge_file, "utf8")) : null;
  }, 60_000);
  return {
    url: bridge.url,
    origin: new URL(bridge.url).origin,
    home,
    data_dir,
    models_dir,
    tmp,
    sound,
    log,
    async stop() {
      if (!exited) {
        proc.kill("SIGTERM");
        await Promise.race([new Promise((r) => proc.once("exit", r)), sleep(10_000)]);
        if (!exited) proc.kill("SIGKILL");
      }
      writeFileSync(log_file, log());
      await sound?.stop();
    },
  };
}

// ---- the browser

// The browser's environment: besides its profile, Chromium keeps crash reports under
// HOME's .config and dconf files in the runtime folder, so those are inside `tmp` too.
export function browser_env(tmp) {
  const home = join(tmp, "browser-home");
  const own = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_RUNTIME_DIR: join(tmp, "browser-runtime"),
  };
  for (const dir of Object.values(own)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { ...process.env, ...own };
}

// A fresh Chromium profile inside `tmp`, sized like the window. Options go to Playwright
// (colorScheme, reducedMotion, viewport, …).
export async function open_browser(tmp, options = {}) {
  const profile = join(tmp, "chromium-profile");
  mkdirSync(profile, { recursive: true });
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    env: browser_env(tmp),
    headless: true,
    viewport: WINDOW,
    colorScheme: "light",
    reducedMotion: "no-preference",
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-first-run", "--disable-gpu"],
    ...options,
  });
}

// Collects what must never happen on the page: console errors, uncaught errors, failed
// requests of its own files and content-security-policy reports.
export function watch_problems(page) {
  const problems = [];
  // Set while the harness loads the page again: the browser then cancels what the old
  // page still had running (a font it was fetching), which is no fault of the page.
  problems.reloading = false;
  page.on("console", (message) => {
    if (message.type() === "error" || /Content Security Policy/i.test(message.text()))
      problems.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => {
    const error = request.failure()?.errorText;
    if (problems.reloading && error === "net::ERR_ABORTED") return;
    problems.push(`request failed: ${request.url()} ${error}`);
  });
  return problems;
}

// Loads the page through the key address and waits until start-up has run.
export async function load_page(page, app) {
  await page.goto(app.url, { waitUntil: "load" });
  await page.waitForSelector("body[data-ready='true']", { timeout: 60_000 });
}

// Writes build/screenshots/<name>.png.
export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const path = join(SCREENSHOTS, `${name}.png`);
  // No hover state left from the last click.
  const size = page.viewportSize() ?? WINDOW;
  await page.mouse.move(size.width - 1, size.height - 1);
  // Transitions (a theme change, say) are finished, not caught halfway.
  await page.screenshot({ path, animations: "disabled" });
  return path;
}

// Light and dark (the page follows the system's scheme), at each width:
// build/screenshots/<name>-<theme>-<width>.png; the light window size again afterwards.
export async function shoot_themes(page, name, widths = [WINDOW.width]) {
  for (const width of widths) {
    await page.setViewportSize({ width, height: WINDOW.height });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await screenshot(page, `${name}-${scheme}-${width}`);
    }
  }
  await page.setViewportSize(WINDOW);
  await page.emulateMedia({ colorScheme: "light" });
}

// What a user who has been here before has stored: setup seen and the consent reminder
// dismissed, so a scenario meets no first-run dialog unless it asks (`prefs: {}` is a
// first start).
export const SEASONED_USER = {
  "tovalmie-setup-seen": "true",
  "tovalmie-recording-consent-reminder-v1": "dismissed",
};

// Local-storage values set before the page's scripts run, only where nothing is stored yet,
// so what the page itself stores survives a reload.
export async function preset_prefs(context, prefs) {
  if (Object.keys(prefs).length === 0) return;
  await context.addInitScript((values) => {
    try {
      for (const [key, value] of Object.entries(values)) if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
    } catch {
      // A page without storage (about:blank).
    }
  }, prefs);
}

// One scenario: program, browser, page; `body` gets { app, context, page, problems,
// shot(name), reload() } and the scenario fails afterwards on any problem the page
// had. Options: those of start_app, plus `browser` (Playwright context options) and
// `load` (false: the scenario loads the page itself, e.g. after installing a clock),
// `prefs` (local storage before the first load; default SEASONED_USER) and
// `allow` (regular expressions of problems the scenario expects, e.g. a 404 it causes).
export async function with_page(options, body) {
  const tmp = mkdtempSync(join(process.env.TOVALMIE_TEST_TMP ?? tmpdir(), "tovalmie-page-"));
  let app = null;
  let context = null;
  try {
    app = await start_app(tmp, options);
    context = await open_browser(tmp, options.browser ?? {});
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(30_000);
    const problems = watch_problems(page);
    await preset_prefs(context, options.prefs ?? SEASONED_USER);
    if (options.load !== false) await load_page(page, app);
    await body({
      app,
      context,
      page,
      problems,
      shot: (name) => screenshot(page, name),
      reload: async () => {
        problems.reloading = true;
        try {
          await page.reload({ waitUntil: "load" });
        } finally {
          problems.reloading = false;
        }
        await page.waitForSelector("body[data-ready='true']");
      },
    });
    const unexpected = problems.filter((p) => !(options.allow ?? []).some((re) => re.test(p)));
    if (unexpected.length > 0) throw new Error(`The page had problems:\n${unexpected.join("\n")}`);
  } catch (error) {
    if (app) error.message += `\n---- program output (end)\n${app.log().slice(-4000)}`;
    throw error;
  } finally {
    await context?.close().catch(() => {});
    await app?.stop().catch(() => {});
    if (process.env.TOVALMIE_KEEP_TMP === "1") console.log(`kept ${tmp}`);
    else rmSync(tmp, { recursive: true, force: true });
  }
}

// ---- small assertions that wait

// The limit only ends a scenario that is stuck; the wait ends as soon as the text shows.
export async function expect_text(page, selector, text, timeout = 30_000) {
  await page.waitForFunction(
    ([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, text], { timeout },
  ).catch(async () => {
    const seen = await page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? "(no element)", selector);
    throw new Error(`${selector} reads "${seen}", expected "${text}"`);
  });
}

// Waits until `fn`, run in the page (it may be async, e.g. to import the page's state),
// returns something truthy, and returns that. page.waitForFunction is no help there: it
// takes an async function's promise for a truthy answer and returns at once.
export function page_until(page, what, fn, arg, timeout = 120_000) {
  return wait_for(what, () => page.evaluate(fn, arg), timeout);
}

// Waits until the console says at least `seconds` of the microphone track are on disk,
// however far past that a busy machine's first look comes.
export async function expect_written(page, seconds, timeout = 60_000) {
  await page.waitForFunction((least) => {
    const parts = /^Written to file: (\d+):(\d\d)$/.exec(document.getElementById("microphone-file-status").textContent);
    return parts !== null && Number(parts[1]) * 60 + Number(parts[2]) >= least;
  }, seconds, { timeout });
}

// The page the user sees now: the key of the one "page-…" section not hidden.
export function visible_page(page) {
  return page.evaluate(() => [...document.querySelectorAll("main > section.page")]
    .filter((s) => !s.classList.contains("hidden")).map((s) => s.id.replace(/^page-/, "")));
}

// Calls a command of the core from inside the page, as the page itself would.
export function core(page, cmd, args = {}) {
  return page.evaluate(async ([c, a]) => {
    const bridge = await import("/assets/bridge.js");
    try {
      return { ok: await bridge.invoke(c, a) };
    } catch (error) {
      return { err: String(error) };
    }
  }, [cmd, args]);
}

// Serves the page with its wiring changed, for scenarios that need behaviour the page
// does not have (a start-up loader that fails, say). `source` is the text of an ES module
// exporting `adjust(wiring)`, which returns the record main.js hands to `start_ui`.
// Call before load_page (with the option load: false).
export async function adjust_wiring(page, app, source) {
  await page.route(`${app.origin}/src/test-wiring.js`, (route) =>
    route.fulfill({ status: 200, contentType: "text/javascript; charset=utf-8", body: source }));
  await page.route(`${app.origin}/src/main.js`, async (route) => {
    const response = await route.fetch();
    const text = await response.text();
    if (!/start_ui\(WIRING\)/.test(text)) throw new Error("main.js no longer calls start_ui(WIRING)");
    const body = `import * as test_wiring from "./test-wiring.js";\n${text.replace(/start_ui\(WIRING\)/, "start_ui(test_wiring.adjust(WIRING))")}`;
    await route.fulfill({ response, body });
  });
}
