import { goodCheck, meeting, scripted_suite, settle, until } from "../scripted/page.mjs";
const { scenario, open_page } = scripted_suite();
const badCheck = {
  microphone: { written_seconds: 5, sound_detected: false, finalized: true, had_errors: true },
  system: { written_seconds: 0, sound_detected: false, finalized: false, had_errors: false },
};
const INTERRUPTED = "Tovalmie stopped during the recording. The audio up to that moment was saved.";
const one = [{ start_seconds: 0, end_seconds: 11, text: "We agreed to ship the release on friday after the review.", speaker: "You" }];
const WORDS = ("we agreed to ship the release on friday after the review of the open questions and the budget "
  + "for the next quarter which still needs a final number from finance before anyone signs").split(" ");
function segments(count) {
  const speakers = ["You", "Ana", "Ben"];
  return Array.from({ length: count }, (_, i) => ({ start_seconds: i * 9, end_seconds: i * 9 + 8,
    text: `${WORDS.slice(i % 7, (i % 7) + 12 + (i % 5) * 4).join(" ")}.`, speaker: speakers[i % 3] }));
}
const CASES = {
  fresh: { meetings: [meeting({ highlights: [5] })], segments: { m1: one }, checks: { m1: goodCheck } },
  recovered: { meetings: [meeting({ status: "interrupted", processing_error: INTERRUPTED, transcript: "" })], checks: { m1: badCheck } },
  recoveredLong: { meetings: [meeting({ status: "interrupted", processing_error: INTERRUPTED })], segments: { m1: segments(12) }, checks: { m1: badCheck } },
};
const SIZES = (process.env.SIZES ?? "1180x780,900x620,720x496").split(",").map((s) => s.split("x").map(Number));
for (const [name, seed] of Object.entries(CASES)) {
  scenario(name, async (browser) => {
    const { page, problems, context } = await open_page(browser, { seed });
    await page.click("#nav-meetings");
    await until(page, () => document.body.dataset.page === "meetings");
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await settle(page);
      await page.waitForTimeout(300);
      const g = await page.evaluate(() => {
        const r = (s) => { const n = document.querySelector(s); if (!n) return null; const b = n.getBoundingClientRect(); return `${Math.round(b.top)}+${Math.round(b.height)}` + (n.scrollHeight > n.clientHeight + 1 ? ` (scroll ${n.scrollHeight})` : ""); };
        const out = {};
        for (const s of ["#meeting-stage", ".stage-head", ".stage-notices", "#recovery-banner", "#recording-check-card", "#notes-sheet", ".stage-toolbar", ".stage-body", "#transcript-body", ".stage-footer"]) out[s] = r(s);
        return out;
      });
      console.log(name, width, height, JSON.stringify(g));
      await page.screenshot({ path: `/tmp/b1shots/${name}-${width}x${height}.png` });
    }
    await context.close();
    return problems;
  });
}
