// The transcript pane of the stage: the selected meeting's segments as timed turns (or
// its plain transcript when the segments could not be loaded), and the segments that
// arrive while a meeting is processed. Text goes in as text only.

import { el, maybe, replace_children, set_text } from "./dom.js";
import { format_duration } from "./format.js";
import { ui } from "./state.js";

function turn(segment, live) {
  const className = live ? "speaker-turn transcript-live-segment" : "speaker-turn";
  if (segment.speaker) {
    return el("div", { class: className }, [
      el("div", { class: "turn-head" }, [
        el("span", { class: "turn-speaker", text: segment.speaker }),
        el("span", { class: "turn-time", text: format_duration(segment.start_seconds) }),
      ]),
      el("p", { class: "turn-text", text: segment.text }),
    ]);
  }
  return el("p", { class: className, text: segment.text });
}

export function render_transcript(meeting) {
  const body = maybe("transcript-body");
  if (!body || !meeting) return;
  const segments = ui.transcriptSegments.get(meeting.id) ?? [];
  if (segments.length > 0) {
    replace_children(body, segments.map((segment) => turn(segment, false)));
  } else if (String(meeting.transcript ?? "").trim() !== "") {
    replace_children(body, el("p", { class: "speaker-turn", text: meeting.transcript }));
  } else {
    replace_children(body);
  }
}

// "meeting-transcript-segment": shown for the selected meeting only; the full list
// replaces these turns at the next render.
export function on_transcript_segment(payload) {
  const segment = payload?.segment;
  if (!segment || payload.meetingId !== ui.selectedId) return;
  const body = maybe("transcript-body");
  if (!body) return;
  body.append(turn(segment, true));
  const copy = maybe("processing-copy");
  if (copy) set_text(copy, `Transcribed ${format_duration(segment.end_seconds)} of the meeting…`);
}
