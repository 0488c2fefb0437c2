import { readFileSync } from "node:fs";
import { goodCheck, meeting, scripted_suite, settle, until } from "../scripted/page.mjs";
const { scenario, open_page } = scripted_suite();
const badCheck = { microphone: { written_seconds: 5, sound_detected: false, finalized: true, had_errors: true }, system: { written_seconds: 0, sound_detected: false, finalized: false, had_errors: false } };
const RECOVERED = {
  meetings: [meeting({ status: "interrupted", processing_error: "Tovalmie stopped during the recording. The audio up to that moment was saved.", duration_seconds: 24 })],
  segments: { m1: [
    { start_seconds: 0, end_seconds: 9, text: "Let us start with the budget for the next quarter.", speaker: "You" },
    { start_seconds: 9, end_seconds: 24, text: "Finance still needs a final number before anyone signs.", speaker: "Ana" },
  ] }, checks: { m1: badCheck } };
scenario("dbg", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: RECOVERED });
  await page.click("#nav-meetings");
  await settle(page); await page.waitForTimeout(500);
  console.log(await page.evaluate(() => {
    const r = (s) => { const n = document.querySelector(s); const b = n.getBoundingClientRect(); return `${Math.round(b.top)}+${Math.round(b.height)}` + (n.scrollHeight > n.clientHeight + 1 ? ` (scroll ${n.scrollHeight})` : ""); };
    return [document.getElementById("meeting-stage").getAttribute("style"), ...["#meeting-stage", ".stage-head", ".stage-notices", "#recovery-banner", "#recording-check-card", "#notes-sheet", ".stage-toolbar", ".stage-body", "#transcript-body", ".stage-footer"].map(r)].join("\n");
  }));
  await page.screenshot({ path: "/tmp/b1shots/dbg.png" });
  await context.close();
  return problems;
});
