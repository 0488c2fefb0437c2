// The bridge's listening socket and the limits on the connections it accepts.
//
// The bridge accepts connections itself and hands each to libsoup, so that:
//  - an accept that fails (no descriptor left, say) pauses accepting briefly instead
//    of ending it; the failure is logged once until an accept succeeds again;
//  - a connection that has not presented the cookie or the key is "waiting": at most
//    kMaxWaitingConnections of them exist (a new one shuts the oldest down), and each
//    gets kHeadDeadline to be admitted before it is shut down;
//  - an HTTP connection is closed after kIdleTimeout without traffic (a client that
//    stops reading its response); the page's WebSocket, once taken over, has no such
//    timeout.
// A connection is shut down (not closed) so that libsoup, which owns the descriptor,
// sees the end of the stream and releases it itself. libsoup keeps only connections it
// accepted itself alive between requests, so each of ours carries one request (or the
// page's WebSocket): on loopback a new connection costs next to nothing.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "bridge/bridge_state.h"
#include "util/log.h"

namespace tovalmie {
namespace {

constexpr std::size_t kMaxWaitingConnections = 64;
constexpr guint kHeadDeadlineSeconds = 10;
constexpr guint kIdleTimeoutSeconds = 60;
// Long enough for a closed connection to hand back its descriptor.
constexpr guint kAcceptPauseMs = 100;
constexpr gint kListenBacklog = 128;

struct ConnectionRef {
  std::weak_ptr<BridgeState> state;
  std::uint64_t id = 0;
};

void delete_connection_ref(gpointer data) { delete static_cast<ConnectionRef*>(data); }

void stop_deadline(BridgeConnection& connection) {
  if (connection.deadline != nullptr) {
    g_source_destroy(connection.deadline);
    g_source_unref(connection.deadline);
    connection.deadline = nullptr;
  }
}

void shut_down(BridgeState& state, BridgeConnection& connection) {
  if (!connection.admitted && !connection.evicted) --state.waiting_connections;
  connection.evicted = true;
  stop_deadline(connection);
  g_socket_shutdown(connection.socket, TRUE, TRUE, nullptr);
}

gboolean on_head_deadline(gpointer data) {
  const auto* ref = static_cast<ConnectionRef*>(data);
  auto state = ref->state.lock();
  if (!state) return G_SOURCE_REMOVE;
  if (auto it = state->connections.find(ref->id); it != state->connections.end()) {
    // The source ends with this call; drop our reference without destroying it twice.
    g_source_unref(std::exchange(it->second.deadline, nullptr));
    if (!it->second.admitted && !it->second.evicted) shut_down(*state, it->second);
  }
  return G_SOURCE_REMOVE;
}

// The connection's stream is gone: libsoup (or the page socket) has let go of it.
void on_connection_finalized(gpointer data, GObject*) {
  std::unique_ptr<ConnectionRef> ref(static_cast<ConnectionRef*>(data));
  auto state = ref->state.lock();
  if (!state) return;
  auto it = state->connections.find(ref->id);
  if (it == state->connections.end()) return;
  if (!it->second.admitted && !it->second.evicted) --state->waiting_connections;
  stop_deadline(it->second);
  if (auto port = state->connection_by_port.find(it->second.remote_port);
      port != state->connection_by_port.end() && port->second == ref->id)
    state->connection_by_port.erase(port);
  state->connections.erase(it);
}

std::uint16_t port_of(GSocketAddress* address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return 0;
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
}

void make_room(BridgeState& state) {
  if (state.waiting_connections < kMaxWaitingConnections) return;
  for (auto& [id, connection] : state.connections) {
    if (!connection.admitted && !connection.evicted) {
      shut_down(state, connection);
      return;
    }
  }
}

void take_connection(const std::shared_ptr<BridgeState>& state, GSocket* socket) {
  g_socket_set_timeout(socket, kIdleTimeoutSeconds);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);

  make_room(*state);
  const std::uint64_t id = state->next_connection_id++;
  BridgeConnection connection{.socket = socket, .remote_port = port_of(remote)};
  connection.deadline = g_timeout_source_new_seconds(kHeadDeadlineSeconds);
  g_source_set_callback(connection.deadline, on_head_deadline, new ConnectionRef{state, id}, delete_connection_ref);
  g_source_attach(connection.deadline, state->context);
  state->connection_by_port[connection.remote_port] = id;
  state->connections.emplace(id, connection);
  ++state->waiting_connections;
  g_object_weak_ref(G_OBJECT(stream), on_connection_finalized, new ConnectionRef{state, id});

  GError* error = nullptr;
  if (!soup_server_accept_iostream(state->server, G_IO_STREAM(stream), local, remote, &error)) {
    log_warn(kLogMain, "The bridge could not take a connection: {}", error->message);
    g_error_free(error);
  }
  if (local != nullptr) g_object_unref(local);
  if (remote != nullptr) g_object_unref(remote);
  g_object_unref(stream);  // libsoup holds what it keeps
}

gboolean on_incoming(GSocket*, GIOCondition, gpointer data);

void watch_listener(const std::shared_ptr<BridgeState>& state) {
  state->accept_source = g_socket_create_source(state->listener, G_IO_IN, nullptr);
  g_source_set_callback(state->accept_source, G_SOURCE_FUNC(on_incoming),
                        new std::weak_ptr<BridgeState>(state),
                        [](gpointer data) { delete static_cast<std::weak_ptr<BridgeState>*>(data); });
  g_source_attach(state->accept_source, state->context);
}

gboolean resume_accepting(gpointer data) {
  auto state = static_cast<std::weak_ptr<BridgeState>*>(data)->lock();
  if (state && !state->stopped && state->accept_source == nullptr) watch_listener(state);
  return G_SOURCE_REMOVE;
}

gboolean on_incoming(GSocket*, GIOCondition, gpointer data) {
  auto state = static_cast<std::weak_ptr<BridgeState>*>(data)->lock();
  if (!state || state->stopped) return G_SOURCE_REMOVE;
  while (true) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(state->listener, nullptr, &error);
    if (socket != nullptr) {
      state->accept_failure_logged = false;
      take_connection(state, socket);
      g_object_unref(socket);
      continue;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      return G_SOURCE_CONTINUE;
    }
    // Out of descriptors, most likely. The pending connection stays queued and would
    // wake this source at once again: pause instead, and try again shortly.
    if (!state->accept_failure_logged) {
      log_error(kLogMain, "The bridge could not accept a connection: {}; trying again", error->message);
      state->accept_failure_logged = true;
    }
    g_error_free(error);
    g_source_unref(std::exchange(state->accept_source, nullptr));
    GSource* pause = g_timeout_source_new(kAcceptPauseMs);
    g_source_set_callback(pause, resume_accepting, new std::weak_ptr<BridgeState>(state),
                          [](gpointer data) { delete static_cast<std::weak_ptr<BridgeState>*>(data); });
    g_source_attach(pause, state->context);
    g_source_unref(pause);
    return G_SOURCE_REMOVE;
  }
}

// A listening socket on 127.0.0.1:`port` (0: the system picks), or null with `error`.
GSocket* listening_socket(std::uint16_t port, GError** error) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) return nullptr;
  g_socket_set_blocking(socket, FALSE);
  // Room for connections that arrive while accepting is paused.
  g_socket_set_listen_backlog(socket, kListenBacklog);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, port);
  g_object_unref(loopback);
  // The next run asks for this port again while it may still hold this run's closed
  // connections (TIME_WAIT, or FIN_WAIT while a page holds its end). The kernel lets a
  // bind through them only when both the new socket and those connections allow address
  // reuse, and the connections take it from this listener: so every listener allows it,
  // the one on a port the system picked too. A socket listening there still refuses it.
  const bool bound = g_socket_bind(socket, address, TRUE, error);
  g_object_unref(address);
  if (!bound || !g_socket_listen(socket, error)) {
    g_object_unref(socket);
    return nullptr;
  }
  return socket;
}

}  // namespace

std::expected<std::uint16_t, std::string> listen_bridge(const std::shared_ptr<BridgeState>& state,
                                                        std::uint16_t preferred_port) {
  GError* error = nullptr;
  const auto failed = [&] {
    std::string text = fmt::format("Could not start the bridge: {}", error->message);
    g_error_free(error);
    return std::unexpected(std::move(text));
  };
  if (preferred_port != 0) {
    state->listener = listening_socket(preferred_port, &error);
    if (state->listener == nullptr) {
      log_info(kLogMain, "Port {} is taken; the bridge listens on another", preferred_port);
      g_clear_error(&error);
    }
  }
  if (state->listener == nullptr) state->listener = listening_socket(0, &error);
  if (state->listener == nullptr) return failed();
  GSocketAddress* local = g_socket_get_local_address(state->listener, &error);
  if (local == nullptr) return failed();
  const std::uint16_t port = port_of(local);
  g_object_unref(local);
  watch_listener(state);
  return port;
}

void stop_listening(BridgeState& state) {
  if (state.accept_source != nullptr) {
    g_source_destroy(state.accept_source);
    g_source_unref(std::exchange(state.accept_source, nullptr));
  }
  if (state.listener != nullptr) g_socket_close(state.listener, nullptr);
  for (auto& [id, connection] : state.connections) stop_deadline(connection);
}

BridgeConnection* connection_of(BridgeState& state, SoupServerMessage* msg) {
  auto port = state.connection_by_port.find(port_of(soup_server_message_get_remote_address(msg)));
  if (port == state.connection_by_port.end()) return nullptr;
  auto it = state.connections.find(port->second);
  return it == state.connections.end() ? nullptr : &it->second;
}

void admit_connection(BridgeState& state, SoupServerMessage* msg) {
  BridgeConnection* connection = connection_of(state, msg);
  if (connection == nullptr || connection->admitted) return;
  if (!connection->evicted) --state.waiting_connections;
  connection->admitted = true;
  stop_deadline(*connection);
}

}  // namespace tovalmie
