// A user records a meeting from the page and reads its transcript, against the program
// itself: a private sound server whose test microphone carries speech-level blocks of the
// generated level model and whose speakers play a tone, and that model installed as the
// medium speech model.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { core, expect_text, expect_written, with_page } from "../harness.mjs";
import { LEVEL_MODEL, wav_bytes } from "../library_fixture.mjs";

const write_wav = (path, seconds, rate, sample) => writeFileSync(path, wav_bytes(seconds, rate, sample));

// What the console has shown since now, noted by the page itself at every change, so a
// state it passed through is not missed by a test that looks late: the microphone
// meter's tallest bar and whether each track said "Sound detected".
const watch_console = (page) => page.evaluate(() => {
  const seen = { meter: 0, microphone: false, system: false };
  window.__console_seen = seen;
  const look = () => {
    for (const bar of document.querySelectorAll("#microphone-meter span")) {
      seen.meter = Math.max(seen.meter, parseFloat(bar.style.height) || 0);
    }
    seen.microphone ||= document.getElementById("microphone-signal-text").textContent === "Sound detected";
    seen.system ||= document.getElementById("system-signal-text").textContent === "Sound detected";
  };
  new MutationObserver(look).observe(document.getElementById("recording-console"),
    { subtree: true, childList: true, characterData: true, attributes: true });
  look();
});

// Commands this story needs that a program built from an older tree may lack; asked
// harmlessly (bad arguments, or nothing to stop).
const NEEDED = [["start_meeting_recording", { title: 5 }], ["stop_meeting_recording", {}], ["add_meeting_highlight", {}]];

test("the user records, marks a moment, stops and reads the transcript", (t) =>
  // A media load the page ends early (the player given the new meeting) is no fault.
  with_page({ sound: true, models: LEVEL_MODEL, allow: [/request failed: .*\/asset\/.* net::ERR_ABORTED/] },
    async ({ app, page, shot }) => {
    const missing = [];
    for (const [cmd, args] of NEEDED) {
      if (/ not found$/.test((await core(page, cmd, args)).err ?? "")) missing.push(cmd);
    }
    if (missing.length > 0) {
      t.skip(`the program does not offer ${missing.join(", ")}`);
      return;
    }
    // One second of the model's "hello" level between quiet parts; a tone from the speakers.
    const voice = join(app.tmp, "voice.wav");
    write_wav(voice, 3, 16000, (i) => (i >= 8000 && i < 24000 ? 0.1 : 0));
    const tone = join(app.tmp, "tone.wav");
    write_wav(tone, 3, 48000, (i) => 0.3 * Math.sin(2 * Math.PI * 660 * i / 48000));

    await page.click("#empty-start-button");
    await page.waitForSelector("#page-recording:not(.hidden)");
    await page.waitForSelector("#recording-console:not(.hidden)");
    await watch_console(page);

    // The voice and the tone play again until the console has shown both: on a busy
    // machine the first playing can be over before the meters look.
    let heard = false;
    const playing = (async () => {
      do await Promise.all([app.sound.play(voice), app.sound.play(tone, "tovalmie_speakers")]);
      while (!heard);
    })();
    try {
      const seen = await page.waitForFunction(() => {
        const s = window.__console_seen;
        return s.meter > 10 && s.microphone && s.system;
      }, null, { timeout: 120_000 }).catch(async (error) => {
        error.message += ` (seen: ${JSON.stringify(await page.evaluate(() => window.__console_seen))})`;
        throw error;
      });
      assert.ok(seen, "the microphone meter moved and both tracks said “Sound detected”");
      await page.click("#highlight-button");
      await page.waitForFunction(() => /^✦ Saved \d+:\d\d$/.test(document.getElementById("highlight-button-label").textContent));
      assert.equal(await page.locator("#recording-marks li").count(), 1);
    } finally {
      heard = true;
    }
    await playing;
    await expect_written(page, 3);

    // The processing banner can come and go within one look on a fast transcription:
    // the page notes it being shown.
    await page.evaluate(() => {
      const banner = document.getElementById("processing-banner");
      window.__banner_shown = false;
      new MutationObserver(() => { window.__banner_shown ||= !banner.classList.contains("hidden"); })
        .observe(banner, { attributes: true, attributeFilter: ["class"] });
    });
    await page.click("#stop-meeting-button");
    await page.waitForSelector("#page-meetings:not(.hidden)");
    await expect_text(page, "#meeting-status", "Ready", 60_000);
    await page.waitForSelector("#processing-banner.hidden", { state: "attached" });
    assert.ok(await page.evaluate(() => window.__banner_shown), "the processing banner was shown");
    await page.waitForFunction(() => /hello/i.test(document.getElementById("transcript-body").textContent));
    await expect_text(page, "#toast-message", "Your recording is saved and the transcript is ready.");
    // Heard once: the toast's live region says it, the announcement region does not again.
    assert.notEqual(await page.textContent("#processing-announcement"), "Your recording is saved and the transcript is ready.");
    await page.waitForSelector("#recording-check-card:not(.hidden)");
    assert.equal(await page.textContent("#recording-check-title"), "Your recording is saved");
    assert.ok(await page.isVisible("#playback-row"));
    assert.equal(await page.locator("#highlights-list .highlight-chip").count(), 1);

    // What the core stored.
    const listed = await core(page, "list_meetings");
    assert.equal(listed.ok.length, 1);
    assert.equal(listed.ok[0].status, "ready");
    assert.match(listed.ok[0].transcript, /hello/i);
    assert.equal(listed.ok[0].highlights.length, 1);
    await shot("meetings-stage-ready-real-light-1180");
  }));
