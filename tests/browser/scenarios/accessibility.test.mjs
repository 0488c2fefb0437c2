// The page for people who do not use it by eye and mouse, against the program itself:
// axe-core's WCAG 2.1 A/AA rules over every view (home, the recording console, the
// meeting list and the stage in its states, the transcript with its find bar, roster and
// editor, notes and prompts, each settings panel, activity, and each dialog) in both
// themes, failing on any serious or critical violation; and, beside axe's rules, the
// borders of fields and chips and the tracks of switches that are off at 3:1 or more.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { BLOCKING, axe_scan, control_contrast } from "../axe.mjs";
import { SCREENSHOTS, SEASONED_USER, screenshot, with_page } from "../harness.mjs";
import { LEVEL_MODEL, open_meeting, seed_meetings } from "../library_fixture.mjs";

const OPTIONS = {
  sound: true,
  models: LEVEL_MODEL,
  args: ["--test-shell"],
  // Transitions end at once, so colours are read as they settle.
  browser: { reducedMotion: "reduce" },
  prefs: { ...SEASONED_USER, "tovalmie-recording-consent-reminder-v1": "shown" },
  allow: [/request failed: .*\/asset\/.* net::ERR_ABORTED/],
};

const WEEKLY = {
  id: "weekly",
  title: "Weekly planning",
  highlights: [1, 13],
  segments: [
    [2, 6, "Welcome everyone, the plan for today.", "Ana"],
    [6, 12, "Thanks. The budget is the first point.", "Ben"],
    [12, 32, "Long turn about the plan and the budget for next quarter.", "Ana"],
    [32, 36, "Sounds good to me.", "You"],
  ],
};
const STALLED = {
  id: "stalled",
  title: "Stalled call",
  status: "recorded",
  processing_error: "Transcription stopped: the model could not be loaded.",
  segments: [],
  duration: 4,
};
const PRUNED = { id: "pruned", title: "Pruned call", audio: false, segments: [[0, 2, "Only text is left."]] };

async function set_theme(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
  // Colours are read once the (reduced) colour transitions have ended: a busy machine can
  // still be inside one two frames later.
  await page.waitForFunction(() => document.getAnimations()
    .every((a) => !(a instanceof CSSTransition) || a.playState !== "running"));
}

const open_dialog = async (page, opener, dialog) => {
  await page.click(opener);
  await page.waitForSelector(`${dialog}[open]`);
};
const close_dialog = async (page, dialog) => {
  await page.keyboard.press("Escape");
  await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
};

test("every view in both themes has no serious or critical WCAG 2.1 AA violation", () =>
  with_page(OPTIONS, async ({ app, page, reload }) => {
    const report = [];
    try {
      await walk_views(app, page, reload, report);
    } finally {
      // The whole list, for the closing note and for whoever mends the next one.
      mkdirSync(SCREENSHOTS, { recursive: true });
      writeFileSync(join(SCREENSHOTS, "axe-report.json"), JSON.stringify(report, null, 2));
      console.log(report.map(({ view, scheme, violations }) => `${view} (${scheme}): ${violations.length === 0
        ? "clean" : violations.map((v) => `${v.rule} ${v.impact} ×${v.nodes.length}`).join(", ")}`).join("\n"));
    }
    const blocking = report.flatMap(({ view, scheme, violations }) => violations
      .filter((v) => BLOCKING.has(v.impact))
      .map((v) => `${view} (${scheme}): ${v.rule} (${v.impact}) ${v.help}\n    ${v.nodes.join("\n    ")}`));
    assert.deepEqual(blocking, [], `serious or critical violations:\n${blocking.join("\n")}`);
  }));

// Opens each view in turn and scans it in both themes.
async function walk_views(app, page, reload, report) {
  // Scans the view in both themes; with `shot`, also keeps its screenshots.
  const check = async (view, shot = null) => {
    for (const scheme of ["light", "dark"]) {
      await set_theme(page, scheme);
      report.push({ view, scheme, violations: [...await axe_scan(page), ...await control_contrast(page)] });
      if (shot) await screenshot(page, `${shot}-${scheme}-${page.viewportSize().width}`);
    }
    await set_theme(page, "light");
  };

  // First start: nothing recorded yet.
  await check("home");
  await page.click("#nav-meetings");
  await page.waitForSelector("#meetings-empty:not(.hidden)");
  await check("meetings empty");
  await page.click("#open-jobs-button");
  await check("activity, nothing yet");
  await page.click("#open-settings-button");
  for (const panel of ["recording", "transcription", "storage", "intelligence", "general", "about"]) {
    await page.click(`#settings-nav [data-settings-panel=${panel}]`);
    await page.waitForSelector(`[data-settings-content=${panel}]:not(.hidden)`);
    await check(`settings ${panel}`);
  }
  await page.click("#settings-nav [data-settings-panel=recording]");
  await open_dialog(page, "#settings-permission-help-button", "#audio-permissions-dialog");
  await check("dialog audio help");
  await close_dialog(page, "#audio-permissions-dialog");
  await page.click("#settings-nav [data-settings-panel=intelligence]");
  await open_dialog(page, "#settings-customize-actions-button", "#action-settings-dialog");
  await check("dialog prompts");
  await close_dialog(page, "#action-settings-dialog");

  await page.click("#nav-home");
  // Setup opens at its first unmet step, the test recording here; each step's button
  // up to there leads back.
  await open_dialog(page, "#open-setup-button", "#onboarding-dialog");
  for (const [step, section] of [[0, "model"], [1, "setup"], [2, "test"]]) {
    await page.click(`#onboarding-steps [data-onboarding-step="${step}"]`);
    await page.waitForSelector(`#onboarding-${section}:not(.hidden)`);
    await check(`dialog setup, step ${step + 1}`);
  }
  await close_dialog(page, "#onboarding-dialog");
  await open_dialog(page, "#home-model-info-button", "#model-info-dialog");
  await check("dialog model info");
  await close_dialog(page, "#model-info-dialog");

  // A recording: consent, the console, the stage right after it.
  await open_dialog(page, "#empty-start-button", "#recording-consent-dialog");
  await check("dialog consent");
  await page.click("#recording-consent-confirm");
  await page.waitForSelector("#recording-console:not(.hidden)");
  await page.click("#highlight-button");
  await page.waitForSelector("#recording-marks li");
  await check("recording console");
  await page.click("#stop-meeting-button");
  await page.waitForSelector("#page-meetings:not(.hidden)");
  // Transcribed (slowly on a busy machine), with its receipt shown.
  await page.waitForSelector("#processing-banner.hidden", { state: "attached", timeout: 180_000 });
  await page.waitForSelector("#recording-check-card:not(.hidden)");
  await check("stage after a recording");
  await page.click("#open-jobs-button");
  await page.waitForSelector("#jobs-finished-list > *");
  await check("activity with a finished job");

  // A library with speakers, highlights, a stalled transcription and pruned audio.
  seed_meetings(app, [WEEKLY, STALLED, PRUNED]);
  await reload();
  await open_meeting(page, "weekly");
  await page.waitForSelector("#transcript-body .speaker-turn");
  await check("stage ready, transcript");
  await page.click("#toggle-transcript-search-button");
  await page.fill("#transcript-search-input", "budget");
  await check("transcript find bar");
  await page.click("#close-transcript-search-button");
  await page.click("#speaker-roster-toggle");
  await page.waitForSelector("#speaker-roster-body:not(.hidden)");
  await check("transcript speaker roster");
  await page.click("#speaker-roster-toggle");
  await page.click('#transcript-body .speaker-turn[data-index="1"] .turn-edit');
  await page.waitForSelector("#transcript-body .segment-editor textarea");
  await check("transcript segment editor");
  // An error toast (white text on the danger colour in light, dark ink in dark).
  await page.fill("#transcript-body .segment-editor textarea", " ");
  await page.click("#transcript-body .segment-editor .button.primary");
  await page.waitForSelector("#toast.show.error");
  await check("error toast", "toast-error");
  await page.click("#dismiss-toast");
  await page.focus("#transcript-body .segment-editor textarea");
  await page.keyboard.press("Escape");
  await page.click("#meeting-tabs [data-tab=summary]");
  await page.waitForSelector("#tab-pane-note:not(.hidden)");
  await check("notes");
  await page.click("#paste-ai-answer-button");
  await page.waitForSelector("#summary-editor:not(.hidden)");
  await check("notes editor");
  await page.click("#discard-summary-button");
  await page.click("#meeting-tabs [data-tab=transcript]");
  await page.click("#meeting-more-button");
  await page.waitForSelector("#meeting-more-menu:not(.hidden)");
  await check("stage menu");
  await page.keyboard.press("Escape");
  await open_dialog(page, "#export-meeting-button", "#export-dialog");
  await check("dialog export");
  await close_dialog(page, "#export-dialog");
  await page.click("#meeting-more-button");
  await open_dialog(page, "#retranscribe-meeting-button", "#retranscribe-dialog");
  await check("dialog retranscribe");
  await close_dialog(page, "#retranscribe-dialog");
  await page.click("#meeting-more-button");
  await open_dialog(page, "#delete-meeting-button", "#confirm-dialog");
  await check("dialog delete", "delete-dialog");
  await close_dialog(page, "#confirm-dialog");
  await open_meeting(page, "stalled");
  await page.waitForSelector("#recovery-banner:not(.hidden)");
  await check("stage needs attention");
  await open_meeting(page, "pruned");
  await page.waitForSelector("#meeting-text-only:not(.hidden)");
  await check("stage text only");
  await page.click("#nav-home");
  await check("home with meetings");

  // The smallest window: the sidebar is an icon rail, whose round record button is still
  // named by its words.
  await page.setViewportSize({ width: 900, height: 620 });
  await open_meeting(page, "weekly");
  await check("narrow: stage", "a11y-stage");
  await page.click("#open-settings-button");
  await page.click("#settings-nav [data-settings-panel=general]");
  await check("narrow: settings general", "a11y-settings-general");
}
