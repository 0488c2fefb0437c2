// Rules of the style sheet a user meets outside the meeting stage, against the page's own
// files and the scripted core: a long microphone name keeps the Home record card's width,
// the settings menus keep their drawn arrow, the sidebar's model dot shows a missing model,
// and link-like buttons keep to the start of their column.
import assert from "node:assert/strict";
import { scripted_suite, settle, shoot, until } from "../scripted/page.mjs";

const { scenario, open_page } = scripted_suite();

const NAME_48 = "Blue Yeti Stereo Microphone Analog Stereo (USB 2)";
const NAME_95 = "Built-in Audio Analog Stereo Microphone on the front panel headset jack of the docking station";

scenario("a long microphone name keeps the record card's width and shows whole on hover", async (browser) => {
  const { page, problems, context } = await open_page(browser);
  const card = () => page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    return { card: box("home-record-card").width, link: box("home-model-link").right, model: box("home-model-name").height };
  });
  const before = await card();
  for (const name of [NAME_48, NAME_95]) {
    await page.evaluate((n) => { window.__core.inputs = [{ name: n, is_default: false }, { name: "Headset", is_default: true }]; }, name);
    // The settings page lists the microphones again.
    await page.click("#open-settings-button");
    await page.click("#nav-home");
    await until(page, (n) => [...document.getElementById("home-microphone-select").options].some((o) => o.value === n), name);
    await page.selectOption("#home-microphone-select", name);
    await settle(page);
    const after = await card();
    assert.equal(after.card, before.card, `the card is ${after.card} px wide with a ${name.length}-character name`);
    assert.ok(after.link <= 1180, "the model link stays in the window");
    assert.equal(after.model, before.model, "“Parakeet V3 · Medium” stays on one line");
    assert.equal(await page.getAttribute("#home-microphone-select", "title"), name);
  }
  await shoot(page, "home-long-microphone");
  // The default entry names the device too; its whole text is the tooltip.
  await page.selectOption("#home-microphone-select", "");
  assert.equal(await page.getAttribute("#home-microphone-select", "title"), "System default · Headset");
  await context.close();
  return problems;
});

scenario("the settings menus keep their arrow; a missing model's dot is not the ready colour", async (browser) => {
  const { page, problems, context } = await open_page(browser);
  const dot = () => page.$eval("#sidebar-model-dot", (node) => getComputedStyle(node).backgroundColor);
  await until(page, () => document.getElementById("sidebar-model-line").textContent !== "Checking Parakeet…");
  assert.equal(await page.textContent("#sidebar-model-line"), "Parakeet not downloaded");
  await page.click("#open-settings-button");
  // The ready colour is the meeting-audio teal of the console.
  assert.notEqual(await dot(), "rgb(100, 214, 208)");
  assert.equal(await dot(), "rgb(243, 199, 122)");
  for (const id of ["settings-microphone-select", "settings-audio-retention-select"]) {
    const { backgroundImage, paddingRight } = await page.$eval(`#${id}`, (node) => {
      const style = getComputedStyle(node);
      return { backgroundImage: style.backgroundImage, paddingRight: style.paddingRight };
    });
    assert.match(backgroundImage, /linear-gradient/, `${id} has no arrow`);
    assert.ok(parseFloat(paddingRight) >= 24, `${id}: its text runs under the arrow`);
  }
  await shoot(page, "settings-recording-select");
  await context.close();
  return problems;
});
