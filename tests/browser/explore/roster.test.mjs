import { goodCheck, meeting, scripted_suite, settle, until } from "../scripted/page.mjs";
const { scenario, open_page } = scripted_suite();
const WORDS = ("we agreed to ship the release on friday after the review of the open questions and the budget for the next quarter which still needs a final number from finance before anyone signs").split(" ");
const TWELVE = ["You", ...Array.from({ length: 11 }, (_, i) => `Speaker ${i + 2}`)];
const segs = Array.from({ length: 40 }, (_, i) => ({ start_seconds: i * 9, end_seconds: i * 9 + 8, text: `${WORDS.slice(i % 7, (i % 7) + 12 + (i % 5) * 4).join(" ")}.`, speaker: TWELVE[i % 12] }));
scenario("r", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: { meetings: [meeting()], segments: { m1: segs }, checks: { m1: goodCheck } } });
  await page.click("#nav-meetings"); await settle(page);
  await page.click("#speaker-roster-toggle");
  await page.setViewportSize({ width: 900, height: 620 }); await settle(page); await page.waitForTimeout(300);
  console.log(await page.evaluate(() => ["#meeting-stage", ".stage-head", ".stage-notices", ".stage-toolbar", ".stage-body", "#speaker-roster", "#transcript-body", ".stage-footer"].map((s) => { const b = document.querySelector(s).getBoundingClientRect(); return `${s} ${Math.round(b.top)}+${Math.round(b.height)}`; }).join("\n")));
  await page.screenshot({ path: "/tmp/b1shots/roster.png" });
  await context.close(); return problems;
});
