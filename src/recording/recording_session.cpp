// The recording start: refusals, the folder, both captures, the row, the session.
#include "recording/recording_session.h"

#include <fmt/format.h>

#include <utility>

#include "audio/system_audio.h"
#include "meeting/folders.h"
#include "meeting/library.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/uuid.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

// `created_at` takes ?3 again, so it equals `started_at`; every other column keeps its
// default.
constexpr std::string_view kInsertRecordingSql =
    "INSERT INTO meetings (id, title, status, started_at, microphone_path, system_audio_path, created_at) "
    "VALUES (?1, ?2, 'recording', ?3, ?4, ?5, ?3)";


Meeting new_recording_meeting(const RecordingSession& session) {
  Meeting meeting;
  meeting.id = session.id;
  meeting.title = session.title;
  meeting.status = kMeetingRecording;
  meeting.started_at = session.started_at;
  meeting.microphone_path = path_to_utf8_text(session.microphone_path);
  meeting.system_audio_path = path_to_utf8_text(session.system_audio_path);
  meeting.created_at = session.started_at;
  return meeting;
}

}  // namespace

std::expected<Meeting, std::string> start_recording_session(LibraryState& library, std::string_view title,
                                                            const std::optional<std::string>& microphone_name,
                                                            const std::optional<std::string>& recording_directory,
                                                            const Clock& clock) {
  if (const auto& error = current_library_error(library)) return std::unexpected(*error);
  if (library.active_recording) return std::unexpected(std::string(kMeetingAlreadyRecording));

  const UtcTime started = clock.utc();
  RecordingSession session;
  session.title = meeting_title_or_default(title, started);
  session.id = new_uuid_v4();
  session.started_at = format_rfc3339(started);

  auto folder = create_meeting_folder(recording_directory, session.started_at, session.title, session.id);
  if (!folder) return std::unexpected(fmt::format(kMeetingFolderCreateFailed, folder.error()));
  session.microphone_path = *folder / kMicrophoneTrackName;
  session.system_audio_path = *folder / kSystemAudioTrackName;
  session.mixed_audio_path = *folder / kMixedTrackName;

  store_level(*library.mic_level, 0.0f);
  store_level(*library.system_level, 0.0f);
  // One instant for both tracks, so that they line up sample for sample.
  session.recording_start = clock.monotonic();

  auto microphone =
      start_microphone_capture(microphone_name, session.microphone_path, library.mic_level, session.recording_start, clock);
  if (!microphone) return std::unexpected(std::move(microphone.error()));

  auto system = start_system_audio_capture(session.system_audio_path, library.system_level, session.recording_start, clock);
  if (!system) {
    // No microphone-only recording: stop the device, then let the writer finish the
    // file so "microphone.wav" is complete before the error goes out.
    microphone->stream = {};
    if (auto joined = join_track_writer(microphone->writer); !joined)
      log_warn(kLogMeeting, "Failed to finalize microphone track: {}", joined.error());
    return std::unexpected(std::move(system.error()));
  }

  Meeting meeting = new_recording_meeting(session);
  auto inserted = run_statement(library.db, kInsertRecordingSql, meeting.id, meeting.title, meeting.started_at,
                                meeting.microphone_path, meeting.system_audio_path);
  if (!inserted) {
    // The files stay for the user to find; the writers finish them by themselves once
    // their captures are gone.
    log_error(kLogMeeting, "Failed to save meeting {}; its audio stays in {}: {}", meeting.id, path_to_utf8_text(*folder),
              inserted.error().message);
    microphone->stream = {};
    system->pump_stop->store(true, std::memory_order_release);
    return std::unexpected(fmt::format(kMeetingSaveFailed, inserted.error().message));
  }

  session.microphone_stream = std::move(microphone->stream);
  session.microphone_writer = std::move(microphone->writer);
  session.microphone_rate = microphone->sample_rate;
  session.system = std::move(*system);
  library.active_recording = std::move(session);
  return meeting;
}

}  // namespace tovalmie
