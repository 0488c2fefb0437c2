// The one queue of closures for the main loop's thread.
//
// Replies, events and any other work for the main thread are posted here from any
// thread and run on the thread that runs the queue's GLib main context, strictly in
// the order they were posted (one FIFO queue, drained by one idle source at a time),
// so a command's reply never overtakes an event that its body emitted first. Posting
// never waits for the main loop.
//
// Threads: `post_to_main` may be called from any thread, also from the main thread
// itself (the closure then runs at the next turn of the loop, never inside the call).
// `close_main_queue` and `drain_main_queue` belong to the main thread.
#pragma once

#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace tovalmie {

struct MainQueueState;

struct MainQueue {
  std::shared_ptr<MainQueueState> state;
};

// A queue that runs its closures on `context` (the global default one when null).
MainQueue make_main_queue(GMainContext* context);

void post_to_main(const MainQueue& queue, std::function<void()> task);

// Runs every closure queued so far, in order, on the calling thread. For shutting down
// cleanly and for tests that own the context.
void drain_main_queue(const MainQueue& queue);

// Drops what is queued and refuses later posts (they are dropped unrun).
void close_main_queue(const MainQueue& queue);

}  // namespace tovalmie
