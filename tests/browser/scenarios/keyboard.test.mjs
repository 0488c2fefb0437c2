// The page by keyboard alone, against the program itself: recording from Home through the
// consent question, stopping, opening a meeting, editing a turn, renaming a speaker,
// saving notes, the stage's menu and its dialogs, deleting, and the switches of Settings.
// At every stop of the Tab key and after every action the focus is on a control (never
// the page's body) and its ring is drawn at 3:1 or more against what is behind it.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { focus_stop } from "../axe.mjs";
import { SEASONED_USER, expect_text, page_until, screenshot, with_page } from "../harness.mjs";
import { LEVEL_MODEL, seed_meetings, voice_wav } from "../library_fixture.mjs";

const OPTIONS = {
  sound: true,
  models: LEVEL_MODEL,
  args: ["--test-shell"],
  prefs: { ...SEASONED_USER, "tovalmie-recording-consent-reminder-v1": "shown" },
  allow: [/request failed: .*\/asset\/.* net::ERR_ABORTED/],
};

const WEEKLY = {
  id: "weekly",
  title: "Weekly planning",
  highlights: [13],
  segments: [
    [2, 6, "Welcome everyone.", "Ana"],
    [6, 12, "Thanks. The budget is first.", "Ben"],
    [12, 20, "The plan for next quarter.", "Ana"],
  ],
};
const OLDER = { id: "older", title: "Older call", segments: [[0, 3, "Hello there.", "Ana"]] };

// Where the focus is now; fails when it is on the body or its ring cannot be seen.
async function expect_focus(page, walk, what, where = null) {
  const stop = await focus_stop(page);
  walk.push(`${what}: ${stop.where}${stop.body ? "" : ` (ring ${stop.contrast}:1)`}`);
  assert.ok(!stop.body, `${what}: the focus fell to the page`);
  assert.ok(stop.visible, `${what}: the focus ring on ${stop.where} is not visible (${stop.contrast}:1)`);
  if (where) {
    assert.ok(await page.evaluate((s) => document.activeElement?.matches(s), where),
      `${what}: the focus is on ${stop.where}, expected ${where}`);
  }
}

// Tab (or Shift+Tab) until `selector` has the focus, checking every stop on the way.
async function tab_to(page, walk, selector, { back = false, limit = 80 } = {}) {
  for (let i = 0; i < limit; i += 1) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) {
      await expect_focus(page, walk, `at ${selector}`);
      return;
    }
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    await expect_focus(page, walk, `tab stop toward ${selector}`);
  }
  throw new Error(`${selector} was not reached in ${limit} presses of Tab`);
}

test("by keyboard alone: the focus stays visible and on a control through every flow", () =>
  with_page(OPTIONS, async ({ app, page, reload }) => {
    const walk = [];
    try {
      // Home: the console's switch and record button, on the console's green.
      await page.focus("#nav-home");
      await tab_to(page, walk, "#home-silent-toggle");
      await screenshot(page, "focus-console-switch-light-1180");
      await tab_to(page, walk, "#empty-start-button", { back: true });

      // The consent question: Cancel hands the focus back to the record button.
      await page.keyboard.press("Enter");
      await page.waitForSelector("#recording-consent-dialog[open]");
      await expect_focus(page, walk, "consent opened");
      await tab_to(page, walk, "#recording-consent-dialog button[value=cancel]");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#recording-consent-dialog:not([open])", { state: "attached" });
      await page.waitForFunction(() => !document.getElementById("empty-start-button").disabled);
      await expect_focus(page, walk, "consent cancelled", "#empty-start-button");

      // Confirmed: the recording starts and its Stop takes the focus.
      await page.keyboard.press("Enter");
      await page.waitForSelector("#recording-consent-dialog[open]");
      await tab_to(page, walk, "#recording-consent-confirm");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#recording-console:not(.hidden)");
      await page.waitForFunction(() => document.body.dataset.page === "recording");
      await expect_focus(page, walk, "recording started", "#stop-meeting-button");
      await screenshot(page, "focus-console-stop-light-1180");
      await tab_to(page, walk, "#highlight-button", { back: true });
      await page.keyboard.press("Enter");
      await page.waitForSelector("#recording-marks li");
      await expect_focus(page, walk, "moment marked", "#highlight-button");
      await tab_to(page, walk, "#console-silent-toggle", { back: true });
      await tab_to(page, walk, "#stop-meeting-button");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.body.dataset.page === "meetings");
      await expect_focus(page, walk, "recording stopped");
      await page.waitForSelector("#processing-banner.hidden", { state: "attached", timeout: 180_000 });
      await expect_focus(page, walk, "transcript ready");

      // A library to work in.
      seed_meetings(app, [WEEKLY, OLDER]);
      await reload();
      await page.focus("#nav-meetings");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#meeting-list [data-meeting-id=weekly]");
      await tab_to(page, walk, "#meeting-search");
      await screenshot(page, "focus-search-light-1180");
      await tab_to(page, walk, "#meeting-list [data-meeting-id=weekly]");
      await page.keyboard.press("Enter");
      await page.waitForSelector('#transcript-body .speaker-turn[data-index="1"]');
      await expect_focus(page, walk, "meeting opened by Enter", "#meeting-list [data-meeting-id=weekly]");

      // A turn's editor: Escape and Ctrl+Enter both hand the focus back to its Edit.
      const edit = '#transcript-body .speaker-turn[data-index="1"] .turn-edit';
      await tab_to(page, walk, edit);
      await page.keyboard.press("Enter");
      await page.waitForSelector("#transcript-body .segment-editor textarea");
      await expect_focus(page, walk, "editor opened", "#transcript-body .segment-editor textarea");
      await page.keyboard.press("Escape");
      await expect_focus(page, walk, "edit cancelled", edit);
      await page.keyboard.press("Enter");
      await page.keyboard.type(" Agreed.");
      await page.keyboard.press("Control+Enter");
      await expect_text(page, "#toast-message", "Transcript updated. Review your saved notes if needed.");
      await expect_focus(page, walk, "edit saved", edit);

      // Renaming a speaker in the roster: the renamed field keeps the focus.
      await tab_to(page, walk, "#speaker-roster-toggle", { back: true });
      await page.keyboard.press("Enter");
      await page.waitForSelector("#speaker-roster-body:not(.hidden)");
      await tab_to(page, walk, '#speaker-roster-list input[data-speaker="Ben"]');
      await page.keyboard.press("Control+a");
      await page.keyboard.type("Benedikt");
      await page.keyboard.press("Enter");
      await expect_text(page, "#toast-message", "Ben renamed to Benedikt.");
      await expect_focus(page, walk, "speaker renamed", '#speaker-roster-list input[data-speaker="Benedikt"]');

      // Notes: saved, the focus goes to their Edit button.
      // The tab row is one stop; the arrow keys move along it.
      await tab_to(page, walk, "#meeting-tabs [data-tab=transcript]", { back: true });
      await page.keyboard.press("ArrowRight");
      await expect_focus(page, walk, "notes tab", "#meeting-tabs [data-tab=summary]");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#tab-pane-note:not(.hidden)");
      await tab_to(page, walk, "#edit-summary-button");
      await page.keyboard.press("Enter");
      await expect_focus(page, walk, "notes editor opened", "#summary-editor-text");
      await page.keyboard.type("Decisions made.");
      await tab_to(page, walk, "#save-summary-button");
      await page.keyboard.press("Enter");
      await expect_text(page, "#toast-message", "Notes saved.");
      await expect_focus(page, walk, "notes saved", "#edit-summary-button");

      // The stage's menu and its dialogs: closed, the focus is back on "More actions".
      await tab_to(page, walk, "#meeting-more-button", { back: true });
      await page.keyboard.press("Enter");
      await expect_focus(page, walk, "menu opened", "#retranscribe-meeting-button");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#retranscribe-dialog[open]");
      await expect_focus(page, walk, "retranscribe opened");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#retranscribe-dialog:not([open])", { state: "attached" });
      await expect_focus(page, walk, "retranscribe closed", "#meeting-more-button");
      await page.keyboard.press("Enter");
      await page.keyboard.press("ArrowUp");
      await expect_focus(page, walk, "menu at Delete", "#delete-meeting-button");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#confirm-dialog[open]");
      await page.keyboard.press("Escape");
      await page.waitForSelector("#confirm-dialog:not([open])", { state: "attached" });
      await expect_focus(page, walk, "delete cancelled", "#meeting-more-button");
      await page.keyboard.press("Enter");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await page.waitForSelector("#confirm-dialog[open]");
      await tab_to(page, walk, "#confirm-dialog-accept");
      await page.keyboard.press("Enter");
      await expect_text(page, "#toast-message", "Meeting deleted.");
      await page.waitForSelector("#meeting-list [data-meeting-id=weekly]", { state: "detached" });
      await expect_focus(page, walk, "meeting deleted", "#meeting-list .meeting-row.active");

      // Settings: every switch shows its focus.
      await page.focus("#open-settings-button");
      await page.keyboard.press("Enter");
      await tab_to(page, walk, "#settings-consent-toggle");
      await screenshot(page, "focus-switch-light-1180");
      await page.focus("#settings-nav [data-settings-panel=general]");
      await page.keyboard.press("Enter");
      for (const id of ["settings-hide-dock-icon-toggle", "settings-launch-login-toggle", "settings-notifications-toggle",
        "settings-silent-toggle"]) {
        await tab_to(page, walk, `#${id}`);
      }
      await page.emulateMedia({ colorScheme: "dark" });
      await expect_focus(page, walk, "dark theme, a switch");
      await screenshot(page, "focus-switch-dark-1180");
    } finally {
      console.log(walk.join("\n"));
    }
  }));

// The table of actions and where the focus lands after each (focus_steps.js), which the
// desktop window's test runs too; here each focus also shows its ring.
const FOCUS_STEPS = readFileSync(new URL("../focus_steps.js", import.meta.url), "utf8");

test("after each action the focus lands on the control a keyboard user expects", () =>
  with_page({ ...OPTIONS, prefs: SEASONED_USER }, async ({ app, page }) => {
    await page.evaluate(FOCUS_STEPS);
    const steps = await page.evaluate(() => window.__focus_steps.steps.map(({ name, key, voice }) => ({ name, key, voice })));
    const voice = join(app.tmp, "voice.wav");
    writeFileSync(voice, voice_wav());
    const table = [];
    for (const [index, { name, key, voice: speak }] of steps.entries()) {
      // A start that never comes (a control never shown) fails the step, not the run.
      await Promise.race([page.evaluate((i) => window.__focus_steps.steps[i].prepare(), index),
        new Promise((_, fail) => setTimeout(() => fail(new Error(`${name}: the step could not start`)), 180_000).unref())]);
      if (speak) await app.sound.play(voice);
      await page.keyboard.press(key);
      await page_until(page, `${name}: its end`, (i) => window.__focus_steps.steps[i].done(), index);
      // What the action does after its last state change (its focus) has run.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
      const verdict = await page.evaluate((i) => window.__focus_steps.landed(window.__focus_steps.steps[i]), index);
      const stop = await focus_stop(page);
      table.push(`${name}: ${verdict}${stop.body || stop.visible ? "" : ` (its ring ${stop.contrast}:1)`}`);
    }
    assert.deepEqual(table, steps.map(({ name }) => `${name}: as expected`));
  }));

