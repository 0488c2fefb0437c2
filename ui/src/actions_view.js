// The meeting actions' rules, kept free of the DOM so that `node --test` checks them:
// the export choices and file names, which audio choices a meeting still offers, the
// meeting that takes the selection after a delete, the retranscribe text and the texts
// of an import.

import { MEDIUM_MODEL_ID, QUALITY_MODEL_ID } from "./model_view.js";

export const EXPORT_CHOICES = [
  { format: "markdown", extension: "md", title: "Meeting notes", subtitle: "Markdown · transcript, plus notes if saved" },
  { format: "text", extension: "txt", title: "Plain transcript", subtitle: "Text · opens anywhere" },
  { format: "docx", extension: "docx", title: "Word document", subtitle: "DOCX · transcript, plus notes if saved" },
  { format: "pdf", extension: "pdf", title: "PDF report", subtitle: "PDF · ready to share or print" },
  { format: "srt", extension: "srt", title: "Subtitles", subtitle: "SRT · timestamped captions" },
  { format: "vtt", extension: "vtt", title: "Web captions", subtitle: "VTT · browser-ready captions" },
  { format: "json", extension: "json", title: "Structured archive", subtitle: "JSON · complete meeting metadata" },
  { format: "mixed_audio", extension: "wav", title: "Meeting audio", subtitle: "WAV · mixed playback track", track: "mixed_audio_path" },
  { format: "microphone_audio", extension: "wav", title: "Microphone track", subtitle: "WAV · your isolated audio", track: "microphone_path" },
  { format: "system_audio", extension: "wav", title: "System audio track", subtitle: "WAV · speaker or headset audio", track: "system_audio_path" },
];

export const AUDIO_REMOVED_TIP = "The audio was removed by your storage setting.";

// Text and document choices are always offered; an audio choice only with its track.
export function export_choice_enabled(meeting, choice) {
  return !choice.track || Boolean(meeting?.[choice.track]);
}

const UNSAFE_NAME_CHARS = /[\\/:*?"<>|]/g;
const MAX_NAME_CHARS = 90;

// A file name stem from a title: characters file systems refuse become "-", white space
// one blank, trimmed, at most 90 characters; "Meeting" when nothing is left.
export function safe_export_name(title) {
  const cleaned = String(title ?? "").replace(UNSAFE_NAME_CHARS, "-").replace(/\s+/g, " ").trim();
  const cut = Array.from(cleaned).slice(0, MAX_NAME_CHARS).join("");
  return cut === "" ? "Meeting" : cut;
}

// The last component of a path, split at "/" or "\".
export const path_name = (path) => String(path ?? "").split(/[\\/]/).pop();

// The meeting after `id` in the list, else the one before, else null.
export function delete_neighbour(meetings, id) {
  const index = (meetings ?? []).findIndex((meeting) => meeting.id === id);
  if (index < 0) return null;
  return meetings[index + 1]?.id ?? meetings[index - 1]?.id ?? null;
}

// The folder "Show audio files" opens: the mix, else the microphone, else the system track.
export const meeting_files_path = (meeting) =>
  meeting?.mixed_audio_path || meeting?.microphone_path || meeting?.system_audio_path || null;

const QUALITY_WORDS = {
  [QUALITY_MODEL_ID]: "high quality",
  [MEDIUM_MODEL_ID]: "medium quality",
};

export function retranscribe_copy(model) {
  if (!model?.downloaded) return "Download Parakeet in Settings before retranscribing.";
  const quality = QUALITY_WORDS[model.id] ?? "your current model";
  return `Parakeet transcribes the saved audio again with ${quality}. `
    + "Change the quality in Settings → Transcription first if you want the other one.";
}

export const UNSUPPORTED_IMPORT =
  "That file type is not supported. Drop in a WAV, MP3, M4A, AAC, FLAC, OGG, or WebM file.";

export const importing_text = (path) =>
  `Importing “${path_name(path)}”. Decoding can take a minute for long files; the meeting opens when transcription starts.`;

// What an import's reply (the meeting after processing) tells the user: the audio is in
// either way; only a "ready" meeting was transcribed. A failure's cause is the error
// toast's, shown when processing reported it.
const PROCESSING_CANCELLED = "Meeting processing was cancelled";
export function import_result_text(meeting) {
  if (meeting?.status === "ready") return "Audio imported and transcribed.";
  if (meeting?.processing_error === PROCESSING_CANCELLED) {
    return "Audio imported, but transcription was cancelled. You can retry it from this meeting.";
  }
  return "Audio imported, but transcription failed. You can retry it from this meeting.";
}
