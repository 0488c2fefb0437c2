// The notes, summary template and job commands: each body adapts the decoded arguments
// to the library service and its answer to compact JSON.
#include "app/commands/notes.h"

#include "meeting/export_meeting.h"
#include "meeting/jobs.h"
#include "meeting/library_edits.h"
#include "meeting/page_json.h"
#include "meeting/templates.h"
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

std::expected<void, std::string> register_notes_commands(Dispatcher& dispatcher, StatePtr state) {
  return register_all(
      dispatcher,
      {
          {"save_meeting_summary",
           [state](const CommandArgs& args) -> CommandReply {
             auto library = state->library.lock();
             return meeting_reply(save_meeting_summary(*library, args.text("id"), args.text("text")));
           }},
          {"save_meeting_note",
           [state](const CommandArgs& args) -> CommandReply {
             return meeting_reply(save_meeting_note(*state, args.text("id"), args.text("actionId"), args.text("text")));
           }},
          {"list_summary_templates",
           [state](const CommandArgs&) -> CommandReply {
             return to_compact_json(summary_templates_with_builtins(state->library.lock()->db));
           }},
          {"save_summary_template",
           [state](const CommandArgs& args) -> CommandReply {
             auto read = read_as<SummaryTemplate>(node_from_value(args.json("template")));
             if (!read)
               return std::unexpected(invalid_args_text("save_summary_template", "template", read.error().message));
             auto stored = upsert_summary_template(state->library.lock()->db, std::move(*read));
             if (!stored) return std::unexpected(std::move(stored.error()));
             return serialize_summary_template(*stored);
           }},
          {"delete_summary_template",
           [state](const CommandArgs& args) -> CommandReply {
             return null_reply(delete_summary_template(state->library.lock()->db, args.text("id")));
           }},
          {"import_summary_template",
           [state](const CommandArgs& args) -> CommandReply {
             auto stored = import_summary_template(state->library.lock()->db, args.text("path"));
             if (!stored) return std::unexpected(std::move(stored.error()));
             return serialize_summary_template(*stored);
           }},
          {"export_summary_template",
           [state](const CommandArgs& args) -> CommandReply {
             return null_reply(
                 export_summary_template(state->library.lock()->db, args.text("id"), args.text("path"), own_folders()));
           }},
          {"list_processing_jobs",
           [state](const CommandArgs&) -> CommandReply {
             return serialize_processing_jobs(query_recent_jobs(state->library.lock()->db));
           }},
          {"clear_finished_jobs",
           [state](const CommandArgs&) -> CommandReply {
             return to_compact_json(clear_finished_jobs(state->library.lock()->db));
           }},
      });
}

}  // namespace tovalmie
