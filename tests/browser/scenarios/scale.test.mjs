// A long-used library against the program itself: hundreds of meetings and a meeting of a
// thousand turns. The page draws what is near the view, yet the user reaches every row
// and turn by scrolling, searching and finding, and an edit redraws only what it changed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { core, expect_text, with_page } from "../harness.mjs";
import { open_meeting, seed_meetings } from "../library_fixture.mjs";

const MEETINGS = 400;
const TURNS = 1000;
const hours_ago = (n) => new Date(Date.now() - n * 3_600_000).toISOString().replace(/\.\d+Z$/, "Z");

const library = () => Array.from({ length: MEETINGS }, (_, n) => ({
  id: `m-${n}`,
  title: n === MEETINGS - 1 ? "Archive kickoff" : `Meeting ${n}`,
  started_at: hours_ago(n + 1),
  audio: false,
  segments: [[0, 4, n === MEETINGS - 1 ? "The zephyrine plan." : "Quick update.", "Ana"]],
}));

const LONG = {
  id: "long",
  title: "Yearly review",
  started_at: hours_ago(0.5),
  audio: false,
  segments: Array.from({ length: TURNS }, (_, i) => [i * 10, i * 10 + 9,
    `Point ${i + 1}: who owns this part of the year${i === 900 ? ", Zanzibar" : ""}.`, i % 2 ? "Ben" : "Ana"]),
};

// Whether a user sees the element: a point near its top is in the window and uncovered.
// With `scroll`, the meeting list is scrolled to its end first.
function seen_in_view([selector, scroll]) {
  if (scroll) {
    const list = document.getElementById("meeting-list");
    list.scrollTop = list.scrollHeight;
  }
  const node = document.querySelector(selector);
  const box = node?.getBoundingClientRect();
  if (!box || box.height === 0 || box.top < 0 || box.top >= innerHeight) return false;
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height / 2, 8));
  return node === hit || node.contains(hit);
}
const rows = (page) => page.$$eval("#meeting-list .meeting-row", (nodes) => nodes.map((n) => n.dataset.meetingId));

const LONG_RUN = { timeout: 300_000 };

test("a library of 400 meetings: the list draws what is in view, scrolls to the last one, and search finds it", LONG_RUN, () =>
  with_page({}, async ({ app, page, reload, shot }) => {
    seed_meetings(app, library());
    await reload();
    await page.click("#nav-meetings");
    await expect_text(page, "#meetings-list-count", String(MEETINGS));
    const drawn = (await rows(page)).length;
    assert.ok(drawn > 5 && drawn < MEETINGS / 2, `${drawn} rows drawn of ${MEETINGS}`);

    // Scrolling on reaches the oldest meeting, row by row as they come into view.
    const last = `#meeting-list [data-meeting-id="m-${MEETINGS - 1}"]`;
    await page.waitForFunction(seen_in_view, [last, true], { polling: 100 }).catch(async () => {
      throw new Error(`the last row was never in view; drawn: ${(await rows(page)).slice(-3)}`);
    });
    assert.ok((await rows(page)).length < MEETINGS / 2, "rows far above are no longer drawn");
    await shot("meetings-400-end-light-1180");
    await page.click(last);
    await page.waitForSelector(`${last}.active`);
    assert.equal(await page.inputValue("#meeting-title"), "Archive kickoff");

    // Typed at once, the search finds it among all, drawn or not.
    await page.evaluate(() => { document.getElementById("meeting-list").scrollTop = 0; });
    await page.fill("#meeting-search", "ZEPHYRINE");
    await page.waitForFunction(() => document.querySelectorAll("#meeting-list .meeting-row").length === 1);
    assert.deepEqual(await rows(page), [`m-${MEETINGS - 1}`]);
    await page.fill("#meeting-search", "");
    await page.waitForFunction(() => document.querySelector("#meeting-list .meeting-row")?.dataset.meetingId === "m-0");
    // The filters see every meeting too: none has highlights.
    await page.click("#filter-highlights");
    await expect_text(page, "#meeting-list .meeting-list-empty", "No meetings match.");
    await page.click("#filter-all");
    await page.waitForSelector('#meeting-list [data-meeting-id="m-0"]');
  }));

// Search texts (every meeting's title, transcript, summary and notes in lower case) are
// the big work of a long list: the first rows are drawn without them, and the first
// search makes them. Counted where they are made: the lowering of a seeded transcript.
test("a library of 400 meetings: the first rows need no search texts, and the first search makes them", LONG_RUN, () =>
  with_page({}, async ({ app, page, reload }) => {
    seed_meetings(app, library());
    await page.addInitScript(() => {
      const lower = String.prototype.toLowerCase;
      window.__searchTexts = 0;
      String.prototype.toLowerCase = function toLowerCase() {
        if (this.includes("Quick update.")) window.__searchTexts += 1;
        return lower.call(this);
      };
    });
    await reload();
    await page.waitForSelector('#meeting-list [data-meeting-id="m-0"]', { state: "attached" });
    await page.waitForSelector('#home-recent-list [data-meeting-id="m-0"]');
    assert.equal(await page.evaluate(() => window.__searchTexts), 0, "search texts were made before any search");
    await page.click("#nav-meetings");
    await page.fill("#meeting-search", "zephyrine");
    await page.waitForFunction(() => document.querySelectorAll("#meeting-list .meeting-row").length === 1);
    assert.deepEqual(await rows(page), [`m-${MEETINGS - 1}`]);
    assert.ok(await page.evaluate(() => window.__searchTexts) >= MEETINGS - 1, "the search looked in every meeting");
  }));

test("a transcript of 1,000 turns: find reaches a far turn, and a save or a replace-all redraws only what changed", LONG_RUN, () =>
  with_page({}, async ({ app, page, reload, shot }) => {
    seed_meetings(app, [LONG]);
    await reload();
    await open_meeting(page, "long");
    const turns = await page.locator("#transcript-body .speaker-turn").count();
    assert.ok(turns > 10 && turns < TURNS / 4, `${turns} turns drawn of ${TURNS}`);

    // Find steps to the one match, far down; the stage brings its turn into view.
    await page.keyboard.press("Control+f");
    await page.fill("#transcript-search-input", "Zanzibar");
    await expect_text(page, "#transcript-search-count", "1 of 1");
    await page.press("#transcript-search-input", "Enter");
    await page.waitForFunction(seen_in_view, ["#transcript-body mark.current", false]);
    assert.equal(await page.$eval("#transcript-body mark.current", (mark) => mark.closest(".speaker-turn").dataset.index), "900");
    await shot("transcript-far-match-light-1180");
    await page.press("#transcript-search-input", "Escape");

    // Saving one turn redraws that turn only: its neighbour stays the same element, and so
    // do the meeting's rows, which show nothing of its transcript.
    const turn = (i) => `#transcript-body .speaker-turn[data-index="${i}"]`;
    const row_nodes = ['#meeting-list [data-meeting-id="long"]', '#home-recent-list [data-meeting-id="long"]'];
    await page.$eval(turn(901), (node) => { node.__kept = true; });
    for (const row of row_nodes) await page.$eval(row, (node) => { node.__kept = true; });
    await page.click(`${turn(900)} .turn-edit`);
    await page.fill(`${turn(900)} .segment-text`, "Zanzibar was edited.");
    await page.press(`${turn(900)} .segment-text`, "Control+Enter");
    await expect_text(page, "#toast-message", "Transcript updated. Review your saved notes if needed.");
    await expect_text(page, `${turn(900)} .turn-text`, "Zanzibar was edited.");
    assert.equal(await page.$eval(turn(901), (node) => node.__kept === true), true, "the next turn was not redrawn");
    for (const row of row_nodes) assert.equal(await page.$eval(row, (node) => node.__kept === true), true, `${row} was redrawn`);
    assert.equal((await core(page, "get_meeting_transcript_segments", { id: "long" })).ok[900].text, "Zanzibar was edited.");

    // Replace all counts every match, drawn or not, and redraws the turns it changed (the
    // first ones are always drawn).
    await page.keyboard.press("Control+f");
    await page.fill("#transcript-search-input", "Point 5");
    await expect_text(page, "#transcript-search-count", "1 of 111");
    await page.$eval(turn(5), (node) => { node.__kept = true; });
    await page.fill("#transcript-replace-input", "Item 5");
    await page.click("#replace-all-transcript-matches");
    await expect_text(page, "#toast-message", "Replaced 111 transcript matches.");
    await expect_text(page, `${turn(4)} .turn-text`, "Item 5: who owns this part of the year.");
    await expect_text(page, `${turn(49)} .turn-text`, "Item 50: who owns this part of the year.");
    assert.equal(await page.$eval(turn(5), (node) => node.__kept === true), true, "an unchanged turn was not redrawn");
    const stored = (await core(page, "get_meeting_transcript_segments", { id: "long" })).ok;
    assert.deepEqual([4, 49, 499, 598, 599].map((i) => stored[i].text.split(":")[0]),
      ["Item 5", "Item 50", "Item 500", "Item 599", "Point 600"]);
    await expect_text(page, "#transcript-search-count", "0 matches");

    // While the list is searched, an edit that takes the word away takes the meeting out.
    await page.fill("#meeting-search", "item 5");
    await page.waitForSelector('#meeting-list [data-meeting-id="long"]');
    await page.fill("#transcript-search-input", "Item 5");
    await page.fill("#transcript-replace-input", "Entry 5");
    await page.click("#replace-all-transcript-matches");
    await expect_text(page, "#meeting-list .meeting-list-empty", "No meetings match.");
  }));
