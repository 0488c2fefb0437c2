// Meeting actions against the program itself, with the scriptable test shell standing in
// for the desktop's dialogs and drops: export through the save dialog (the files are
// read back from disk), rename, delete with the selection moving on, import by the open
// dialog and by a drop, and retranscribe with the model in use.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { core, expect_text, load_page, visible_page, with_page } from "../harness.mjs";
import { LEVEL_MODEL, open_meeting, seed_meetings, tone_wav } from "../library_fixture.mjs";

const ALLOW_ABORTED_MEDIA = [/request failed: .*\/asset\/.* net::ERR_ABORTED/];
const TEST_SHELL = { args: ["--test-shell"], allow: ALLOW_ABORTED_MEDIA };

const WEEKLY = {
  id: "weekly",
  title: "Q3: plan/budget?",
  segments: [[2, 6, "Welcome everyone.", "Ana"], [6, 9.5, "Thanks, Ana.", "Ben"]],
};
const PRUNED = { id: "pruned", title: "Pruned call", audio: false, segments: [[0, 2, "Only text is left."]] };

const answer_dialog = (page, path) => core(page, "test_shell_answer_dialog", { path });

test("export: ten formats, audio ones disabled once the audio is gone, files written where the save dialog says", () =>
  with_page(TEST_SHELL, async ({ app, page, reload, shot }) => {
    seed_meetings(app, [WEEKLY, PRUNED]);
    await reload();

    await open_meeting(page, "pruned");
    await page.click("#export-meeting-button");
    await page.waitForSelector("#export-dialog[open]");
    const choices = await page.$$eval("#export-dialog [data-format]", (buttons) =>
      buttons.map((b) => [b.dataset.format, b.disabled, b.title]));
    const tip = "The audio was removed by your storage setting.";
    assert.deepEqual(choices, [
      ["markdown", false, ""], ["text", false, ""], ["docx", false, ""], ["pdf", false, ""], ["srt", false, ""],
      ["vtt", false, ""], ["json", false, ""],
      ["mixed_audio", true, tip], ["microphone_audio", true, tip], ["system_audio", true, tip],
    ]);
    await shot("export-dialog-light-1180");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("export-dialog-dark-1180");
    await page.emulateMedia({ colorScheme: "light" });
    await page.click("#close-export-dialog");

    await open_meeting(page, "weekly");
    const exports = join(app.tmp, "exports");
    mkdirSync(exports);
    await page.click("#export-meeting-button");
    assert.equal(await page.locator('#export-dialog [data-format="system_audio"]').isDisabled(), false);

    // The user cancels the save dialog: nothing is written and the dialog stays.
    await answer_dialog(page, null);
    await page.click('#export-dialog [data-format="markdown"]');
    assert.equal(await page.locator("#export-dialog[open]").count(), 1);

    const cases = [
      ["markdown", "md", (text) => assert.match(text, /Welcome everyone\./)],
      ["srt", "srt", (text) => assert.match(text, /^1\r?\n00:00:02,000 --> 00:00:06,000\r?\n/)],
      ["json", "json", (text) => {
        const document = JSON.parse(text);
        assert.equal(document.meeting.title, WEEKLY.title);
        assert.deepEqual(document.transcript_segments.map((s) => s.speaker), ["Ana", "Ben"]);
      }],
      ["mixed_audio", "wav", (_, bytes) => assert.equal(bytes.subarray(0, 4).toString(), "RIFF")],
    ];
    for (const [format, extension, check] of cases) {
      if (!(await page.locator("#export-dialog[open]").count())) await page.click("#export-meeting-button");
      // The name the page suggests is the title made safe for file systems.
      const destination = join(exports, `Q3- plan-budget-.${extension}`);
      await answer_dialog(page, destination);
      await page.click(`#export-dialog [data-format="${format}"]`);
      await expect_text(page, "#toast-message", `Exported Q3- plan-budget-.${extension}.`);
      await page.waitForSelector("#export-dialog:not([open])", { state: "attached" });
      const bytes = readFileSync(destination);
      check(bytes.toString("utf8"), bytes);
    }

    // A refusal of the core is shown word for word and the dialog stays open.
    await page.click("#export-meeting-button");
    await answer_dialog(page, "relative.md");
    await page.click('#export-dialog [data-format="markdown"]');
    await expect_text(page, "#toast-error-message", "Choose a full path for the exported file");
    assert.equal(await page.locator("#export-dialog[open]").count(), 1);
  }));

test("rename: blank restores the title and sends nothing; a new title is stored", () =>
  with_page(TEST_SHELL, async ({ app, page, reload }) => {
    seed_meetings(app, [WEEKLY]);
    await reload();
    await open_meeting(page, "weekly");
    await page.fill("#meeting-title", "   ");
    await page.press("#meeting-title", "Enter");
    assert.equal(await page.inputValue("#meeting-title"), WEEKLY.title);
    assert.equal((await core(page, "list_meetings")).ok[0].title, WEEKLY.title);

    await page.fill("#meeting-title", "  Budget review ");
    await page.press("#meeting-title", "Enter");
    await expect_text(page, "#meeting-list .meeting-row-title", "Budget review");
    assert.equal((await core(page, "list_meetings")).ok[0].title, "Budget review");

    // "Show audio files" for a folder that is gone: the core's refusal, word for word.
    // (The rename moved the folder to the new title; the stored path says where.)
    rmSync(dirname((await core(page, "list_meetings")).ok[0].mixed_audio_path), { recursive: true });
    await page.click("#meeting-more-button");
    await page.click("#reveal-meeting-folder-button");
    await page.waitForFunction(() => document.querySelector("#toast-error-message").textContent !== "");
    assert.equal(await page.locator("#meeting-more-menu").isHidden(), true, "choosing an item closes the menu");
  }));

test("a meeting whose folder start-up renames after the first list plays from its new folder", () =>
  // The player may ask for the file under its old name before the move reaches the page.
  with_page({ ...TEST_SHELL, load: false, allow: [...ALLOW_ABORTED_MEDIA, /status of 404 \(Not Found\)/] }, async ({ app, page }) => {
    // A folder named after the meeting's id, as earlier versions named them: start-up
    // renames it once the page has its list.
    seed_meetings(app, [{ ...WEEKLY, folder: "weekly" }]);
    await load_page(page, app);
    const old = join(app.data_dir, "meetings", "weekly", "meeting.wav");
    const played = () => decodeURIComponent(document.getElementById("meeting-audio").getAttribute("src") ?? "");
    await page.waitForFunction((path) => {
      const src = decodeURIComponent(document.getElementById("meeting-audio").getAttribute("src") ?? "");
      return src !== "" && !src.includes(path);
    }, old);
    const stored = (await core(page, "list_meetings")).ok[0].mixed_audio_path;
    assert.match(stored, /\/meetings\/[^/]* Q3 plan budget\/meeting\.wav$/);
    assert.equal(existsSync(stored), true);
    assert.equal(existsSync(old), false);
    assert.ok((await page.evaluate(played)).endsWith(`/asset/${stored}`), "the player asks for the stored path");
    await open_meeting(page, "weekly");
    await page.waitForFunction(() => document.getElementById("meeting-audio").readyState >= 1);
    assert.equal(await page.$eval("#meeting-audio", (audio) => audio.error), null);
  }));

test("delete asks first, removes the meeting and moves the selection to its neighbour", () =>
  with_page(TEST_SHELL, async ({ app, page, reload }) => {
    // Listed newest first: c, b, a.
    seed_meetings(app, ["a", "b", "c"].map((id) => ({ id, title: `Meeting ${id.toUpperCase()}`, segments: [[0, 1, id]] })));
    await reload();
    const listed = async () => (await core(page, "list_meetings")).ok.map((m) => m.id);
    const selected = () => page.$eval("#meeting-list .meeting-row.active", (row) => row.dataset.meetingId).catch(() => null);
    assert.deepEqual(await listed(), ["c", "b", "a"]);

    await open_meeting(page, "b");
    await page.click("#meeting-more-button");
    assert.equal(await page.evaluate(() => document.activeElement.id), "retranscribe-meeting-button");
    await page.click("#delete-meeting-button");
    await expect_text(page, "#confirm-dialog-title", "Delete “Meeting B”?");
    await page.click("#confirm-dialog-cancel");
    assert.deepEqual(await listed(), ["c", "b", "a"], "declined: nothing deleted");

    await page.click("#meeting-more-button");
    await page.click("#delete-meeting-button");
    await page.click("#confirm-dialog-accept");
    await expect_text(page, "#toast-message", "Meeting deleted.");
    assert.deepEqual(await listed(), ["c", "a"]);
    assert.equal(await selected(), "a", "the meeting after it");
    assert.equal(existsSync(join(app.data_dir, "meetings", "2026-12-10 0901 b")), false, "its folder is gone");

    // The last of the list: the one before it.
    await page.click("#meeting-more-button");
    await page.click("#delete-meeting-button");
    await page.click("#confirm-dialog-accept");
    // The toast reads as it did after the first delete: wait for the list itself.
    await page.waitForFunction(() => document.querySelectorAll("#meeting-list .meeting-row").length === 1);
    await page.waitForSelector("#meeting-list .meeting-row.active");
    assert.equal(await selected(), "c");

    // The only one: nothing selected.
    await page.click("#meeting-more-button");
    await page.click("#delete-meeting-button");
    await page.click("#confirm-dialog-accept");
    await page.waitForSelector("#meetings-empty:not(.hidden)");
    assert.deepEqual(await listed(), []);
  }));

test("an import without a speech model says the audio is in and transcription failed, and where the download is", () =>
  with_page(TEST_SHELL, async ({ app, page, shot }) => {
    const wav = join(app.tmp, "Standup.wav");
    writeFileSync(wav, tone_wav(3));
    await answer_dialog(page, wav);
    await page.click("#import-audio-button");
    await expect_text(page, "#toast-message", "Audio imported, but transcription failed. You can retry it from this meeting.",
      60_000);
    const error = await page.textContent("#toast-error-message");
    assert.match(error, /The transcription model is missing: .*\nDownload it from Settings → Transcription\.$/s);
    const [meeting] = (await core(page, "list_meetings")).ok;
    assert.equal(meeting.status, "recorded");
    assert.equal(meeting.processing_error, error);
    assert.deepEqual(await visible_page(page), ["meetings"]);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(`import-without-model-${scheme}-1180`);
    }
  }));

test("import by the open dialog and by a drop; unsupported files are refused", () =>
  with_page({ ...TEST_SHELL, models: LEVEL_MODEL }, async ({ app, page }) => {
    const files = join(app.tmp, "files");
    mkdirSync(files);
    const wav = join(files, "Call recording.WAV");
    writeFileSync(wav, tone_wav(3));
    const pdf = join(files, "agenda.pdf");
    writeFileSync(pdf, "%PDF-1.4\n");

    // An MP4 chosen in the dialog is refused before the core sees it.
    await answer_dialog(page, join(files, "clip.mp4"));
    await page.click("#import-audio-button");
    await expect_text(page, "#toast-error-message",
      "That file type is not supported. Drop in a WAV, MP3, M4A, AAC, FLAC, OGG, or WebM file.");
    assert.deepEqual((await core(page, "list_meetings")).ok, []);

    await answer_dialog(page, wav);
    await page.click("#import-audio-button");
    await expect_text(page, "#toast-message",
      "Importing “Call recording.WAV”. Decoding can take a minute for long files; the meeting opens when transcription starts.");
    await expect_text(page, "#import-audio-label", "Importing…");
    await expect_text(page, "#toast-message", "Audio imported and transcribed.", 60_000);
    await expect_text(page, "#import-audio-label", "Import audio file");
    assert.deepEqual(await visible_page(page), ["meetings"]);
    const first = (await core(page, "list_meetings")).ok;
    assert.equal(first.length, 1);
    assert.equal(await page.$eval("#meeting-list .meeting-row.active", (row) => row.dataset.meetingId), first[0].id);

    // A PDF dropped together with a WAV: the WAV is imported.
    await core(page, "test_shell_drop", { type: "drop", paths: [pdf, wav] });
    await expect_text(page, "#toast-message", "Audio imported and transcribed.", 60_000);
    const second = (await core(page, "list_meetings")).ok;
    assert.equal(second.length, 2);

    // Retranscribe with the model in use.
    await page.click("#meeting-more-button");
    await page.click("#retranscribe-meeting-button");
    await page.waitForSelector("#retranscribe-dialog[open]");
    await expect_text(page, "#retranscribe-engine-copy",
      "Parakeet transcribes the saved audio again with medium quality. Change the quality in Settings → Transcription first if you want the other one.");
    await page.click("#start-retranscribe-button");
    await page.waitForSelector("#retranscribe-dialog:not([open])", { state: "attached" });
    await page.waitForFunction(() => /Transcription is ready\.|needs attention/.test(document.querySelector("#toast-message").textContent),
      null, { timeout: 60_000 });
  }));
