import { goodCheck, meeting, scripted_suite, settle } from "../scripted/page.mjs";
const { scenario, open_page } = scripted_suite();
const segs = [{ start_seconds: 0, end_seconds: 600, text: "A long turn with many marks in it.", speaker: "Speaker with a long name" }, { start_seconds: 600, end_seconds: 610, text: "Next.", speaker: "You" }];
scenario("f", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: { meetings: [meeting({ highlights: Array.from({ length: 30 }, (_, i) => i * 19 + 5) })], segments: { m1: segs }, checks: { m1: goodCheck } }, viewport: { width: 900, height: 620 } });
  await page.click("#nav-meetings"); await settle(page); await page.waitForTimeout(300);
  await page.screenshot({ path: "/tmp/b1shots/flags.png" });
  await context.close(); return problems;
});
