// The record and highlight shortcuts that work in every application, against the program
// with the test shell standing in for the desktop's shortcut service: registered at
// start-up, pressed, changed in Settings, refused and rolled back.
import assert from "node:assert/strict";
import { test } from "node:test";
import { core, expect_text, page_until, with_page, shoot_themes } from "../harness.mjs";

const registered = async (page) => (await core(page, "test_shell_records")).ok.shortcuts;
const keycaps = (page, id) => page.$$eval(`#${id} kbd`, (keys) => keys.map((key) => key.textContent));

async function open_general_settings(page) {
  await page.click("#open-settings-button");
  await page.click("[data-settings-panel=general]");
  await page.waitForSelector("#record-shortcut-button");
}

test("start-up registers both shortcuts; a press of the record shortcut starts and stops a recording", () =>
  with_page({ args: ["--test-shell"], sound: true }, async ({ page }) => {
    assert.deepEqual(await registered(page), ["CmdOrCtrl+Alt+R", "CmdOrCtrl+Alt+Shift+H"]);
    assert.deepEqual(await keycaps(page, "record-shortcut-hint"), ["Ctrl", "Alt", "R"]);
    assert.deepEqual(await keycaps(page, "sidebar-record-keys"), ["Ctrl", "Alt", "R"]);
    assert.deepEqual(await keycaps(page, "highlight-shortcut-kbd"), ["Ctrl", "Alt", "Shift", "H"]);
    assert.equal(await page.getAttribute("#highlight-button", "title"), "Mark this moment (Ctrl+Alt+Shift+H, works globally)");

    assert.deepEqual(await core(page, "test_shell_press_shortcut", { accelerator: "CmdOrCtrl+Alt+R" }), { ok: null });
    await page.waitForSelector("#recording-console:not(.hidden)");
    assert.deepEqual(await core(page, "is_meeting_recording"), { ok: true });
    await core(page, "test_shell_press_shortcut", { accelerator: "CmdOrCtrl+Alt+Shift+H" });
    await page.waitForFunction(() => document.querySelectorAll("#recording-marks li").length === 1);
    await core(page, "test_shell_press_shortcut", { accelerator: "CmdOrCtrl+Alt+R" });
    await page_until(page, "the recording's end", async () => (await import("/src/state.js")).ui.recording === false);
    const [meeting] = (await core(page, "list_meetings")).ok;
    assert.equal(meeting.highlights.length, 1);
  }));

test("a shortcut changed in Settings; refusals keep the capture; a taken one leaves the old one working", () =>
  with_page({ args: ["--test-shell"] }, async ({ page }) => {
    await open_general_settings(page);
    await expect_text(page, "#record-shortcut-button", "Ctrl+Alt+R");
    await expect_text(page, "#highlight-shortcut-button", "Ctrl+Alt+Shift+H");
    await expect_text(page, "#shortcuts-scope", "Work in any app · click to change");

    await page.click("#record-shortcut-button");
    await expect_text(page, "#record-shortcut-button", "Press keys…");
    await expect_text(page, "#record-shortcut-copy", "Press the new combination now · Esc keeps the current one.");
    await shoot_themes(page, "settings-shortcut-capture");
    const refusals = [
      ["k", "Add at least one modifier (Ctrl, Alt, or Shift) · Esc cancels."],
      ["Control+Alt+Shift+h", "Already used by the other Tovalmie shortcut. Try another · Esc cancels."],
    ];
    for (const [keys, text] of refusals) {
      await page.keyboard.press(keys);
      await expect_text(page, "#record-shortcut-copy", text);
    }
    await page.keyboard.down("Shift");
    await expect_text(page, "#record-shortcut-copy", refusals[1][1]); // a modifier alone waits
    await page.keyboard.up("Shift");

    // Another program holds Ctrl+Shift+K: refused, and the old shortcut still works.
    await core(page, "shell_register_shortcut", { accelerator: "CmdOrCtrl+Shift+K" });
    await page.keyboard.press("Control+Shift+k");
    await expect_text(page, "#record-shortcut-copy", "That combination is taken by another app. Try another · Esc cancels.");
    assert.ok((await registered(page)).includes("CmdOrCtrl+Alt+R"), "the previous shortcut is registered again");
    await page.keyboard.press("Escape");
    await expect_text(page, "#record-shortcut-button", "Ctrl+Alt+R");
    await expect_text(page, "#record-shortcut-copy", "Toggles the recorder from any app.");
    assert.equal((await core(page, "get_settings")).ok.record_shortcut, "CmdOrCtrl+Alt+R");

    // F5 alone is accepted and saved; the page's own keys do not fire meanwhile.
    await page.click("#record-shortcut-button");
    await page.keyboard.press("F5");
    await expect_text(page, "#toast-message", "Shortcut saved: F5.");
    assert.equal((await core(page, "test_shell_records")).ok.suspended, false, "saved means the shortcuts work again");
    await expect_text(page, "#record-shortcut-button", "F5");
    assert.equal((await core(page, "get_settings")).ok.record_shortcut, "F5");
    const now = await registered(page);
    assert.ok(now.includes("F5") && !now.includes("CmdOrCtrl+Alt+R"), JSON.stringify(now));
    assert.deepEqual(await keycaps(page, "sidebar-record-keys"), ["F5"]);

    // A click elsewhere ends a capture without a change.
    await page.click("#highlight-shortcut-button");
    await expect_text(page, "#highlight-shortcut-button", "Press keys…");
    await page.click("#settings-general-heading");
    await expect_text(page, "#highlight-shortcut-button", "Ctrl+Alt+Shift+H");
  }));

test("without a shortcut service the refusal shows once, in Settings, and both combinations work in the page", () =>
  with_page({ sound: true }, async ({ page }) => {
    await open_general_settings(page);
    await expect_text(page, "#shortcuts-scope", "Work only while Tovalmie is in front");
    await expect_text(page, "#record-shortcut-copy", "Global shortcuts are only available in the Tovalmie window.");
    await expect_text(page, "#highlight-shortcut-copy", "Saves a timestamped marker while recording.");
    const marked = await page.$$eval(".needs-attention:has(#record-shortcut-button, #highlight-shortcut-button)",
      (rows) => rows.map((row) => row.querySelector("button[id$=shortcut-button]").id));
    assert.deepEqual(marked, ["record-shortcut-button"], "only the row that says why is marked");
    assert.equal(await page.getAttribute("#highlight-button", "title"), "Mark this moment", "no promise that it works globally");
    // The record combination starts a recording, the highlight one marks a moment in it
    // (held down, one mark), and the stop button ends it.
    await page.click("#nav-home");
    await page.keyboard.press("Control+Alt+r");
    await page.waitForSelector("#recording-console:not(.hidden)");
    await page.keyboard.down("Control");
    await page.keyboard.down("Alt");
    await page.keyboard.down("Shift");
    await page.keyboard.down("H");
    await page.keyboard.down("H"); // the keyboard's repeat
    for (const key of ["H", "Shift", "Alt", "Control"]) await page.keyboard.up(key);
    await page.waitForFunction(() => document.querySelectorAll("#recording-marks li").length === 1);
    await page.click("#stop-meeting-button");
    await page_until(page, "the transcript", async () => (await import("/src/state.js")).ui.processing === false);
    const [meeting] = (await core(page, "list_meetings")).ok;
    assert.equal(meeting.highlights.length, 1);
  }));
