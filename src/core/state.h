// The one shared application state, and the guard through which its locked parts are
// reached.
//
// Start-up builds one `AppState` before the shell runs; commands, workers and
// background threads reach that same value for the life of the process. Fields that a
// thread must hold beyond one command (cancel flags, level cells, the idle watcher's
// clock) are shared handles, so such a thread takes its own reference.
//
// Locking:
// - Each mutex guards its value through `Guarded<T>`: the value can only be reached
//   through a held lock, so code that forgets the lock does not compile. Never keep a
//   reference into the value past the guard's scope.
// - The library lock guards the one SQLite connection, which is opened without
//   SQLite's own mutex: this lock is the connection's only protection.
// - Lock order, wherever more than one is held:
//     library -> processing slot -> engine -> settings
//   Settings users copy what they need and release the settings lock before taking
//   any other. A site that only tries a lock (`try_lock`) gives up when it is busy.
// - Audio callbacks take no lock; they only touch the level cells.
// - The other mutexes (waiting meeting, speaker jobs, microphone test, the download
//   registry's own) are held only to read or change their value, never while another
//   lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/mic_test.h"
#include "audio/microphone.h"
#include "audio/system_audio.h"
#include "audio/track_writer.h"
#include "db/sqlite.h"
#include "model_manager/registry.h"
#include "settings/settings.h"
#include "speech/transcribe.h"
#include "util/fs.h"
#include "util/guarded.h"
#include "util/time.h"


namespace tovalmie {

// The one running recording, from a successful start until the stop takes it apart
// (recording/recording_session.h). The library's maintenance (folder renames, audio
// retention) reads only `id`, to leave the recording's meeting alone. The stop takes the
// optional parts out one by one; dropping a session without the stop leaves its threads
// to end by themselves once their devices go.
//
// This version never starts live transcription, so the session has no live parts.
// Every field but `id` has an initialiser, so `RecordingSession{.id = ...}` is complete.
struct RecordingSession {
  std::string id;  // the meeting id
  std::string title{};
  std::string started_at{};  // RFC 3339 UTC, "+00:00"
  std::filesystem::path microphone_path{};
  std::filesystem::path system_audio_path{};
  std::filesystem::path mixed_audio_path{};  // "meeting.wav", built later by processing
  // Taken once before either device opens; every offset of the recording (alignment,
  // signal and flush times) counts from it.
  MonoTime recording_start{};
  std::optional<MicrophoneStream> microphone_stream{};  // dropping it releases the device
  std::optional<TrackControl> microphone_writer{};
  std::uint32_t microphone_rate = 0;
  std::optional<SystemAudioCapture> system{};  // always present after a successful start
};

// The meeting library and the running recording, behind the library lock.
struct LibraryState {
  // The one connection, opened at start-up and kept for the life of the process.
  Connection db;
  // Set only at start-up when the library could not be opened or initialised; the
  // commands that list or measure the library, start a recording or import audio
  // answer with it.
  std::optional<std::string> library_error;
  // Filled by a successful recording start, emptied by the stop.
  std::optional<RecordingSession> active_recording;
  // Set only while another program held the library file at start-up: the start-up
  // steps still owed to the library (schema, migrations, recovery). Returns true once
  // they ran (the library was free), having set `library_error` to what they found;
  // false while the file is still held. Run by `current_library_error` (meeting/library.h).
  std::function<bool(LibraryState&)> finish_opening;
  // Live levels: the bits of an f32, written by capture callbacks without any lock.
  Shared<std::atomic<std::uint32_t>> mic_level = make_shared_atomic<std::uint32_t>(0);
  Shared<std::atomic<std::uint32_t>> system_level = make_shared_atomic<std::uint32_t>(0);
};

template <>
inline constexpr LockRank kLockRankOf<LibraryState> = LockRank::Library;
template <>
inline constexpr LockRank kLockRankOf<TranscriptionManager> = LockRank::Engine;
template <>
inline constexpr LockRank kLockRankOf<Settings> = LockRank::Settings;

// Jobs of the absent speaker-labelling feature.
struct SpeakerJobs {
  std::deque<std::string> queue;      // meeting ids
  std::optional<std::string> current;  // the meeting being labelled
};

// Work that start-up leaves until the page has its first meeting list (the folder
// maintenance), so that the list never waits behind it. The mutex is held only to
// read or change these two fields.
struct AfterFirstList {
  std::mutex mutex;
  bool listed = false;
  std::function<void()> job;  // runs once, right after the first list is answered
};

// Built once by start-up with designated initialisers; fields not named keep the
// initial values below.
struct AppState {
  // The speech engine holder. Start-up points it at the selected model's folder with
  // nothing loaded; model selection re-points it. Shared so that a worker can hold it
  // beyond one command.
  Shared<Guarded<TranscriptionManager>> engine = std::make_shared<Guarded<TranscriptionManager>>();
  // Written only by start-up (the loaded file), "update_settings" and model selection,
  // which hold the lock across their change and its save; everyone else copies what
  // they need and releases the lock before other work.
  Guarded<Settings> settings{};
  // Running downloads by key with their cancel flags; the registry has its own mutex.
  Shared<DownloadRegistry> download_registry = std::make_shared<DownloadRegistry>();
  // Unix milliseconds: start-up stores now, processing the end of each run; the idle
  // watcher reads it.
  Shared<std::atomic<std::uint64_t>> engine_last_used_ms = make_shared_atomic<std::uint64_t>(0);
  // Handed to the idle watcher; nothing in this version sets it.
  Shared<std::atomic<bool>> idle_watcher_stop = make_shared_atomic(false);
  Guarded<LibraryState> library;
  // Set (release) by the cancel command for the meeting being processed; cleared by
  // processing when a run starts.
  Shared<std::atomic<bool>> processing_cancel = make_shared_atomic(false);
  // The processing slot: the meeting being processed, claimed and freed only by
  // processing.
  Guarded<std::optional<std::string>> processing_meeting{std::nullopt, LockRank::ProcessingSlot};
  // The stopped meeting waiting for the processing slot: written by every stop, cleared
  // when it gets the slot or is cancelled.
  Guarded<std::optional<std::string>> queued_meeting{};
  // Set by the cancel command for the waiting meeting; cleared by the stop worker.
  Shared<std::atomic<bool>> queued_cancel = make_shared_atomic(false);
  // Set (release) before a recording opens its devices; cleared when the start fails
  // and after every stop.
  Shared<std::atomic<bool>> recording_starting = make_shared_atomic(false);
  // Whether `active_recording` holds a session, for the main thread's questions ("is a
  // recording running?", the tray's toggle) while the recorder holds the library lock
  // for seconds. Written under that lock by whoever fills or empties the session.
  Shared<std::atomic<bool>> recording_active = make_shared_atomic(false);
  Guarded<SpeakerJobs> speaker_jobs{};
  Shared<std::atomic<bool>> speaker_cancel = make_shared_atomic(false);
  // The running microphone test, none when no test runs. Dropping it stops it.
  Guarded<std::optional<MicrophoneTest>> mic_test{};
  // Cancel request of the absent note-generation feature.
  Shared<std::atomic<bool>> note_cancel = make_shared_atomic(false);
  Shared<AfterFirstList> after_first_list = std::make_shared<AfterFirstList>();
  // Made before any command can run: a temporary file written earlier is an earlier
  // run's leftover.
  std::chrono::system_clock::time_point started = file_stamp_now();
};

}  // namespace tovalmie
