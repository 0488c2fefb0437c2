import { test } from "node:test";
import assert from "node:assert/strict";

import {
  EXPORT_CHOICES, delete_neighbour, export_choice_enabled, import_result_text, importing_text, meeting_files_path,
  path_name, retranscribe_copy, safe_export_name,
} from "../../ui/src/actions_view.js";

test("safe_export_name keeps names every file system accepts", () => {
  const cases = [
    ["Q3: plan/budget?", "Q3- plan-budget-"],
    ["?", "-"],
    ["", "Meeting"],
    ["   \t ", "Meeting"],
    [null, "Meeting"],
    ['a\\b*c"d<e>f|g', "a-b-c-d-e-f-g"],
    ["  Weekly \n\n sync  ", "Weekly sync"],
    ["x".repeat(120), "x".repeat(90)],
    ["é".repeat(95), "é".repeat(90)],
    ["Résumé · 1:1", "Résumé · 1-1"],
  ];
  for (const [title, name] of cases) assert.equal(safe_export_name(title), name, String(title));
});

test("export choices: ten formats, audio ones only with their track", () => {
  assert.deepEqual(EXPORT_CHOICES.map((c) => `${c.format}.${c.extension}`), [
    "markdown.md", "text.txt", "docx.docx", "pdf.pdf", "srt.srt", "vtt.vtt", "json.json",
    "mixed_audio.wav", "microphone_audio.wav", "system_audio.wav",
  ]);
  const pruned = { mixed_audio_path: null, microphone_path: "", system_audio_path: "" };
  assert.deepEqual(EXPORT_CHOICES.filter((c) => export_choice_enabled(pruned, c)).map((c) => c.format),
    ["markdown", "text", "docx", "pdf", "srt", "vtt", "json"]);
  const imported = { mixed_audio_path: "/m/meeting.wav", microphone_path: "", system_audio_path: "" };
  assert.deepEqual(EXPORT_CHOICES.filter((c) => c.track && export_choice_enabled(imported, c)).map((c) => c.format), ["mixed_audio"]);
});

test("delete_neighbour takes the next meeting, else the previous, else none", () => {
  const list = [{ id: "a" }, { id: "b" }, { id: "c" }];
  const cases = [["a", "b"], ["b", "c"], ["c", "b"], ["x", null]];
  for (const [id, next] of cases) assert.equal(delete_neighbour(list, id), next, id);
  assert.equal(delete_neighbour([{ id: "a" }], "a"), null, "the only meeting");
});

test("paths, retranscribe and import texts", () => {
  assert.equal(path_name("/home/u/Calls/Q3 plan.wav"), "Q3 plan.wav");
  assert.equal(path_name("C:\\Users\\u\\call.mp3"), "call.mp3");
  assert.equal(meeting_files_path({ mixed_audio_path: null, microphone_path: "/m/microphone.wav", system_audio_path: "/m/s.wav" }),
    "/m/microphone.wav");
  assert.equal(meeting_files_path({ mixed_audio_path: null, microphone_path: "", system_audio_path: "" }), null);
  assert.equal(retranscribe_copy({ id: "parakeet-tdt-0.6b-v3-quality", downloaded: true }),
    "Parakeet transcribes the saved audio again with high quality. Change the quality in Settings → Transcription first if you want the other one.");
  assert.match(retranscribe_copy({ id: "parakeet-tdt-0.6b-v3", downloaded: true }), /with medium quality\./);
  assert.match(retranscribe_copy({ id: "custom", downloaded: true }), /with your current model\./);
  assert.equal(retranscribe_copy({ id: "parakeet-tdt-0.6b-v3", downloaded: false }), "Download Parakeet in Settings before retranscribing.");
  assert.equal(retranscribe_copy(null), "Download Parakeet in Settings before retranscribing.");
  assert.equal(importing_text("/tmp/a/Call.WAV"),
    "Importing “Call.WAV”. Decoding can take a minute for long files; the meeting opens when transcription starts.");
});

test("an import's result says whether the audio was also transcribed", () => {
  const failed = "Audio imported, but transcription failed. You can retry it from this meeting.";
  const cases = [
    // the meeting the import answers with, the text
    [{ status: "ready", processing_error: null }, "Audio imported and transcribed."],
    [{ status: "recorded", processing_error: "Could not load the transcription model: The transcription model is missing: /m\n"
      + "Download it from Settings → Transcription." }, failed],
    [{ status: "recorded", processing_error: "Meeting processing was cancelled" },
      "Audio imported, but transcription was cancelled. You can retry it from this meeting."],
    [{ status: "recorded", processing_error: null }, failed],
    [null, failed],
  ];
  for (const [meeting, text] of cases) assert.equal(import_result_text(meeting), text, JSON.stringify(meeting));
});
