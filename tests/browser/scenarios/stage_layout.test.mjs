// The meeting stage at the window's default size and at its smallest, in both themes, in
// every state a user meets: a fresh recording with its receipt and the prompt sheet, each
// banner, many highlights, the segment and notes editors open, the find bar stepping
// through a long transcript, the speaker roster opened far down. In each the player is
// wholly in view and every banner is (at the smallest size its heading and buttons); the
// transcript keeps room for several turns (with no transcript yet, for its empty state), or,
// where the window is too short for both, the stage scrolls as a whole and the transcript
// fills the stage's view once scrolled to.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { MEMORY_REFUSAL, goodCheck, meeting, scripted_suite, settle, shoot, text, until } from "../scripted/page.mjs";

const { scenario, open_page } = scripted_suite();
const PROBE = readFileSync(new URL("../stage_probe.js", import.meta.url), "utf8");
const probe = (page, call) => page.evaluate(`${PROBE}\n${call}`);

const SIZES = [[1180, 780], [900, 620]];

const WORDS = ("we agreed to ship the release on friday after the review of the open questions and the budget "
  + "for the next quarter which still needs a final number from finance before anyone signs").split(" ");
// `count` turns of three speakers, of varied length.
function segments(count) {
  const speakers = ["You", "Ana", "Ben"];
  return Array.from({ length: count }, (_, i) => ({
    start_seconds: i * 9, end_seconds: i * 9 + 8,
    text: `${WORDS.slice(i % 7, (i % 7) + 12 + (i % 5) * 4).join(" ")}.`,
    speaker: speakers[i % 3],
  }));
}
const badCheck = {
  microphone: { written_seconds: 5, sound_detected: false, finalized: true, had_errors: true },
  system: { written_seconds: 0, sound_detected: false, finalized: false, had_errors: false },
};
const STOPPED = "The speech model stopped with an error while reading the second half of the meeting audio.";
const INTERRUPTED = "Tovalmie stopped during the recording. The audio up to that moment was saved.";

// What the user sees of the stage (scrolled to its end when `scrolled`): its height, the
// transcript pane's visible height (inside the stage, above the player bar), whether the
// stage scrolls, and the highlights row.
function geometry(page, scrolled = false) {
  return page.evaluate((end) => {
    const stageNode = document.getElementById("meeting-stage");
    if (end) stageNode.scrollTop = stageNode.scrollHeight;
    const stage = stageNode.getBoundingClientRect();
    const bottom = Math.min(innerHeight, stage.bottom);
    const body = document.querySelector("#meeting-stage .stage-body").getBoundingClientRect();
    const footer = document.querySelector("#meeting-stage .stage-footer").getBoundingClientRect();
    const paneBottom = Math.min(body.bottom, bottom, footer.height > 0 ? footer.top : Infinity);
    const pane = Math.max(0, paneBottom - Math.max(body.top, stage.top));
    const row = document.getElementById("highlights-row");
    return {
      ratio: pane / stage.height,
      pane,
      empty: document.querySelector("#tab-pane-transcript:not(.hidden) .transcript-empty") !== null,
      stageScrolls: stageNode.scrollHeight > stageNode.clientHeight + 1,
      highlights: row.classList.contains("hidden") ? 0 : row.getBoundingClientRect().height,
    };
  }, scrolled);
}

// Whether the element is wholly in view: the middle of each edge (2 px inside; corners may be
// round) shows the element itself, not a scroller's edge, the player bar or the window's edge.
const wholly_seen = (page, selector) => page.$eval(selector, (node) => {
  const box = node.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return false;
  const x = (box.left + box.right) / 2;
  const y = (box.top + box.bottom) / 2;
  return [[x, box.top + 2], [x, box.bottom - 2], [box.left + 2, y], [box.right - 2, y]]
    .every(([x, y]) => {
      if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
      const hit = document.elementFromPoint(x, y);
      return hit === node || node.contains(hit);
    });
});

async function expect_room(page, label, { player = true } = {}) {
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await settle(page);
    const at = `${label} at ${width} × ${height}`;
    // The banners as the stage shows them at its top, then the user's place again.
    const place = await page.$eval("#meeting-stage", (stage) => { const was = stage.scrollTop; stage.scrollTop = 0; return was; });
    const g = await geometry(page);
    const facts = await probe(page, "stage_facts()");
    for (const banner of facts.banners) {
      assert.ok(width === 1180 ? banner.whole : banner.heading && banner.buttons, `${at}: ${JSON.stringify(banner)}`);
    }
    if (width === 1180) assert.equal(g.stageScrolls, false, `${at}: the stage scrolls as a whole`);
    assert.ok(g.highlights <= 60, `${at}: the highlights row is ${g.highlights} px high`);
    if (player) assert.ok(await wholly_seen(page, "#meeting-audio"), `${at}: the player is not wholly in view`);
    if (g.stageScrolls) {
      // Scrolled to, the transcript fills the stage's view beside the toolbar and the player.
      const reached = await geometry(page, true);
      assert.ok(reached.ratio >= 0.6, `${at}: scrolled to, the transcript has ${Math.round(reached.ratio * 100)} % of the stage`);
      if (player) assert.ok(await wholly_seen(page, "#meeting-audio"), `${at}: the player is not wholly in view at the transcript`);
    } else {
      // Nothing to read yet: its empty state; else several turns.
      assert.ok(g.pane >= (g.empty ? 90 : 170), `${at}: the transcript has ${Math.round(g.pane)} px`);
    }
    await page.$eval("#meeting-stage", (stage, top) => { stage.scrollTop = top; }, place);
  }
}

async function open_stage(browser, seed) {
  const opened = await open_page(browser, { seed });
  await opened.page.click("#nav-meetings");
  await until(opened.page, () => document.body.dataset.page === "meetings");
  await settle(opened.page);
  return opened;
}

const STATES = [
  { name: "stage-fresh", story: "a fresh recording with its receipt and the prompt sheet",
    seed: { meetings: [meeting({ highlights: [12, 40] })], segments: { m1: segments(40) }, checks: { m1: goodCheck } } },
  { name: "stage-check-warning", story: "the “Check this recording” card",
    seed: { meetings: [meeting()], segments: { m1: segments(40) }, checks: { m1: badCheck } } },
  { name: "stage-stopped", story: "the stopped-transcription banner",
    seed: { meetings: [meeting({ status: "recorded", transcript: "", processing_error: STOPPED })], checks: { m1: badCheck } } },
  { name: "stage-memory", story: "the memory refusal with its override",
    seed: { meetings: [meeting({ status: "recorded", transcript: "", processing_error: MEMORY_REFUSAL })], checks: { m1: goodCheck } } },
  { name: "stage-interrupted", story: "a recovered recording with a transcript",
    seed: { meetings: [meeting({ status: "interrupted", processing_error: INTERRUPTED })], segments: { m1: segments(12) }, checks: { m1: badCheck } } },
  { name: "stage-processing-banner", story: "the processing banner", player: false,
    seed: { meetings: [meeting({ status: "processing", transcript: "" })] } },
  { name: "stage-audio-removed", story: "the audio-removed notice", player: false,
    seed: { meetings: [meeting({ microphone_path: null, system_audio_path: null, mixed_audio_path: null })], segments: { m1: segments(20) } } },
  { name: "stage-highlights", story: "forty highlights",
    seed: { meetings: [meeting({ highlights: Array.from({ length: 40 }, (_, i) => i * 37 + 5) })], segments: { m1: segments(40) }, checks: { m1: goodCheck } } },
];

for (const state of STATES) {
  scenario(`${state.story}: the player in view and room for the transcript`, async (browser) => {
    const { page, problems, context } = await open_stage(browser, state.seed);
    await expect_room(page, state.story, { player: state.player ?? true });
    await shoot(page, state.name, SIZES);
    await context.close();
    return problems;
  });
}

scenario("a banner's buttons sit on its heading's line or just under it, its text below at full width", async (browser) => {
  const { page, problems, context } = await open_stage(browser, STATES[3].seed);
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await settle(page);
    const { title, copy, actions } = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
      return {
        title: box("recovery-title"), copy: box("recovery-copy"),
        actions: document.querySelector("#recovery-banner .notice-actions").getBoundingClientRect().toJSON(),
      };
    });
    assert.ok(actions.top < title.bottom + 20, `the buttons are not next to the heading at ${width} px`);
    assert.ok(copy.top >= actions.bottom - 1, `the buttons beside the text at ${width} px`);
    assert.ok(copy.width >= 400, `the text is squeezed to ${copy.width} px at ${width} px`);
    assert.ok(title.width >= 150, `the heading is squeezed to ${title.width} px at ${width} px`);
    assert.ok(await wholly_seen(page, "#load-model-anyway-button"), `"Load model anyway" out of view at ${width} px`);
  }
  await context.close();
  return problems;
});

scenario("the segment editor and the notes editor open with their Save buttons in view", async (browser) => {
  const seed = { meetings: [meeting({ highlights: Array.from({ length: 40 }, (_, i) => i * 37 + 5) })], segments: { m1: segments(40) }, checks: { m1: goodCheck } };
  const { page, problems, context } = await open_stage(browser, seed);
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await settle(page);
    const at = `at ${width} × ${height}`;
    // The last turn, far down the transcript.
    await page.$eval('#transcript-body .speaker-turn[data-index="39"]', (turn) => turn.scrollIntoView({ block: "end" }));
    await page.hover('#transcript-body .speaker-turn[data-index="39"]');
    await page.click('#transcript-body .speaker-turn[data-index="39"] .turn-edit');
    const save = '#transcript-body .speaker-turn[data-index="39"] .segment-editor-foot button:last-child';
    await until(page, () => document.activeElement?.classList.contains("segment-text"));
    assert.equal(await page.textContent(save), "Save");
    assert.ok(await wholly_seen(page, save), `the segment editor's Save out of view ${at}`);
    assert.ok(await wholly_seen(page, '#transcript-body .speaker-turn[data-index="39"] .segment-text'), `the editor's text out of view ${at}`);
    await expect_room(page, "the segment editor");
    if (width === 900) await shoot(page, "stage-segment-editor", SIZES);
    await page.keyboard.press("Escape");
    await settle(page);
  }

  await page.click('#meeting-tabs [data-tab="summary"]');
  await page.click("#edit-summary-button");
  await until(page, () => document.activeElement?.id === "summary-editor-text");
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await settle(page);
    assert.ok(await wholly_seen(page, "#save-summary-button"), `"Save notes" out of view at ${width} × ${height}`);
    assert.ok(await wholly_seen(page, "#summary-editor-text"), `the notes text out of view at ${width} × ${height}`);
  }
  await expect_room(page, "the notes editor");
  await shoot(page, "stage-notes-editor", SIZES);
  await context.close();
  return problems;
});

scenario("the find bar and the speaker roster stay in view while the transcript scrolls", async (browser) => {
  const { page, problems, context } = await open_stage(browser, { meetings: [meeting()], segments: { m1: segments(40) }, checks: { m1: goodCheck } });
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await settle(page);
    const at = `at ${width} × ${height}`;
    await page.click("#toggle-transcript-search-button");
    await page.fill("#transcript-search-input", "budget");
    const total = (await text(page, "transcript-search-count")).split(" of ")[1];
    assert.ok(Number(total) > 12, `${total} matches`);
    for (let i = 0; i < 8; i += 1) await page.press("#transcript-search-input", "Enter");
    assert.equal(await text(page, "transcript-search-count"), `9 of ${total}`);
    await until(page, () => {
      const mark = document.querySelector("#transcript-body mark.current")?.getBoundingClientRect();
      const pane = document.getElementById("transcript-body").getBoundingClientRect();
      return mark && mark.top >= pane.top && mark.bottom <= pane.bottom;
    });
    assert.ok(await page.$eval("#transcript-body", (body) => body.scrollTop > 300), `the transcript did not scroll ${at}`);
    assert.equal(await page.evaluate(() => document.activeElement.id), "transcript-search-input");
    for (const id of ["#transcript-search-input", "#transcript-search-count", "#next-transcript-match", "#close-transcript-search-button"]) {
      assert.ok(await wholly_seen(page, id), `${id} out of view ${at}`);
    }
    await expect_room(page, "the find bar");
    if (width === 900) await shoot(page, "stage-find", SIZES);
    await page.press("#transcript-search-input", "Escape");

    // The roster, opened with the transcript scrolled far down, opens in view above the turns.
    await page.click("#speaker-roster-toggle");
    await until(page, () => !document.getElementById("speaker-roster-body").classList.contains("hidden"));
    assert.ok(await page.$eval("#transcript-body", (body) => body.scrollTop > 300));
    for (const selector of [".speaker-roster-title", "#speaker-roster-list li:first-child .speaker-sample"]) {
      assert.ok(await wholly_seen(page, selector), `${selector} out of view ${at}`);
    }
    await expect_room(page, "the open roster");
    if (width === 900) await shoot(page, "stage-roster", SIZES);
    await page.click("#speaker-roster-toggle");
  }
  await context.close();
  return problems;
});

scenario("the stage's width decides which labels its buttons show", async (browser) => {
  const { page, problems, context } = await open_stage(browser, STATES[0].seed);
  const look = () => page.evaluate(() => {
    const width = (selector) => document.querySelector(selector).getBoundingClientRect().width;
    const paste = document.getElementById("paste-ai-answer-button");
    return {
      toolLabels: ["#speaker-roster-count", "#transcript-search-label", "#copy-transcript-button span"].map(width),
      customize: width("#customize-actions-button"),
      paste: [paste.offsetWidth, paste.offsetHeight, getComputedStyle(paste).borderRadius],
      pasteLabel: width("#paste-ai-answer-button .button-label"),
      exportLabel: width("#export-meeting-button .action-label"),
    };
  });
  // A stage of 490 px (the window's size): labels hidden visually, "Paste answer" round.
  let seen = await look();
  assert.deepEqual(seen.toolLabels.map((w) => w <= 1), [true, true, true], `tool labels ${seen.toolLabels}`);
  assert.equal(seen.customize, 0);
  assert.deepEqual(seen.paste, [34, 34, "50%"]);
  assert.ok(seen.pasteLabel <= 1);
  assert.ok(seen.exportLabel > 20, "Export keeps its label in a wide window");
  // Hidden labels still name their buttons.
  assert.equal(await page.getAttribute("#paste-ai-answer-button", "title"), "Open the notes editor to paste your AI's answer");
  assert.equal(await page.locator("#paste-ai-answer-button").evaluate((b) => b.textContent.trim()), "Paste answer");

  // A stage over 560 px: "Paste answer" has its label again; the tools still do not.
  await page.setViewportSize({ width: 1400, height: 780 });
  seen = await look();
  assert.ok(seen.pasteLabel > 40 && seen.paste[0] > 100, `paste ${seen.paste} ${seen.pasteLabel}`);
  assert.ok(seen.toolLabels.every((w) => w <= 1));

  // A window of at most 1024 px: the stage's action labels go too.
  await page.setViewportSize({ width: 1000, height: 780 });
  seen = await look();
  assert.ok(seen.exportLabel <= 1);
  assert.equal(await page.locator("#export-meeting-button").evaluate((b) => b.offsetWidth), 34);
  await context.close();
  return problems;
});

// ---- right-to-left text

const ARABIC_TITLE = "مراجعة الميزانية الفصلية مع فريق المالية والتصميم والمنصة: التوظيف ومواعيد الإصدار القادمة";
const LONG_TITLE = "Quarterly planning with finance, design and the platform team: budget, hiring, dates";
const ARABIC_WORDS = "اتفقنا على إطلاق النسخة يوم الجمعة بعد مراجعة الأسئلة المفتوحة والميزانية للربع القادم".split(" ");
const ARABIC_SPEAKERS = ["سارة", "خالد", "ليلى"];
const ARABIC_NOTES = "## القرارات\n- إطلاق النسخة يوم الجمعة\n- مراجعة الميزانية\n\nتحتاج المالية إلى رقم نهائي.";
const rtl = (count) => Array.from({ length: count }, (_, i) => ({
  start_seconds: i * 9, end_seconds: i * 9 + 8,
  text: `${ARABIC_WORDS.slice(i % 4, (i % 4) + 8 + (i % 3) * 2).join(" ")}.`, speaker: ARABIC_SPEAKERS[i % 3],
}));

scenario("user text takes its direction from its own characters: an Arabic title starts at the right and is cut at its end", async (browser) => {
  const seed = {
    meetings: [
      meeting({ id: "m1", title: ARABIC_TITLE, highlights: [12], local_notes: { summary_prompt: ARABIC_NOTES } }),
      meeting({ id: "m2", title: LONG_TITLE }),
    ],
    segments: { m1: rtl(40), m2: segments(40) }, checks: { m1: goodCheck },
    prefs: { "tovalmie-setup-seen": "true", "tovalmie-recording-consent-reminder-v1": "dismissed", "tovalmie-speaker-roster-open": "open" },
  };
  const { page, problems, context } = await open_page(browser, { seed });
  const found = [];
  const look = async (view, selector, least) => {
    const { count, faults } = await probe(page, `stage_text_faults(${JSON.stringify(selector)})`);
    assert.ok(count >= least, `${view}: ${count} of ${selector}`);
    found.push(...faults.map((fault) => `${view}: ${fault}`));
  };
  for (const [width, height] of [[1180, 780], [900, 620], [720, 496]]) {
    await page.setViewportSize({ width, height });
    await page.click("#nav-home");
    await until(page, () => document.querySelector("#home-recent-list .recent-title") !== null);
    await look(`Home at ${width}`, ".recent-title", 2);
    await page.click("#nav-meetings");
    await page.click('#meeting-list [data-meeting-id="m1"]');
    await until(page, () => document.querySelector("#transcript-body .turn-speaker")?.textContent === "سارة");
    await settle(page);
    await look(`the list at ${width}`, ".meeting-row-title", 2);
    await look(`the stage at ${width}`, "#meeting-title, #transcript-body .speaker-turn:nth-child(-n+3) :is(.turn-speaker, .turn-text), .speaker-name", 7);
    await page.hover('#transcript-body .speaker-turn[data-index="1"]');
    await page.click('#transcript-body .speaker-turn[data-index="1"] .turn-edit');
    await look(`the segment editor at ${width}`, ".segment-speaker, .segment-text", 2);
    await page.keyboard.press("Escape");
    if (width === 720) await shoot(page, "stage-right-to-left", [[1180, 780], [900, 620], [720, 496]]);
    await page.click('#meeting-tabs [data-tab="summary"]');
    await look(`the notes at ${width}`, "#summary-view-body > *, #summary-view-body li", 4);
    await page.click("#edit-summary-button");
    await look(`the notes editor at ${width}`, "#summary-editor-text", 1);
    await page.click("#discard-summary-button");
    await page.click('#meeting-tabs [data-tab="transcript"]');
  }
  assert.deepEqual(found, []);
  await context.close();
  return problems;
});
