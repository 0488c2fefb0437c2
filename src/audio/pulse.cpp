/*
 * Puts blocking calls on top of PulseAudio's asynchronous client library. Each connection owns a
 * loop thread that holds one mutex except while it polls, which keeps callbacks and callers apart.
 * A caller takes the lock, issues a request and sleeps on the loop's condition variable until a
 * callback has filled in its state or a timer ends the wait. Recorded data takes another path: the
 * read callback converts and regroups the pieces and calls the handler on the loop thread. Streams
 * hold a handle to their connection, so its loop outlives them.
 */
#include "audio/pulse.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/samples.h"

namespace tovalmie {

// The header repeats the library's limit as a plain number to avoid including its headers; the
// build stops here if the two differ.
static_assert(kPulseMaxChannels == PA_CHANNELS_MAX);

// The library's plain loop on a thread of ours, run like its threaded loop (the thread
// holds `mutex` except while it polls; other threads take it to touch the context or a
// stream, and wait on `signalled` for callbacks), with a poll that paces the wake-ups
// while a record stream runs.
struct PulseLoop {
  pa_mainloop* mainloop = nullptr;
  std::mutex mutex;
  std::condition_variable signalled;
  std::thread thread;
  // Atomic because `paced_poll` reads both counters after it has let go of `mutex`.
  std::atomic<int> running_streams{0};
  std::atomic<int> waiters{0};  // threads waiting on the server: no pacing for them
  std::chrono::steady_clock::time_point last_wake;  // the loop thread's own
};

namespace {

// The loop's poll. Whatever is ready is read at once; once the loop has caught up and
// would block, it first sleeps out the rest of the wake interval when a stream runs, so
// the pieces the server sends meanwhile are read in one go.
int paced_poll(pollfd* fds, unsigned long count, int timeout_ms, void* userdata) {
  auto* loop = static_cast<PulseLoop*>(userdata);
  // The one place where the loop thread gives up the lock, so other threads get their turn while
  // it sleeps or polls. It must be held again on return, since the library dispatches callbacks
  // right after.
  loop->mutex.unlock();
  const bool paced = timeout_ms != 0 && loop->running_streams.load(std::memory_order_relaxed) > 0 &&
                     loop->waiters.load(std::memory_order_relaxed) == 0;
  // A paced call first looks without blocking. Anything ready, or an error, is returned at once
  // and leaves `last_wake` as it was; an unpaced call goes straight to the blocking poll below.
  int ready = paced ? ::poll(fds, count, 0) : 0;
  if (ready == 0) {
    if (paced) {
      // With the last wake 30 ms ago and an interval of 100 ms the pause is 70 ms. A library
      // timeout of 50 ms cuts it to 50 and leaves 0 for the poll after it, so timers are not
      // delayed by the pacing. A negative timeout means no limit and stays as it is. A sleep
      // already begun is not cut short, so a thread that starts waiting on the server meanwhile
      // may see its answer up to one interval later.
      auto pause = std::chrono::ceil<std::chrono::milliseconds>(loop->last_wake + kPulseWakeInterval -
                                                                std::chrono::steady_clock::now());
      if (timeout_ms > 0) pause = std::min(pause, std::chrono::milliseconds(timeout_ms));
      if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
        if (timeout_ms > 0) timeout_ms -= static_cast<int>(pause.count());
      }
    }
    ready = ::poll(fds, count, timeout_ms);
    loop->last_wake = std::chrono::steady_clock::now();
  }
  loop->mutex.lock();
  return ready;
}

void run_loop(PulseLoop* loop) {
  ::pthread_setname_np(::pthread_self(), "pulse-loop");
  // Taken before the loop starts, because the first `paced_poll` unlocks the mutex directly. Each
  // poll locks it again, so the state this guard believes in is true when `pa_mainloop_run`
  // returns after a quit.
  std::unique_lock lock(loop->mutex);
  int result = 0;
  pa_mainloop_run(loop->mainloop, &result);
}

// Wakes all waiters, since threads with different conditions share the one signal; each checks its
// own condition again.
void signal_loop_waiters(PulseLoop* loop) { loop->signalled.notify_all(); }

std::string no_answer_text(const PulseConnection& connection) {
  // Whole seconds, rounded up: "within 0 s" would read as a fault of its own.
  return fmt::format("The sound server did not answer within {} s", (connection.wait_limit.count() + 999) / 1000);
}

std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// Holds the loop lock for one scope. Every touch of the context or a stream outside a
// callback happens under it.
class LoopLock {
 public:
  explicit LoopLock(PulseLoop* loop) : lock_(loop->mutex) {}
  // Waiting on the condition variable needs the lock object itself, which it releases during the
  // wait; without that the loop thread could not run the awaited callback.
  std::unique_lock<std::mutex>& held() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Lives on the waiting thread's stack and is written by the loop thread under the lock, so its
// timer has to be freed before the wait returns.
struct Deadline {
  PulseLoop* loop = nullptr;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  signal_loop_waiters(deadline->loop);
}

// Waits, with the loop lock held, until `done` holds or the connection's wait limit
// passes; false on time-out. The wait has no time limit of its own, so a timer event on
// the loop wakes it. The loop is not paced meanwhile.
template <typename Done>
bool wait_on_loop(PulseConnection& connection, LoopLock& lock, Done&& done) {
  PulseLoop* loop = connection.loop;
  Deadline deadline{loop};
  loop->waiters.fetch_add(1, std::memory_order_relaxed);
  // A negative limit becomes 0 first, because converted to the unsigned type it would turn into an
  // enormous wait. The default of 5000 ms gives 5,000,000 microseconds.
  const pa_usec_t usec = static_cast<pa_usec_t>(std::max<std::int64_t>(connection.wait_limit.count(), 0)) * PA_USEC_PER_MSEC;
  pa_time_event* timer = pa_context_rttime_new(connection.context, pa_rtclock_now() + usec, on_deadline, &deadline);
  while (!done() && !deadline.passed) loop->signalled.wait(lock.held());
  if (timer != nullptr) pa_mainloop_get_api(loop->mainloop)->time_free(timer);
  loop->waiters.fetch_sub(1, std::memory_order_relaxed);
  // Asks once more instead of reporting `passed`, so an answer that arrives together with the
  // deadline still counts as success.
  return done();
}

void signal_loop(pa_context*, void* userdata) { signal_loop_waiters(static_cast<PulseConnection*>(userdata)->loop); }

// Runs one introspection request and waits for its last callback. `start` issues the
// request with `state` as user data and returns the operation.
template <typename State, typename Start>
std::expected<void, std::string> run_query(PulseConnection& connection, State& state, Start&& start) {
  // Held from the request to the return, apart from the waits, so no callback can run between
  // issuing the request and the first check of `done`.
  LoopLock lock(connection.loop);
  pa_operation* operation = start(connection.context, &state);
  if (operation == nullptr) return std::unexpected(context_error(connection.context));
  const bool finished = wait_on_loop(connection, lock, [&] { return state.done; });
  // `state` belongs to the caller's stack. Cancelling under the lock keeps a late answer from
  // calling back into it after this function has returned.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!finished) return std::unexpected(no_answer_text(connection));
  if (!state.error.empty()) return std::unexpected(state.error);
  return {};
}

// What one query gathers: callbacks on the loop thread append to `items`, and `finish` sets `done`
// and wakes the caller. The caller reads the result after `done`, when no further callback is due.
template <typename T>
struct QueryState {
  explicit QueryState(PulseLoop* l) : loop(l) {}
  PulseLoop* loop;
  bool done = false;
  std::string error;
  std::vector<T> items;

  // Shared tail of the list callbacks: eol > 0 ends the list, eol < 0 is an error.
  void finish(pa_context* context, int eol) {
    // Read inside the callback, because the context keeps just the latest error code and a later
    // request could replace it.
    if (eol < 0) error = context_error(context);
    done = true;
    signal_loop_waiters(loop);
  }
};

PulseSource to_source(const pa_source_info& info) {
  PulseSource source;
  source.index = info.index;
  source.name = info.name != nullptr ? info.name : "";
  source.description = info.description != nullptr ? info.description : source.name;
  // The library marks a source that belongs to no sink with the invalid index; any other value
  // makes it a monitor.
  source.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  source.rate = info.sample_spec.rate;
  source.channels = info.sample_spec.channels;
  source.s16 = info.sample_spec.format == PA_SAMPLE_S16NE;
  char map[PA_CHANNEL_MAP_SNPRINT_MAX];
  source.channel_map = pa_channel_map_snprint(map, sizeof map, &info.channel_map);
  return source;
}

void on_source(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* state = static_cast<QueryState<PulseSource>*>(userdata);
  // `info` is not valid in the closing call, so `eol` is checked before it is read. A lookup by
  // name uses this callback too: one call with the source, then the closing one.
  if (eol != 0) return state->finish(context, eol);
  state->items.push_back(to_source(*info));
}

void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  auto* state = static_cast<QueryState<PulseSink>*>(userdata);
  if (eol != 0) return state->finish(context, eol);
  state->items.push_back(PulseSink{
      .name = info->name != nullptr ? info->name : "",
      .description = info->description != nullptr ? info->description : "",
      .monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "",
      .rate = info->sample_spec.rate,
      .s16 = info->sample_spec.format == PA_SAMPLE_S16NE,
  });
}

// The server answers this request with a single call and no end marker, so the callback closes the
// query itself. A null `info` is passed on as the error case.
void on_server(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* state = static_cast<QueryState<PulseServerInfo>*>(userdata);
  if (info == nullptr) return state->finish(context, -1);
  state->items.push_back(PulseServerInfo{
      .default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "",
      .default_source = info->default_source_name != nullptr ? info->default_source_name : "",
  });
  state->finish(context, 1);
}

// One object by name; `start` issues the request for the name given.
template <typename T, typename Start>
std::expected<T, std::string> query_by_name(PulseConnection& connection, std::string_view name, std::string_view kind,
                                            Start start) {
  QueryState<T> state(connection.loop);
  // The library wants a terminated C string, which a string view does not guarantee.
  const std::string wanted(name);
  auto done = run_query(connection, state, [&](pa_context* c, void* s) { return start(c, wanted.c_str(), s); });
  if (!done) return std::unexpected(done.error());
  if (state.items.empty()) return std::unexpected(fmt::format("No {} named {}", kind, wanted));
  return std::move(state.items.front());
}

void on_stream_state(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseRecordStream*>(userdata);
  // Comes before the early return, because the thread in `open_pulse_record` waits for states
  // other than failure as well.
  signal_loop_waiters(self->connection->loop);
  // Failures while opening are the opener's to report; only a running stream calls back.
  if (pa_stream_get_state(stream) != PA_STREAM_FAILED || !self->running || self->failure_reported) return;
  self->failure_reported = true;
  if (self->handlers->on_failure) self->handlers->on_failure(context_error(self->connection->context));
}

// Regroups pieces into whole blocks. With 9600 samples per block and pieces of 4000, the first two
// are stored, the third gives 1600 to complete the block, and its other 2400 begin the next. A
// full block is cleared at once, so `take` is at least 1 and the loop ends. The handler's span
// points into a reused buffer or the library's memory and is valid during the call alone.
void deliver(PulseRecordStream& self, std::span<const float> piece) {
  if (self.block_samples == 0) return self.handlers->on_samples(piece);
  while (!piece.empty()) {
    const std::size_t take = std::min(piece.size(), self.block_samples - self.block.size());
    self.block.insert(self.block.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
    if (self.block.size() == self.block_samples) {
      self.handlers->on_samples(self.block);
      self.block.clear();  // keeps its capacity: no allocation per block
    }
  }
}

void on_stream_read(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<PulseRecordStream*>(userdata);
  // Empties the stream in one callback, since a paced wake-up may find several fragments queued.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A null pointer with a size is a hole in the server's buffer: nothing to read.
    if (data != nullptr && self->handlers->on_samples) {
      if (self->s16) {
        const std::span<const std::int16_t> in(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t));
        self->converted.resize(in.size());
        pcm16_to_floats(in, self->converted);
        deliver(*self, self->converted);
      } else {
        deliver(*self, std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
      }
    }
    // Holes are dropped too; otherwise the next peek would return the same one again. The return
    // above skips this call, because an empty buffer has nothing to drop.
    pa_stream_drop(stream);
  }
}

}  // namespace

PulseConnection::~PulseConnection() {
  // Stopping joins the loop thread, so nothing runs on the context afterwards.
  if (loop != nullptr && loop->thread.joinable()) {
    {
      // The inner scope releases the lock before the join: the loop thread needs it to come back
      // from its poll and would otherwise never finish.
      LoopLock lock(loop);
      pa_mainloop_quit(loop->mainloop, 0);  // wakes the loop
    }
    loop->thread.join();
  }
  // Also cleans up after a `connect_pulse` that stopped halfway, hence the null checks. The
  // callback goes first because disconnecting changes the state, and the context goes before the
  // main loop whose interface it uses.
  if (context != nullptr) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (loop != nullptr) {
    if (loop->mainloop != nullptr) pa_mainloop_free(loop->mainloop);
    delete loop;
  }
}

std::expected<PulseConnectionPtr, std::string> connect_pulse(std::string_view client_name,
                                                             std::chrono::milliseconds wait_limit) {
  auto connection = std::make_shared<PulseConnection>();
  connection->wait_limit = wait_limit;
  connection->loop = new PulseLoop;
  PulseLoop* loop = connection->loop;
  loop->mainloop = pa_mainloop_new();
  if (loop->mainloop == nullptr) return std::unexpected("Could not create the sound server's event loop");
  pa_mainloop_set_poll_func(loop->mainloop, paced_poll, loop);
  const std::string name(client_name);
  connection->context = pa_context_new(pa_mainloop_get_api(loop->mainloop), name.c_str());
  if (connection->context == nullptr) return std::unexpected("Could not create a sound server context");
  pa_context_set_state_callback(connection->context, signal_loop, connection.get());
  if (pa_context_connect(connection->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(context_error(connection->context));
  try {
    // Until here no other thread knows the context, so the setup above needs no lock. The thread
    // gets a plain pointer, not a handle, which would keep the connection alive forever.
    loop->thread = std::thread(run_loop, loop);
  } catch (const std::system_error&) {
    return std::unexpected("Could not start the sound server's event loop");
  }

  // Declared after `connection`, so an early return unlocks before the last handle goes and its
  // destructor takes the same lock.
  LoopLock lock(loop);
  const auto settled = [&] {
    const pa_context_state_t state = pa_context_get_state(connection->context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (!wait_on_loop(*connection, lock, settled)) return std::unexpected(no_answer_text(*connection));
  if (pa_context_get_state(connection->context) != PA_CONTEXT_READY)
    return std::unexpected(context_error(connection->context));
  return connection;
}

std::expected<PulseConnectionPtr, std::string> connect_capture_pulse(std::string_view client_name) {
  static std::mutex mutex;
  // A weak handle, so this cache does not keep the loop thread running once the captures have
  // ended.
  static std::weak_ptr<PulseConnection> current;
  // Held through the connecting as well: two captures starting together end up with one
  // connection, the second waiting for the first.
  std::lock_guard guard(mutex);
  if (PulseConnectionPtr connection = current.lock()) {
    LoopLock lock(connection->loop);
    if (pa_context_get_state(connection->context) == PA_CONTEXT_READY) return connection;
  }
  // Reached when there was no connection or it is no longer ready. Streams on an old one keep
  // their own handles to it; a failed attempt leaves `current` unchanged.
  auto connection = connect_pulse(client_name);
  if (connection) current = *connection;
  return connection;
}

std::expected<PulseServerInfo, std::string> pulse_server_info(PulseConnection& connection) {
  QueryState<PulseServerInfo> state(connection.loop);
  auto done = run_query(connection, state, [](pa_context* c, void* s) { return pa_context_get_server_info(c, on_server, s); });
  if (!done) return std::unexpected(done.error());
  // There is an item here: `on_server` either stores one or reports an error, which has returned
  // above.
  return state.items.front();
}

std::expected<std::vector<PulseSource>, std::string> pulse_list_sources(PulseConnection& connection) {
  QueryState<PulseSource> state(connection.loop);
  auto done =
      run_query(connection, state, [](pa_context* c, void* s) { return pa_context_get_source_info_list(c, on_source, s); });
  if (!done) return std::unexpected(done.error());
  return std::move(state.items);
}

std::expected<PulseSource, std::string> pulse_source_by_name(PulseConnection& connection, std::string_view name) {
  return query_by_name<PulseSource>(connection, name, "source", [](pa_context* c, const char* n, void* s) {
    return pa_context_get_source_info_by_name(c, n, on_source, s);
  });
}

std::expected<PulseSink, std::string> pulse_sink_by_name(PulseConnection& connection, std::string_view name) {
  return query_by_name<PulseSink>(connection, name, "sink", [](pa_context* c, const char* n, void* s) {
    return pa_context_get_sink_info_by_name(c, n, on_sink, s);
  });
}

PulseRecordStream::~PulseRecordStream() {
  if (stream == nullptr) return;
  // Holding the lock means no callback is in progress, and clearing both callbacks prevents later
  // ones. The lock is released before the members are destroyed, so dropping the last connection
  // handle here can join the loop thread.
  LoopLock lock(connection->loop);
  if (running) connection->loop->running_streams.fetch_sub(1, std::memory_order_relaxed);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

std::expected<std::unique_ptr<PulseRecordStream>, PulseRecordError> open_pulse_record(
    PulseConnectionPtr connection, const PulseRecordSpec& spec, PulseRecordHandlers handlers) {
  const auto fail = [](PulseRecordStep step, std::string message) {
    return std::unexpected(PulseRecordError{step, std::move(message)});
  };
  const pa_sample_spec sample_spec{spec.s16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, spec.rate, spec.channels};
  if (pa_sample_spec_valid(&sample_spec) == 0)
    return fail(PulseRecordStep::Create,
                fmt::format("Invalid sample format ({} Hz, {} channels)", spec.rate, spec.channels));
  // A map that cannot be parsed or has another channel count is ignored, and the null pointer then
  // asks for the library's default layout.
  pa_channel_map map;
  const pa_channel_map* map_ptr = nullptr;
  if (!spec.channel_map.empty() && pa_channel_map_parse(&map, spec.channel_map.c_str()) != nullptr &&
      map.channels == spec.channels)
    map_ptr = &map;

  auto self = std::make_unique<PulseRecordStream>();
  self->connection = std::move(connection);
  self->handlers = std::make_unique<PulseRecordHandlers>(std::move(handlers));
  // In samples, not frames: 4800 frames of stereo make 9600.
  self->block_samples = static_cast<std::size_t>(spec.block_frames) * spec.channels;
  self->s16 = spec.s16;
  self->block.reserve(self->block_samples);
  PulseConnection& conn = *self->connection;
  {
    // `self` lives outside this scope, so each failure return releases the lock before the
    // stream's destructor takes it again.
    LoopLock lock(conn.loop);
    self->stream = pa_stream_new(conn.context, spec.stream_name.c_str(), &sample_spec, map_ptr);
    if (self->stream == nullptr) return fail(PulseRecordStep::Create, context_error(conn.context));
    // The callbacks keep this raw address; it stays valid because the object is on the heap and
    // later moves only pass the pointer on. Samples may reach the handler before this function
    // returns.
    pa_stream_set_state_callback(self->stream, on_stream_state, self.get());
    pa_stream_set_read_callback(self->stream, on_stream_read, self.get());
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. For recording `fragsize` is the one that matters:
    // 100 ms of 48000 Hz stereo is 38400 bytes as float and 19200 as 16-bit.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(spec.fragment.count()) * PA_USEC_PER_MSEC, &sample_spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(self->stream, spec.source.c_str(), &attr, flags) < 0)
      return fail(PulseRecordStep::Create, context_error(conn.context));
    const auto settled = [&] {
      const pa_stream_state_t state = pa_stream_get_state(self->stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!wait_on_loop(conn, lock, settled)) return fail(PulseRecordStep::Activate, no_answer_text(conn));
    if (pa_stream_get_state(self->stream) != PA_STREAM_READY)
      return fail(PulseRecordStep::Activate, context_error(conn.context));
    // Set together with the counter under the lock, so the destructor takes back exactly what was
    // added. From here on a failure goes to `on_failure` instead of the opener.
    self->running = true;
    conn.loop->running_streams.fetch_add(1, std::memory_order_relaxed);
  }
  return self;
}

void pause_pulse_record(PulseRecordStream& stream) {
  if (stream.stream == nullptr) return;
  LoopLock lock(stream.connection->loop);
  if (pa_stream_get_state(stream.stream) != PA_STREAM_READY) return;
  // Dropping the reference does not cancel the request. `running` stays set, so the loop remains
  // paced and the destructor still lowers the counter.
  if (pa_operation* operation = pa_stream_cork(stream.stream, 1, nullptr, nullptr)) pa_operation_unref(operation);
}

}  // namespace tovalmie
