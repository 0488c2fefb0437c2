// The bridge's WebSocket side: commands in, replies and events out.
//
// Frames are built on the thread that has the reply or the event, with the JSON writer,
// and only their sending is queued for the main thread. Queued closures hold the bridge
// weakly, so a stopped bridge drops them.
#include <glib.h>
#include <libsoup/soup.h>

#include <utility>

#include "bridge/bridge.h"
#include "bridge/bridge_state.h"
#include "util/json.h"
#include "util/log.h"

namespace tovalmie {
namespace {

// A page sends settings and prompts, not files: this is far above any real message.
constexpr guint64 kMaxIncomingFrame = 16 * 1024 * 1024;

struct SocketRef {
  std::weak_ptr<BridgeState> state;
  std::uint64_t id = 0;
};

void send_frame(SoupWebsocketConnection* socket, const std::string& frame) {
  if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_send_text(socket, frame.c_str());
}

std::string reply_frame(std::uint64_t id, const CommandReply& reply) {
  JsonWriter w;
  w.begin_object().field("id", id);
  if (reply)
    w.key("ok").raw_value(reply->empty() ? std::string_view("null") : std::string_view(*reply));
  else
    w.field("err", reply.error());
  return w.end_object().take();
}

std::function<void(CommandReply)> reply_channel(const std::shared_ptr<BridgeState>& state, std::uint64_t socket_id,
                                                std::uint64_t call_id) {
  return [weak = std::weak_ptr<BridgeState>(state), queue = state->queue, socket_id, call_id](CommandReply reply) {
    post_to_main(queue, [weak, socket_id, frame = reply_frame(call_id, reply)] {
      auto state = weak.lock();
      if (!state || state->stopped) return;
      if (auto it = state->sockets.find(socket_id); it != state->sockets.end()) send_frame(it->second, frame);
    });
  };
}

void handle_frame(const std::shared_ptr<BridgeState>& state, std::uint64_t socket_id, std::string_view text) {
  auto frame = parse_json_value(text);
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
      .reply = reply_channel(state, socket_id, call_id),
  };
  auto reply = message.reply;
  std::string name = message.name;
  if (!invoke_handler(*state->dispatcher, std::move(message))) reply(std::unexpected(command_not_found_text(name)));
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
  const auto* ref = static_cast<SocketRef*>(data);
  auto state = ref->state.lock();
  if (!state || state->stopped) return;
  if (type != SOUP_WEBSOCKET_DATA_TEXT) {
    log_warn(kLogMain, "Dropped a binary page message");
    return;
  }
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  handle_frame(state, ref->id, std::string_view(text, size));
}

void on_closed(SoupWebsocketConnection* socket, gpointer data) {
  const auto* ref = static_cast<SocketRef*>(data);
  auto state = ref->state.lock();
  if (!state) return;
  if (auto it = state->sockets.find(ref->id); it != state->sockets.end() && it->second == socket) {
    state->sockets.erase(it);
    unref_later(*state, socket);
  }
}

void delete_socket_ref(gpointer data, GClosure*) { delete static_cast<SocketRef*>(data); }

void on_socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* socket, gpointer data) {
  auto state = static_cast<std::weak_ptr<BridgeState>*>(data)->lock();
  if (!state || state->stopped) {
    soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    return;
  }
  const std::uint64_t id = state->next_socket_id++;
  state->sockets.emplace(id, static_cast<SoupWebsocketConnection*>(g_object_ref(socket)));
  soup_websocket_connection_set_max_incoming_payload_size(socket, kMaxIncomingFrame);
  g_signal_connect_data(socket, "message", G_CALLBACK(on_message), new SocketRef{state, id}, delete_socket_ref,
                        GConnectFlags{});
  g_signal_connect_data(socket, "closed", G_CALLBACK(on_closed), new SocketRef{state, id}, delete_socket_ref,
                        GConnectFlags{});
}

void delete_weak_state(gpointer data) { delete static_cast<std::weak_ptr<BridgeState>*>(data); }

gboolean do_nothing(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

void add_socket_handler(const std::shared_ptr<BridgeState>& state) {
  // The origin is checked with the admission (bridge.cpp), which knows which one applies.
  soup_server_add_websocket_handler(state->server, kSocketPath, nullptr, nullptr, on_socket,
                                    new std::weak_ptr<BridgeState>(state), delete_weak_state);
}

void close_all_sockets(BridgeState& state) {
  auto sockets = std::exchange(state.sockets, {});
  for (auto& [id, socket] : sockets) {
    if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    unref_later(state, socket);
  }
}

void unref_later(BridgeState& state, void* object) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, do_nothing, object, g_object_unref);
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
        post_to_main(queue, [weak, frame = w.take()] {
          auto state = weak.lock();
          if (!state || state->stopped) return;
          for (auto& [id, socket] : state->sockets) send_frame(socket, frame);
        });
        return {};
      },
      .run_on_main = [queue](std::function<void()> task) { post_to_main(queue, std::move(task)); },
  };
}

std::size_t bridge_socket_count(const Bridge& bridge) { return bridge.state->sockets.size(); }

}  // namespace tovalmie
