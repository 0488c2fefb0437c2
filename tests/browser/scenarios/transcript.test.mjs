// The transcript pane against the program itself: meetings with speakers and highlights
// are put into its library, then the user edits segments, finds and replaces, renames and
// merges speakers, listens to a voice sample and copies the transcript; what the core
// stored is checked after each change.
import assert from "node:assert/strict";
import { test } from "node:test";
import { core, expect_text, with_page } from "../harness.mjs";
import { open_meeting, seed_meetings } from "../library_fixture.mjs";

// Media loads that the page or the closing browser ends early are not faults.
const TEST_SHELL = { args: ["--test-shell"], allow: [/request failed: .*\/asset\/.* net::ERR_ABORTED/] };

const WEEKLY = {
  id: "weekly",
  title: "Weekly planning",
  highlights: [1, 13, 14],
  segments: [
    [2, 6, "Welcome everyone, the plan for today.", "Ana"],
    [6, 12, "Thanks. aaaa is the placeholder.", "Ben"],
    [12, 32, "Long turn about the Plan and the budget for next quarter.", "Ana"],
    [32, 36, "Sounds good to me.", "You"],
  ],
};

const toast = (page) => page.locator("#toast-message");
const error_toast = (page) => page.locator("#toast-error-message");
const segments = async (page, id) => (await core(page, "get_meeting_transcript_segments", { id })).ok;

test("turns show speakers, colours and highlight marks on the right turns", () =>
  with_page(TEST_SHELL, async ({ app, page, reload }) => {
    seed_meetings(app, [WEEKLY]);
    await reload();
    await open_meeting(page, "weekly");
    const turns = await page.$$eval("#transcript-body .speaker-turn", (nodes) => nodes.map((n) => ({
      speaker: n.dataset.speaker,
      colour: n.style.getPropertyValue("--turn-colour"),
      flags: [...n.querySelectorAll(".turn-flag")].map((f) => f.textContent),
      flagged: n.classList.contains("speaker-turn-flagged"),
      time: n.querySelector(".turn-time").getAttribute("aria-label"),
    })));
    assert.deepEqual(turns, [
      // A highlight before the first turn belongs to it; two inside one turn both show there.
      { speaker: "Ana", colour: "var(--speaker-0)", flags: ["✦ 0:01"], flagged: true, time: "Play from 0:02" },
      { speaker: "Ben", colour: "var(--speaker-2)", flags: [], flagged: false, time: "Play from 0:06" },
      { speaker: "Ana", colour: "var(--speaker-0)", flags: ["✦ 0:13", "✦ 0:14"], flagged: true, time: "Play from 0:12" },
      { speaker: "You", colour: "var(--speaker-1)", flags: [], flagged: false, time: "Play from 0:32" },
    ]);
    // A click on a turn's time plays the recording from there and marks the turn.
    await page.click('#transcript-body .speaker-turn[data-index="1"] .turn-time');
    await page.waitForFunction(() => document.querySelector("#meeting-audio").currentTime >= 6);
    await page.waitForSelector('#transcript-body .speaker-turn[data-index="1"].is-playing');
    await page.evaluate(() => document.querySelector("#meeting-audio").pause());
  }));

test("the user edits a segment, and the edit is there after a reload", () =>
  with_page(TEST_SHELL, async ({ app, page, reload, shot }) => {
    seed_meetings(app, [WEEKLY]);
    await reload();
    await open_meeting(page, "weekly");
    const turn = '#transcript-body .speaker-turn[data-index="1"]';
    await page.click(`${turn} .turn-edit`);
    const text = page.locator(`${turn} textarea`);
    // The caret sits at the end of the text.
    assert.deepEqual(await text.evaluate((t) => [t.selectionStart, t.value.length, document.activeElement === t]),
      [32, 32, true]);

    // An empty text is refused and the editor stays.
    await text.fill("   ");
    await page.click(`${turn} .segment-editor .button.primary`);
    await expect_text(page, "#toast-error-message", "A transcript segment cannot be empty.");
    assert.equal(await page.locator(`${turn} .segment-editor`).count(), 1);

    await text.fill("Thanks. The placeholder is gone.");
    await shot("transcript-editor-light-1180");
    // Searching while the editor is open draws the transcript again: the editor and
    // what was typed in it stay.
    await page.click("#toggle-transcript-search-button");
    await page.fill("#transcript-search-input", "placeholder");
    await expect_text(page, "#transcript-search-count", "1 of 1");
    await page.click("#toggle-transcript-search-button");
    await page.waitForSelector("#transcript-search", { state: "hidden" });
    assert.equal(await text.inputValue(), "Thanks. The placeholder is gone.");
    await text.press("Control+Enter");
    await expect_text(page, "#toast-message", "Transcript updated. Review your saved notes if needed.");
    await expect_text(page, `${turn} .turn-text`, "Thanks. The placeholder is gone.");
    assert.equal((await segments(page, "weekly"))[1].text, "Thanks. The placeholder is gone.");

    // Clearing the speaker sends an empty speaker; the core drops it.
    await page.click(`${turn} .turn-edit`);
    await page.fill(`${turn} .segment-speaker`, "");
    await page.click(`${turn} .segment-editor .button.primary`);
    await page.waitForFunction((s) => document.querySelector(s)?.dataset.speaker === "", turn);
    assert.equal((await segments(page, "weekly"))[1].speaker ?? "", "");

    // Escape cancels without sending anything.
    await page.click(`${turn} .turn-edit`);
    await page.fill(`${turn} textarea`, "Never saved");
    await page.press(`${turn} textarea`, "Escape");
    await expect_text(page, `${turn} .turn-text`, "Thanks. The placeholder is gone.");

    await reload();
    await open_meeting(page, "weekly");
    await expect_text(page, `${turn} .turn-text`, "Thanks. The placeholder is gone.");
    const stored = (await core(page, "list_meetings")).ok.find((m) => m.id === "weekly");
    assert.match(stored.transcript, /Thanks\. The placeholder is gone\./);
  }));

test("the user finds text, steps through the matches and replaces them all", () =>
  with_page(TEST_SHELL, async ({ app, page, reload, shot }) => {
    seed_meetings(app, [WEEKLY]);
    await reload();
    await open_meeting(page, "weekly");
    await page.keyboard.press("Control+f");
    await page.waitForSelector("#transcript-search:not(.hidden)");
    assert.equal(await page.evaluate(() => document.activeElement.id), "transcript-search-input");
    await expect_text(page, "#transcript-search-label", "Close find");

    await page.fill("#transcript-search-input", "aa");
    await expect_text(page, "#transcript-search-count", "1 of 2");
    // Matches are <mark> elements cut out of the text, the current one marked apart.
    assert.deepEqual(await page.$$eval("#transcript-body mark", (m) => m.map((n) => [n.textContent, n.classList.contains("current")])),
      [["aa", true], ["aa", false]]);
    await page.click("#next-transcript-match");
    await expect_text(page, "#transcript-search-count", "2 of 2");
    await page.press("#transcript-search-input", "Enter");
    await expect_text(page, "#transcript-search-count", "1 of 2");
    await page.click("#previous-transcript-match");
    await expect_text(page, "#transcript-search-count", "2 of 2");

    // Case-sensitive: "Plan" matches only the capitalised word.
    await page.fill("#transcript-search-input", "Plan");
    await expect_text(page, "#transcript-search-count", "1 of 1");
    await page.fill("#transcript-search-input", "PLAN");
    await expect_text(page, "#transcript-search-count", "0 matches");
    assert.equal(await page.locator("#replace-all-transcript-matches").isDisabled(), true);

    await page.fill("#transcript-search-input", "aa");
    await page.fill("#transcript-replace-input", "b");
    await shot("transcript-find-light-1180");
    // The stage with the find bar and an editor open, in both themes.
    await page.click('#transcript-body .speaker-turn[data-index="2"] .turn-edit');
    await shot("meetings-find-editor-light-1180");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("meetings-find-editor-dark-1180");
    await page.emulateMedia({ colorScheme: "light" });
    await page.click("#replace-all-transcript-matches");
    await expect_text(page, "#toast-message", "Replaced 2 transcript matches.");
    await expect_text(page, "#transcript-search-count", "0 matches");
    assert.equal((await segments(page, "weekly"))[1].text, "Thanks. bb is the placeholder.");

    // Replace one: the current match only.
    await page.fill("#transcript-search-input", "the");
    await expect_text(page, "#transcript-search-count", "1 of 4");
    await page.click("#next-transcript-match");
    await page.fill("#transcript-replace-input", "THE");
    await page.click("#replace-transcript-match");
    await expect_text(page, "#toast-message", "Transcript match replaced.");
    assert.equal((await segments(page, "weekly"))[1].text, "Thanks. bb is THE placeholder.");

    await page.press("#transcript-search-input", "Escape");
    await page.waitForSelector("#transcript-search.hidden", { state: "attached" });
    assert.equal(await page.evaluate(() => document.activeElement.id), "toggle-transcript-search-button");
  }));

// A long meeting among a few short ones: forty turns, far more than a window shows.
const LONG = {
  id: "long",
  title: "Quarterly review",
  highlights: [385],
  segments: Array.from({ length: 40 }, (_, i) => [i * 10, i * 10 + 9,
    `Point ${i + 1}: the numbers for this part of the quarter, who owns them and what happens next.`, i % 2 ? "Ben" : "Ana"]),
};
const SHORT = (n) => ({ id: `short-${n}`, title: `Stand-up ${n}`, segments: [[0, 4, "Quick update.", "Ana"]] });

// Whether a user sees the element: a point near its top is inside the window and nothing
// (a scroller's edge, the sticky player bar) covers it there.
const seen = (page, selector) => page.$eval(selector, (node) => {
  const box = node.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + Math.min(box.height / 2, 8);
  if (box.height === 0 || x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
  const hit = document.elementFromPoint(x, y);
  return node === hit || node.contains(hit);
});
const wait_seen = (page, selector) => page.waitForFunction((sel) => {
  const node = document.querySelector(sel);
  const box = node?.getBoundingClientRect();
  if (!box || box.height === 0) return false;
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height / 2, 8));
  return node === hit || node.contains(hit);
}, selector);
const LAST_TURN = '#transcript-body .speaker-turn[data-index="39"]';
const FIRST_ROW = "#meeting-list .meeting-row"; // the first one
const KEPT_IN_VIEW = [FIRST_ROW, "#meeting-search", "#meeting-title", "#meeting-audio"];

// The transcript scrolled to its end, as far as the last turn needs.
async function scroll_transcript_to_end(page) {
  await page.$eval(LAST_TURN, (turn) => turn.scrollIntoView({ block: "end" }));
  await wait_seen(page, LAST_TURN);
}

test("a long transcript scrolls inside the stage; the list, title and player stay in view", () =>
  with_page(TEST_SHELL, async ({ app, page, reload, shot }) => {
    seed_meetings(app, [SHORT(1), SHORT(2), LONG, SHORT(3)]);
    await reload();
    await open_meeting(page, "long");
    await scroll_transcript_to_end(page);
    for (const selector of KEPT_IN_VIEW) assert.ok(await seen(page, selector), `${selector} in view at 1180 x 780`);
    await shot("meetings-long-light-1180");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("meetings-long-dark-1180");
    await page.emulateMedia({ colorScheme: "light" });

    // Find steps to a match out of view; the stage brings it into view beside the list.
    await page.keyboard.press("Control+f");
    await page.fill("#transcript-search-input", "Point 3");
    await expect_text(page, "#transcript-search-count", "1 of 11");
    await page.click("#previous-transcript-match");
    await expect_text(page, "#transcript-search-count", "11 of 11");
    await wait_seen(page, "#transcript-body mark.current");
    await page.click("#next-transcript-match");
    await wait_seen(page, "#transcript-body mark.current");
    await page.press("#transcript-search-input", "Escape");
    // An editor opened there shows its text and its buttons inside the stage.
    await page.click('#transcript-body .speaker-turn[data-index="2"] .turn-edit');
    await wait_seen(page, '#transcript-body .speaker-turn[data-index="2"] .segment-editor-foot button:last-child');
    assert.ok(await seen(page, '#transcript-body .speaker-turn[data-index="2"] .segment-text'), "the editor's text in view");
    assert.ok(await seen(page, "#meeting-title"), "the title stays in view");
    await page.keyboard.press("Escape");

    // A short window: the turns still scroll in their pane, under a player bar that stays
    // put, with the list beside them.
    await page.setViewportSize({ width: 1180, height: 700 });
    await scroll_transcript_to_end(page);
    assert.ok(await page.$eval("#transcript-body", (body) => body.scrollTop > 0), "the turns scrolled");
    assert.equal(await page.$eval("#meeting-stage", (stage) => stage.scrollTop), 0, "the stage itself stays");
    for (const selector of [FIRST_ROW, "#meeting-audio"]) assert.ok(await seen(page, selector), `${selector} in view at 1180 x 700`);
    // An editor opened on the last turn is not under the player bar.
    await page.click(`${LAST_TURN} .turn-edit`);
    await wait_seen(page, `${LAST_TURN} .segment-text`);
    await wait_seen(page, `${LAST_TURN} .segment-editor-foot button:last-child`);
    await shot("meetings-long-light-1180x700");
    await page.keyboard.press("Escape");

    // The notes tab and a narrow window keep the same frame.
    await page.setViewportSize({ width: 1000, height: 780 });
    await page.click('#meeting-tabs [role="tab"]:last-child');
    for (const selector of KEPT_IN_VIEW) assert.ok(await seen(page, selector), `${selector} in view at 1000 x 780`);
    await shot("meetings-long-notes-light-1000");
  }));

test("the user renames a speaker, merges two, and listens to a voice", () =>
  with_page(TEST_SHELL, async ({ app, page, reload, shot }) => {
    seed_meetings(app, [WEEKLY]);
    await reload();
    await open_meeting(page, "weekly");
    await expect_text(page, "#speaker-roster-count", "3 speakers");
    assert.equal(await page.locator("#speaker-roster-body").isHidden(), true, "collapsed by default");
    await page.click("#speaker-roster-toggle");
    await page.waitForSelector("#speaker-roster-body:not(.hidden)");
    assert.deepEqual(await page.$$eval("#speaker-roster-list .speaker-row", (rows) => rows.map((r) => r.textContent)),
      ["2 parts", "1 part", "You1 part"]);

    // A voice sample plays the speaker's longest turn (20 s) for 8 s at most.
    await page.click('#speaker-roster-list [aria-label="Listen to Ana"]');
    await page.waitForSelector('#speaker-roster-list [aria-label="Stop Ana"]');
    const playing = await page.evaluate(async () => (await import("/src/transcript.js")).voice_sample_state());
    assert.deepEqual(playing, { meetingId: "weekly", speaker: "Ana", end: 20 });
    await shot("transcript-roster-light-1180");
    // It stops by itself at the end time, well before the turn's end.
    const started = Date.now();
    await page.waitForSelector('#speaker-roster-list [aria-label="Listen to Ana"]', { timeout: 20_000 });
    assert.ok(Date.now() - started >= 6_000, `stopped after ${Date.now() - started} ms`);
    assert.equal(await page.evaluate(async () => (await import("/src/transcript.js")).voice_sample_state()), null);
    // A click on the playing speaker stops it at once.
    await page.click('#speaker-roster-list [aria-label="Listen to Ben"]');
    await page.click('#speaker-roster-list [aria-label="Stop Ben"]');
    await page.waitForSelector('#speaker-roster-list [aria-label="Listen to Ben"]');

    await page.fill('#speaker-roster-list [aria-label="Name for Ana"]', "Carla");
    await page.press('#speaker-roster-list [aria-label="Name for Ana"]', "Enter");
    await expect_text(page, "#toast-message", "Ana renamed to Carla.");
    assert.deepEqual((await segments(page, "weekly")).map((s) => s.speaker), ["Carla", "Ben", "Carla", "You"]);

    // Renaming to another speaker's name asks first; declining changes nothing.
    await page.fill('#speaker-roster-list [aria-label="Name for Ben"]', "Carla");
    await page.press('#speaker-roster-list [aria-label="Name for Ben"]', "Enter");
    await expect_text(page, "#confirm-dialog-title", "Merge these speakers?");
    await expect_text(page, "#confirm-dialog-body",
      "Every line from Ben will be relabeled Carla, making them one speaker. This cannot be split apart afterwards.");
    await page.click("#confirm-dialog-cancel");
    assert.equal(await page.inputValue('#speaker-roster-list [aria-label="Name for Ben"]'), "Ben");

    await page.fill('#speaker-roster-list [aria-label="Name for Ben"]', "Carla");
    await page.press('#speaker-roster-list [aria-label="Name for Ben"]', "Enter");
    await expect_text(page, "#confirm-dialog-accept", "Merge speakers");
    await page.click("#confirm-dialog-accept");
    await expect_text(page, "#toast-message", "Ben and Carla are now one speaker.");
    assert.deepEqual((await segments(page, "weekly")).map((s) => s.speaker), ["Carla", "Carla", "Carla", "You"]);
    await expect_text(page, "#speaker-roster-count", "2 speakers");
  }));

test("the user copies the transcript with speaker names", () =>
  with_page(TEST_SHELL, async ({ app, page, reload }) => {
    seed_meetings(app, [WEEKLY, { id: "plain", title: "Plain", segments: [], transcript: "First sentence. Second one." }]);
    await reload();
    await open_meeting(page, "weekly");
    await page.click("#copy-transcript-button");
    await expect_text(page, "#toast-message", "Transcript copied.");
    const { clipboard } = (await core(page, "test_shell_records")).ok;
    assert.equal(clipboard.at(-1), [
      "Ana: Welcome everyone, the plan for today.", "Ben: Thanks. aaaa is the placeholder.",
      "Ana: Long turn about the Plan and the budget for next quarter.", "You: Sounds good to me.",
    ].join("\n\n"));

    // Without segments: the plain transcript in paragraphs, find unavailable.
    await open_meeting(page, "plain");
    assert.deepEqual(await page.$$eval("#transcript-body p", (p) => p.map((n) => n.textContent)), ["First sentence. Second one."]);
    assert.equal(await page.locator("#toggle-transcript-search-button").isDisabled(), true);
    assert.equal(await page.getAttribute("#toggle-transcript-search-button", "title"),
      "Available once the transcript has timed segments.");
  }));

test("titles, speakers and segment text holding markup render literally", () =>
  with_page(TEST_SHELL, async ({ app, page, reload }) => {
    const title = "<img src=x onerror=alert(1)>";
    seed_meetings(app, [{
      id: "xss", title, segments: [[0, 3, "<b>bold</b> & <i>more</i>", "<script>x</script>"], [3, 5, "plain", "Dan"]],
    }]);
    await reload();
    await open_meeting(page, "xss");
    assert.equal(await page.inputValue("#meeting-title"), title);
    await expect_text(page, '#transcript-body .speaker-turn[data-index="0"] .turn-text', "<b>bold</b> & <i>more</i>");
    await expect_text(page, '#transcript-body .speaker-turn[data-index="0"] .turn-speaker', "<script>x</script>");
    assert.equal(await page.locator("#meeting-stage img, #meeting-stage b, #meeting-stage i, #meeting-stage script").count(), 0);
    await page.keyboard.press("Control+f");
    await page.fill("#transcript-search-input", "<b>");
    await expect_text(page, "#transcript-search-count", "1 of 1");
    assert.deepEqual(await page.$$eval("#transcript-body mark", (m) => m.map((n) => n.textContent)), ["<b>"]);
    await page.click("#speaker-roster-toggle");
    assert.equal(await page.inputValue('#speaker-roster-list [aria-label="Name for <script>x</script>"]'), "<script>x</script>");
  }));
