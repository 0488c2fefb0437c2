// The transcript pane of the stage: one turn per timed segment (time, speaker colour,
// highlight marks, matches of the find bar), the plain transcript in paragraphs when there
// are no segments, the turn under the playback position, find and replace, the inline
// segment editor, the speaker roster with voice samples, renaming and merging, copying,
// and the segments that arrive while a meeting is processed.
//
// Every edit goes to the core first; its reply (the meeting's new segment list) replaces
// the page's copy. Outside text only ever goes in as text: matches are marked by cutting
// the text into text nodes and <mark> elements at computed offsets.
//
// A long transcript draws only the turns near what is visible (lazy_list.js), and a
// render redraws only the turns whose segment, marks or current match changed.

import { convertFileSrc, invoke } from "/assets/bridge.js";
import {
  $, el, end_edit_on_enter, focus_first, icon, redraw_keeping_focus, replace_children, set_text, show,
} from "./dom.js";
import { on } from "./events.js";
import { keep_focus } from "./focus.js";
import { format_duration } from "./format.js";
import { ask_confirm, show_toast } from "./frame.js";
import { error_text } from "./frame_rules.js";
import { drop_lazy_list, lazy_list, lazy_list_of } from "./lazy_list.js";
import { render_meeting_list, render_meeting_stage } from "./meetings.js";
import { PREF_KEYS, read_pref, write_pref } from "./prefs.js";
import { selected_meeting, ui } from "./state.js";
import {
  attach_highlights, changed_turns, count_text, empty_transcript_line, find_transcript_matches, replace_at, replaced_all_text,
  search_count, segment_update_args, segments_transcript, speaker_colour, speaker_colour_map, speaker_longest_turns,
  speaker_rename, split_at_matches, step_index, transcript_paragraphs,
  transcript_plain_text as plain_text_of, voice_sample_end, voice_sample_path,
} from "./transcript_view.js";

const FIND_UNAVAILABLE = "Available once the transcript has timed segments.";
const FIND_SHORTCUT = "Ctrl+F";
const SECOND_EMPTY_LINE = "Both audio tracks are kept separately, so you can retranscribe later.";

// ---- module state (besides UiState)

let playingIndex = -1;
const sample = { audio: null, meetingId: null, speaker: null, end: 0 };
// What the drawn turns were drawn from: the next render compares against it.
const drawn = { meetingId: null, segments: null, colours: "", highlights: "", query: "", current: null, matched: new Set() };
let turnView = null; // { segments, colours, flags, query, current }, read by draw_turn

const selected = () => selected_meeting();
const segments_of = (meeting) => (meeting ? ui.transcriptSegments.get(meeting.id) ?? [] : []);
const recording_view = (meeting) => Boolean(meeting && ui.recording && ui.activeMeeting?.id === meeting.id);

// ---- render

export function render_transcript(meeting) {
  const body = $("transcript-body");
  if (!meeting) return;
  const editing = open_editor_state(body, meeting);
  const recordingView = recording_view(meeting);
  const segments = segments_of(meeting);
  const findAvailable = !recordingView && segments.length > 0;
  if (!findAvailable) ui.transcriptSearch.open = false;

  const toggle = $("toggle-transcript-search-button");
  toggle.disabled = !findAvailable;
  toggle.title = findAvailable ? FIND_SHORTCUT : FIND_UNAVAILABLE;

  const shown = recordingView ? [] : segments;
  render_speaker_roster(meeting, shown);
  const matches = render_search_bar(shown);

  if (String(meeting.transcript ?? "").trim() === "" && segments.length === 0) {
    forget_turns(body);
    replace_children(body, el("div", { class: "transcript-empty" }, [
      el("p", { class: "transcript-empty-title", text: empty_transcript_line(recordingView, meeting.status) }),
      el("p", { text: SECOND_EMPTY_LINE }),
    ]));
    playingIndex = -1;
    return;
  }
  if (shown.length > 0) {
    render_turns(body, meeting, shown, matches);
    if (editing && shown[editing.index]?.text === editing.original) open_segment_editor(editing.index, editing);
    return;
  }
  forget_turns(body);
  replace_children(body, transcript_paragraphs(meeting.transcript)
    .map((paragraph) => el("p", { class: "transcript-paragraph", dir: "auto", text: paragraph })));
  playingIndex = -1;
}

function marked_text(text, query, currentOffset) {
  return split_at_matches(text, query, currentOffset).map((piece) => {
    if (!piece.mark) return document.createTextNode(piece.text);
    return el("mark", { class: piece.current ? "transcript-match current" : "transcript-match", text: piece.text });
  });
}

function forget_turns(body) {
  drop_lazy_list(body);
  drawn.meetingId = null;
}

function draw_turn(index) {
  const { segments, colours, flags, query, current } = turnView;
  const segment = segments[index];
  const time = format_duration(segment.start_seconds);
  const marks = flags.get(index) ?? [];
  const holdsCurrent = current?.segmentIndex === index;
  const classes = ["speaker-turn"];
  if (holdsCurrent) classes.push("speaker-turn-match");
  if (marks.length > 0) classes.push("speaker-turn-flagged");
  if (index === playingIndex) classes.push("is-playing");
  const turn = el("article", {
    class: classes.join(" "), "data-speaker": segment.speaker ?? "", "data-index": String(index),
  }, [
    el("div", { class: "turn-meta" }, [
      el("button", { type: "button", class: "turn-time", "data-seek": String(index), "aria-label": `Play from ${time}`, text: time }),
      ...marks.map((second) => el("span", {
        class: "turn-flag", title: "Highlighted moment", text: `✦ ${format_duration(second)}`,
      })),
    ]),
    segment.speaker ? el("strong", { class: "turn-speaker", dir: "auto", text: segment.speaker }) : null,
    el("p", { class: "turn-text", dir: "auto" }, marked_text(segment.text, query, holdsCurrent ? current.offset : -1)),
    el("button", { type: "button", class: "turn-edit", "data-edit": String(index), "aria-label": `Edit text at ${time}`, text: "Edit" }),
  ]);
  turn.style.setProperty("--turn-colour", `var(--speaker-${speaker_colour(colours, segment.speaker)})`);
  return turn;
}

// A block with the focus or an open editor stays drawn however far it is scrolled.
const keep_turns = (block) => block.contains(document.activeElement) || block.querySelector(".segment-editor") !== null;

const same_match = (a, b) => a?.segmentIndex === b?.segmentIndex && a?.offset === b?.offset;

// Draws the turns, or redraws the ones that changed since the last drawing of this
// meeting's turns: their segment, their marks or whether they hold the current match.
function render_turns(body, meeting, segments, matches) {
  const { query } = ui.transcriptSearch;
  const current = matches[ui.transcriptSearch.index] ?? null;
  const highlights = Array.isArray(meeting.highlights) ? meeting.highlights : [];
  const colours = speaker_colour_map(segments);
  const coloursKey = JSON.stringify([...colours]);
  const highlightsKey = JSON.stringify(highlights);
  const matched = new Set(matches.map((match) => match.segmentIndex));
  const list = lazy_list_of(body);
  const changed = list && drawn.meetingId === meeting.id && drawn.colours === coloursKey
    && drawn.highlights === highlightsKey ? changed_turns(drawn.segments, segments) : null;
  const flags = changed === null || !turnView
    ? attach_highlights(highlights, segments, (segment) => Number(segment.start_seconds))
    : turnView.flags;
  turnView = { segments, colours, flags, query, current };
  const previous = { ...drawn };
  Object.assign(drawn, { meetingId: meeting.id, segments, colours: coloursKey, highlights: highlightsKey, query, current, matched });
  if (changed === null) {
    lazy_list(body, segments.length, draw_turn, { eager: 60, block: 40, estimate: 90, keep: keep_turns });
    playingIndex = -1;
    mark_playing_turn();
    return;
  }
  const redraw = new Set(changed);
  if (query !== previous.query) for (const i of [...previous.matched, ...matched]) redraw.add(i);
  if (!same_match(previous.current, current)) {
    if (previous.current) redraw.add(previous.current.segmentIndex);
    if (current) redraw.add(current.segmentIndex);
  }
  list.redraw(redraw);
}

// ---- the turn under the playback position

export function mark_playing_turn() {
  const audio = $("meeting-audio");
  const body = $("transcript-body");
  const segments = segments_of(selected());
  let index = -1;
  if (audio.getAttribute("src") && (!audio.paused || audio.currentTime > 0)) {
    segments.forEach((segment, i) => {
      if (Number(segment.start_seconds) <= audio.currentTime) index = i;
    });
  }
  if (index === playingIndex) return;
  body.querySelector(".speaker-turn.is-playing")?.classList.remove("is-playing");
  body.querySelector(`.speaker-turn[data-index="${index}"]`)?.classList.add("is-playing");
  playingIndex = index;
}

function play_from(index) {
  const segment = segments_of(selected())[index];
  if (segment) play_at(Number(segment.start_seconds));
}

// The stage's player from `second` (a turn's time or a highlight), the voice sample stopped.
function play_at(second) {
  const audio = $("meeting-audio");
  if (!audio.getAttribute("src")) return;
  stop_voice_sample();
  audio.currentTime = second;
  audio.play().catch(play_failed);
}

// A play cut short by a new load (the first play's below, another meeting's) is no failure.
function play_failed(error) {
  if (error?.name !== "AbortError") show_toast(`Could not play the recording: ${error_text(error)}`, "error");
}

// GStreamer's PulseAudio sink sets its stream up when a source loads and places the first
// sample of the first play as late as the stream was held since: the first Play of a
// meeting left open a while stayed silent that long. So the first play of each source
// loads it again and plays on from the same place, on a stream set up just then. The
// place is set before the new load has its length (it is then where the load starts),
// and the play asked at once, which keeps the new load from settling into a paused one.
function restart_stream_on_first_play(audio) {
  let fresh = false; // a source is loaded that nothing played from yet
  let restarting = null; // the source being loaded again for its first play
  audio.addEventListener("loadstart", () => {
    fresh = restarting !== audio.getAttribute("src");
    restarting = null;
  });
  audio.addEventListener("play", () => {
    if (!fresh) return;
    fresh = false;
    const position = audio.currentTime;
    restarting = audio.getAttribute("src");
    audio.load();
    audio.currentTime = position;
    audio.play().catch(play_failed);
  });
}

// ---- find and replace

export function render_search_bar(segments) {
  const search = ui.transcriptSearch;
  const matches = find_transcript_matches(segments, search.query);
  const count = search_count(matches, search.index);
  search.index = count.index;
  show($("transcript-search"), search.open);
  const toggle = $("toggle-transcript-search-button");
  toggle.setAttribute("aria-expanded", search.open ? "true" : "false");
  toggle.classList.toggle("active", search.open);
  set_text($("transcript-search-label"), search.open ? "Close find" : "Find & replace");
  set_text($("transcript-search-count"), count.text);
  for (const id of ["previous-transcript-match", "next-transcript-match", "replace-transcript-match", "replace-all-transcript-matches"]) {
    $(id).disabled = matches.length === 0;
  }
  return matches;
}

function rerender() {
  const meeting = selected();
  if (meeting) render_transcript(meeting);
}

export function open_transcript_search() {
  const meeting = selected();
  if (!meeting || segments_of(meeting).length === 0 || recording_view(meeting)) return;
  if (ui.activeMeetingTab !== "transcript") {
    ui.activeMeetingTab = "transcript";
    render_meeting_stage();
  }
  if (!ui.transcriptSearch.open) {
    ui.transcriptSearch.open = true;
    ui.transcriptSearch.meetingId = meeting.id;
    rerender();
  }
  $("transcript-search-input").focus();
}

export function close_transcript_search(focusToggle = false) {
  ui.transcriptSearch.open = false;
  rerender();
  if (focusToggle) $("toggle-transcript-search-button").focus();
}

function toggle_transcript_search() {
  if (ui.transcriptSearch.open) close_transcript_search();
  else open_transcript_search();
}

export function step_match(delta) {
  const meeting = selected();
  const matches = find_transcript_matches(segments_of(meeting), ui.transcriptSearch.query);
  if (!meeting || matches.length === 0) return;
  ui.transcriptSearch.index = step_index(ui.transcriptSearch.index, delta, matches.length);
  render_transcript(meeting);
  // A turn that was not drawn is far away: it is jumped to, not scrolled through.
  const index = matches[ui.transcriptSearch.index].segmentIndex;
  const list = lazy_list_of($("transcript-body"));
  const near = list?.element(index) != null;
  list?.reveal(index)?.scrollIntoView({ block: "nearest", behavior: near ? "smooth" : "auto" });
}

export async function replace_current_match() {
  const meeting = selected();
  const segments = segments_of(meeting);
  const { query, replacement, index } = ui.transcriptSearch;
  const match = find_transcript_matches(segments, query)[index];
  if (!meeting || !match) return;
  const segment = segments[match.segmentIndex];
  try {
    const reply = await invoke("update_transcript_segment", {
      meetingId: meeting.id, startSeconds: segment.start_seconds, originalText: segment.text,
      newText: replace_at(segment.text, match.offset, query, replacement),
    });
    apply_segments(meeting, reply);
    show_toast("Transcript match replaced.");
  } catch (error) {
    show_toast(`Could not update transcript: ${error_text(error)}`, "error");
  }
}

export async function replace_all_matches() {
  const meeting = selected();
  const { query, replacement } = ui.transcriptSearch;
  if (!meeting || query === "") return;
  // The page's own count, from the segments it showed when the user asked.
  const counted = find_transcript_matches(segments_of(meeting), query).length;
  try {
    const reply = await invoke("replace_all_transcript_text", { meetingId: meeting.id, search: query, replacement });
    ui.transcriptSearch.index = 0;
    apply_segments(meeting, reply);
    show_toast(replaced_all_text(counted));
  } catch (error) {
    show_toast(`Could not update transcript: ${error_text(error)}`, "error");
  }
}

// ---- the core's new segments

export function apply_segments(meeting, segments) {
  const list = Array.isArray(segments) ? segments : [];
  meeting.transcript = segments_transcript(list);
  ui.transcriptSegments.set(meeting.id, list);
  // A row shows nothing of the transcript: the list changes only where a search looks in it.
  if (String(ui.query ?? "").trim() !== "") render_meeting_list();
  if (meeting.id === ui.selectedId) render_transcript(meeting);
}

// ---- segment editor

// An open editor and what the user typed in it, so that a re-render (a refresh after an
// event, the find bar) puts it back instead of throwing the typing away.
function open_editor_state(body, meeting) {
  const editor = body.querySelector(".segment-editor");
  if (!editor || editor.dataset.meetingId !== String(meeting.id)) return null;
  const text = editor.querySelector(".segment-text");
  const speaker = editor.querySelector(".segment-speaker");
  const focused = [text, speaker].find((field) => field === document.activeElement) ?? null;
  return {
    index: Number(editor.dataset.index),
    original: editor.dataset.original,
    text: text.value,
    speaker: speaker.value,
    busy: text.disabled,
    focus: focused === text ? "text" : focused === speaker ? "speaker" : null,
    selection: focused ? [focused.selectionStart, focused.selectionEnd] : null,
  };
}

// Removes the open editor; its turn is drawn again as it was.
function drop_segment_editor() {
  const body = $("transcript-body");
  const editor = body.querySelector(".segment-editor");
  if (!editor) return;
  editor.remove();
  lazy_list_of(body)?.redraw([Number(editor.dataset.index)]);
}

// The edit button of the turn whose editor closed takes the focus back.
const turn_edit_button = (index) => () =>
  $("transcript-body").querySelector(`.speaker-turn[data-index="${index}"] .turn-edit`);

function close_segment_editor() {
  const index = $("transcript-body").querySelector(".segment-editor")?.dataset.index;
  drop_segment_editor();
  rerender();
  keep_focus(turn_edit_button(index));
}

export function open_segment_editor(index, kept = null) {
  const meeting = selected();
  const segment = segments_of(meeting)[index];
  const body = $("transcript-body");
  const turn = lazy_list_of(body)?.reveal(index) ?? body.querySelector(`.speaker-turn[data-index="${index}"]`);
  if (!meeting || !segment || !turn || turn.querySelector(".segment-editor")) return;
  const speaker = el("input", {
    type: "text", class: "segment-speaker", dir: "auto", maxlength: "100", placeholder: "e.g. Alex",
    "aria-label": "Speaker name (optional)", autocomplete: "off",
  });
  speaker.value = kept ? kept.speaker : segment.speaker ?? "";
  const text = el("textarea", { class: "segment-text", dir: "auto", "aria-label": "Edit transcript segment", rows: "3" });
  text.value = kept ? kept.text : segment.text;
  const cancel = el("button", { type: "button", class: "button small ghost", text: "Cancel" });
  const save = el("button", { type: "button", class: "button small primary", text: "Save" });
  const editor = el("div", {
    class: "segment-editor", "data-index": String(index), "data-meeting-id": String(meeting.id), "data-original": segment.text,
  }, [
    speaker,
    text,
    el("div", { class: "segment-editor-foot" }, [
      el("span", { class: "segment-editor-hint", text: "Ctrl+Enter to save" }), cancel, save,
    ]),
  ]);
  turn.querySelector(".turn-text").replaceWith(editor);
  turn.querySelector(".turn-speaker")?.classList.add("hidden");
  turn.classList.add("is-editing");
  cancel.addEventListener("click", () => close_segment_editor());
  save.addEventListener("click", () => save_segment_edit(editor));
  editor.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close_segment_editor();
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      save_segment_edit(editor);
    }
  });
  if (kept) for (const control of [speaker, text, cancel, save]) control.disabled = kept.busy;
  // A new editor takes the focus, caret at the end; one put back takes it only if it had it.
  const field = !kept ? text : kept.focus === "text" ? text : kept.focus === "speaker" ? speaker : null;
  if (!field) return;
  field.focus();
  field.setSelectionRange(...(kept?.selection ?? [text.value.length, text.value.length]));
  // The transcript scrolls in a short pane: bring Save and Cancel into view too.
  editor.lastElementChild.scrollIntoView({ block: "nearest" });
}

export async function save_segment_edit(editor) {
  const meeting = selected();
  const segment = segments_of(meeting)[Number(editor.dataset.index)];
  if (!meeting || !segment) return;
  const text = editor.querySelector(".segment-text").value;
  const speaker = editor.querySelector(".segment-speaker").value;
  if (text.trim() === "") {
    show_toast("A transcript segment cannot be empty.", "error");
    return;
  }
  const args = segment_update_args(meeting.id, segment, text, speaker);
  if (!args) {
    close_segment_editor();
    return;
  }
  // The editor on screen when the answer comes may be a new one: a re-render puts it back.
  const controls = () => [...$("transcript-body").querySelectorAll(".segment-editor :is(input, textarea, button)")];
  for (const control of controls()) control.disabled = true;
  try {
    // Spelled out so that the page's contract test can check the keys (no speaker: unchanged).
    const { meetingId, startSeconds, originalText, newText, speaker: newSpeaker } = args;
    const reply = await invoke("update_transcript_segment", {
      meetingId, startSeconds, originalText, newText, speaker: newSpeaker,
    });
    drop_segment_editor();
    apply_segments(meeting, reply);
    keep_focus(turn_edit_button(editor.dataset.index));
    show_toast("Transcript updated. Review your saved notes if needed.");
  } catch (error) {
    for (const control of controls()) control.disabled = false;
    show_toast(`Could not update transcript: ${error_text(error)}`, "error");
  }
}

// ---- speaker roster

function roster_open() {
  return read_pref(PREF_KEYS.speakerRoster) === "open";
}

export function render_speaker_roster(meeting, segments) {
  const turns = speaker_longest_turns(segments);
  const roster = $("speaker-roster");
  const toggle = $("speaker-roster-toggle");
  if (turns.length === 0) {
    show(roster, false);
    show(toggle, false);
    replace_children($("speaker-roster-list"));
    if (sample.meetingId === meeting?.id) stop_voice_sample(false);
    return;
  }
  const open = roster_open();
  show(roster, true);
  show(toggle, true);
  set_text($("speaker-roster-count"), count_text(turns.length, "speaker", "speakers"));
  toggle.setAttribute("aria-expanded", open ? "true" : "false");
  toggle.classList.toggle("active", open);
  show($("speaker-roster-body"), open);
  const colours = speaker_colour_map(segments);
  // The list is rebuilt on every render; the control with the focus (a name being typed,
  // a sample playing) keeps it.
  const list = $("speaker-roster-list");
  redraw_keeping_focus(list, "data-roster-speaker", () => replace_children(list, turns.map(({ speaker, count }) => {
    const playing = sample.meetingId === meeting.id && sample.speaker === speaker;
    const dot = el("span", { class: "speaker-dot", "aria-hidden": "true" });
    dot.style.setProperty("--turn-colour", `var(--speaker-${speaker_colour(colours, speaker)})`);
    let name;
    if (speaker === "You") {
      name = el("span", { class: "speaker-name-fixed", text: "You" });
    } else {
      name = el("input", {
        type: "text", class: "speaker-name", dir: "auto", maxlength: "80", "aria-label": `Name for ${speaker}`,
        "data-speaker": speaker, autocomplete: "off", spellcheck: "false",
      });
      name.value = speaker;
    }
    return el("li", { class: playing ? "speaker-row is-playing" : "speaker-row", "data-roster-speaker": speaker }, [
      dot,
      el("button", {
        type: "button", class: "speaker-sample icon-button small", "data-sample": speaker,
        "aria-label": playing ? `Stop ${speaker}` : `Listen to ${speaker}`,
      }, [el("span", { class: playing ? "glyph-stop" : "glyph-play", "aria-hidden": "true" })]),
      name,
      el("span", { class: "speaker-parts", text: count_text(count, "part", "parts") }),
    ]);
  })), ["speaker-roster-toggle"]);
}

function render_roster_again() {
  const meeting = selected();
  if (meeting) render_speaker_roster(meeting, recording_view(meeting) ? [] : segments_of(meeting));
}

export async function rename_speaker_from_roster(field) {
  const meeting = selected();
  const old = field.dataset.speaker;
  const rename = speaker_rename(segments_of(meeting), old, field.value);
  if (!meeting || !rename) {
    field.value = old;
    return;
  }
  const { newName, merge } = rename;
  if (merge) {
    const confirmed = await ask_confirm({
      title: "Merge these speakers?",
      body: `Every line from ${old} will be relabeled ${newName}, making them one speaker. This cannot be split apart afterwards.`,
      confirmLabel: "Merge speakers",
    });
    if (!confirmed) {
      field.value = old;
      return;
    }
  }
  const hadFocus = document.activeElement === field;
  field.disabled = true;
  try {
    const reply = await invoke("rename_speaker", { meetingId: meeting.id, currentName: old, newName, merge });
    if (sample.meetingId === meeting.id && sample.speaker === old) stop_voice_sample(false);
    apply_segments(meeting, reply);
    // The field was disabled while the core renamed: the new name's field takes the focus.
    const renamed = () => $("speaker-roster-list").querySelector(`input[data-speaker="${CSS.escape(newName)}"]`);
    if (hadFocus) focus_first(renamed);
    else keep_focus(renamed);
    show_toast(merge ? `${old} and ${newName} are now one speaker.` : `${old} renamed to ${newName}.`);
  } catch (error) {
    field.disabled = false;
    field.value = old;
    if (hadFocus) field.focus();
    show_toast(`Could not rename speaker: ${error_text(error)}`, "error");
  }
}

// ---- voice samples

function sample_audio() {
  if (!sample.audio) {
    sample.audio = new Audio();
    sample.audio.preload = "metadata";
    sample.audio.addEventListener("timeupdate", () => {
      if (sample.speaker !== null && sample.audio.currentTime >= sample.end) stop_voice_sample();
    });
    sample.audio.addEventListener("ended", () => stop_voice_sample());
  }
  return sample.audio;
}

export async function play_voice_sample(speaker) {
  const meeting = selected();
  if (!meeting) return;
  if (sample.meetingId === meeting.id && sample.speaker === speaker) {
    stop_voice_sample();
    return;
  }
  const turn = speaker_longest_turns(segments_of(meeting)).find((t) => t.speaker === speaker);
  if (!turn) return;
  const path = voice_sample_path(meeting, speaker);
  if (!path) {
    show_toast("The audio for this meeting was removed by your storage setting.");
    return;
  }
  stop_voice_sample(false);
  $("meeting-audio").pause();
  Object.assign(sample, { meetingId: meeting.id, speaker, end: voice_sample_end(turn.segment) });
  render_roster_again();
  const audio = sample_audio();
  const mine = { meetingId: meeting.id, speaker };
  try {
    audio.src = convertFileSrc(path);
    await new Promise((resolve, reject) => {
      const done = () => {
        audio.removeEventListener("loadedmetadata", done);
        audio.removeEventListener("error", failed);
        resolve();
      };
      const failed = () => {
        audio.removeEventListener("loadedmetadata", done);
        audio.removeEventListener("error", failed);
        reject(new Error(audio.error?.message || "the audio file could not be loaded"));
      };
      if (audio.readyState >= 1) resolve();
      else {
        audio.addEventListener("loadedmetadata", done);
        audio.addEventListener("error", failed);
      }
    });
    if (sample.meetingId !== mine.meetingId || sample.speaker !== mine.speaker) return;
    audio.currentTime = Number(turn.segment.start_seconds) + 0.05;
    await audio.play();
  } catch (error) {
    if (sample.meetingId !== mine.meetingId || sample.speaker !== mine.speaker) return;
    stop_voice_sample();
    show_toast(`Could not play this voice sample: ${error_text(error)}`, "error");
  }
}

export function stop_voice_sample(rerenderRoster = true) {
  const owner = sample.meetingId;
  sample.audio?.pause();
  sample.meetingId = null;
  sample.speaker = null;
  if (rerenderRoster && owner !== null && owner === ui.selectedId) render_roster_again();
}

// The sample playing now, for scenarios and the stage: {meetingId, speaker, end} or null.
export function voice_sample_state() {
  return sample.speaker === null ? null : { meetingId: sample.meetingId, speaker: sample.speaker, end: sample.end };
}

// ---- copy

export function transcript_plain_text(meeting) {
  return plain_text_of(meeting, segments_of(meeting));
}

export async function copy_transcript_flow() {
  const text = transcript_plain_text(selected());
  if (text === "") {
    show_toast("There is no transcript to copy yet.");
    return;
  }
  try {
    await invoke("shell_write_clipboard", { text });
    show_toast("Transcript copied.");
  } catch (error) {
    show_toast(`Could not copy transcript: ${error_text(error)}`, "error");
  }
}

// ---- live segments while processing

// "meeting-transcript-segment": shown for the selected meeting only; the full list
// replaces these turns at the next render.
export function on_transcript_segment(payload) {
  const segment = payload?.segment;
  if (!segment || payload.meetingId !== ui.selectedId) return;
  const body = $("transcript-body");
  // The full list replaces these turns at the next render.
  drawn.meetingId = null;
  body.querySelector(".transcript-empty")?.remove();
  if (segment.speaker) {
    body.append(el("article", { class: "speaker-turn transcript-live-segment" }, [
      el("div", { class: "turn-meta" }, [el("span", { class: "turn-time", text: format_duration(segment.start_seconds) })]),
      el("strong", { class: "turn-speaker", dir: "auto", text: segment.speaker }),
      el("p", { class: "turn-text", dir: "auto", text: segment.text }),
    ]));
  } else {
    body.append(el("p", { class: "transcript-live-segment", dir: "auto", text: segment.text }));
  }
  set_text($("processing-copy"), `Transcribed ${format_duration(segment.end_seconds)} of the meeting…`);
}

// ---- wiring

export function wire_handlers() {
  on("meeting-selected", () => stop_voice_sample(false));
  on("stage-drawn", ({ meeting }) => {
    if (meeting) render_transcript(meeting);
  });
  $("toggle-transcript-search-button").addEventListener("click", () => toggle_transcript_search());
  $("close-transcript-search-button").addEventListener("click", () => close_transcript_search(true));
  const find = $("transcript-search-input");
  find.addEventListener("input", () => {
    ui.transcriptSearch.query = find.value;
    ui.transcriptSearch.index = 0;
    rerender();
  });
  const replace = $("transcript-replace-input");
  replace.addEventListener("input", () => {
    ui.transcriptSearch.replacement = replace.value;
  });
  for (const field of [find, replace]) {
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        step_match(1);
      } else if (event.key === "Escape") {
        event.preventDefault();
        close_transcript_search(true);
      }
    });
  }
  $("previous-transcript-match").addEventListener("click", () => step_match(-1));
  $("next-transcript-match").addEventListener("click", () => step_match(1));
  $("replace-transcript-match").addEventListener("click", () => replace_current_match());
  $("replace-all-transcript-matches").addEventListener("click", () => replace_all_matches());
  $("copy-transcript-button").addEventListener("click", () => copy_transcript_flow());

  $("transcript-body").addEventListener("click", (event) => {
    const seek = event.target.closest("[data-seek]");
    if (seek) {
      play_from(Number(seek.dataset.seek));
      return;
    }
    const edit = event.target.closest("[data-edit]");
    if (edit) open_segment_editor(Number(edit.dataset.edit));
  });

  $("speaker-roster-toggle").addEventListener("click", () => {
    write_pref(PREF_KEYS.speakerRoster, roster_open() ? "collapsed" : "open");
    render_roster_again();
  });
  const list = $("speaker-roster-list");
  list.addEventListener("click", (event) => {
    const button = event.target.closest("[data-sample]");
    if (button) play_voice_sample(button.dataset.sample);
  });
  list.addEventListener("change", (event) => {
    if (event.target.matches("input.speaker-name")) rename_speaker_from_roster(event.target);
  });
  end_edit_on_enter(list, (target) => target.matches("input.speaker-name"));

  $("highlights-list").addEventListener("click", (event) => {
    const chip = event.target.closest("button[data-seconds]");
    if (chip) play_at(Number(chip.dataset.seconds));
  });
  const audio = $("meeting-audio");
  for (const name of ["timeupdate", "seeked", "ended"]) audio.addEventListener(name, () => mark_playing_turn());
  restart_stream_on_first_play(audio);
  keep_place_across_resizes($("transcript-body"));
}

// A new size wraps the turns anew and moves what lies below the first one; the body keeps
// its pixel offset, so the current match or the editor being typed in would drift out of
// view. Each change of the body's size brings that one back (the nearest way).
function keep_place_across_resizes(body) {
  new ResizeObserver(() => {
    const editing = body.querySelector(".segment-editor:focus-within");
    const match = ui.transcriptSearch.open ? body.querySelector("mark.current") : null;
    (editing ?? match)?.scrollIntoView({ block: "nearest" });
  }).observe(body);
}
