// The meeting library and export commands: each body adapts the decoded arguments to
// the library service and its answer to compact JSON.
#include "app/commands/library.h"

#include "meeting/edits.h"
#include "meeting/export_meeting.h"
#include "meeting/library_edits.h"
#include "meeting/meeting_list.h"
#include "meeting/page_json.h"
#include "recording/recording_session.h"
#include "util/json.h"

namespace tovalmie {

namespace {

using StatePtr = std::shared_ptr<AppState>;

CommandReply meeting_reply(std::expected<Meeting, std::string> meeting) {
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  return serialize_meeting(*meeting);
}

CommandReply segments_reply(std::expected<std::vector<TranscriptSegment>, std::string> segments) {
  if (!segments) return std::unexpected(std::move(segments.error()));
  return segments_to_json(*segments);
}

CommandReply null_reply(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return "null";
}

struct Registration {
  std::string_view name;
  CommandBody body;
};

std::expected<void, std::string> register_all(Dispatcher& dispatcher, std::vector<Registration> bodies) {
  for (Registration& registration : bodies)
    if (auto done = register_command(dispatcher, registration.name, std::move(registration.body)); !done) return done;
  return {};
}

}  // namespace

std::expected<void, std::string> register_library_commands(Dispatcher& dispatcher, StatePtr state) {
  return register_all(
      dispatcher,
      {
          {"list_meetings",
           [state](const CommandArgs&) -> CommandReply {
             auto library = state->library.lock();
             if (library->library_error) return std::unexpected(*library->library_error);
             return meeting_list_json(library->db);
           }},
          {"get_meeting_transcript_segments",
           [state](const CommandArgs& args) -> CommandReply {
             auto library = state->library.lock();
             return segments_reply(query_transcript_segments(library->db, args.text("id")));
           }},
          {"rename_meeting",
           [state](const CommandArgs& args) -> CommandReply {
             auto library = state->library.lock();
             return meeting_reply(rename_meeting(*library, args.text("id"), meeting_title_or_default(args.text("title"))));
           }},
          {"add_meeting_highlight",
           [state](const CommandArgs&) -> CommandReply {
             auto seconds = add_meeting_highlight(*state->library.lock());
             if (!seconds) return std::unexpected(std::move(seconds.error()));
             JsonWriter reply;
             reply.begin_object().field("seconds", *seconds).end_object();
             return reply.take();
           }},
          {"rename_speaker",
           [state](const CommandArgs& args) -> CommandReply {
             return segments_reply(rename_speaker_in_meeting(*state, args.text("meetingId"), args.text("currentName"),
                                                             args.text("newName"), args.boolean("merge")));
           }},
          {"update_transcript_segment",
           [state](const CommandArgs& args) -> CommandReply {
             return segments_reply(update_segment_text(*state, args.text("meetingId"), args.number("startSeconds"),
                                                       args.text("originalText"), args.text("newText"),
                                                       args.optional_text("speaker")));
           }},
          {"replace_all_transcript_text",
           [state](const CommandArgs& args) -> CommandReply {
             auto library = state->library.lock();
             return segments_reply(replace_all_transcript_text(*library, args.text("meetingId"), args.text("search"),
                                                               args.text("replacement")));
           }},
          {"delete_meeting",
           [state](const CommandArgs& args) -> CommandReply {
             return null_reply(delete_meeting(*state->library.lock(), args.text("id")));
           }},
          {"get_meetings_storage_usage",
           [state](const CommandArgs&) -> CommandReply {
             auto usage = meetings_storage_usage(state->library);
             if (!usage) return std::unexpected(std::move(usage.error()));
             return to_compact_json(*usage);
           }},
          {"export_meeting",
           [state](const CommandArgs& args) -> CommandReply {
             return null_reply(
                 export_meeting(state->library, args.text("id"), args.text("format"), args.text("destination")));
           }},
      });
}

}  // namespace tovalmie
