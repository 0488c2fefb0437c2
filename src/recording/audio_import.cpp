/*
 * Makes a meeting out of an audio file in stages: quick refusals, an unlocked decode into one 16
 * kHz sample buffer, then the folder, files and row under a single hold of the library lock. The
 * refusals run twice because the state can change during the decode. Marking the meeting for
 * processing comes last and locks the library anew, so the earlier hold must have ended by then.
 */
#include "recording/audio_import.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/decode.h"
#include "audio/resampling.h"
#include "audio/track_writer.h"
#include "audio/wav.h"
#include "meeting/folders.h"
#include "meeting/jobs.h"
#include "meeting/library.h"
#include "recording/recording_session.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace tovalmie {

namespace {

// Samples converted to 16-bit per write, so the PCM copy stays small.
constexpr std::size_t kPcmChunkSamples = 64 * 1024;

// ?3 fills the start, the end and the creation time, so the length of an import is found only in
// `duration_seconds`, not in the difference of its times. Both track paths are empty because the
// mix is its only audio.
constexpr std::string_view kInsertImportedMeeting =
    "INSERT INTO meetings (id, title, status, started_at, ended_at, duration_seconds, microphone_path, "
    "system_audio_path, mixed_audio_path, created_at) VALUES (?1, ?2, 'recorded', ?3, ?3, ?4, '', '', ?5, ?3)";

std::string imported_title(const std::filesystem::path& source) {
  const std::string stem = source.stem().string();
  // The title must be valid UTF-8, while a file name on disk may hold any bytes.
  if (stem.empty() || !is_valid_utf8(stem)) return std::string(kImportUntitled);
  return meeting_title_or_default(stem);
}

// "original.M4A" for "Interview.M4A"; none without a usable extension.
std::optional<std::string> original_copy_name(const std::filesystem::path& source) {
  const std::string extension = source.extension().string();  // with its dot
  // "clip" has the extension "" and "clip." has "."; both are too short to name a copy.
  if (extension.size() < 2 || !is_valid_utf8(extension)) return std::nullopt;
  return "original" + extension;
}

// Reads an atomic flag and takes no lock, so it can run both on its own and under the library
// lock.
std::expected<void, std::string> check_recording_not_starting(const AppState& state) {
  if (state.recording_starting->load(std::memory_order_acquire))
    return std::unexpected(std::string(kImportWhileRecordingStarts));
  return {};
}

// Works on the bare state, so the caller must hold the library lock. The returned error owns its
// text and may outlive that lock.
std::expected<void, std::string> check_library_free(LibraryState& library) {
  if (const auto& error = current_library_error(library)) return std::unexpected(*error);
  if (library.active_recording) return std::unexpected(std::string(kImportWhileRecording));
  return {};
}

// The checks before the file is opened, each lock taken on its own. Returns the
// recording folder setting.
std::expected<std::optional<std::string>, std::string> check_import_allowed(AppState& state) {
  if (state.processing_meeting.lock()->has_value()) return std::unexpected(std::string(kImportWhileProcessing));
  if (auto idle = check_recording_not_starting(state); !idle) return std::unexpected(std::move(idle.error()));
  // Copied out under the lock: a change of the setting during the decode does not affect this
  // import.
  std::optional<std::string> recording_directory = state.settings.lock()->recording_directory;
  if (auto free = check_library_free(*state.library.lock()); !free) return std::unexpected(std::move(free.error()));
  return recording_directory;
}

std::expected<std::vector<float>, std::string> decode_to_speech_rate(const std::filesystem::path& source) {
  auto decoded = decode_audio_file(source);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // At 16 kHz the samples are stored unfiltered.
  if (decoded->sample_rate == kSpeechSampleRate) return std::move(decoded->samples);
  // All later steps count samples at 16 kHz, so any other rate must be converted here.
  return resample_to_16k(decoded->samples, decoded->sample_rate);
}

std::expected<void, std::string> write_meeting_wav(const std::filesystem::path& path, std::span<const float> samples) {
  auto writer = create_wav_writer(path, WavSpec{.channels = 1, .sample_rate = kSpeechSampleRate});
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::vector<std::int16_t> pcm;
  // The last chunk may be short: 100,000 samples are written as 65,536 and then 34,464. With no
  // samples the loop is skipped and the file is still created and finalized.
  for (std::size_t start = 0; start < samples.size(); start += kPcmChunkSamples) {
    const auto chunk = samples.subspan(start, std::min(kPcmChunkSamples, samples.size() - start));
    pcm.resize(chunk.size());
    track_samples_to_pcm16(chunk, pcm);
    if (auto written = write_wav_samples(*writer, pcm); !written) return written;
  }
  return finalize_wav_writer(*writer);
}

// A byte copy, owner-only like every file of a meeting.
std::expected<void, std::string> copy_original(const std::filesystem::path& source,
                                               const std::filesystem::path& target) {
  std::error_code error;
  // With `none`, an existing target is an error and is not overwritten. The permissions are set
  // only after a successful copy, so `error` holds the first failure of the two.
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::none, error);
  if (!error)
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 error);
  if (error) return std::unexpected(fmt::format(fmt::runtime(kImportCopyFailed), os_error_text(error)));
  return {};
}

// The meeting's folder, files and row, under the library lock the caller holds.
std::expected<Meeting, std::string> create_imported_meeting(LibraryState& library, const std::filesystem::path& source,
                                                            const std::optional<std::string>& recording_directory,
                                                            std::span<const float> samples) {
  // The id, time and title are made once and shared by the folder and the row, so the two agree.
  const std::string id = new_uuid_v4();
  const std::string now = format_rfc3339(now_utc());
  const std::string title = imported_title(source);

  auto folder = create_meeting_folder(recording_directory, now, title, id);
  if (!folder) return std::unexpected(fmt::format(fmt::runtime(kImportFolderFailed), folder.error()));
  const std::filesystem::path wav_path = *folder / kMixedTrackName;
  // The files come before the row, so a failed write leaves no row that points to missing audio.
  if (auto written = write_meeting_wav(wav_path, samples); !written) return std::unexpected(std::move(written.error()));
  if (const auto copy_name = original_copy_name(source)) {
    if (auto copied = copy_original(source, *folder / *copy_name); !copied)
      return std::unexpected(std::move(copied.error()));
  }

  // Taken from the samples actually stored, not from what the source declares: 720,000 samples
  // give 45 s.
  const double duration_seconds = static_cast<double>(samples.size()) / static_cast<double>(kSpeechSampleRate);
  if (auto inserted = run_statement(library.db, kInsertImportedMeeting, id, title, now, duration_seconds,
                                    wav_path.string());
      !inserted)
    return std::unexpected(fmt::format(fmt::runtime(kImportInsertFailed), inserted.error().message));
  // Read back so that the result also carries the columns the INSERT leaves to their defaults.
  auto meeting = query_meeting(library.db, id);
  if (!meeting) return std::unexpected(std::string(kImportRowMissing));
  return std::move(*meeting);
}

}  // namespace

std::expected<Meeting, std::string> prepare_imported_meeting(AppState& state, const std::filesystem::path& source) {
  auto recording_directory = check_import_allowed(state);
  if (!recording_directory) return std::unexpected(std::move(recording_directory.error()));

  // Decoded without any lock held; nothing exists on disk until the checks below pass.
  auto samples = decode_to_speech_rate(source);
  if (!samples) return std::unexpected(std::move(samples.error()));

  // Declared outside the block so that the meeting outlives the lock taken inside it.
  std::optional<Meeting> created;
  {
    auto library = state.library.lock();
    // A recording may have started, or been asked for, while the file was decoded.
    if (auto idle = check_recording_not_starting(state); !idle) return std::unexpected(std::move(idle.error()));
    // Checked under the same hold that writes the files and inserts the row, so no recording can
    // become active in the library in between.
    if (auto free = check_library_free(*library); !free) return std::unexpected(std::move(free.error()));
    auto meeting = create_imported_meeting(*library, source, *recording_directory, *samples);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    created = std::move(*meeting);
  }
  // `clear` alone keeps the capacity. An hour of audio is 57.6 million floats, about 230 MB, which
  // nothing below needs.
  samples->clear();
  samples->shrink_to_fit();

  // The settings guard is a temporary of this condition and is gone before the body locks the
  // library, so the two locks are never held together.
  if (state.settings.lock()->meeting_local_notes_enabled) {
    // Only a preference of the meeting; the import goes on without it.
    (void)set_meeting_auto_summary(state.library.lock()->db, created->id);
  }
  // `created` still holds the row as inserted, with status "recorded"; the caller gets the meeting
  // this call returns instead.
  return mark_meeting_processing(state.library.lock()->db, created->id);
}

}  // namespace tovalmie
