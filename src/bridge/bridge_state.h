// The bridge's shared state, between its HTTP side (bridge.cpp) and its WebSocket side
// (bridge_socket.cpp). Not part of the bridge's public surface.
//
// Fields marked "main" are touched only on the thread that runs the bridge's main
// context; the rest are fixed once `start_bridge` returns, except `scope`, which has its
// own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "assets/page_assets.h"
#include "bridge/playback.h"
#include "core/dispatcher.h"
#include "core/main_queue.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GMainContext GMainContext;
typedef struct _GSocket GSocket;
typedef struct _GSource GSource;

namespace tovalmie {

inline constexpr const char* kSocketPath = "/ws";

// One accepted TCP connection, from its accept until its stream is finalised.
// "Admitted" once a request on it presented the cookie or the key.
struct BridgeConnection {
  GSocket* socket = nullptr;  // not owned: valid until the connection's stream goes
  std::uint16_t remote_port = 0;
  bool admitted = false;
  bool evicted = false;         // shut down to make room; no longer counted
  GSource* deadline = nullptr;  // owned: ends a connection that is not admitted in time
};

struct PageSocket;

struct BridgeState : std::enable_shared_from_this<BridgeState> {
  const Dispatcher* dispatcher = nullptr;
  std::span<const PageAsset> assets;
  std::string token;
  std::uint16_t port = 0;
  std::string host;         // "127.0.0.1:<port>", the only Host header let in
  std::string origin;       // "http://127.0.0.1:<port>"
  std::string app_origin;   // the desktop page's origin, or empty
  std::string csp;
  std::string cookie_name;
  std::string door_text;    // the body of a refusal at "/", or empty
  MainQueue queue;
  GMainContext* context = nullptr;  // owned reference: where the server runs
  SoupServer* server = nullptr;     // owned reference
  PlaybackScope scope;

  bool stopped = false;                                             // main
  std::uint64_t next_socket_id = 1;                                 // main
  std::map<std::uint64_t, std::shared_ptr<PageSocket>> sockets;    // main

  GSocket* listener = nullptr;      // owned reference
  GSource* accept_source = nullptr;  // main; owned, null while accepting is paused
  bool accept_failure_logged = false;                               // main
  std::uint64_t next_connection_id = 1;                             // main
  std::map<std::uint64_t, BridgeConnection> connections;           // main; by id, oldest first
  std::map<std::uint16_t, std::uint64_t> connection_by_port;       // main; remote port -> id
  std::size_t waiting_connections = 0;  // main; neither admitted nor evicted

  BridgeState() = default;
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;
  ~BridgeState();
};

// Answers the WebSocket handshake of an admitted request for kSocketPath and takes the
// connection over once the answer is written (bridge_socket.cpp).
void accept_page_socket(const std::shared_ptr<BridgeState>& state, SoupServerMessage* msg, const std::string& origin);
// Closes every socket (main thread).
void close_all_sockets(BridgeState& state);

// The listening socket and the connection limits (bridge_listen.cpp). `listen_bridge`
// binds 127.0.0.1 at `preferred_port` when it is not 0 and free, else at a port the
// system picks, and starts accepting on the state's context.
std::expected<std::uint16_t, std::string> listen_bridge(const std::shared_ptr<BridgeState>& state,
                                                        std::uint16_t preferred_port);
void stop_listening(BridgeState& state);
// The connection `msg` arrived on, or null.
BridgeConnection* connection_of(BridgeState& state, SoupServerMessage* msg);
// The connection presented the cookie or the key: no head deadline, no eviction.
void admit_connection(BridgeState& state, SoupServerMessage* msg);
// Drops `object`'s reference on a later turn of the bridge's loop, never inside a
// callback of the object itself.
void unref_later(BridgeState& state, void* object);

}  // namespace tovalmie
