// The page's own files served on a loopback port with the scripted core (core.js) in place
// of the program, for scenarios about what the program cannot be made to do on cue: level
// replies that stall, a stop that fails, a memory refusal, events about other meetings, a
// stage in every state at every window size. Each scenario runs in a fresh browser context
// and fails on a console error or a content-policy violation; screenshots go to
// build/screenshots.
//
//   const { scenario, open_page } = scripted_suite();
//   scenario("the stage", async (browser) => {
//     const { page, problems, context } = await open_page(browser, { seed: { meetings: [meeting()] } });
//     …
//     await context.close();
//     return problems;
//   });
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { browser_env } from "../harness.mjs";
import { wav_bytes } from "../library_fixture.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../../..");
const uiDir = process.env.TOVALMIE_UI_DIR ?? join(root, "ui");
// The fonts the build makes, beside the program.
const builtDir = join(dirname(process.env.TOVALMIE_BIN ?? join(root, "build", "tovalmie")), "page_built");
const shotsDir = process.env.TOVALMIE_SCREENSHOTS ?? join(root, "build", "screenshots");
const browserPath = process.env.TOVALMIE_CHROMIUM ?? "/usr/bin/chromium";

const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
  + "img-src 'self'; media-src 'self'; connect-src 'self'";
const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
  ".woff2": "font/woff2", ".svg": "image/svg+xml", ".png": "image/png", ".txt": "text/plain",
};

// ---- the page's files, the scripted bridge, and a four-second WAV for the player

const wav = wav_bytes(4, 16000, (i) => Math.sin(2 * Math.PI * 440 * i / 16000) * (8000 / 32767));

function file_for(urlPath) {
  if (urlPath === "/assets/bridge.js") return join(here, "bridge.js");
  const rel = normalize(decodeURIComponent(urlPath)).replace(/^(\.\.[/\\])+/, "");
  for (const base of [uiDir, builtDir]) {
    const file = join(base, rel === "/" ? "index.html" : rel);
    if (file.startsWith(base) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

function serve_media(request, response) {
  // Ranges, so the player can seek.
  const range = /bytes=(\d*)-(\d*)/.exec(request.headers.range ?? "");
  if (!range) {
    response.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": wav.length, "Accept-Ranges": "bytes" });
    response.end(wav);
    return;
  }
  const start = range[1] === "" ? 0 : Number(range[1]);
  const end = range[2] === "" ? wav.length - 1 : Math.min(Number(range[2]), wav.length - 1);
  response.writeHead(206, {
    "Content-Type": "audio/wav", "Content-Length": end - start + 1, "Accept-Ranges": "bytes",
    "Content-Range": `bytes ${start}-${end}/${wav.length}`,
  });
  response.end(wav.subarray(start, end + 1));
}

function serve(request, response) {
  const path = new URL(request.url, "http://page").pathname;
  if (path.startsWith("/media/")) return serve_media(request, response);
  if (path === "/favicon.ico") {
    response.writeHead(204);
    response.end();
    return;
  }
  const file = file_for(path);
  if (!file) {
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
    return;
  }
  response.writeHead(200, {
    "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
    "Content-Security-Policy": CSP,
    "Cache-Control": "no-store",
  });
  response.end(readFileSync(file));
}

const coreScript = readFileSync(join(here, "core.js"), "utf8");

// ---- fixtures

export const T0 = new Date("2026-05-14T09:30:00").getTime(); // a Thursday morning, local time
export const iso = (ms) => new Date(ms).toISOString();
export const MEMORY_REFUSAL = "Startup memory check blocked transcription. Close other apps or choose the smaller model.";

export function meeting(overrides = {}) {
  return {
    id: "m1", title: "Weekly sync", status: "ready", started_at: iso(T0 - 3600_000), ended_at: iso(T0 - 1800_000),
    duration_seconds: 1800, microphone_path: "/data/meetings/m1/microphone.wav",
    system_audio_path: "/data/meetings/m1/system-audio.wav", mixed_audio_path: "/data/meetings/m1/meeting.wav",
    transcript: "We agreed to ship on Friday.", summary: "", action_items: [], local_notes: {},
    processing_error: null, created_at: iso(T0 - 3600_000), template_id: null,
    transcription_model: "parakeet-tdt-0.6b-v3", language: null, auto_summary: false, highlights: [],
    ...overrides,
  };
}

export const goodCheck = {
  microphone: { written_seconds: 5, sound_detected: true, finalized: true, had_errors: false },
  system: { written_seconds: 5, sound_detected: true, finalized: true, had_errors: false },
};

// ---- the suite

// Starts the file server and one browser for the scenarios of the calling file (closed
// after them). `scenario(name, body)`: body gets the browser and returns the problems its
// page reported. `open_page(browser, { seed, clock, viewport, ready })`: a fresh context with the
// scripted core seeded from `seed` (time standing still at T0 unless `clock` is false),
// once start-up has run (`ready` false: once the page has loaded, for a start-up that waits
// on a held reply).
export function scripted_suite() {
  let browser;
  let origin;
  const server = createServer(serve);
  // The browser's files stay in a folder of this run, removed at the end.
  const browserTmp = mkdtempSync(join(process.env.TOVALMIE_TEST_TMP ?? tmpdir(), "tovalmie-page-"));
  before(async () => {
    await new Promise((done) => server.listen(0, "127.0.0.1", done));
    origin = `http://127.0.0.1:${server.address().port}`;
    browser = await chromium.launch({
      executablePath: browserPath,
      env: browser_env(browserTmp),
      headless: true,
      args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run",
        "--autoplay-policy=no-user-gesture-required", "--mute-audio"],
    });
  });
  after(async () => {
    await browser?.close();
    server.close();
    rmSync(browserTmp, { recursive: true, force: true });
  });

  const scenario = (name, body) => test(name, async () => {
    assert.deepEqual(await body(browser), [], "console errors or policy violations");
  });

  async function open_page(browser, { seed = {}, clock = true, viewport = { width: 1180, height: 780 }, ready = true } = {}) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    if (clock) {
      // Time stands still at T0 and moves only when a scenario runs the clock. The
      // clock runs between install and pause, so it starts well before T0: a slow
      // machine must not already be past it.
      await page.clock.install({ time: T0 - 3_600_000 });
      await page.clock.pauseAt(T0);
    }
    await context.addInitScript((value) => { window.__seed = value; }, seed);
    await context.addInitScript({ content: coreScript });
    await page.goto(`${origin}/`);
    if (ready) await page.waitForFunction(() => document.body.dataset.ready === "true", null, { polling: 50 });
    return { context, page, problems };
  }

  return { scenario, open_page };
}

// ---- small helpers

export const text = (page, id) => page.evaluate((el) => document.getElementById(el).textContent, id);
export const shown = (page, id) => page.evaluate((el) => {
  for (let node = document.getElementById(el); node; node = node.parentElement) {
    if (node.classList?.contains("hidden")) return false;
  }
  return true;
}, id);
export const core = (page, fn, arg) => page.evaluate(fn, arg);
export const calls = (page, cmd) => page.evaluate((name) => window.__core.count(name), cmd);
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { polling: 50, timeout: 30_000 });
// Lets the page's awaited replies and renders run without moving its clock.
export const settle = (page) => page.evaluate(() => new Promise((done) => queueMicrotask(done))).then(() => page.waitForTimeout(30));

// Light and dark at each window size: build/screenshots/<name>-<theme>-<width>.png for the
// window's height of 780 px, <name>-<theme>-<width>x<height>.png for other heights. By
// default the window's width and 1000 px, where the sidebar turns into a rail.
export async function shoot(page, name, sizes = [[1180, 780], [1000, 780]]) {
  mkdirSync(shotsDir, { recursive: true });
  await page.evaluate(() => document.activeElement?.blur());
  const before = page.viewportSize();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForTimeout(300); // colour transitions
      const size = height === 780 ? `${width}` : `${width}x${height}`;
      await page.screenshot({ path: join(shotsDir, `${name}-${scheme}-${size}.png`) });
    }
  }
  await page.setViewportSize(before);
  await page.emulateMedia({ colorScheme: "light" });
}
