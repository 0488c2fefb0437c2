// One deque under a mutex and at most one pending idle source: the first post after
// the queue ran empty schedules a drain; later posts only append.
#include "core/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

#include "core/runtime.h"

namespace tovalmie {

struct MainQueueState {
  GMainContext* context = nullptr;  // owned reference
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool drain_scheduled = false;
  bool closed = false;

  ~MainQueueState() {
    if (context != nullptr) g_main_context_unref(context);
  }
};

namespace {

// Runs the tasks present when it starts; tasks posted meanwhile schedule the next drain,
// so one busy producer cannot hold the main loop inside this callback forever.
void drain(MainQueueState& state) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(state.mutex);
    batch.swap(state.tasks);
    state.drain_scheduled = false;
  }
  for (auto& task : batch) run_logging_failure(task, "A main-thread task");
}

gboolean drain_source(gpointer data) {
  drain(*static_cast<std::shared_ptr<MainQueueState>*>(data)->get());
  return G_SOURCE_REMOVE;
}

void free_state_ref(gpointer data) { delete static_cast<std::shared_ptr<MainQueueState>*>(data); }

}  // namespace

MainQueue make_main_queue(GMainContext* context) {
  auto state = std::make_shared<MainQueueState>();
  state->context = g_main_context_ref(context != nullptr ? context : g_main_context_default());
  return MainQueue{std::move(state)};
}

void post_to_main(const MainQueue& queue, std::function<void()> task) {
  MainQueueState& state = *queue.state;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    state.tasks.push_back(std::move(task));
    if (state.drain_scheduled) return;
    state.drain_scheduled = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drain_source, new std::shared_ptr<MainQueueState>(queue.state), free_state_ref);
  g_source_attach(source, state.context);
  g_source_unref(source);
}

void drain_main_queue(const MainQueue& queue) { drain(*queue.state); }

void close_main_queue(const MainQueue& queue) {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(queue.state->mutex);
  queue.state->closed = true;
  dropped.swap(queue.state->tasks);
}

}  // namespace tovalmie
