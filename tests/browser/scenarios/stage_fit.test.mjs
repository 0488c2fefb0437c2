// The stage shares its height by what each part holds: a fresh recording (one short turn,
// its receipt, the prompt sheet) and a recovered one (the recovery banner, the "Check this
// recording" warning, two short turns) at the window's default size, at its smallest,
// and at its smallest with the desktop's large-text factor (720 × 496 CSS pixels). The
// same facts are read in the desktop window (tests/shell/desktop_stage_test.cpp) through
// the shared probe (../stage_probe.js).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { goodCheck, meeting, scripted_suite, settle, shoot, until } from "../scripted/page.mjs";

const { scenario, open_page } = scripted_suite();
const PROBE = readFileSync(new URL("../stage_probe.js", import.meta.url), "utf8");
const probe = (page, call) => page.evaluate(`${PROBE}\n${call}`);

const badCheck = {
  microphone: { written_seconds: 5, sound_detected: false, finalized: true, had_errors: true },
  system: { written_seconds: 0, sound_detected: false, finalized: false, had_errors: false },
};
const INTERRUPTED = "Tovalmie stopped during the recording. The audio up to that moment was saved.";
const FRESH = {
  meetings: [meeting({ duration_seconds: 11, highlights: [4] })],
  segments: { m1: [{ start_seconds: 0, end_seconds: 11, text: "We agreed to ship the release on Friday after the review.", speaker: "You" }] },
  checks: { m1: goodCheck },
};
const RECOVERED = {
  meetings: [meeting({ status: "interrupted", processing_error: INTERRUPTED, duration_seconds: 24 })],
  segments: { m1: [
    { start_seconds: 0, end_seconds: 9, text: "Let us start with the budget for the next quarter.", speaker: "You" },
    { start_seconds: 9, end_seconds: 24, text: "Finance still needs a final number before anyone signs.", speaker: "Ana" },
  ] },
  checks: { m1: badCheck },
};
const CASES = [["fresh", FRESH, ["recording-check-card"]], ["recovered", RECOVERED, ["recovery-banner", "recording-check-card"]]];

async function open_stage(browser, seed) {
  const opened = await open_page(browser, { seed });
  await opened.page.click("#nav-meetings");
  await until(opened.page, () => document.body.dataset.page === "meetings"
    && !document.getElementById("recording-check-card").classList.contains("hidden"));
  await settle(opened.page);
  return opened;
}

async function at_size(page, width, height) {
  await page.setViewportSize({ width, height });
  await settle(page);
}

for (const [name, seed, banners] of CASES) {
  scenario(`a ${name} recording: its banners, the prompt sheet and the player in view at every window size`, async (browser) => {
    const { page, problems, context } = await open_stage(browser, seed);

    // The window's default size: every banner wholly, the prompt sheet's first row, the
    // turns and the player, and nothing scrolls.
    await at_size(page, 1180, 780);
    let facts = await probe(page, "stage_facts()");
    assert.deepEqual(facts.banners.map((b) => b.id), banners);
    for (const banner of facts.banners) assert.ok(banner.whole, `${name} at 1180 × 780: ${banner.id} is cut`);
    assert.ok(facts.sheetRow, `${name} at 1180 × 780: the prompt sheet's first row is out of view`);
    assert.ok(facts.player, `${name} at 1180 × 780: the player is out of view`);
    assert.equal(facts.stageScrolls, false);
    assert.ok(await page.$eval("#transcript-body > :last-child", (turn) => {
      const box = turn.getBoundingClientRect();
      return box.bottom <= document.getElementById("transcript-body").getBoundingClientRect().bottom + 1;
    }), `${name} at 1180 × 780: the short transcript is cut`);

    // The smallest window: each banner's heading and buttons; what is cut is cued.
    await at_size(page, 900, 620);
    facts = await probe(page, "stage_facts()");
    for (const banner of facts.banners) {
      assert.ok(banner.heading && banner.buttons, `${name} at 900 × 620: ${banner.id}'s heading or buttons out of view`);
    }
    assert.ok(facts.player, `${name} at 900 × 620: the player is out of view`);
    assert.ok(!facts.cut || facts.cue, `${name} at 900 × 620: the banners are cut without a cue`);

    // The smallest window with large text: the stage scrolls as a whole with a cue; each
    // banner and each of its buttons comes wholly into view; the turns get several lines
    // and the find field room to type.
    await at_size(page, 720, 496);
    facts = await probe(page, "stage_facts()");
    assert.ok(facts.player, `${name} at 720 × 496: the player is out of view`);
    assert.ok(!facts.cut || facts.cue, `${name} at 720 × 496: the stage is cut without a cue`);
    for (const reached of await probe(page, "stage_reach_banners()")) {
      assert.ok(reached.whole, `${name} at 720 × 496: ${reached.id} cannot be seen whole`);
      assert.ok(reached.focused, `${name} at 720 × 496: a button of ${reached.id} takes the focus out of view`);
    }
    await page.click("#toggle-transcript-search-button");
    const transcript = await probe(page, "stage_reach_transcript()");
    assert.ok(transcript.pane >= 160, `${name} at 720 × 496: the turns get ${transcript.pane} px`);
    assert.ok(transcript.find >= 120, `${name} at 720 × 496: the find field is ${transcript.find} px wide`);
    assert.ok(transcript.player, `${name} at 720 × 496: the player is out of view at the transcript`);
    await page.press("#transcript-search-input", "Escape");
    await page.$eval("#meeting-stage", (stage) => { stage.scrollTop = 0; });

    await shoot(page, `stage-fit-${name}`, [[1180, 780], [900, 620], [720, 496]]);
    await context.close();
    return problems;
  });
}
