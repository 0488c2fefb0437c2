// The subtitle and JSON exports of one meeting, built whole in memory.
//
// Subtitles: one cue per segment in the order given (start order), none skipped, also
// for an empty text. A time becomes whole milliseconds (negatives and NaN as 0, halves
// rounded up, past the range the largest count) written "HH:MM:SS,mmm" in SRT and
// "HH:MM:SS.mmm" in WebVTT, the hours at least two digits and never capped.
//   SRT cue:    "{n}\n{start} --> {end}\n{speaker}: {text}\n\n"   (n from 1)
//   WebVTT:     "WEBVTT\n\n", then "{start} --> {end}\n<v {speaker}>{text}\n\n" per cue
// Without a speaker the line is the text alone. The speaker is written as stored, the
// text trimmed.
//
// JSON document: {"meeting": {...20 keys...}, "transcript_segments": [...]}, pretty
// (two blanks per level), every object's keys in ascending byte order, no line break
// at the end; non-finite numbers as null.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting/records.h"

namespace tovalmie {

std::string render_meeting_srt(const std::vector<TranscriptSegment>& segments);
std::string render_meeting_vtt(const std::vector<TranscriptSegment>& segments);

// The `meeting` object of the JSON document (keys sorted by the tree itself).
nlohmann::json meeting_export_value(const Meeting& meeting);
// The whole document text.
std::string render_meeting_json(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

}  // namespace tovalmie
