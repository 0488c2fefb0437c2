// Meetings put straight into a running program's library, for scenarios that need
// transcripts the test models cannot produce (speakers, highlights, chosen words):
// rows written with the sqlite3 tool beside the program (SQLite's file locks keep the two
// apart), audio files written into the data folder's meetings folder, which the program
// serves for playback. Reload the page afterwards.
//
//   await seed_meetings(app, [{ id: "m1", title: "Weekly", segments: [[0, 4, "Hello", "Ana"]] }]);
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// The generated level model's files under the names of the Medium model's folder, and
// that folder as the harness's `models` option.
export const LEVEL_MODEL_FILES = {
  "nemo128.onnx": "level/nemo128.onnx",
  "encoder-model.int8.onnx": "level/encoder-model.onnx",
  "decoder_joint-model.int8.onnx": "level/decoder_joint-model.onnx",
  "vocab.txt": "level/vocab.txt",
};
export const LEVEL_MODEL = { "parakeet-v3-int8": LEVEL_MODEL_FILES };

// A mono 16-bit WAV of `seconds` at `rate`, each sample from `sample(i)` (-1 to 1).
export function wav_bytes(seconds, rate, sample) {
  const count = Math.round(seconds * rate);
  const data = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i += 1) data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, sample(i))) * 32767), i * 2);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0); header.writeUInt32LE(36 + data.length, 4); header.write("WAVE", 8);
  header.write("fmt ", 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 2, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write("data", 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// `seconds` of a quiet tone.
export const tone_wav = (seconds, rate = 16000) =>
  wav_bytes(seconds, rate, (i) => Math.sin(2 * Math.PI * 440 * i / rate) * (3000 / 32767));

// Three seconds at 16 kHz: one second at the level model's "hello" level between quiet parts.
export const voice_wav = () => wav_bytes(3, 16000, (i) => (i >= 16000 && i < 32000 ? 0.1 : 0));

const quote = (value) => (value === null || value === undefined ? "NULL" : `'${String(value).replaceAll("'", "''")}'`);

// Each meeting: { id, title, status = "ready", started_at, duration = last segment end,
// segments: [[start, end, text, speaker?]], highlights: [seconds], audio: true (three
// tracks) | "mixed" (the mix only) | false (pruned), transcript (default: the segments),
// processing_error, folder (its folder's name; default the date and the id) }.
export function seed_meetings(app, meetings) {
  const statements = ["PRAGMA foreign_keys = ON;", "BEGIN;"];
  meetings.forEach((m, n) => {
    const segments = m.segments ?? [];
    const duration = m.duration ?? Math.max(0, ...segments.map((s) => s[1]));
    const started = m.started_at ?? new Date(Date.UTC(2026, 11, 10, 9, n)).toISOString().replace(/\.\d+Z$/, "Z");
    const folder = join(app.data_dir, "meetings", m.folder ?? `2026-12-10 09${String(n).padStart(2, "0")} ${m.id}`);
    const audio = m.audio ?? true;
    let mic = "";
    let system = "";
    let mixed = null;
    if (audio) {
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      const wav = tone_wav(Math.max(1, Math.ceil(duration)));
      mixed = join(folder, "meeting.wav");
      writeFileSync(mixed, wav, { mode: 0o600 });
      if (audio === true) {
        mic = join(folder, "microphone.wav");
        system = join(folder, "system-audio.wav");
        writeFileSync(mic, wav, { mode: 0o600 });
        writeFileSync(system, wav, { mode: 0o600 });
      }
    }
    const transcript = m.transcript ?? segments.map((s) => s[2].trim()).filter(Boolean).join(" ");
    statements.push(`INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path,
      system_audio_path, mixed_audio_path, transcript, created_at, transcription_model, highlights, processing_error)
      VALUES (${quote(m.id)}, ${quote(m.title)}, ${quote(m.status ?? "ready")}, ${quote(started)}, ${quote(started)},
      ${duration}, ${quote(mic)}, ${quote(system)}, ${quote(mixed)}, ${quote(transcript)}, ${quote(started)},
      'parakeet-tdt-0.6b-v3', ${quote(JSON.stringify(m.highlights ?? []))}, ${quote(m.processing_error)});`);
    for (const [start, end, text, speaker] of segments) {
      statements.push(`INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker)
        VALUES (${quote(m.id)}, ${start}, ${end}, ${quote(text)}, ${quote(speaker ?? null)});`);
    }
  });
  statements.push("COMMIT;");
  const run = spawnSync("sqlite3", ["-bail", "-cmd", ".timeout 5000", join(app.data_dir, "meetings.sqlite3")],
    { input: statements.join("\n"), encoding: "utf8" });
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
}

// Opens a meeting on the stage as a click on its row would.
export async function open_meeting(page, id) {
  await page.click("#nav-meetings");
  await page.click(`#meeting-list [data-meeting-id="${id}"]`);
  await page.waitForFunction((m) => document.querySelector(`#meeting-list [data-meeting-id="${m}"]`)?.classList.contains("active"), id);
}
