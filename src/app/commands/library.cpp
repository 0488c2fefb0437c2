// The meeting library commands: listing, transcripts, edits, deletion, storage use and
// export.
#include "app/commands/area.h"
#include "app/playback_setup.h"
#include "app/startup.h"
#include "meeting/edits.h"
#include "meeting/export_meeting.h"
#include "meeting/library.h"
#include "meeting/library_edits.h"
#include "meeting/meeting_list.h"
#include "meeting/page_json.h"
#include "meeting/records.h"
#include "recording/recording_session.h"

namespace tovalmie {
namespace {

using K = ArgKind;

CommandReply segments_reply(std::expected<std::vector<TranscriptSegment>, std::string> segments) {
  if (!segments) return std::unexpected(std::move(segments.error()));
  return segments_to_json(*segments);
}

// The library's error when it could not be opened at start-up. The rows are read under
// the library lock and written as JSON after it is released, so that the main thread's
// commands never wait for the writing. Start-up work that waits for the first list
// starts once the list is written.
CommandReply list_meetings_command(const CommandContext& context, const CommandArgs&) {
  std::expected<MeetingListRows, std::string> rows;
  {
    auto library = context.state->library.lock();
    if (const auto& error = current_library_error(*library)) rows = std::unexpected(*error);
    else rows = read_meeting_list(library->db);
  }
  CommandReply reply = rows ? CommandReply(write_meeting_list(std::move(*rows))) : std::unexpected(rows.error());
  first_list_answered(*context.state);
  return reply;
}

CommandReply get_meeting_transcript_segments_command(const CommandContext& context, const CommandArgs& args) {
  auto library = context.state->library.lock();
  return segments_reply(query_transcript_segments(library->db, args.text("id")));
}

// The folder follows the title, and the page plays it under its new name.
CommandReply rename_meeting_command(const CommandContext& context, const CommandArgs& args) {
  auto library = context.state->library.lock();
  auto renamed = rename_meeting(*library, args.text("id"), args.text("title"));
  if (renamed) allow_meeting_playback(context.shell, *renamed);
  return json_reply(std::move(renamed));
}

CommandReply add_meeting_highlight_command(const CommandContext& context, const CommandArgs&) {
  auto seconds = add_meeting_highlight(*context.state->library.lock());
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  JsonWriter reply;
  reply.begin_object().field("seconds", *seconds).end_object();
  return reply.take();
}

CommandReply rename_speaker_command(const CommandContext& context, const CommandArgs& args) {
  return segments_reply(rename_speaker_in_meeting(*context.state, args.text("meetingId"), args.text("currentName"),
                                                  args.text("newName"), args.boolean("merge")));
}

CommandReply update_transcript_segment_command(const CommandContext& context, const CommandArgs& args) {
  return segments_reply(update_segment_text(*context.state, args.text("meetingId"), args.number("startSeconds"),
                                            args.text("originalText"), args.text("newText"),
                                            args.optional_text("speaker")));
}

CommandReply replace_all_transcript_text_command(const CommandContext& context, const CommandArgs& args) {
  auto library = context.state->library.lock();
  return segments_reply(
      replace_all_transcript_text(*library, args.text("meetingId"), args.text("search"), args.text("replacement")));
}

CommandReply delete_meeting_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(delete_meeting(*context.state->library.lock(), args.text("id")));
}

// Takes the library lock itself and releases it before walking the folders.
CommandReply get_meetings_storage_usage_command(const CommandContext& context, const CommandArgs&) {
  return json_reply(meetings_storage_usage(context.state->library));
}

// Takes the library lock itself; an audio copy runs after releasing it.
CommandReply export_meeting_command(const CommandContext& context, const CommandArgs& args) {
  return null_reply(
      export_meeting(context.state->library, args.text("id"), args.text("format"), args.text("destination")));
}

}  // namespace

AreaCommands library_commands() {
  return {
      // Library queries wait for the library lock, which a recording start or stop holds
      // for seconds: off the main thread.
      {touching_meetings(worker_row("list_meetings", {}, "Meeting library", WorkerEnd::Failed)), list_meetings_command},
      {touching_meetings(
           worker_row("get_meeting_transcript_segments", {{"id", K::Text}}, "Transcript library", WorkerEnd::Failed)),
       get_meeting_transcript_segments_command},
      // One row and the meeting's text files (and its folder, for a new title): see
      // `meeting_save_row`.
      {meeting_save_row("rename_meeting", {{"id", K::Text}, {"title", K::Text}}), rename_meeting_command},
      {meeting_save_row("add_meeting_highlight"), add_meeting_highlight_command},
      {meeting_save_row("rename_speaker",
                {{"meetingId", K::Text}, {"currentName", K::Text}, {"newName", K::Text}, {"merge", K::Boolean}}),
       rename_speaker_command},
      {meeting_save_row("update_transcript_segment", {{"meetingId", K::Text},
                                              {"startSeconds", K::Number},
                                              {"originalText", K::Text},
                                              {"newText", K::Text},
                                              {"speaker", K::OptionalText}}),
       update_transcript_segment_command},
      {meeting_save_row("replace_all_transcript_text", {{"meetingId", K::Text}, {"search", K::Text}, {"replacement", K::Text}}),
       replace_all_transcript_text_command},
      {touching_meetings(main_row("delete_meeting", {{"id", K::Text}})), delete_meeting_command},
      // Walks every meeting folder.
      {touching_meetings(worker_row("get_meetings_storage_usage", {}, "Storage usage", WorkerEnd::Failed)),
       get_meetings_storage_usage_command},
      // Writes one file from the stored meeting.
      {touching_meetings(main_row("export_meeting", {{"id", K::Text}, {"format", K::Text}, {"destination", K::Text}})),
       export_meeting_command},
  };
}

}  // namespace tovalmie
