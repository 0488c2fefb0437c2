// The meeting library commands: listing, transcripts, edits, deletion, storage use and
// export.
#include "app/commands/area.h"
#include "meeting/page_json.h"
#include "meeting/records.h"

namespace tovalmie {
namespace {

using K = ArgKind;

// The library's error when it could not be opened at start-up.
CommandReply list_meetings(const CommandContext& context, const CommandArgs&) {
  auto library = context.state->library.lock();
  if (library->library_error) return std::unexpected(*library->library_error);
  return json_reply(query_all_meetings(library->db));
}

CommandReply get_meeting_transcript_segments(const CommandContext& context, const CommandArgs& args) {
  auto library = context.state->library.lock();
  auto segments = query_transcript_segments(library->db, args.text("id"));
  if (!segments) return std::unexpected(std::move(segments.error()));
  return segments_to_json(*segments);
}

}  // namespace

AreaCommands library_commands() {
  return {
      // Library queries wait for the library lock, which a recording start or stop holds
      // for seconds: off the main thread.
      {worker_row("list_meetings", {}, "Meeting library", WorkerEnd::Failed), list_meetings},
      {worker_row("get_meeting_transcript_segments", {{"id", K::Text}}, "Transcript library", WorkerEnd::Failed),
       get_meeting_transcript_segments},
      // One row and the meeting's text files.
      {main_row("rename_meeting", {{"id", K::Text}, {"title", K::Text}})},
      {main_row("add_meeting_highlight")},
      {main_row("rename_speaker",
                {{"meetingId", K::Text}, {"currentName", K::Text}, {"newName", K::Text}, {"merge", K::Boolean}})},
      {main_row("update_transcript_segment", {{"meetingId", K::Text},
                                              {"startSeconds", K::Number},
                                              {"originalText", K::Text},
                                              {"newText", K::Text},
                                              {"speaker", K::OptionalText}})},
      {main_row("replace_all_transcript_text",
                {{"meetingId", K::Text}, {"search", K::Text}, {"replacement", K::Text}})},
      {main_row("delete_meeting", {{"id", K::Text}})},
      // Walks every meeting folder.
      {worker_row("get_meetings_storage_usage", {}, "Storage usage", WorkerEnd::Failed)},
      // Writes one file from the stored meeting.
      {main_row("export_meeting", {{"id", K::Text}, {"format", K::Text}, {"destination", K::Text}})},
  };
}

}  // namespace tovalmie
