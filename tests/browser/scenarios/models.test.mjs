// The speech model in the page against the program itself: a model host on this computer
// serves the Medium archive (made here from the generated level model), first damaged,
// then stalling halfway until the user cancels, then whole from where the download
// stopped; a build without the Medium archive offers High quality from every download
// button; and a second installed model is made the current one.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { TEST_MODELS, core, expect_text, load_page, with_page } from "../harness.mjs";
import { LEVEL_MODEL_FILES as LEVEL_FILES } from "../library_fixture.mjs";

const MEDIUM = "parakeet-tdt-0.6b-v3";
const HIGH = "parakeet-tdt-0.6b-v3-quality";

// The Medium archive: one top folder holding the model's files.
function make_archive() {
  const dir = mkdtempSync(join(process.env.TOVALMIE_TEST_TMP ?? tmpdir(), "tovalmie-archive-"));
  try {
    mkdirSync(join(dir, "parakeet-v3-int8"));
    for (const [name, source] of Object.entries(LEVEL_FILES)) copyFileSync(join(TEST_MODELS, source), join(dir, "parakeet-v3-int8", name));
    const made = spawnSync("tar", ["-czf", join(dir, "model.tar.gz"), "-C", dir, "parakeet-v3-int8"]);
    if (made.status !== 0) throw new Error(`tar failed: ${made.stderr}`);
    return readFileSync(join(dir, "model.tar.gz"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Serves the archive by the next behaviour in `plan`: "damaged" (one byte changed),
// "stall" (half of it, then nothing until the client goes), "whole" (honours Range).
async function start_model_host(archive) {
  const plan = [];
  const requests = [];
  const server = createServer((request, response) => {
    const mode = plan.shift() ?? "whole";
    const range = /bytes=(\d+)-/.exec(request.headers.range ?? "");
    requests.push({ mode, range: request.headers.range ?? null });
    if (mode === "damaged") {
      const bytes = Buffer.from(archive);
      bytes[bytes.length >> 1] ^= 0xff;
      response.writeHead(200, { "Content-Length": bytes.length });
      response.end(bytes);
      return;
    }
    if (mode === "stall") {
      response.writeHead(200, { "Content-Length": archive.length });
      // Progress is reported at most every 100 ms while bytes arrive: the second half of
      // the half comes later, so the page hears of it.
      const half = archive.length >> 1;
      response.write(archive.subarray(0, half >> 1));
      setTimeout(() => response.write(archive.subarray(half >> 1, half)), 400);
      return; // held open until the client gives up
    }
    const start = range ? Number(range[1]) : 0;
    if (start > 0) {
      response.writeHead(206, {
        "Content-Length": archive.length - start, "Content-Range": `bytes ${start}-${archive.length - 1}/${archive.length}`,
      });
    } else {
      response.writeHead(200, { "Content-Length": archive.length });
    }
    response.end(archive.subarray(start));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    plan,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

const ERRORS = {
  damaged: "The download was damaged. Try again to download a fresh copy.",
  cancelled: "Download cancelled. Try again when you are ready; partial downloads resume when supported.",
};

test("the user downloads the model: a damaged copy, a cancel halfway, then a retry that finishes", async () => {
  const archive = make_archive();
  const host = await start_model_host(archive);
  try {
    const env = {
      TOVALMIE_TEST_MODEL_HOST: host.url,
      TOVALMIE_TEST_MODEL_SHA256: createHash("sha256").update(archive).digest("hex"),
    };
    await with_page({ args: ["--test-shell"], env }, async ({ page, shot, app }) => {
      await expect_text(page, "#home-model-state",
        "Parakeet speech model · 456 MB download. Downloads once, then transcribes offline.");
      await expect_text(page, "#sidebar-model-line", "Parakeet not downloaded");
      assert.equal(await page.locator("#sidebar-model-dot.pending").count(), 1);
      await expect_text(page, "#home-download-model-button", "Download Parakeet");

      host.plan.push("damaged");
      await page.click("#home-download-model-button");
      await expect_text(page, "#home-model-state", ERRORS.damaged, 30_000);
      await expect_text(page, "#home-download-model-button", "Try again");

      host.plan.push("stall");
      await page.click("#home-download-model-button");
      await page.waitForFunction(() => /^Downloading Parakeet V3 · Medium quality · \d+% · \d+ MB of \d+ MB$/
        .test(document.querySelector("#home-model-state").textContent), null, { timeout: 30_000 });
      const percent = (await page.textContent("#home-model-state")).match(/ (\d+)% /)[1];
      assert.ok(Number(percent) >= 49 && Number(percent) <= 50, `${percent}% of a download held at half`);
      await expect_text(page, "#sidebar-model-line", "Downloading Parakeet…");
      assert.equal(await page.locator("#home-download-model-button").isDisabled(), true);
      assert.equal(await page.locator("#home-model-progress").isVisible(), true);
      assert.equal(await page.$eval("#home-model-progress .progress-bar", (bar) => bar.style.width), `${percent}%`);
      await shot("home-model-downloading-light-1180");
      // The Settings panel shows the same download, its cards locked meanwhile.
      await page.click("#home-model-link");
      await page.waitForSelector("#settings-model-progress:not(.hidden)");
      assert.equal(await page.textContent("#settings-model-copy"), await page.textContent("#home-model-state"));
      assert.deepEqual(await page.$$eval("#settings-model-options button", (b) => b.map((x) => x.disabled)), [true, true]);
      // "Cancel download" starts where the progress bar starts and is as wide as its text
      // (and its border).
      const { bar, cancel, label } = await page.evaluate(() => {
        const button = document.getElementById("settings-cancel-model-button");
        const range = document.createRange();
        range.selectNodeContents(button);
        return {
          bar: document.getElementById("settings-model-progress").getBoundingClientRect().left,
          cancel: button.getBoundingClientRect().toJSON(), label: range.getBoundingClientRect().width,
        };
      });
      assert.equal(cancel.left, bar);
      assert.ok(cancel.width - label <= 2, `the button is ${cancel.width} px wide around ${label} px of text`);
      await shot("settings-model-downloading-light-1180");
      await page.emulateMedia({ colorScheme: "dark" });
      await shot("settings-model-downloading-dark-1180");
      await page.emulateMedia({ colorScheme: "light" });
      await page.click("#nav-home");

      await page.click("#home-cancel-model-button");
      await expect_text(page, "#home-model-state", ERRORS.cancelled, 30_000);
      assert.equal(await page.locator("#home-cancel-model-button").isVisible(), false);

      host.plan.push("whole");
      await page.click("#home-download-model-button");
      // The settings already name this model, so no selection (and no toast) follows.
      await expect_text(page, "#home-model-state", "Ready offline · Parakeet V3 · Medium quality. Transcription begins after Stop.",
        30_000);
      await expect_text(page, "#sidebar-model-line", "Parakeet V3 · on this computer");
      assert.equal(await page.locator("#sidebar-model-dot.pending").count(), 0);
      assert.equal(await page.locator("#home-download-model-button").isVisible(), false);
      assert.equal((await core(page, "list_models")).ok.find((m) => m.id === MEDIUM).downloaded, true);
      // The retry went on from where the cancelled download stopped.
      assert.deepEqual(host.requests.map((r) => r.mode), ["damaged", "stall", "whole"]);
      assert.match(host.requests[2].range ?? "", /^bytes=[1-9]\d*-$/);
      assert.ok(app);
    });
  } finally {
    await host.close();
  }
});

test("a build without the Medium archive: Home's and Settings' buttons and Try again all ask for High quality", async () => {
  // High quality's files: the first request fails, later ones are held open (a download
  // that runs until it is cancelled).
  const requests = [];
  const held = [];
  const host = createServer((request, response) => {
    requests.push(request.url);
    if (requests.length === 1) {
      response.writeHead(404, { "Content-Length": 0 });
      response.end();
      return;
    }
    response.writeHead(200, { "Content-Length": 41_770_866 });
    held.push(response);
  });
  await new Promise((resolve) => host.listen(0, "127.0.0.1", resolve));
  const env = { TOVALMIE_TEST_MODEL_HOST: `http://127.0.0.1:${host.address().port}`, TOVALMIE_TEST_MODEL_NO_ARCHIVE: "1" };
  const offer = "Parakeet speech model · 2550 MB download. Downloads once, then transcribes offline.";
  const asked = [];
  const asked_for = async (count) => {
    const give_up = Date.now() + 30_000;
    while (asked.length < count && Date.now() < give_up) await new Promise((resolve) => setTimeout(resolve, 50));
    return asked;
  };
  try {
    await with_page({ args: ["--test-shell"], env, load: false }, async ({ app, page, shot }) => {
      // The ids the page asks to download, as the page sends them.
      page.on("websocket", (socket) => socket.on("framesent", ({ payload }) => {
        const message = /"cmd":"download_model"/.test(String(payload)) ? JSON.parse(String(payload)) : null;
        if (message) asked.push(message.args.id);
      }));
      await load_page(page, app);
      assert.match((await core(page, "list_models")).ok.find((m) => m.id === MEDIUM).download_unavailable ?? "",
        /^This build cannot download /);
      await expect_text(page, "#home-model-state", offer);
      await expect_text(page, "#home-download-model-button", "Download Parakeet");
      await shot("home-model-offer-light-1180");
      await page.emulateMedia({ colorScheme: "dark" });
      await shot("home-model-offer-dark-1180");
      await page.emulateMedia({ colorScheme: "light" });

      await page.click("#home-download-model-button");
      await expect_text(page, "#home-model-state",
        "Download interrupted. Check your connection and try again. Partial downloads resume when supported.", 30_000);
      await expect_text(page, "#home-download-model-button", "Try again");
      await page.click("#home-download-model-button");
      await expect_text(page, "#home-model-state", "Downloading Parakeet V3 · High quality…", 30_000);
      assert.deepEqual(await asked_for(2), [HIGH, HIGH]);
      await page.click("#home-cancel-model-button");
      await expect_text(page, "#home-model-state",
        "Download cancelled. Try again when you are ready; partial downloads resume when supported.", 30_000);

      // Settings › Transcription: the status card's button, and the cards, the same way.
      await page.click("#home-model-link");
      await page.waitForSelector("#settings-model-options .model-card");
      await expect_text(page, "#settings-download-model-button", "Try again");
      const cards = await page.$$eval("#settings-model-options .model-card button", (b) => b.map((x) => [x.textContent, x.disabled]));
      assert.deepEqual(cards, [["Not available in this build", true], ["Download and use · 2.55 GB", false]]);
      await page.click("#settings-download-model-button");
      await expect_text(page, "#settings-model-copy", "Downloading Parakeet V3 · High quality…", 30_000);
      assert.deepEqual(await asked_for(3), [HIGH, HIGH, HIGH]);
      await page.click("#settings-cancel-model-button");
      await expect_text(page, "#settings-model-copy",
        "Download cancelled. Try again when you are ready; partial downloads resume when supported.", 30_000);
      await shot("settings-model-offer-light-1180");
      await page.emulateMedia({ colorScheme: "dark" });
      await shot("settings-model-offer-dark-1180");
      // Nothing ever asked the host for the archive: every request was for High's files.
      assert.ok(requests.length >= 2 && requests.every((url) => url.startsWith("/quality/")), requests.join(", "));
    });
  } finally {
    for (const response of held) response.destroy();
    await new Promise((resolve) => {
      host.closeAllConnections();
      host.close(resolve);
    });
  }
});

test("the user makes the other installed model the current one and reads the model information", () =>
  with_page({ args: ["--test-shell"], models: { "parakeet-v3-int8": LEVEL_FILES, "parakeet-v3-fp32": LEVEL_FILES } },
    async ({ page, shot }) => {
      await expect_text(page, "#home-model-name", "Parakeet V3 · Medium");
      // Home's model link opens Settings at Transcription: the Medium card is in use, the
      // High card offers its use button, and the status group hides while all is well.
      await page.click("#home-model-link");
      await page.waitForSelector("#settings-model-options .model-card");
      const cards = await page.$$eval("#settings-model-options .model-card", (nodes) => nodes.map((n) => [
        n.querySelector("strong").textContent, n.querySelector(".model-card-tag")?.textContent ?? null,
        n.querySelector("button")?.textContent ?? null,
      ]));
      assert.deepEqual(cards, [["Medium quality", "In use", null], ["High quality", null, "Use high quality"]]);
      assert.equal(await page.locator("#settings-transcription-model").isHidden(), true);
      await shot("settings-transcription-light-1180");
      await page.click(`#settings-model-options [data-model-id="${HIGH}"]`);
      await expect_text(page, "#toast-message", "Parakeet V3 · High quality is ready.");
      await page.waitForFunction(() => document.querySelector("#settings-model-options .model-card.in-use strong")?.textContent === "High quality");
      await page.click("#nav-home");
      assert.equal((await core(page, "get_settings")).ok.model, HIGH);
      await expect_text(page, "#home-model-name", "Parakeet V3 · High");
      await expect_text(page, "#home-model-state", "Ready offline · Parakeet V3 · High quality. Transcription begins after Stop.");

      await page.click("#home-model-info-button");
      await page.waitForSelector("#model-info-dialog[open]");
      const entries = await page.$$eval("#model-info-list > li", (items) => items.map((li) => [
        li.querySelector("strong").textContent, li.querySelector(".model-info-state").textContent, li.classList.contains("current"),
      ]));
      assert.deepEqual(entries, [["High quality", "Current", true], ["Medium quality", "On this device", false]]);
      await shot("model-info-light-1180");
      await page.click("#close-model-info-dialog");
      await page.waitForSelector("#model-info-dialog:not([open])", { state: "attached" });
    }));
