// The lock-order checker behind `Guarded`: per thread, the ranks of the ordered locks
// it holds, in the order taken.
#include "util/guarded.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tovalmie {
namespace {

// A thread holds at most the four ordered locks (plus, in a faulty caller, repeats).
thread_local std::vector<LockRank> held_ranks;

[[noreturn]] void abort_on_inversion(LockRank wanted, LockRank held) {
  const std::string_view wanted_name = lock_rank_name(wanted);
  const std::string_view held_name = lock_rank_name(held);
  std::fprintf(stderr, "Lock order violated: waiting for the %.*s lock while holding the %.*s lock\n",
               static_cast<int>(wanted_name.size()), wanted_name.data(), static_cast<int>(held_name.size()),
               held_name.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::Library: return "library";
    case LockRank::ProcessingSlot: return "processing slot";
    case LockRank::Engine: return "engine";
    case LockRank::Settings: return "settings";
    case LockRank::Unranked: break;
  }
  return "unranked";
}

void note_lock_wait(LockRank rank) {
  if (!TOVALMIE_CHECKS_LOCK_ORDER || rank == LockRank::Unranked) return;
  // Waiting for a lock at or below one already held can deadlock against a thread that
  // takes them in the documented order (or against this thread itself).
  for (LockRank held : held_ranks)
    if (held >= rank) abort_on_inversion(rank, held);
}

void note_lock_held(LockRank rank) {
  if (!TOVALMIE_CHECKS_LOCK_ORDER || rank == LockRank::Unranked) return;
  held_ranks.push_back(rank);
}

void note_lock_released(LockRank rank) {
  if (!TOVALMIE_CHECKS_LOCK_ORDER || rank == LockRank::Unranked) return;
  // Guards may end in any order (an optional guard reset early), so drop the newest
  // entry of this rank rather than the last one.
  for (auto it = held_ranks.rbegin(); it != held_ranks.rend(); ++it) {
    if (*it == rank) {
      held_ranks.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace tovalmie
