// The bridge's WebSocket side: commands in, replies and events out.
//
// libsoup answers the handshake; the connection is then taken over and framed here
// (websocket.h), so that every limit is ours:
//  - a message is at most kMaxIncomingMessage bytes across its fragments (close 1009);
//  - at most kMaxCallsInFlight commands of one page run at once; past that the socket
//    is not read until a reply frees a place, so later calls wait in the connection
//    rather than in memory or in threads;
//  - at most kMaxQueuedOutput bytes wait to be written to one page; a page that stops
//    reading past that is dropped.
//
// Frames are built on the thread that has the reply or the event, with the JSON writer,
// and only their sending is queued for the main thread. Queued closures hold the bridge
// weakly, so a stopped bridge drops them.
#include <gio/gio.h>
#include <libsoup/soup.h>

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
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a closing socket waits for its close frame to be written.
constexpr guint kCloseGraceSeconds = 5;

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
  std::deque<std::string> output;
  std::size_t output_bytes = 0;
  bool writing = false;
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
  if (auto state = socket->state.lock()) {
    if (auto it = state->sockets.find(socket->id); it != state->sockets.end() && it->second == socket)
      state->sockets.erase(it);
  }
}

void on_written(GObject* source, GAsyncResult* result, gpointer data) {
  SocketPtr socket = release(data);
  socket->writing = false;
  GError* error = nullptr;
  const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (!written || socket->dropped) return drop(socket);
  socket->output_bytes -= socket->output.front().size();
  socket->output.pop_front();
  if (socket->output.empty()) {
    if (socket->closing) drop(socket);
    return;
  }
  socket->writing = true;
  const std::string& next = socket->output.front();
  g_output_stream_write_all_async(g_io_stream_get_output_stream(socket->stream), next.data(), next.size(),
                                  G_PRIORITY_DEFAULT, socket->cancellable, on_written, hold(socket));
}

void queue_frame(const SocketPtr& socket, std::string frame) {
  if (socket->dropped || socket->closing) return;
  socket->output_bytes += frame.size();
  socket->output.push_back(std::move(frame));
  if (socket->output_bytes > kMaxQueuedOutput) {
    log_warn(kLogMain, "Dropped a page that stopped reading: {} bytes were waiting for it", socket->output_bytes);
    return drop(socket);
  }
  if (socket->writing) return;
  socket->writing = true;
  const std::string& next = socket->output.front();
  g_output_stream_write_all_async(g_io_stream_get_output_stream(socket->stream), next.data(), next.size(),
                                  G_PRIORITY_DEFAULT, socket->cancellable, on_written, hold(socket));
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
  queue_frame(socket, ws_close_frame(code, reason));
  socket->closing = true;
  if (socket->dropped) return;
  GSource* grace = g_timeout_source_new_seconds(kCloseGraceSeconds);
  g_source_set_callback(grace, drop_late, new std::weak_ptr<PageSocket>(socket),
                        [](gpointer data) { delete static_cast<std::weak_ptr<PageSocket>*>(data); });
  if (auto state = socket->state.lock()) g_source_attach(grace, state->context);
  g_source_unref(grace);
}

std::string reply_frame(std::uint64_t id, const CommandReply& reply) {
  JsonWriter w;
  w.begin_object().field("id", id);
  if (reply)
    w.key("ok").raw_value(reply->empty() ? std::string_view("null") : std::string_view(*reply));
  else
    w.field("err", reply.error());
  return ws_frame(WsOpcode::Text, w.end_object().take());
}

std::function<void(CommandReply)> reply_channel(const std::shared_ptr<BridgeState>& state, std::uint64_t socket_id,
                                                std::uint64_t call_id) {
  return [weak = std::weak_ptr<BridgeState>(state), queue = state->queue, socket_id, call_id](CommandReply reply) {
    post_to_main(queue, [weak, socket_id, frame = reply_frame(call_id, reply)]() mutable {
      auto state = weak.lock();
      if (!state || state->stopped) return;
      auto it = state->sockets.find(socket_id);
      if (it == state->sockets.end()) return;
      SocketPtr socket = it->second;
      --socket->calls_in_flight;
      queue_frame(socket, std::move(frame));
      pump(socket);
    });
  };
}

void handle_command(const std::shared_ptr<BridgeState>& state, const SocketPtr& socket, std::string_view text) {
  auto frame = parse_page_message(text);
  const nlohmann::json* id = nullptr;
  const nlohmann::json* cmd = nullptr;
  if (frame && frame->is_object()) {
    if (auto it = frame->find("id"); it != frame->end() && it->is_number_unsigned()) id = &*it;
    if (auto it = frame->find("cmd"); it != frame->end() && it->is_string()) cmd = &*it;
  }
  if (id == nullptr || cmd == nullptr) {
    // Without an id there is no one to answer; the page never sends such a frame.
    log_warn(kLogMain, "Dropped a page message that is not a command");
    return;
  }
  const auto call_id = id->get<std::uint64_t>();
  CommandMessage message{
      .name = cmd->get<std::string>(),
      .args = frame->contains("args") ? (*frame)["args"] : nlohmann::json(),
      .reply = reply_channel(state, socket->id, call_id),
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
  while (!socket->dropped && !socket->closing && socket->calls_in_flight < kMaxCallsInFlight) {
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
        queue_frame(socket, ws_frame(WsOpcode::Pong, message.payload));
        break;
      case WsOpcode::Close:
        close_with(socket, message.close_code == 0 ? kWsCloseNormal : message.close_code, "");
        break;
      case WsOpcode::Binary:
        log_warn(kLogMain, "Dropped a binary page message");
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
        w.raw_value(payload_json.empty() ? std::string_view("null") : payload_json).end_object();
        post_to_main(queue, [weak, frame = ws_frame(WsOpcode::Text, w.take())] {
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
  };
}

std::size_t bridge_socket_count(const Bridge& bridge) { return bridge.state->sockets.size(); }

}  // namespace tovalmie
