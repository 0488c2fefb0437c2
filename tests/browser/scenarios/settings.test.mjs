// The Settings page against the program itself: the six panels in both themes, the theme
// stored by the core, audio retention with its questions, the recording folder through
// the test shell's dialog, the mic check that stops when the user leaves, launch at
// login in this HOME's autostart folder, the other switches, and the update check (its
// replies scripted on the page's socket, since the release channel is not reachable here).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, realpathSync, rmdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { core, expect_text, load_page, visible_page, with_page } from "../harness.mjs";
import { seed_meetings } from "../library_fixture.mjs";

const PANELS = [
  // key, heading
  ["recording", "Recording"],
  ["transcription", "Transcription"],
  ["storage", "Storage"],
  ["intelligence", "Notes & actions"],
  ["general", "General"],
  ["about", "About"],
];

const stored = (app) => JSON.parse(readFileSync(join(app.data_dir, "settings.json"), "utf8"));

// Waits until settings.json holds `expected` for each of its keys.
async function expect_stored(app, expected, timeout = 10_000) {
  const give_up = Date.now() + timeout;
  for (;;) {
    const now = stored(app);
    const seen = Object.fromEntries(Object.keys(expected).map((key) => [key, now[key]]));
    try {
      assert.deepEqual(seen, expected);
      return;
    } catch (error) {
      if (Date.now() > give_up) throw error;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

const settings_fn = (page, name, ...args) =>
  page.evaluate(async ([n, a]) => (await import("/src/settings.js"))[n](...a), [name, args]);

async function open_panel(page, key) {
  if ((await visible_page(page))[0] !== "settings") await page.click("#open-settings-button");
  await page.click(`[data-settings-panel='${key}']`);
}

// The commands the page sends on its socket, in order.
function record_commands(page) {
  const sent = [];
  page.on("websocket", (socket) => socket.on("framesent", ({ payload }) => {
    try {
      const message = JSON.parse(String(payload));
      if (message.cmd) sent.push(message);
    } catch {
      // not a command
    }
  }));
  return sent;
}

test("the six panels in both themes; Dark chosen in General is stored by the page and the core", () =>
  with_page({}, async ({ app, page, shot }) => {
    await page.click("#open-settings-button");
    for (const [key, heading] of PANELS) {
      await open_panel(page, key);
      const shown = await page.$$eval(".settings-panel:not(.hidden)", (panels) => panels.map((p) => p.dataset.settingsContent));
      assert.deepEqual(shown, [key]);
      assert.equal(await page.getAttribute(`[data-settings-panel='${key}']`, "aria-current"), "true");
      assert.equal(await page.locator("#settings-nav [aria-current]").count(), 1);
      await expect_text(page, `[data-settings-content='${key}'] .settings-heading`, heading);
      await shot(`settings-${key}-light-1180`);
    }
    // Notes & actions: the chosen prompts by name, and Customize opens their dialog.
    await open_panel(page, "intelligence");
    await expect_text(page, "#settings-actions-copy", "Summary, Action items.");
    await page.click("#settings-customize-actions-button");
    await page.waitForSelector("#action-settings-dialog[open]");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("#action-settings-dialog").open);
    // The calendar features are absent: their panel and button stay hidden.
    assert.equal(await page.isVisible("[data-settings-panel='integrations']"), false);
    await expect_text(page, "#settings-sidebar-version", "v0.3.4");
    await expect_text(page, "#settings-version-label", "Tovalmie v0.3.4");

    await open_panel(page, "general");
    await page.check("#theme-dark");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("tovalmie-theme")), "dark");
    await expect_stored(app, { theme: "dark" });
    for (const [key] of PANELS) {
      await open_panel(page, key);
      await shot(`settings-${key}-dark-1180`);
    }
    await page.setViewportSize({ width: 1000, height: 780 });
    await open_panel(page, "general");
    await shot("settings-general-dark-1000");

    await page.check("#theme-light");
    await expect_stored(app, { theme: "light" });
    assert.equal(await page.getAttribute("html", "data-theme"), "light");

    // An unknown panel falls back to Recording.
    await settings_fn(page, "select_settings_panel", "billing");
    assert.deepEqual(await page.$$eval(".settings-panel:not(.hidden)", (p) => p.map((x) => x.dataset.settingsContent)), ["recording"]);
  }));

test("audio retention asks only when it deletes more, declining restores the list, text keeps the count", () =>
  with_page({}, async ({ app, page, reload }) => {
    seed_meetings(app, [
      { id: "m1", title: "Weekly sync", segments: [[0, 3, "Hello there"]] },
      { id: "m2", title: "Planning", segments: [[0, 2, "Ship it"]] },
    ]);
    await reload();
    await open_panel(page, "storage");
    const select = "#settings-audio-retention-select";
    const usage = await page.waitForFunction(() => {
      const text = document.querySelector("#settings-storage-usage").textContent;
      return text !== "Calculating…" && text;
    });
    assert.match(await usage.jsonValue(), /^\d+ MB across 2 meetings$/);
    assert.equal(await page.inputValue(select), "0");

    const confirm_open = () => page.evaluate(() => document.querySelector("#confirm-dialog").open);
    const steps = [
      // choice, question asked (null: none), answer, list afterwards, stored afterwards
      ["10", "Keep audio for the last 10 meetings only?", false, "0", { delete_audio_after_transcript: false, audio_retention_count: 0 }],
      ["10", "Keep audio for the last 10 meetings only?", true, "10", { delete_audio_after_transcript: false, audio_retention_count: 10 }],
      ["25", null, null, "25", { delete_audio_after_transcript: false, audio_retention_count: 25 }],
      ["text", "Keep only transcripts and text?", true, "text", { delete_audio_after_transcript: true, audio_retention_count: 25 }],
      ["10", null, null, "10", { delete_audio_after_transcript: false, audio_retention_count: 10 }],
    ];
    for (const [choice, question, answer, shown, saved] of steps) {
      const label = `choosing ${choice}`;
      await page.selectOption(select, choice);
      if (question) {
        await page.waitForSelector("#confirm-dialog[open]");
        assert.equal(await page.textContent("#confirm-dialog-title"), question, label);
        assert.equal(await page.evaluate(() => document.querySelector("#confirm-dialog").classList.contains("danger")), true);
        await page.click(answer ? "#confirm-dialog-accept" : "#confirm-dialog-cancel");
      }
      await expect_stored(app, saved);
      await page.waitForFunction(([s, v]) => document.querySelector(s).value === v, [select, shown]);
      assert.equal(await confirm_open(), false, label);
      if (choice === "text") {
        // Both seeded meetings have a transcript: their audio goes at once.
        await expect_text(page, "#toast-message", "Removed audio from 2 meetings. Their transcripts and notes are kept.");
        await expect_text(page, "#audio-retention-copy",
          "Audio is deleted once its transcript is ready, which saves the most space. You can no longer play or retranscribe those meetings. Failed or empty transcriptions keep their audio so you can retry.");
        await expect_text(page, "#settings-storage-usage", "0 MB across 2 meetings");
      }
    }
    await expect_text(page, "#audio-retention-copy",
      "Older meetings keep their transcript, notes and highlights. Only the audio files are removed.");
  }));

test("the recording folder is chosen through the folder dialog, reset, and left alone when cancelled", () =>
  with_page({ args: ["--test-shell"] }, async ({ app, page }) => {
    const folder = join(app.tmp, "My Recordings");
    mkdirSync(folder);
    await open_panel(page, "storage");
    await expect_text(page, "#settings-recording-location", "App data folder (default)");
    assert.equal(await page.isVisible("#reset-recording-location-button"), false);

    await core(page, "test_shell_answer_dialog", { path: folder });
    await page.click("#choose-recording-location-button");
    await expect_text(page, "#toast-message", "New recordings will be stored in the selected folder.");
    await expect_text(page, "#settings-recording-location", folder);
    assert.equal(await page.getAttribute("#settings-recording-location", "title"), folder);
    assert.equal(realpathSync(stored(app).recording_directory), realpathSync(folder));
    assert.equal(await page.isVisible("#reset-recording-location-button"), true);

    // A cancelled dialog changes nothing.
    await core(page, "test_shell_answer_dialog", { path: null });
    await page.click("#choose-recording-location-button");
    await core(page, "get_settings");
    assert.equal(realpathSync(stored(app).recording_directory), realpathSync(folder));
    await expect_text(page, "#settings-recording-location", folder);

    // The core's refusal reaches the user after the lead-in.
    await core(page, "test_shell_answer_dialog", { path: "relative/folder" });
    await page.click("#choose-recording-location-button");
    await expect_text(page, "#toast-error-message",
      "Could not use that folder: Could not use that recording folder: the path must be absolute");
    await expect_text(page, "#settings-recording-location", folder);

    await page.click("#reset-recording-location-button");
    await expect_text(page, "#toast-message", "New recordings will use the default app data folder.");
    await expect_text(page, "#settings-recording-location", "App data folder (default)");
    await expect_stored(app, { recording_directory: null });
    assert.equal(await page.isVisible("#reset-recording-location-button"), false);
  }));

test("the mic check listens, stops when the user leaves Settings; an unplugged microphone stays listed", () =>
  with_page({ sound: true, load: false }, async ({ app, page, shot }) => {
    const sent = record_commands(page);
    await load_page(page, app);
    await open_panel(page, "recording");
    const options = () => page.$$eval("#settings-microphone-select option", (o) => o.map((x) => x.textContent));
    await page.waitForFunction(() => document.querySelector("#settings-microphone-select").options.length > 1);
    assert.deepEqual(await options(), ["System default · Test_Mic", "Test_Mic"]);
    assert.deepEqual(await page.$$eval("#home-microphone-select option", (o) => o.map((x) => x.textContent)),
      ["System default · Test_Mic", "Test_Mic"]);

    await page.click("#settings-mic-test-button");
    await expect_text(page, "#settings-mic-test-button", "Stop");
    assert.equal(await page.isVisible("#settings-mic-test-meter"), true);
    await page.waitForFunction(() => /^Listening… your voice is (quiet|low|clear|strong)\.$/
      .test(document.querySelector("#settings-mic-test-copy").textContent));
    await shot("settings-mic-check-light-1180");

    const before = sent.length;
    await page.click("#nav-home");
    await page.waitForFunction(() => document.querySelector("#settings-mic-test-button").textContent === "Test");
    await expect_text(page, "#settings-mic-test-copy", "Make sure your microphone is picking you up.");
    assert.equal(await page.isVisible("#settings-mic-test-meter"), false);
    const give_up = Date.now() + 5_000;
    while (!sent.slice(before).some((m) => m.cmd === "stop_mic_test") && Date.now() < give_up) await new Promise((r) => setTimeout(r, 50));
    assert.ok(sent.slice(before).some((m) => m.cmd === "stop_mic_test"), "leaving Settings sends stop_mic_test");
    // Nothing polls the level any more.
    const polls = sent.filter((m) => m.cmd === "get_mic_test_level").length;
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(sent.filter((m) => m.cmd === "get_mic_test_level").length, polls);
    assert.equal((await core(page, "get_mic_test_level")).ok, 0);

    // Leaving for Home and starting its test at once: the check's stop runs first, so the
    // Home test is the one left running.
    await open_panel(page, "recording");
    await page.click("#settings-mic-test-button");
    await expect_text(page, "#settings-mic-test-button", "Stop");
    const mark = sent.length;
    await page.click("#nav-home");
    await page.click("#home-mic-test-button");
    await expect_text(page, "#home-mic-test-label", "Stop test");
    const order = sent.slice(mark).map((m) => m.cmd).filter((c) => c === "start_mic_test" || c === "stop_mic_test");
    assert.deepEqual(order, ["stop_mic_test", "start_mic_test"]);
    await page.click("#home-mic-test-button");
    await expect_text(page, "#home-mic-test-label", "Test microphone");

    // The chosen microphone goes away: it stays listed as unavailable, still chosen.
    await open_panel(page, "recording");
    await page.selectOption("#settings-microphone-select", "Test_Mic");
    const pactl = spawnSync("pactl", ["unload-module", "module-remap-source"], { env: { ...process.env, ...app.sound.env }, encoding: "utf8" });
    assert.equal(pactl.status, 0, pactl.stderr);
    await page.focus("#settings-microphone-select");
    await page.waitForFunction(() => [...document.querySelectorAll("#settings-microphone-select option")]
      .some((o) => o.textContent === "Test_Mic · Unavailable"));
    assert.deepEqual(await options(), ["System default microphone", "Test_Mic · Unavailable"]);
    assert.equal(await page.inputValue("#settings-microphone-select"), "Test_Mic");
    assert.equal(await page.inputValue("#home-microphone-select"), "Test_Mic");
  }));

// Holds each "is_autostart_enabled" of the page back `delay` ms on its way to the core, as
// a busy machine does, and counts the questions and the core's answers.
async function hold_autostart_queries(page, delay) {
  const counts = { asked: 0, answered: 0 };
  const ids = new Set();
  const parse = (text) => {
    try {
      return JSON.parse(String(text));
    } catch {
      return null;
    }
  };
  await page.routeWebSocket(/\/ws/, (socket) => {
    const server = socket.connectToServer();
    socket.onMessage((text) => {
      const message = parse(text);
      if (message?.cmd !== "is_autostart_enabled") return server.send(text);
      ids.add(message.id);
      counts.asked += 1;
      setTimeout(() => server.send(text), delay);
    });
    server.onMessage((text) => {
      if (ids.delete(parse(text)?.id)) counts.answered += 1;
      socket.send(text);
    });
  });
  return counts;
}

test("launch at login writes and removes the autostart entry; the other switches are saved by the core", () =>
  with_page({ load: false }, async ({ app, page, shot }) => {
    const entry = join(app.home, ".config", "autostart", "app.tovalmie.desktop.desktop");
    const autostart = await hold_autostart_queries(page, 300);
    // After a click the page draws the switch again from a fresh question: waits until that
    // question was asked after `asked` questions and all are answered.
    const asked_again = async (asked) => {
      const give_up = Date.now() + 30_000;
      while (!(autostart.asked > asked && autostart.answered === autostart.asked) && Date.now() < give_up) {
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.ok(autostart.asked > asked && autostart.answered === autostart.asked, "the page asks again after the click");
    };
    await load_page(page, app);
    await open_panel(page, "general");
    await expect_text(page, "#settings-launch-login-copy", "Ready before your first meeting.");
    assert.equal(await page.isChecked("#settings-launch-login-toggle"), false);

    await page.click("#settings-launch-login-toggle");
    await expect_text(page, "#toast-message", "Tovalmie will start when you sign in.");
    assert.equal(existsSync(entry), true);
    await page.waitForFunction(() => document.querySelector("#settings-launch-login-toggle").checked);
    const asked = autostart.asked;
    await page.click("#settings-launch-login-toggle");
    await expect_text(page, "#toast-message", "Tovalmie will no longer start at login.");
    assert.equal(existsSync(entry), false);
    // The entry changes only once the page's question about the old one was answered.
    await asked_again(asked);
    assert.equal(await page.isChecked("#settings-launch-login-toggle"), false);

    // Where the entry cannot be written, the core's sentence shows and the switch stays off;
    // then the switch says what is wrong with the entry, until the user mends it.
    mkdirSync(entry);
    await page.click("#settings-launch-login-toggle");
    await page.waitForFunction(() => document.querySelector("#toast-error-message").textContent !== "");
    assert.match(await page.textContent("#toast-error-message"), /autostart/);
    await expect_text(page, "#settings-launch-login-copy", `Could not read the autostart file ${entry}: Is a directory (os error 21)`);
    assert.equal(await page.isChecked("#settings-launch-login-toggle"), false);
    assert.equal(await page.isDisabled("#settings-launch-login-toggle"), true);
    await page.click("#dismiss-toast");
    await page.$eval("#settings-launch-login-toggle", (toggle) => toggle.scrollIntoView({ block: "center" }));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(`settings-launch-login-unreadable-${scheme}-1180`);
    }
    await page.emulateMedia({ colorScheme: "light" });
    rmdirSync(entry);
    await page.click("#nav-home");
    await open_panel(page, "general");
    await expect_text(page, "#settings-launch-login-copy", "Ready before your first meeting.");
    assert.equal(await page.isDisabled("#settings-launch-login-toggle"), false);

    const switches = [
      // switch, stored key, value after the click, toast
      ["#settings-hide-dock-icon-toggle", "hide_dock_icon", true, "Tovalmie will stay available from the system tray."],
      ["#settings-hide-dock-icon-toggle", "hide_dock_icon", false, "Tovalmie is visible in the taskbar."],
      ["#settings-silent-toggle", "silent_mode_enabled", true, "Silent mode on. Notifications are paused until you turn it off."],
      ["#settings-notifications-toggle", "notifications_enabled", false, null],
    ];
    for (const [selector, key, value, toast] of switches) {
      await page.click(selector);
      await expect_stored(app, { [key]: value });
      if (toast) await expect_text(page, "#toast-message", toast);
      assert.equal(await page.isChecked(selector), value, selector);
    }
    await expect_text(page, "#settings-app-presence-copy", "Keep Tovalmie in both the taskbar and system tray.");
    await page.click("#settings-hide-dock-icon-toggle");
    await expect_text(page, "#settings-app-presence-copy", "Hidden from the taskbar; Tovalmie stays available in the system tray.");
    // Silent mode shows on Home and on the console too.
    assert.equal(await page.isChecked("#home-silent-toggle"), true);
    assert.equal(await page.isChecked("#console-silent-toggle"), true);
    await shot("settings-general-switches-light-1180");

    // The consent reminder is the page's own preference (this user had dismissed it).
    await open_panel(page, "recording");
    const consent = () => page.evaluate(() => localStorage.getItem("tovalmie-recording-consent-reminder-v1"));
    assert.equal(await consent(), "dismissed");
    assert.equal(await page.isChecked("#settings-consent-toggle"), false);
    await page.click("#settings-consent-toggle");
    await expect_text(page, "#toast-message", "The consent reminder shows before each recording.");
    assert.equal(await consent(), "shown");
    await page.click("#settings-consent-toggle");
    await expect_text(page, "#toast-message", "The consent reminder is off.");
    assert.equal(await consent(), "dismissed");
    assert.equal(await page.isChecked("#settings-consent-toggle"), false);
  }));

// Answers "force_check_update" and "open_url" on the page's socket from `script`; every
// other command goes to the program.
async function script_update_replies(page, script) {
  const calls = [];
  await page.routeWebSocket(/\/ws/, (socket) => {
    const server = socket.connectToServer();
    socket.onMessage((text) => {
      let message = null;
      try {
        message = JSON.parse(String(text));
      } catch {
        // not a command
      }
      if (message && (message.cmd === "force_check_update" || message.cmd === "open_url")) {
        calls.push(message);
        const reply = message.cmd === "open_url" ? { ok: null } : script.shift();
        socket.send(JSON.stringify({ id: message.id, ...reply }));
      } else {
        server.send(text);
      }
    });
  });
  return calls;
}

test("the update check: up to date for 2.2 s, a failure offers Try again, a build without checks says so, a new version opens the one release page", () =>
  with_page({ load: false }, async ({ app, page, shot }) => {
    const script = [
      { ok: { update_available: false, current_version: "0.3.4", latest_version: "0.3.4", description: null } },
      { err: "Could not resolve host" },
      // The core's answer in a build made without a release address.
      { err: "Update checks are not set up in this build" },
      { ok: { update_available: true, current_version: "0.3.4", latest_version: "0.4.0", description: "Faster start. ",
        url: "https://elsewhere.example/download" } },
    ];
    const calls = await script_update_replies(page, script);
    await page.clock.install();
    await load_page(page, app);
    await open_panel(page, "about");
    const button = "#check-settings-update-button";
    await expect_text(page, "#settings-update-copy", "Preview release channel");
    // From here the page's timers move only by runFor, however slow the machine is.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));

    await page.click(button);
    await expect_text(page, "#settings-update-copy", "Up to date · Tovalmie 0.3.4");
    await expect_text(page, button, "Up to date");
    assert.equal(await page.isDisabled(button), true);
    await page.clock.runFor(2_100);
    assert.equal(await page.isDisabled(button), true);
    await page.clock.runFor(200);
    await expect_text(page, button, "Check for updates");
    assert.equal(await page.isDisabled(button), false);

    await page.click(button);
    await expect_text(page, "#settings-update-copy", "Could not reach the Tovalmie release channel.");
    await expect_text(page, button, "Try again");
    await expect_text(page, "#toast-error-message", "Could not check for updates: Could not resolve host");
    assert.equal(await page.isDisabled(button), false);

    await page.click(button);
    await expect_text(page, "#toast-error-message", "Could not check for updates: Update checks are not set up in this build");
    await expect_text(page, "#settings-update-copy", "Update checks are not set up in this build.");
    await expect_text(page, button, "Check for updates");
    assert.equal(await page.isDisabled(button), false);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(`settings-about-no-update-checks-${scheme}-1180`);
    }
    await page.emulateMedia({ colorScheme: "light" });

    await page.click(button);
    await expect_text(page, "#settings-update-copy", "Version 0.4.0 is available. Faster start.");
    await expect_text(page, button, "View release");
    await shot("settings-about-update-light-1180");
    await page.click(button);
    await page.waitForFunction(() => true);
    const give_up = Date.now() + 5_000;
    while (!calls.some((c) => c.cmd === "open_url") && Date.now() < give_up) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(calls.map((c) => c.cmd),
      ["force_check_update", "force_check_update", "force_check_update", "force_check_update", "open_url"]);
    assert.deepEqual(calls[4].args, { url: "https://tovalmie.app/releases" });
  }));
