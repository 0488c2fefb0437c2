// The commands of features this version does not have (speaker labelling, note
// generation, meeting detection, calendars): each answers the fixed reply the page
// expects of an absent feature.
#include "app/commands/area.h"

namespace tovalmie {
namespace {

using K = ArgKind;

}  // namespace

AreaCommands absent_commands() {
  return {
      {main_row("get_speaker_detection_status")},
      {task_row("download_speaker_detection_models")},
      {main_row("cancel_speaker_detection_download")},
      {task_row("start_speaker_labeling", {{"meetingId", K::Text}, {"redo", K::Boolean}})},
      {main_row("cancel_speaker_labeling", {{"meetingId", K::Text}})},
      {main_row("speaker_labeling_state")},
      {worker_row("generate_meeting_note", {{"meetingId", K::Text}, {"actionId", K::Text}, {"prompt", K::Text}},
                  "Note", WorkerEnd::Failed)},
      {main_row("cancel_meeting_note")},
      {main_row("get_meeting_detection_status")},
      {main_row("get_meeting_detection_diagnostics")},
      {main_row("get_calendar_integration_status")},
      {main_row("get_calendar_integration_diagnostics")},
      {task_row("request_calendar_access")},
      {worker_row("list_upcoming_calendar_events", {{"hours", K::OptionalCount}}, "Calendar query",
                  WorkerEnd::Stopped)},
      {task_row("get_outlook_calendar_status")},
      {task_row("start_outlook_calendar_sign_in")},
      {task_row("complete_outlook_calendar_sign_in")},
      {task_row("disconnect_outlook_calendar")},
      {task_row("list_upcoming_outlook_events", {{"hours", K::OptionalCount}})},
  };
}

}  // namespace tovalmie
