// Rules of the style sheet a user meets outside the meeting stage, against the page's own
// files and the scripted core: a long microphone name keeps the Home record card's width,
// the settings menus keep their drawn arrow, the sidebar's model dot shows a missing model,
// and link-like buttons keep to the start of their column.
import assert from "node:assert/strict";
import { control_contrast } from "../axe.mjs";
import { meeting, scripted_suite, settle, shoot, until } from "../scripted/page.mjs";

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

// The engines' own placeholder grey (2.2:1 in WebKitGTK) and checkbox (a white square on
// the dark theme, as if checked) are replaced by the page's: read from the computed
// colours of every view that has them, in both themes.
scenario("placeholders and checkboxes are the page's own in both themes", async (browser) => {
  const segments = { m1: [{ start_seconds: 0, end_seconds: 2, text: "Hello there.", speaker: "Ana" }] };
  const { page, problems, context } = await open_page(browser, {
    seed: { meetings: [meeting()], segments, prefs: { "tovalmie-setup-seen": "true" } },
  });
  const views = [
    ["meeting list and find bar", ["#meeting-search", "#transcript-search-input", "#transcript-replace-input"], async () => {
      await page.click("#nav-meetings");
      await page.click("#toggle-transcript-search-button");
    }],
    ["segment editor", [".segment-editor .segment-speaker"], async () => {
      await page.click('#transcript-body .speaker-turn[data-index="0"] .turn-edit');
      await page.fill(".segment-editor .segment-speaker", "");
    }],
    ["consent question", ["#recording-consent-dismiss"], async () => {
      await page.keyboard.press("Escape");
      await page.evaluate(async () => { (await import("/src/consent.js")).ask_recording_consent(); });
      await page.waitForSelector("#recording-consent-dialog[open]");
    }],
    ["prompts dialog", ["#action-settings-dialog .prompt-row-check"], async () => {
      await page.keyboard.press("Escape");
      await page.click("#open-settings-button");
      await page.click("#settings-nav [data-settings-panel=intelligence]");
      await page.click("#settings-customize-actions-button");
      await page.waitForSelector("#action-settings-dialog[open]");
    }],
  ];
  const found = [];
  for (const [view, controls, open] of views) {
    await open();
    for (const selector of controls) assert.ok(await page.isVisible(selector), `${view}: ${selector} is not shown`);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await until(page, (s) => document.documentElement.dataset.theme === s, scheme);
      // Colours are read once the theme's colour transitions have ended.
      await until(page, () => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== "running"));
      found.push(...(await control_contrast(page)).flatMap((finding) => finding.nodes.map((n) => `${view} (${scheme}): ${n}`)));
    }
    await page.emulateMedia({ colorScheme: "light" });
  }
  assert.deepEqual(found, []);
  await shoot(page, "prompts-dialog-checkboxes", [[1180, 780]]);
  await context.close();
  return problems;
});
