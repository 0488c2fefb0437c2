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
//
// Lock-order checker: built when NDEBUG is not defined or TOVALMIE_LOCK_ORDER_CHECK is
// (the test build sets it). Each thread records the ranks of the four ordered locks it
// holds; waiting for a lock whose rank is not above every rank held aborts the process
// with both names on standard error, so an inversion shows in the first test that runs
// it instead of as a rare deadlock. A try-lock cannot deadlock and is not checked, but
// what it holds counts for later waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/mic_test.h"
#include "audio/microphone.h"
#include "audio/track_writer.h"
#include "db/sqlite.h"
#include "model_manager/registry.h"
#include "settings.h"
#include "system_audio.h"
#include "transcribe.h"
#include "util/time.h"

#if !defined(NDEBUG) || defined(TOVALMIE_LOCK_ORDER_CHECK)
#define TOVALMIE_CHECKS_LOCK_ORDER 1
#else
#define TOVALMIE_CHECKS_LOCK_ORDER 0
#endif

namespace tovalmie {

// Ranks of the ordered locks; a thread may only wait for a lock ranked above every
// lock it holds. Unranked locks are not checked.
enum class LockRank { Unranked = 0, Library = 1, ProcessingSlot = 2, Engine = 3, Settings = 4 };

// "library", "processing slot", "engine", "settings" or "unranked".
std::string_view lock_rank_name(LockRank rank);

// The checker's bookkeeping for the calling thread (no-ops when the checker is not
// built). `note_lock_wait` aborts on an inversion or a second hold of one rank.
void note_lock_wait(LockRank rank);
void note_lock_held(LockRank rank);
void note_lock_released(LockRank rank);

// The rank a `Guarded<T>` gets unless its constructor names one.
template <typename T>
inline constexpr LockRank kLockRankOf = LockRank::Unranked;

// A value behind its own mutex. A plain exclusive lock with no poisoned state: a
// failure while it is held leaves it usable.
template <typename T>
class Guarded {
 public:
  // Access to the value for as long as this object lives.
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : lock_(std::move(other.lock_)), value_(other.value_), rank_(std::exchange(other.rank_, LockRank::Unranked)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (TOVALMIE_CHECKS_LOCK_ORDER && lock_.owns_lock()) note_lock_released(rank_);
    }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::unique_lock<std::mutex> lock, T* value, LockRank rank)
        : lock_(std::move(lock)), value_(value), rank_(rank) {
      if (TOVALMIE_CHECKS_LOCK_ORDER) note_lock_held(rank_);
    }
    std::unique_lock<std::mutex> lock_;
    T* value_;
    LockRank rank_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  // For a value whose type alone does not say which ordered lock it is.
  Guarded(T value, LockRank rank) : value_(std::move(value)), rank_(rank) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock.
  Locked lock() {
    if (TOVALMIE_CHECKS_LOCK_ORDER) note_lock_wait(rank_);
    return Locked(std::unique_lock(mutex_), &value_, rank_);
  }

  // Takes the lock only when it is free.
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), &value_, rank_);
  }

 private:
  std::mutex mutex_;
  T value_;
  LockRank rank_ = kLockRankOf<T>;
};

template <typename T>
using Shared = std::shared_ptr<T>;

template <typename T>
Shared<std::atomic<T>> make_shared_atomic(T initial) {
  return std::make_shared<std::atomic<T>>(initial);
}

// The one running recording, from a successful start until the stop takes it apart
// (meeting/recording_session.h). The library's maintenance (folder renames, audio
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
  Guarded<SpeakerJobs> speaker_jobs{};
  Shared<std::atomic<bool>> speaker_cancel = make_shared_atomic(false);
  // The running microphone test, none when no test runs. Dropping it stops it.
  Guarded<std::optional<MicrophoneTest>> mic_test{};
  // Cancel request of the absent note-generation feature.
  Shared<std::atomic<bool>> note_cancel = make_shared_atomic(false);
};

}  // namespace tovalmie
