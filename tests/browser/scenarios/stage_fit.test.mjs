// The stage shares its height by what each part holds, with the meetings users have: a
// fresh recording (its receipt, the prompt sheet) and a recovered one (the recovery
// banner, the "Check this recording" warning), each with 40 turns of twelve speakers and
// an 84-character title, the recovered one also with 2,000 turns; the speaker roster
// closed and open. At the window's default size, at its smallest, and at its smallest with
// the desktop's large-text factor (720 × 496 CSS pixels), every banner is in view, the
// keyboard and the mouse reach only what is seen, and the transcript keeps room. The same
// facts are read in the desktop window (tests/shell/desktop_stage_test.cpp) through the
// shared probe (../stage_probe.js).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { goodCheck, meeting, scripted_suite, settle, shoot, until } from "../scripted/page.mjs";

const { scenario, open_page } = scripted_suite();
const PROBE = readFileSync(new URL("../stage_probe.js", import.meta.url), "utf8");
const probe = (page, call) => page.evaluate(`${PROBE}\n${call}`);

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
const TWELVE = ["You", ...Array.from({ length: 11 }, (_, i) => `Speaker ${i + 2}`)];
const TITLE = "Quarterly planning with finance, design and the platform team: budget, hiring, dates";

const badCheck = {
  microphone: { written_seconds: 5, sound_detected: false, finalized: true, had_errors: true },
  system: { written_seconds: 0, sound_detected: false, finalized: false, had_errors: false },
};
const INTERRUPTED = "Tovalmie stopped during the recording. The audio up to that moment was saved.";
// A returning user whose roster was left open.
const ROSTER_OPEN = {
  "tovalmie-setup-seen": "true", "tovalmie-recording-consent-reminder-v1": "dismissed", "tovalmie-speaker-roster-open": "open",
};
const fresh = (turns, prefs) => ({
  meetings: [meeting({ title: TITLE, duration_seconds: turns * 9, highlights: [4] })],
  segments: { m1: segments(turns, TWELVE) }, checks: { m1: goodCheck }, prefs,
});
const recovered = (turns, prefs) => ({
  meetings: [meeting({ title: TITLE, status: "interrupted", processing_error: INTERRUPTED, duration_seconds: turns * 9 })],
  segments: { m1: segments(turns, TWELVE) }, checks: { m1: badCheck }, prefs,
});
const CASES = [
  ["fresh", fresh, 40, ["recording-check-card"]],
  ["recovered", recovered, 40, ["recovery-banner", "recording-check-card"]],
  ["recovered-2000", recovered, 2000, ["recovery-banner", "recording-check-card"]],
];

async function open_stage(browser, seed) {
  const opened = await open_page(browser, { seed });
  await opened.page.click("#nav-meetings");
  await until(opened.page, () => document.body.dataset.page === "meetings"
    && !document.getElementById("recording-check-card").classList.contains("hidden")
    && document.querySelector("#transcript-body .speaker-turn") !== null);
  await settle(opened.page);
  return opened;
}

async function at_size(page, width, height) {
  await page.setViewportSize({ width, height });
  await settle(page);
}

// The turns' visible part: its height, and how many turns it shows at least in part.
const turns_in_view = (page) => page.$$eval("#transcript-body .speaker-turn", (turns) => {
  const stage = document.getElementById("meeting-stage").getBoundingClientRect();
  const footer = document.querySelector("#meeting-stage .stage-footer").getBoundingClientRect();
  const body = document.getElementById("transcript-body").getBoundingClientRect();
  const top = Math.max(body.top, stage.top);
  const bottom = Math.min(body.bottom, footer.top, innerHeight);
  const seen = turns.filter((turn) => {
    const box = turn.getBoundingClientRect();
    return box.height > 0 && box.bottom > top + 20 && box.top < bottom - 20;
  }).length;
  return { height: Math.round(Math.max(0, bottom - top)), seen };
});

// Tab from the title field through the stage up to the first turn: each control the focus
// lands on is seen where it is. Leaves the stage scrolled back and nothing focused.
async function tab_through_stage(page, at) {
  await page.focus("#meeting-title");
  const reached = [];
  for (let step = 0; step < 80; step += 1) {
    await page.keyboard.press("Tab");
    // Judged once the scroll cues have caught up with the scroll the focus made.
    for (let look = 0; look < 100 && !(await probe(page, "stage_cues_current()")); look += 1) await page.waitForTimeout(20);
    const focus = await probe(page, "stage_focus_seen()");
    if (!focus.inStage || focus.turn) break;
    reached.push(focus.where);
    assert.ok(focus.seen, `${at}: Tab reaches ${focus.where}, which is not seen there (after ${reached.join(", ")})`);
  }
  assert.ok(reached.length >= 6, `${at}: Tab reached only ${reached.join(", ")}`);
  await page.evaluate(() => {
    document.activeElement?.blur();
    for (const node of document.querySelectorAll("#meeting-stage, #speaker-roster-body, #transcript-body")) node.scrollTop = 0;
  });
  await settle(page);
}

for (const [name, seed_of, turns, banners] of CASES) {
  for (const roster of [false, true]) {
    const story = `a ${name} recording${roster ? " with the speaker roster open" : ""}`;
    scenario(`${story}: its banners, the prompt sheet, the transcript and the player in view at every window size`, async (browser) => {
      const { page, problems, context } = await open_stage(browser, seed_of(turns, roster ? ROSTER_OPEN : undefined));
      const reach_transcript = async (at) => {
        const transcript = await probe(page, "stage_reach_transcript()");
        assert.ok(transcript.player, `${story} ${at}: the player is out of view at the transcript`);
        const view = await turns_in_view(page);
        assert.ok(view.height >= 160 && view.seen >= 2, `${story} ${at}: the turns get ${JSON.stringify(view)}`);
        await page.$eval("#meeting-stage", (stage) => { stage.scrollTop = 0; });
        await settle(page);
      };

      // The window's default size: every banner wholly, the prompt sheet's first row, the
      // player and several turns; with the roster closed nothing but the turns scrolls.
      await at_size(page, 1180, 780);
      let facts = await probe(page, "stage_facts()");
      assert.deepEqual(facts.banners.map((b) => b.id), banners);
      assert.equal(facts.roster, roster);
      for (const banner of facts.banners) assert.ok(banner.whole, `${story} at 1180 × 780: ${banner.id} is cut`);
      assert.ok(facts.sheetRow, `${story} at 1180 × 780: the prompt sheet's first row is out of view`);
      assert.ok(facts.player, `${story} at 1180 × 780: the player is out of view`);
      if (!roster) assert.equal(facts.stageScrolls, false, `${story} at 1180 × 780: the stage scrolls`);
      if (facts.stageScrolls) await reach_transcript("at 1180 × 780");
      else {
        const view = await turns_in_view(page);
        assert.ok(view.height >= 170 && view.seen >= 2, `${story} at 1180 × 780: the turns get ${JSON.stringify(view)}`);
      }
      assert.deepEqual(await probe(page, "stage_hidden_hits()"), [], `${story} at 1180 × 780`);
      await tab_through_stage(page, `${story} at 1180 × 780`);

      // The smallest window: each banner's heading and buttons; what is cut is cued; the
      // turns are there, or a scroll of the stage away.
      await at_size(page, 900, 620);
      facts = await probe(page, "stage_facts()");
      for (const banner of facts.banners) {
        assert.ok(banner.heading && banner.buttons, `${story} at 900 × 620: ${banner.id}'s heading or buttons out of view`);
      }
      assert.ok(facts.player, `${story} at 900 × 620: the player is out of view`);
      assert.ok(!facts.cut || facts.cue, `${story} at 900 × 620: the banners are cut without a cue`);
      if (facts.stageScrolls) await reach_transcript("at 900 × 620");
      assert.deepEqual(await probe(page, "stage_hidden_hits()"), [], `${story} at 900 × 620`);
      await tab_through_stage(page, `${story} at 900 × 620`);

      // The smallest window with large text: the stage scrolls as a whole with a cue; each
      // banner and each of its buttons comes wholly into view; the turns get several lines
      // and the find field room to type.
      await at_size(page, 720, 496);
      facts = await probe(page, "stage_facts()");
      assert.ok(facts.player, `${story} at 720 × 496: the player is out of view`);
      assert.ok(!facts.cut || facts.cue, `${story} at 720 × 496: the stage is cut without a cue`);
      assert.deepEqual(await probe(page, "stage_hidden_hits()"), [], `${story} at 720 × 496`);
      for (const reached of await probe(page, "stage_reach_banners()")) {
        assert.ok(reached.whole, `${story} at 720 × 496: ${reached.id} cannot be seen whole`);
        assert.ok(reached.focused, `${story} at 720 × 496: a button of ${reached.id} takes the focus out of view`);
      }
      await tab_through_stage(page, `${story} at 720 × 496`);
      await page.click("#toggle-transcript-search-button");
      const transcript = await probe(page, "stage_reach_transcript()");
      assert.ok(transcript.pane >= 160, `${story} at 720 × 496: the turns get ${transcript.pane} px`);
      assert.ok(transcript.find >= 120, `${story} at 720 × 496: the find field is ${transcript.find} px wide`);
      assert.ok(transcript.player, `${story} at 720 × 496: the player is out of view at the transcript`);
      await page.press("#transcript-search-input", "Escape");
      await page.$eval("#meeting-stage", (stage) => { stage.scrollTop = 0; });

      if (turns === 40) await shoot(page, `stage-fit-${name}${roster ? "-roster" : ""}`, [[1180, 780], [900, 620], [720, 496]]);
      await context.close();
      return problems;
    });
  }
}

// ---- what is cut says so, and a resize keeps the user's place

const LONG = { meetings: [meeting()], segments: { m1: segments(40) }, checks: { m1: goodCheck } };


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
    // At rest the banners' headings and the player; in the window's default size nothing
    // but the turns and the roster scrolls; in the smallest, the pane may be a scroll of
    // the stage away.
    const facts = await probe(page, "stage_facts()");
    assert.ok(facts.player, `the player ${at}: ${JSON.stringify(facts)}`);
    assert.ok(facts.banners.every((banner) => banner.heading), `a banner's heading is out of view ${at}`);
    if (width === 1180) assert.equal(facts.stageScrolls, false, `the stage scrolls ${at}`);
    if (facts.stageScrolls) assert.ok((await probe(page, "stage_reach_transcript()")).player, `the player ${at}`);
    const turns = await turns_in_view(page);
    assert.ok(turns.height >= 160 && turns.seen >= 2, `turns under the roster ${at}: ${JSON.stringify(turns)}`);
    const rows = await page.$$eval("#speaker-roster-list .speaker-sample", (buttons) => {
      const roster = document.getElementById("speaker-roster-body").getBoundingClientRect();
      return buttons.filter((b) => { const box = b.getBoundingClientRect(); return box.top >= roster.top && box.bottom <= roster.bottom; }).length;
    });
    assert.ok(rows >= 2, `${rows} speakers in view in the roster ${at}`);
    await page.$eval("#meeting-stage", (stage) => { stage.scrollTop = 0; });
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
