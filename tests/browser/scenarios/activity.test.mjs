// The Activity page against the program itself. A stored meeting's transcription waits
// while a recording runs, which keeps its job running long enough to see and cancel; the
// recording's own job and the retried meeting finish with the generated level model.
import assert from "node:assert/strict";
import { test } from "node:test";
import { core, expect_text, with_page } from "../harness.mjs";
import { LEVEL_MODEL, seed_meetings } from "../library_fixture.mjs";

const rows = (page, list) => page.$$eval(`#${list} .job-row`, (all) => all.map((row) => ({
  title: row.querySelector(".job-title").textContent,
  line: row.querySelector(".job-line").textContent,
  note: row.querySelector(".job-note")?.textContent ?? null,
  buttons: [...row.querySelectorAll(".job-actions button")].map((b) => b.textContent),
  attention: row.classList.contains("needs-attention"),
})));

// Waits until the rows' texts of a list pass `ok`.
async function wait_rows(page, list, ok, what, timeout = 30_000) {
  const give_up = Date.now() + timeout;
  for (;;) {
    const texts = await page.$$eval(`#${list} .job-row`, (all) => all.map((row) => row.textContent));
    if (ok(texts)) return;
    if (Date.now() > give_up) throw new Error(`${what}: ${JSON.stringify(await rows(page, list))}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("a running job is cancelled, retried and cleared from the Activity page", () =>
  with_page({ sound: true, models: LEVEL_MODEL }, async ({ app, page, shot, reload }) => {
    seed_meetings(app, [{ id: "ana", title: "Call with Ana", status: "recorded", duration: 3, segments: [] }]);
    await reload();
    assert.ok((await core(page, "start_meeting_recording", { title: "Standup", microphoneName: null })).ok);
    // Its transcription pauses while the recording runs; the reply comes later.
    await page.evaluate(async () => {
      const bridge = await import("/assets/bridge.js");
      window.__retry = bridge.invoke("retry_meeting_processing", { id: "ana" }).catch((error) => String(error));
    });

    await page.click("#open-jobs-button");
    await wait_rows(page, "jobs-list", (r) => r.some((t) => t.includes("Transcription · Running…")), "a running job");
    await expect_text(page, "#jobs-badge", "1");
    assert.equal(await page.getAttribute("#open-jobs-button", "aria-label"), "Activity, 1 running");
    const [running] = await rows(page, "jobs-list");
    assert.equal(running.title, "Call with Ana");
    assert.deepEqual(running.buttons, ["Cancel"]);
    await expect_text(page, "#jobs-finished-list", "Finished work is listed here until you clear it.");
    assert.equal(await page.isVisible("#clear-finished-jobs-button"), false);
    await shot("activity-light-1180");

    await page.click("#jobs-list .job-row button[data-job-action='cancel']");
    await wait_rows(page, "jobs-finished-list", (r) => r.some((t) => t.includes("Cancelled")), "the cancelled job");
    await expect_text(page, "#jobs-list", "Nothing is running. New transcriptions show up here.");
    assert.deepEqual(await rows(page, "jobs-finished-list"), [{
      title: "Call with Ana", line: "Transcription · Cancelled",
      note: "Cancelled. The audio is saved; retry when you are ready.", buttons: ["Retry"], attention: true,
    }]);
    assert.equal(await page.textContent("#jobs-badge"), "");
    assert.equal(await page.getAttribute("#open-jobs-button", "aria-label"), "Activity");
    assert.equal(await page.isVisible("#clear-finished-jobs-button"), true);

    // The recording stops and is transcribed: its job joins the finished ones.
    assert.ok((await core(page, "stop_meeting_recording")).ok);
    await page.evaluate(() => window.__retry);
    await wait_rows(page, "jobs-finished-list", (r) => r.length === 2, "two finished jobs");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await shot("activity-dark-1180");
    await page.emulateMedia({ colorScheme: "light" });

    // Retry opens the meeting and transcribes it again; back on Activity it is done.
    await page.locator("#jobs-finished-list .job-row", { hasText: "Call with Ana" }).locator("button[data-job-action='retry']").click();
    await page.waitForFunction(() => document.body.dataset.page === "meetings");
    await page.waitForFunction(() => document.querySelector("#meeting-title").value === "Call with Ana");
    await page.click("#open-jobs-button");
    await wait_rows(page, "jobs-finished-list",
      (r) => r.length === 2 && !r.some((t) => t.includes("Cancelled")) && !r.some((t) => t.includes("Running")), "the retried job finished");
    const finished = await rows(page, "jobs-finished-list");
    assert.ok(finished.some((row) => row.title === "Call with Ana"), JSON.stringify(finished));
    const listed = (await core(page, "list_processing_jobs")).ok;
    assert.equal(listed.length, 2);

    await page.click("#clear-finished-jobs-button");
    await expect_text(page, "#toast-message", "Cleared 2 finished jobs.");
    await expect_text(page, "#jobs-finished-list", "Finished work is listed here until you clear it.");
    assert.deepEqual((await core(page, "list_processing_jobs")).ok, []);
    await page.evaluate(async () => (await import("/src/activity.js")).clear_finished_jobs());
    await expect_text(page, "#toast-message", "Nothing finished to clear.");
  }));
