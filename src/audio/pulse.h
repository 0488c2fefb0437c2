// A small layer over the PulseAudio client library, the sound server of Linux desktops
// (PipeWire desktops answer through their pulse server too): a connection with its own
// event-loop thread, the server's defaults, the input sources and the sinks, and record
// streams of 32-bit float samples with a data callback and a failure callback.
//
// Guarantees:
// - Every wait on the server is bounded (`kPulseTimeout` unless the caller asks for
//   less), so a stuck server fails a
//   call instead of hanging it.
// - A connection never starts a server of its own (no autospawn): a missing server is
//   reported as an error.
// - Record streams never move: a source that goes away fails its streams (the failure
//   callback runs once) rather than letting the server carry them over to another
//   source, which might be the monitor of the speakers.
// - While a record stream runs and nobody waits on the server, the loop wakes at most
//   once per `kPulseWakeInterval`: the server hands each fragment over in a few pieces
//   as its sinks render them, and a thread woken for each piece costs more than the
//   reading. Pieces wait in the socket meanwhile; nothing is lost.
//
// Threads: the functions may be called from any thread except a loop's own (inside a
// stream callback), since they wait for that loop. The stream callbacks run on the
// connection's loop thread while it holds its loop lock; they must return quickly and
// must not call back into this layer. Destroying a stream or the last handle to a
// connection from inside a callback deadlocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pa_context;
struct pa_stream;

namespace tovalmie {

inline constexpr std::chrono::milliseconds kPulseTimeout{5000};
// The most channels a stream can have.
inline constexpr std::uint8_t kPulseMaxChannels = 32;
// Capture fragments of 100 ms by default: every fragment wakes the stream's loop and the
// threads behind it, which is most of what a recording costs, and a level still changes
// between two of the page's polls (every 120 ms).
inline constexpr std::chrono::milliseconds kPulseFragment{100};
// The shortest time between two wake-ups of a loop with a running record stream: one
// microphone fragment, so each wake-up brings a new level, still more often than the
// page polls (every 120 ms). A wake-up costs more than the reading it does.
inline constexpr std::chrono::milliseconds kPulseWakeInterval{100};

// The event loop of one connection (its thread, lock and wait signal); pulse.cpp.
struct PulseLoop;

// One connection: a loop thread and a context on it. Shared by the streams made on it,
// so the loop outlives them.
struct PulseConnection {
  PulseLoop* loop = nullptr;
  pa_context* context = nullptr;
  // The longest any one wait on the server may take; a caller may shorten it between
  // calls to keep a sequence of queries within one budget.
  std::chrono::milliseconds wait_limit = kPulseTimeout;

  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();
};
using PulseConnectionPtr = std::shared_ptr<PulseConnection>;

// The server's current defaults; empty when the server has none.
struct PulseServerInfo {
  std::string default_sink;
  std::string default_source;
};

// One input source as the server reports it.
struct PulseSource {
  std::uint32_t index = 0;
  std::string name;         // the server's identifier, used to open streams
  std::string description;  // what the desktop's sound settings show
  bool is_monitor = false;  // the monitor of a sink (what the speakers play)
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::string channel_map;  // in the server's text form, e.g. "front-left,front-right"
  bool s16 = false;         // its samples are 16-bit integers in this machine's byte order
};

struct PulseSink {
  std::string name;
  std::string description;
  std::string monitor_source;  // name of the source that carries what it plays
  std::uint32_t rate = 0;
  bool s16 = false;  // it (and so its monitor) works in 16-bit integers in this machine's byte order
};

// Connects to the server named by the environment (PULSE_SERVER, else the user's
// runtime folder), waiting at most `wait_limit`, which the connection keeps for its
// later waits. The error is the library's text, e.g. "Connection refused".
std::expected<PulseConnectionPtr, std::string> connect_pulse(std::string_view client_name,
                                                             std::chrono::milliseconds wait_limit = kPulseTimeout);

// The connection of the captures: the one a running capture already uses while it is
// still connected, else a new one (`connect_pulse` with the default limit). The two
// tracks of a recording thus share one loop thread and one client of the server.
std::expected<PulseConnectionPtr, std::string> connect_capture_pulse(std::string_view client_name);

std::expected<PulseServerInfo, std::string> pulse_server_info(PulseConnection& connection);

// Every source, monitors included, in the server's order (by index).
std::expected<std::vector<PulseSource>, std::string> pulse_list_sources(PulseConnection& connection);

std::expected<PulseSource, std::string> pulse_source_by_name(PulseConnection& connection, std::string_view name);
std::expected<PulseSink, std::string> pulse_sink_by_name(PulseConnection& connection, std::string_view name);

// What a record stream asks for. The server converts the source's samples to float
// at this rate and channel layout; an empty channel map means the default layout.
struct PulseRecordSpec {
  std::string source;
  std::uint32_t rate = 0;
  std::uint8_t channels = 1;
  std::string channel_map;
  // Ask for 16-bit samples and convert them to float here. Only for a source whose own
  // samples are 16-bit, read at its own rate: the server then works in 16-bit (a
  // channel remap too) whichever of the two formats is asked for, and hands its result
  // over in fewer and larger pieces than its float conversion makes; the floats are the
  // same as the server's (a 16-bit sample / 32768 is exact).
  bool s16 = false;
  std::string stream_name;
  // How much the server gathers before it delivers.
  std::chrono::milliseconds fragment = kPulseFragment;
  // When not 0, `on_samples` gets exactly this many frames per call: the server may
  // hand a fragment over in pieces of a few frames, which would make a level of each
  // piece meaningless. A partial block left at the end is not delivered.
  std::uint32_t block_frames = 0;
};

// Called on the loop thread. `on_samples` gets one delivered fragment of
// interleaved samples; `on_failure` runs once, when the running stream fails (its
// source went away, the server died), with the library's error text.
struct PulseRecordHandlers {
  std::function<void(std::span<const float>)> on_samples;
  std::function<void(const std::string&)> on_failure;
};

// A running record stream. Destroying it disconnects the stream; the handlers are not
// called any more once the destructor has returned.
struct PulseRecordStream {
  PulseConnectionPtr connection;
  pa_stream* stream = nullptr;
  std::unique_ptr<PulseRecordHandlers> handlers;
  std::vector<float> block;        // gathers pieces up to `block_samples`; used on the loop thread
  std::size_t block_samples = 0;   // 0: pieces go out as they come
  bool s16 = false;                // the server sends 16-bit samples
  std::vector<float> converted;    // a 16-bit piece as floats; used on the loop thread
  bool running = false;           // reached the running state; guarded by the loop lock
  bool failure_reported = false;  // guarded by the loop lock

  PulseRecordStream() = default;
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;
  ~PulseRecordStream();
};

// Which step of opening a stream failed: creating and connecting it, or waiting for
// the server to start it. Callers word the two differently.
enum class PulseRecordStep { Create, Activate };
struct PulseRecordError {
  PulseRecordStep step = PulseRecordStep::Create;
  std::string message;
};

// Opens a record stream and waits until it runs.
std::expected<std::unique_ptr<PulseRecordStream>, PulseRecordError> open_pulse_record(
    PulseConnectionPtr connection, const PulseRecordSpec& spec, PulseRecordHandlers handlers);

// Stops delivery without closing the stream (the server keeps it). Does not wait.
void pause_pulse_record(PulseRecordStream& stream);

}  // namespace tovalmie
