// A value behind its own mutex, reachable only through a held lock, and the lock-order
// checker of the ranked locks (the ranks and their order are the application state's,
// core/state.h).
//
// Lock-order checker: built when NDEBUG is not defined or TOVALMIE_LOCK_ORDER_CHECK is
// (the test build sets it). Each thread records the ranks of the four ordered locks it
// holds; waiting for a lock whose rank is not above every rank held aborts the process
// with both names on standard error, so an inversion shows in the first test that runs
// it instead of as a rare deadlock. A try-lock cannot deadlock and is not checked, but
// what it holds counts for later waits.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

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

}  // namespace tovalmie
