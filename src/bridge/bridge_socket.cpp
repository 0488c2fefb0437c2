// The bridge's WebSocket side: commands in, replies and events out.
//
// libsoup answers the handshake; the connection is then taken over and framed here
// (websocket.h), so that every limit is ours:
//  - a message is at most kMaxIncomingMessage bytes across its fragments (close 1009);
//  - at most kMaxCallsInFlight commands of one page run at once; past that the socket
//    is not read until a reply frees a place, so later calls wait in the connection
//    rather than in memory or in threads;
//  - a page is written to as fast as it reads, however large a reply is. Once more than
//    kMaxQueuedOutput bytes wait for it, its socket is not read (no new calls start),
//    and when it then takes nothing for kStalledWriteSeconds it is a page that stopped
//    reading, and is dropped;
//  - what one page holds is bounded in bytes, not only in time: calls it started before
//    its backlog grew still finish, and a reply that would take the backlog past
//    kMaxHeldOutput is answered with an error instead (every call is answered once). A
//    single reply of any size still goes to a page that has nothing waiting.
//
// A frame is built on the thread that has the reply or the event, and only its sending
// is queued for the main thread. Its payload (a command's reply, an event's payload) is
// never copied into it: the frame header and the JSON around the payload are written
// before and after it in one vectored write, and one event's payload is shared by every
// page. Queued closures hold the bridge weakly, so a stopped bridge drops them.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <fmt/format.h>

#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/bridge_state.h"
#include "bridge/websocket.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {

// A page sends settings and prompts, not files: this is far above any real message.
constexpr std::size_t kMaxIncomingMessage = 16 * 1024 * 1024;
// A page has a handful of calls out at once. A worker command can hold a task thread
// and a pool thread while it runs, so this also bounds the threads one page can start.
constexpr std::size_t kMaxCallsInFlight = 64;
constexpr std::size_t kMaxQueuedOutput = 64 * 1024 * 1024;
// Replies of calls that were running when reading stopped arrive on top of the backlog:
// a page that pipelined a few 100k-meeting lists and reads nothing would otherwise hold
// all of them.
constexpr std::size_t kMaxHeldOutput = 2 * kMaxQueuedOutput;
// A page past its backlog that takes no byte for this long has stopped reading. A page
// that is busy (parsing a large reply) stops for a second or two.
constexpr gint64 kStalledWriteSeconds = 10;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kReplyNotSent =
    "The reply to {} was not sent: more than {} MiB of earlier replies are still waiting for this page to read them";
// How long a closing socket waits for its close frame to be written.
constexpr guint kCloseGraceSeconds = 5;

// One frame on its way out: the frame header and the JSON before the payload, the payload
// as the command or the event made it (shared by the pages an event goes to), and the
// JSON after it.
struct OutFrame {
  std::string head;
  std::shared_ptr<const std::string> payload;
  std::string tail;

  std::size_t size() const { return head.size() + (payload ? payload->size() : 0) + tail.size(); }
};

// A whole small frame (a close, a pong) as one piece.
OutFrame whole_frame(std::string frame) { return OutFrame{.head = std::move(frame), .payload = nullptr, .tail = {}}; }

// A text frame of prefix + payload + suffix, the header sized for all three.
OutFrame text_frame(std::string_view prefix, std::shared_ptr<const std::string> payload, std::string_view suffix) {
  OutFrame frame;
  frame.head = ws_frame_header(WsOpcode::Text, prefix.size() + payload->size() + suffix.size());
  frame.head.append(prefix);
  frame.payload = std::move(payload);
  frame.tail = suffix;
  return frame;
}

// One page's WebSocket; main thread only. Pending reads and writes hold it strongly,
// so it lives until they end, also after it left the bridge's list.
struct PageSocket {
  std::weak_ptr<BridgeState> state;
  std::uint64_t id = 0;
  GIOStream* stream = nullptr;         // owned reference
  GCancellable* cancellable = nullptr;  // owned; cancelled when the socket is dropped
  WsReader reader;
  std::vector<char> read_buffer = std::vector<char>(kReadChunk);
  bool reading = false;
  std::deque<OutFrame> output;
  std::size_t output_bytes = 0;   // not yet written, the front frame's rest included
  std::size_t front_written = 0;  // bytes of the front frame already written
  std::array<GOutputVector, 3> pieces{};  // the write in progress; GIO keeps no copy
  bool writing = false;
  gint64 last_progress = 0;        // monotonic microseconds of the last byte the page took
  GSource* stall_check = nullptr;  // owned; runs while the backlog is over kMaxQueuedOutput
  std::size_t calls_in_flight = 0;
  bool closing = false;  // a close frame is queued: nothing more is read or sent
  bool dropped = false;

  PageSocket() = default;
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;
  ~PageSocket() {
    if (stream != nullptr) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    if (cancellable != nullptr) g_object_unref(cancellable);
    stop_stall_check();
  }

  void stop_stall_check() {
    if (stall_check == nullptr) return;
    g_source_destroy(stall_check);
    g_source_unref(stall_check);
    stall_check = nullptr;
  }
};

namespace {

using SocketPtr = std::shared_ptr<PageSocket>;

void* hold(const SocketPtr& socket) { return new SocketPtr(socket); }
SocketPtr release(gpointer data) {
  std::unique_ptr<SocketPtr> boxed(static_cast<SocketPtr*>(data));
  return std::move(*boxed);
}

void pump(const SocketPtr& socket);

// Leaves the bridge's list and stops all traffic; the descriptor closes once the
// pending reads and writes have ended.
void drop(const SocketPtr& socket) {
  if (socket->dropped) return;
  socket->dropped = true;
  g_cancellable_cancel(socket->cancellable);
  socket->stop_stall_check();
  if (auto state = socket->state.lock()) {
    if (auto it = state->sockets.find(socket->id); it != state->sockets.end() && it->second == socket)
      state->sockets.erase(it);
  }
}

void on_written(GObject* source, GAsyncResult* result, gpointer data);

// Writes what the page has not taken yet of the front frame, as much as the socket
// accepts in one go; on_written goes on from there.
void write_front(const SocketPtr& socket) {
  const OutFrame& frame = socket->output.front();
  std::size_t skip = socket->front_written;
  std::size_t count = 0;
  for (std::string_view piece : {std::string_view(frame.head),
                                 frame.payload ? std::string_view(*frame.payload) : std::string_view(),
                                 std::string_view(frame.tail)}) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    piece.remove_prefix(skip);
    skip = 0;
    socket->pieces[count++] = GOutputVector{.buffer = piece.data(), .size = piece.size()};
  }
  socket->writing = true;
  g_output_stream_writev_async(g_io_stream_get_output_stream(socket->stream), socket->pieces.data(), count,
                               G_PRIORITY_DEFAULT, socket->cancellable, on_written, hold(socket));
}

void on_written(GObject* source, GAsyncResult* result, gpointer data) {
  SocketPtr socket = release(data);
  socket->writing = false;
  GError* error = nullptr;
  gsize written = 0;
  const bool ok = g_output_stream_writev_finish(G_OUTPUT_STREAM(source), result, &written, &error);
  if (error != nullptr) g_error_free(error);
  if (!ok || socket->dropped) return drop(socket);
  socket->last_progress = g_get_monotonic_time();
  const bool was_over = socket->output_bytes > kMaxQueuedOutput;
  socket->output_bytes -= written;
  socket->front_written += written;
  if (socket->front_written == socket->output.front().size()) {
    socket->output.pop_front();
    socket->front_written = 0;
  }
  if (socket->output.empty() && socket->closing) return drop(socket);
  if (!socket->output.empty()) write_front(socket);
  // Below the backlog again: the page's calls are read on.
  if (was_over && socket->output_bytes <= kMaxQueuedOutput) pump(socket);
}

gboolean check_stall(gpointer data) {
  auto socket = static_cast<std::weak_ptr<PageSocket>*>(data)->lock();
  if (!socket || socket->dropped) return G_SOURCE_REMOVE;
  if (socket->output_bytes <= kMaxQueuedOutput) {
    g_source_unref(socket->stall_check);
    socket->stall_check = nullptr;
    return G_SOURCE_REMOVE;
  }
  if (g_get_monotonic_time() - socket->last_progress < kStalledWriteSeconds * G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
  log_warn(kLogMain, "Dropped a page that stopped reading: {} bytes were waiting for it", socket->output_bytes);
  drop(socket);
  return G_SOURCE_REMOVE;
}

// Past the backlog, the page is watched for taking nothing at all.
void watch_for_stall(const SocketPtr& socket) {
  if (socket->stall_check != nullptr) return;
  auto state = socket->state.lock();
  if (!state) return;
  socket->stall_check = g_timeout_source_new_seconds(1);
  g_source_set_callback(socket->stall_check, check_stall, new std::weak_ptr<PageSocket>(socket),
                        [](gpointer data) { delete static_cast<std::weak_ptr<PageSocket>*>(data); });
  g_source_attach(socket->stall_check, state->context);
}

void queue_frame(const SocketPtr& socket, OutFrame frame) {
  if (socket->dropped || socket->closing) return;
  socket->output_bytes += frame.size();
  socket->output.push_back(std::move(frame));
  if (socket->output_bytes > kMaxQueuedOutput) watch_for_stall(socket);
  if (socket->writing) return;
  // Nothing was waiting: the page has taken everything so far.
  socket->last_progress = g_get_monotonic_time();
  write_front(socket);
}

gboolean drop_late(gpointer data) {
  std::weak_ptr<PageSocket> weak = *static_cast<std::weak_ptr<PageSocket>*>(data);
  if (auto socket = weak.lock()) drop(socket);
  return G_SOURCE_REMOVE;
}

// Sends a close frame, then ends the connection once it is written (or after a grace
// period, for a page that does not read it).
void close_with(const SocketPtr& socket, std::uint16_t code, std::string_view reason) {
  if (socket->dropped || socket->closing) return;
  queue_frame(socket, whole_frame(ws_close_frame(code, reason)));
  socket->closing = true;
  if (socket->dropped) return;
  GSource* grace = g_timeout_source_new_seconds(kCloseGraceSeconds);
  g_source_set_callback(grace, drop_late, new std::weak_ptr<PageSocket>(socket),
                        [](gpointer data) { delete static_cast<std::weak_ptr<PageSocket>*>(data); });
  if (auto state = socket->state.lock()) g_source_attach(grace, state->context);
  g_source_unref(grace);
}

// {"id":N,"ok":<reply>} around the reply as the command wrote it, or {"id":N,"err":"text"}.
OutFrame reply_frame(std::uint64_t id, CommandReply reply) {
  JsonWriter w;
  w.begin_object().field("id", id);
  if (!reply) return whole_frame(ws_frame(WsOpcode::Text, w.field("err", reply.error()).end_object().take()));
  w.key("ok");
  if (reply->empty()) *reply = "null";
  // Once sent, a large reply's memory is kept for the next one (`give_back_storage`).
  std::shared_ptr<const std::string> payload(new std::string(std::move(*reply)), [](const std::string* sent) {
    std::unique_ptr<std::string> owned(const_cast<std::string*>(sent));
    give_back_storage(std::move(*owned));
  });
  return text_frame(w.text(), std::move(payload), "}");
}

std::function<void(CommandReply)> reply_channel(const std::shared_ptr<BridgeState>& state, std::uint64_t socket_id,
                                                std::uint64_t call_id, std::string name) {
  return [weak = std::weak_ptr<BridgeState>(state), queue = state->queue, socket_id, call_id,
          name = std::move(name)](CommandReply reply) {
    post_to_main(queue, [weak, socket_id, call_id, name, frame = reply_frame(call_id, std::move(reply))]() mutable {
      auto state = weak.lock();
      if (!state || state->stopped) return;
      auto it = state->sockets.find(socket_id);
      if (it == state->sockets.end()) return;
      SocketPtr socket = it->second;
      --socket->calls_in_flight;
      if (socket->output_bytes > 0 && socket->output_bytes + frame.size() > kMaxHeldOutput) {
        log_warn(kLogMain, "Refused a {} byte reply to {}: {} bytes wait for the page", frame.size(), name,
                 socket->output_bytes);
        frame = reply_frame(call_id, std::unexpected(fmt::format(kReplyNotSent, name, kMaxHeldOutput / (1024 * 1024))));
      }
      queue_frame(socket, std::move(frame));
      pump(socket);
    });
  };
}

// The answer to a call whose id reads but whose rest does not: it still gets one reply.
void answer_unreadable(const std::shared_ptr<BridgeState>& state, const SocketPtr& socket, std::uint64_t call_id,
                       std::string text) {
  log_warn(kLogMain, "Answered a page call that could not be read: {}", text);
  ++socket->calls_in_flight;
  reply_channel(state, socket->id, call_id, "the call")(std::unexpected(std::move(text)));
}

// `text` is a whole call, or (`bytes_body`) the envelope of a call whose body is bytes.
void handle_command(const std::shared_ptr<BridgeState>& state, const SocketPtr& socket, std::string_view text,
                    bool bytes_body = false) {
  nlohmann::json read_before_fault;
  auto frame = parse_page_message(text, &read_before_fault);
  // A call that does not read whole is answered when its id came before the fault.
  const nlohmann::json& call = frame ? *frame : read_before_fault;
  const nlohmann::json* id = nullptr;
  const nlohmann::json* cmd = nullptr;
  if (call.is_object()) {
    if (auto it = call.find("id"); it != call.end() && it->is_number_unsigned()) id = &*it;
    if (auto it = call.find("cmd"); it != call.end()) cmd = &*it;
  }
  if (id == nullptr) {
    // Without an id there is no one to answer; the page never sends such a frame.
    log_warn(kLogMain, "Dropped a page message that is not a command");
    return;
  }
  const auto call_id = id->get<std::uint64_t>();
  if (!frame) {
    const std::string reason = error_text(frame.error());
    return answer_unreadable(state, socket, call_id,
                             cmd != nullptr && cmd->is_string()
                                 ? fmt::format("Command {} could not be read: {}", cmd->get_ref<const std::string&>(),
                                               reason)
                                 : fmt::format("The call could not be read: {}", reason));
  }
  if (cmd == nullptr || !cmd->is_string())
    return answer_unreadable(state, socket, call_id,
                             cmd == nullptr ? std::string("The call names no command: it has no cmd")
                                            : fmt::format("The call names no command: its cmd is of type {}, not a "
                                                          "string",
                                                          cmd->type_name()));
  CommandMessage message{
      .name = cmd->get<std::string>(),
      .args = frame->contains("args") && !bytes_body ? (*frame)["args"] : nlohmann::json(),
      .reply = reply_channel(state, socket->id, call_id, cmd->get<std::string>()),
      .bytes_body = bytes_body,
  };
  auto reply = message.reply;
  std::string name = message.name;
  ++socket->calls_in_flight;
  if (!invoke_handler(*state->dispatcher, std::move(message))) reply(std::unexpected(command_not_found_text(name)));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  SocketPtr socket = release(data);
  socket->reading = false;
  GError* error = nullptr;
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (error != nullptr) g_error_free(error);
  if (socket->dropped) return;
  if (got <= 0) return drop(socket);  // the page went away
  ws_feed(socket->reader, std::string_view(socket->read_buffer.data(), static_cast<std::size_t>(got)));
  pump(socket);
}

// Takes the messages already received while there is room for more calls, then reads
// on once the reader needs more bytes.
void pump(const SocketPtr& socket) {
  auto state = socket->state.lock();
  if (!state || state->stopped) return;
  while (!socket->dropped && !socket->closing && socket->calls_in_flight < kMaxCallsInFlight &&
         socket->output_bytes <= kMaxQueuedOutput) {
    auto next = ws_next_message(socket->reader);
    if (!next) {
      log_warn(kLogMain, "Closed a page socket: {}", next.error().reason);
      return close_with(socket, next.error().close_code, next.error().reason);
    }
    if (!next->has_value()) {
      if (!socket->reading) {
        socket->reading = true;
        g_input_stream_read_async(g_io_stream_get_input_stream(socket->stream), socket->read_buffer.data(),
                                  socket->read_buffer.size(), G_PRIORITY_DEFAULT, socket->cancellable, on_read,
                                  hold(socket));
      }
      return;
    }
    WsMessage& message = **next;
    switch (message.opcode) {
      case WsOpcode::Text:
        handle_command(state, socket, message.payload);
        break;
      case WsOpcode::Ping:
        queue_frame(socket, whole_frame(ws_frame(WsOpcode::Pong, message.payload)));
        break;
      case WsOpcode::Close:
        close_with(socket, message.close_code == 0 ? kWsCloseNormal : message.close_code, "");
        break;
      case WsOpcode::Binary:
        // The envelope's line, then the body's bytes (which no command takes).
        handle_command(state, socket, std::string_view(message.payload).substr(0, message.payload.find('\n')), true);
        break;
      default:
        break;  // a pong
    }
  }
}

void on_upgraded(SoupServerMessage* msg, gpointer data) {
  auto state = static_cast<std::weak_ptr<BridgeState>*>(data)->lock();
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return;
  if (!state || state->stopped) {
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    return;
  }
  // The page may stay quiet for as long as it is open.
  if (BridgeConnection* connection = connection_of(*state, msg)) g_socket_set_timeout(connection->socket, 0);
  auto socket = std::make_shared<PageSocket>();
  socket->state = state;
  socket->id = state->next_socket_id++;
  socket->stream = stream;
  socket->cancellable = g_cancellable_new();
  socket->reader.max_message = kMaxIncomingMessage;
  state->sockets.emplace(socket->id, socket);
  pump(socket);
}

void delete_weak_state(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<BridgeState>*>(data); }

}  // namespace

void accept_page_socket(const std::shared_ptr<BridgeState>& state, SoupServerMessage* msg, const std::string& origin) {
  // No extensions are offered, so frames arrive exactly as websocket.h reads them.
  if (!soup_websocket_server_process_handshake(msg, origin.c_str(), nullptr, nullptr, nullptr)) return;
  g_signal_connect_data(msg, "wrote-informational", G_CALLBACK(on_upgraded), new std::weak_ptr<BridgeState>(state),
                        delete_weak_state, GConnectFlags{});
}

void close_all_sockets(BridgeState& state) {
  auto sockets = std::exchange(state.sockets, {});
  for (auto& [id, socket] : sockets) {
    // Best effort: the close frame is written without waiting for it.
    const std::string frame = ws_close_frame(1001, "");
    if (!socket->writing) {
      g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(socket->stream)),
                                                 frame.data(), frame.size(), nullptr, nullptr);
    }
    drop(socket);
  }
}

void unref_later(BridgeState& state, void* object) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, object, g_object_unref);
  g_source_attach(source, state.context);
  g_source_unref(source);
}

Shell bridge_shell(const Bridge& bridge) {
  std::weak_ptr<BridgeState> weak = bridge.state;
  MainQueue queue = bridge.state->queue;
  return Shell{
      .emit = [weak, queue](std::string_view name, std::string_view payload_json) -> std::expected<void, std::string> {
        JsonWriter w;
        w.begin_object().field("event", name).key("payload");
        auto payload = std::make_shared<const std::string>(payload_json.empty() ? std::string_view("null") : payload_json);
        post_to_main(queue, [weak, frame = text_frame(w.text(), std::move(payload), "}")] {
          auto state = weak.lock();
          if (!state || state->stopped) return;
          // A copy: a page dropped for its backlog leaves the list meanwhile.
          std::vector<SocketPtr> sockets;
          for (auto& [id, socket] : state->sockets) sockets.push_back(socket);
          for (auto& socket : sockets) queue_frame(socket, frame);
        });
        return {};
      },
      .run_on_main = [queue](std::function<void()> task) { post_to_main(queue, std::move(task)); },
      .allow_playback_folder = [weak](const std::filesystem::path& folder) -> std::expected<void, std::string> {
        auto state = weak.lock();
        if (!state) return std::unexpected("the bridge has stopped");
        allow_playback_folder(state->scope, folder);
        return {};
      },
      // A browser page has no taskbar entry of its own; the desktop shell fills this.
      .apply_hide_dock_icon = [](bool) -> std::expected<void, std::string> { return {}; },
      .launch_uri = {},
      // No tray without a desktop: the change is logged, so a served session shows it.
      .set_tray_state = [](TrayState state) { log_info(kLogMain, "Tray state: {}", tray_state_name(state)); },
      .apply_theme = {},
  };
}

std::size_t bridge_socket_count(const Bridge& bridge) { return bridge.state->sockets.size(); }

BridgeHeld bridge_held(const Bridge& bridge) {
  BridgeHeld held;
  for (const auto& [id, socket] : bridge.state->sockets) {
    held.queued_bytes += socket->output_bytes;
    held.calls_running += socket->calls_in_flight;
  }
  return held;
}

}  // namespace tovalmie
