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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/sqlite.h"
#include "settings.h"
#include "transcribe.h"

namespace tovalmie {

// A value behind its own mutex. A plain exclusive lock with no poisoned state: a
// failure while it is held leaves it usable.
template <typename T>
class Guarded {
 public:
  // Access to the value for as long as this object lives.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock.
  Locked lock() { return Locked(std::unique_lock(mutex_), &value_); }

  // Takes the lock only when it is free.
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), &value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

template <typename T>
using Shared = std::shared_ptr<T>;

template <typename T>
Shared<std::atomic<T>> make_shared_atomic(T initial) {
  return std::make_shared<std::atomic<T>>(initial);
}

// The running recording. The recorder keeps its devices and track writers here as
// well; the library's maintenance (folder renames, audio retention) reads only the id
// to leave the recording's meeting alone.
struct RecordingSession {
  std::string id;  // the meeting id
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
  Guarded<std::optional<std::string>> processing_meeting{};
  // Set (release) before a recording opens its devices; cleared when the start fails
  // and after every stop.
  Shared<std::atomic<bool>> recording_starting = make_shared_atomic(false);
};

}  // namespace tovalmie
