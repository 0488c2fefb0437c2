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

// ---- what is cut says so, and a resize keeps the user's place

const WORDS = ("we agreed to ship the release on friday after the review of the open questions and the budget "
  + "for the next quarter which still needs a final number from finance before anyone signs").split(" ");
// `count` turns of `speakers` speakers, of varied length.
function segments(count, speakers = ["You", "Ana", "Ben"]) {
  return Array.from({ length: count }, (_, i) => ({
    start_seconds: i * 9, end_seconds: i * 9 + 8,
    text: `${WORDS.slice(i % 7, (i % 7) + 12 + (i % 5) * 4).join(" ")}.`,
    speaker: speakers[i % speakers.length],
  }));
}
const LONG = { meetings: [meeting()], segments: { m1: segments(40) }, checks: { m1: goodCheck } };
const TWELVE = ["You", ...Array.from({ length: 11 }, (_, i) => `Speaker ${i + 2}`)];

// The turns' visible part: its height, and how many turns it shows at least in part.
const turns_in_view = (page) => page.$$eval("#transcript-body .speaker-turn", (turns) => {
  const pane = document.getElementById("transcript-body").getBoundingClientRect();
  const seen = turns.filter((turn) => {
    const box = turn.getBoundingClientRect();
    return box.height > 0 && box.bottom > pane.top + 20 && box.top < pane.bottom - 20;
  }).length;
  return { height: Math.round(pane.height), seen };
});

scenario("forty highlights in a short window: the row says how many there are and that it scrolls", async (browser) => {
  const seed = { meetings: [meeting({ highlights: Array.from({ length: 40 }, (_, i) => i * 37 + 5) })], segments: { m1: segments(40) }, checks: { m1: goodCheck } };
  const { page, problems, context } = await open_stage(browser, seed);
  await at_size(page, 900, 620);
  const row = await page.evaluate(() => {
    const list = document.getElementById("highlights-list");
    return { count: document.getElementById("highlights-count").textContent, more: list.getAttribute("data-more"), bar: list.classList.contains("scroll-cue") };
  });
  assert.equal(row.count, "40");
  assert.equal(row.more, "below");
  assert.ok(row.bar, "the highlights list keeps no visible scrollbar");
  assert.ok(await probe(page, 'stage_wholly_seen(document.getElementById("highlights-count"))'), "the count is out of view");
  await page.$eval("#highlights-list", (list) => { list.scrollTop = list.scrollHeight; });
  await until(page, () => document.getElementById("highlights-list").getAttribute("data-more") === "above");
  await context.close();
  return problems;
});

scenario("twelve speakers in the open roster: it scrolls with a cue and a few turns stay in view under it", async (browser) => {
  const seed = { meetings: [meeting()], segments: { m1: segments(40, TWELVE) }, checks: { m1: goodCheck } };
  const { page, problems, context } = await open_stage(browser, seed);
  await page.click("#speaker-roster-toggle");
  for (const [width, height] of [[900, 620], [1180, 780]]) {
    await at_size(page, width, height);
    const at = `at ${width} × ${height}`;
    assert.equal(await page.textContent("#speaker-roster-count"), "12 speakers");
    assert.equal(await page.getAttribute("#speaker-roster-body", "data-more"), "below", `the roster is cut without a cue ${at}`);
    const turns = await turns_in_view(page);
    assert.ok(turns.height >= 160 && turns.seen >= 2, `turns under the roster ${at}: ${JSON.stringify(turns)}`);
    const rows = await page.$$eval("#speaker-roster-list .speaker-sample", (buttons) => {
      const roster = document.getElementById("speaker-roster-body").getBoundingClientRect();
      return buttons.filter((b) => { const box = b.getBoundingClientRect(); return box.top >= roster.top && box.bottom <= roster.bottom; }).length;
    });
    assert.ok(rows >= 2, `${rows} speakers in view in the roster ${at}`);
    const facts = await probe(page, "stage_facts()");
    assert.ok(facts.player && !facts.stageScrolls, `the player or the stage ${at}: ${JSON.stringify(facts)}`);
    assert.ok(facts.banners.every((banner) => banner.heading), `a banner's heading is out of view ${at}`);
  }
  await shoot(page, "stage-fit-roster", [[900, 620]]);
  await context.close();
  return problems;
});

scenario("a resize keeps the current match and the focused segment editor in view", async (browser) => {
  const { page, problems, context } = await open_stage(browser, LONG);
  const in_view = (selector) => page.$eval(selector, (node) => {
    const box = node.getBoundingClientRect();
    const pane = document.getElementById("transcript-body").getBoundingClientRect();
    return box.height > 0 && box.top >= pane.top - 1 && box.bottom <= pane.bottom + 1;
  });
  const RESIZES = [[900, 620], [1180, 780], [1600, 1000], [900, 620]];

  // The find bar stepped far down, at the window's default size; then the window changes.
  await page.click("#toggle-transcript-search-button");
  await page.fill("#transcript-search-input", "budget");
  for (let i = 0; i < 14; i += 1) await page.press("#transcript-search-input", "Enter");
  await until(page, () => {
    const mark = document.querySelector("#transcript-body mark.current")?.getBoundingClientRect();
    const pane = document.getElementById("transcript-body").getBoundingClientRect();
    return mark && mark.top >= pane.top && mark.bottom <= pane.bottom;
  });
  for (const [width, height] of RESIZES) {
    await at_size(page, width, height);
    assert.ok(await in_view("#transcript-body mark.current"), `the current match left the view at ${width} × ${height}`);
  }
  await page.press("#transcript-search-input", "Escape");

  // An editor open on a turn far down, then the window is maximised and made small again.
  await page.$eval('#transcript-body .speaker-turn[data-index="30"]', (turn) => turn.scrollIntoView({ block: "end" }));
  await page.hover('#transcript-body .speaker-turn[data-index="30"]');
  await page.click('#transcript-body .speaker-turn[data-index="30"] .turn-edit');
  await until(page, () => document.activeElement?.classList.contains("segment-text"));
  for (const [width, height] of RESIZES) {
    await at_size(page, width, height);
    assert.ok(await in_view("#transcript-body .segment-text"), `the focused editor left the view at ${width} × ${height}`);
  }
  await context.close();
  return problems;
});
