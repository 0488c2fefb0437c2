import { scripted_suite, settle } from "../scripted/page.mjs";
const { scenario, open_page } = scripted_suite();
scenario("s", async (browser) => {
  const { page, problems, context } = await open_page(browser, { seed: {}, viewport: { width: 900, height: 620 } });
  await settle(page); await page.waitForTimeout(500);
  console.log("open", await page.evaluate(() => document.getElementById("onboarding-dialog").open));
  if (!(await page.evaluate(() => document.getElementById("onboarding-dialog").open))) await page.evaluate(() => document.getElementById("onboarding-dialog").showModal());
  await page.waitForTimeout(300);
  console.log(await page.evaluate(() => [...document.querySelectorAll(".setup-section")].map((s) => `${s.id} ${s.getAttribute("data-more")} ${s.className} ${s.scrollHeight}/${s.clientHeight}`).join("\n")));
  await page.screenshot({ path: "/tmp/b1shots/setup.png" });
  await context.close(); return problems;
});
