// A new user's first start: the setup dialog and its steps, "Set up later" remembered,
// the consent reminder before recording, and the Home microphone test; against the
// program itself.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";
import { core, expect_text, expect_written, load_page, page_until, screenshot, with_page, shoot_themes } from "../harness.mjs";
import { LEVEL_MODEL, voice_wav } from "../library_fixture.mjs";


const FIRST_START = {};
const pref = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const step_buttons_disabled = (page) =>
  page.$$eval("#onboarding-steps [data-onboarding-step]", (buttons) => buttons.map((button) => button.disabled));

test("the first start opens setup at step 1; steps open one by one; Set up later survives a reload", () =>
  with_page({ prefs: FIRST_START, models: LEVEL_MODEL }, async ({ page, reload }) => {
    await page.waitForSelector("#onboarding-dialog[open]");
    await expect_text(page, "#onboarding-step-label", "Step 1 of 3 · Transcription quality");
    assert.deepEqual(await step_buttons_disabled(page), [false, true, true]);
    assert.ok(await page.isHidden("#onboarding-back-button"));
    // The medium model is on this device and in use.
    await expect_text(page, "#onboarding-model-options .quality-card.selected .quality-state", "On this device · in use");
    assert.equal(await page.isChecked("#onboarding-model-medium"), true);
    await expect_text(page, "#finish-onboarding-button", "Continue");
    await shoot_themes(page, "onboarding-model", [1180, 1000]);

    await page.click("#finish-onboarding-button");
    await expect_text(page, "#onboarding-step-label", "Step 2 of 3 · Audio access");
    assert.ok(await page.isVisible("#audio-permission-help"));
    // No sound server: the microphone cannot be verified.
    await expect_text(page, "#microphone-readiness-state", "Not verified");
    assert.deepEqual(await step_buttons_disabled(page), [false, false, true]);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "onboarding-setup-heading");
    await shoot_themes(page, "onboarding-audio", [1180, 1000]);

    await page.click("#finish-onboarding-button");
    await expect_text(page, "#finish-onboarding-button", "Finish without a test");
    await page.click("#onboarding-back-button");
    await expect_text(page, "#onboarding-step-label", "Step 2 of 3 · Audio access");
    assert.deepEqual(await step_buttons_disabled(page), [false, false, false], "going back keeps the furthest step");
    await page.click("#onboarding-step-0 button");
    await expect_text(page, "#onboarding-step-label", "Step 1 of 3 · Transcription quality");
    assert.ok(await page.$eval("#onboarding-step-1", (item) => !item.classList.contains("current")));

    await page.click("#skip-onboarding-button");
    await page.waitForSelector("#onboarding-dialog:not([open])", { state: "attached" });
    // The dialog's "close" event, which marks setup as seen, comes a task after it closes.
    await page.waitForFunction(() => localStorage.getItem("tovalmie-setup-seen") === "true", null, { timeout: 10_000 });
    assert.equal(await pref(page, "tovalmie-onboarding-v1"), null, "set up later is not finished setup");
    await reload();
    assert.equal(await page.$eval("#onboarding-dialog", (dialog) => dialog.open), false);

    // "Test setup" opens it at the first step not yet met.
    await page.click("#open-setup-button");
    await expect_text(page, "#onboarding-step-label", "Step 3 of 3 · Try it");
    // The dialog's record button: 46 px, the console's ink.
    assert.deepEqual(await page.$eval("#onboarding-test-button", (button) =>
      [button.offsetHeight, getComputedStyle(button).backgroundColor]), [46, "rgb(240, 239, 169)"]);
    await shoot_themes(page, "onboarding-try", [1180, 1000]);
    await page.click("#finish-onboarding-button");
    await page.waitForSelector("#onboarding-dialog:not([open])", { state: "attached" });
    assert.equal(await pref(page, "tovalmie-onboarding-v1"), "complete");
  }));

test("Continue on the first step with a model to download starts it and moves on at once", async () => {
  // A model host that takes the request and never answers: the download keeps running.
  const held = [];
  const host = createServer((request, response) => held.push(response));
  await new Promise((done) => host.listen(0, "127.0.0.1", done));
  try {
    await with_page({
      prefs: FIRST_START, args: ["--test-shell"],
      env: { TOVALMIE_TEST_MODEL_HOST: `http://127.0.0.1:${host.address().port}` },
    }, async ({ page, shot }) => {
      await page.waitForSelector("#onboarding-dialog[open]");
      await expect_text(page, "#finish-onboarding-button", "Download and continue");
      await expect_text(page, "#onboarding-next-reason", "The download runs in the background while you finish the other steps.");
      await page.click("#finish-onboarding-button");
      await expect_text(page, "#onboarding-step-label", "Step 2 of 3 · Audio access");
      await page.waitForSelector("#onboarding-download-status:not(.hidden)");
      await expect_text(page, "#onboarding-download-text", "Downloading Parakeet V3 · Medium quality…");
      assert.equal(await page.evaluate(async () => (await import("/src/state.js")).ui.downloadingModel), "parakeet-tdt-0.6b-v3");
      await shoot_themes(page, "onboarding-downloading");
      // The smallest window: the intro drops its platform paragraph, so the download line
      // stays whole; at this width the sidebar's rule does not hide the dialog's name.
      await page.setViewportSize({ width: 900, height: 620 });
      assert.equal(await page.isVisible("#onboarding-platform-intro"), false);
      const seen = await page.evaluate(() => {
        const intro = document.querySelector(".setup-intro").getBoundingClientRect();
        const text = document.getElementById("onboarding-download-bar").getBoundingClientRect();
        const mark = getComputedStyle(document.querySelector(".setup-intro .brand-mark"));
        return {
          bar: text.bottom <= intro.bottom && text.top >= intro.top,
          name: document.querySelector(".setup-intro .brand-name").getBoundingClientRect().width,
          mark: [mark.width, mark.backgroundColor],
        };
      });
      assert.ok(seen.bar, "the download bar is cut");
      assert.ok(seen.name > 50, "the name beside the mark is hidden");
      assert.deepEqual(seen.mark, ["30px", "rgba(0, 0, 0, 0.28)"]);
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        await shot(`onboarding-downloading-${scheme}-900x620`);
      }
      await page.setViewportSize({ width: 1180, height: 780 });
      await page.emulateMedia({ colorScheme: "light" });
      await page.click("#onboarding-back-button");
      await expect_text(page, "#onboarding-next-reason", "The download keeps running while you finish the other steps.");
      assert.ok(await page.isDisabled("#onboarding-model-medium"), "no other choice while it downloads");
      await core(page, "cancel_model_download", { id: "parakeet-tdt-0.6b-v3" });
      await expect_text(page, "#onboarding-model-copy",
        "Download cancelled. Try again when you are ready; partial downloads resume when supported.");
    });
  } finally {
    for (const response of held) response.destroy();
    host.close();
  }
});

test("the consent reminder: two quick requests share one dialog; Cancel stores nothing; Don’t show sticks", () =>
  with_page({ prefs: { "tovalmie-setup-seen": "true" }, sound: true, models: LEVEL_MODEL }, async ({ page, reload }) => {
    const ask_twice = () => page.evaluate(() => {
      const consent = window.__consent;
      window.__answers = Promise.all([consent.ask_recording_consent(), consent.ask_recording_consent()]);
    });
    await page.evaluate(async () => { window.__consent = await import("/src/consent.js"); });

    // Cancel with the box checked: no recording, nothing stored.
    await ask_twice();
    await page.waitForSelector("#recording-consent-dialog[open]");
    await shoot_themes(page, "consent-dialog");
    await page.check("#recording-consent-dismiss");
    await page.click("#recording-consent-dialog button[value=cancel]");
    assert.deepEqual(await page.evaluate(() => window.__answers), [false, false]);
    assert.equal(await pref(page, "tovalmie-recording-consent-reminder-v1"), null);

    // Escape answers no as well.
    await page.click("#empty-start-button");
    await page.waitForSelector("#recording-consent-dialog[open]");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#recording-consent-dialog:not([open])", { state: "attached" });
    assert.deepEqual(await core(page, "is_meeting_recording"), { ok: false });

    // Confirm with the box checked: one recording, and never asked again.
    await page.click("#empty-start-button");
    await page.waitForSelector("#recording-consent-dialog[open]");
    assert.equal(await page.isChecked("#recording-consent-dismiss"), false, "the box starts cleared each time");
    await page.check("#recording-consent-dismiss");
    await page.click("#recording-consent-confirm");
    await page.waitForSelector("#recording-console:not(.hidden)");
    assert.equal((await core(page, "list_meetings")).ok.length, 1);
    assert.equal(await pref(page, "tovalmie-recording-consent-reminder-v1"), "dismissed");
    await page.click("#stop-meeting-button");
    await page.waitForFunction(() => document.getElementById("recording-console").classList.contains("hidden"));
    await page_until(page, "the transcript", async () => (await import("/src/state.js")).ui.processing === false);

    await reload();
    await page.evaluate(async () => {
      window.__answer = await (await import("/src/consent.js")).ask_recording_consent();
    });
    assert.equal(await page.evaluate(() => window.__answer), true);
    assert.equal(await page.$eval("#recording-consent-dialog", (dialog) => dialog.open), false);
  }));

test("the Home mic test listens, confirms a heard microphone, and stops after 12 s or on blur", () =>
  with_page({ sound: true, load: false }, async ({ app, page }) => {
    await page.clock.install();
    await load_page(page, app);
    await page.click("#home-mic-test-button");
    await expect_text(page, "#home-mic-test-label", "Stop test");
    await expect_text(page, "#home-mic-status", "quiet");
    assert.ok(await page.$eval("#home-mic-meter", (meter) => meter.classList.contains("live")));
    // Home's meters follow the level in 0.12 s, live or not.
    assert.equal(await page.$eval("#home-mic-meter span", (bar) => getComputedStyle(bar).transitionDuration), "0.12s, 0.12s");
    // A heard microphone marks the card's item done for good.
    await page.evaluate(async () => (await import("/src/microphones.js")).mark_source_confirmed("tovalmie-mic-confirmed"));
    await expect_text(page, "#setup-count", "1 of 3");
    await shoot_themes(page, "home-mic-test");
    await page.clock.runFor(12_100);
    await expect_text(page, "#home-mic-test-label", "Test microphone");
    await expect_text(page, "#home-mic-status", "Ready");
    await expect_text(page, "#setup-mic-copy", "Tovalmie heard you. Test again after changing microphones.");

    await page.click("#home-mic-test-button");
    await expect_text(page, "#home-mic-test-label", "Stop test");
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await expect_text(page, "#home-mic-test-label", "Test microphone");
    assert.ok(await page.$eval("#home-mic-meter", (meter) => !meter.classList.contains("live")));
  }));


test("a new user: setup, consent, a test recording, notes from their AI, and their own shortcut", () =>
  with_page({ prefs: FIRST_START, sound: true, models: LEVEL_MODEL, args: ["--test-shell"] }, async ({ app, page }) => {
    // Setup: the model is here, the microphone is listed; on to the test recording.
    await page.waitForSelector("#onboarding-dialog[open]");
    await page.click("#finish-onboarding-button");
    await expect_text(page, "#microphone-readiness-state", "Allowed");
    await page.click("#recheck-permissions-button");
    await expect_text(page, "#permission-check-feedback",
      "The sound server lists your microphone. Check meeting audio with a short recording; a listed device does not confirm sound is reaching the app.");
    await page.click("#finish-onboarding-button");
    await page.click("#onboarding-test-button");
    assert.equal(await pref(page, "tovalmie-onboarding-v1"), "complete");

    // The consent reminder comes first; then the test recording runs.
    await page.waitForSelector("#recording-consent-dialog[open]");
    await page.click("#recording-consent-confirm");
    await page.waitForSelector("#recording-console:not(.hidden)");
    const voice = join(app.tmp, "voice.wav");
    writeFileSync(voice, voice_wav());
    await app.sound.play(voice);
    await expect_written(page, 3);
    await page.click("#stop-meeting-button");
    await expect_text(page, "#meeting-status", "Ready", 60_000);
    const [meeting] = (await core(page, "list_meetings")).ok;
    assert.equal(meeting.title, "Test recording");
    assert.match(meeting.transcript, /hello/i);

    // The summary prompt goes to the clipboard; the AI's answer comes back as notes.
    // The copy reaches the shell after the click returns.
    await page.click("#meeting-action-bar [data-action-id=summary_prompt]");
    const copied = await page_until(page, "the prompt on the clipboard", async () => {
      const { invoke } = await import("/assets/bridge.js");
      return (await invoke("test_shell_records")).clipboard.at(-1);
    });
    assert.match(copied, /<transcript>\n.*hello.*\n<\/transcript>$/is);
    await page.click("#paste-ai-answer-button");
    await page.fill("#summary-editor-text", "- Said hello");
    await page.click("#save-summary-button");
    await expect_text(page, "#summary-view-body li", "Said hello");

    // Their own record shortcut, pressed, starts the next recording without asking again.
    await page.click("#open-settings-button");
    await page.click("[data-settings-panel=general]");
    await page.click("#record-shortcut-button");
    await page.keyboard.press("Control+Shift+9");
    await expect_text(page, "#toast-message", "Shortcut saved: Ctrl+Shift+9.");
    assert.deepEqual(await core(page, "test_shell_press_shortcut", { accelerator: "CmdOrCtrl+Shift+9" }), { ok: null });
    await page.waitForSelector("#recording-consent-dialog[open]");
    await page.check("#recording-consent-dismiss");
    await page.click("#recording-consent-confirm");
    await page.waitForSelector("#recording-console:not(.hidden)");
    assert.deepEqual(await core(page, "test_shell_press_shortcut", { accelerator: "CmdOrCtrl+Shift+9" }), { ok: null });
    await page_until(page, "the recording's end", async () => (await import("/src/state.js")).ui.recording === false);
  }));

test("setup in the smallest window: the quality cards that do not fit are cued, scrolled to and cued the other way", () =>
  with_page({ prefs: FIRST_START, models: LEVEL_MODEL }, async ({ page }) => {
    await page.setViewportSize({ width: 900, height: 620 });
    await page.waitForSelector("#onboarding-dialog[open] #onboarding-model-options .quality-card");
    // The High-quality card is cut: the step keeps a visible scrollbar and fades its cut edge.
    const step = "#onboarding-model";
    await page.waitForFunction((id) => document.querySelector(id).getAttribute("data-more") === "below", step);
    assert.ok(await page.$eval(step, (section) => section.classList.contains("scroll-cue")));
    assert.notEqual(await page.$eval(step, (section) => getComputedStyle(section).maskImage), "none");
    await screenshot(page, "onboarding-model-cut-light-900x620");
    await page.$eval(step, (section) => { section.scrollTop = section.scrollHeight; });
    await page.waitForFunction((id) => document.querySelector(id).getAttribute("data-more") === "above", step);
  }));
