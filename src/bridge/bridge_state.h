// The bridge's shared state, between its HTTP side (bridge.cpp) and its WebSocket side
// (bridge_socket.cpp). Not part of the bridge's public surface.
//
// Fields marked "main" are touched only on the thread that runs the bridge's main
// context; the rest are fixed once `start_bridge` returns, except `scope`, which has its
// own lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "assets/page_assets.h"
#include "bridge/playback.h"
#include "core/dispatcher.h"
#include "core/main_queue.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;
typedef struct _GMainContext GMainContext;

namespace tovalmie {

inline constexpr const char* kSocketPath = "/ws";

struct BridgeState {
  const Dispatcher* dispatcher = nullptr;
  std::span<const PageAsset> assets;
  std::string token;
  std::uint16_t port = 0;
  std::string host;         // "127.0.0.1:<port>", the only Host header let in
  std::string origin;       // "http://127.0.0.1:<port>"
  std::string app_origin;   // the desktop page's origin, or empty
  std::string csp;
  std::string cookie_name;
  MainQueue queue;
  GMainContext* context = nullptr;  // owned reference: where the server runs
  SoupServer* server = nullptr;     // owned reference
  PlaybackScope scope;

  bool stopped = false;                                             // main
  std::uint64_t next_socket_id = 1;                                 // main
  std::map<std::uint64_t, SoupWebsocketConnection*> sockets;       // main; owned references

  BridgeState() = default;
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;
  ~BridgeState();
};

// Registers the WebSocket handshake on kSocketPath (bridge_socket.cpp).
void add_socket_handler(const std::shared_ptr<BridgeState>& state);
// Closes every socket (main thread).
void close_all_sockets(BridgeState& state);
// Drops `object`'s reference on a later turn of the bridge's loop, never inside a
// callback of the object itself.
void unref_later(BridgeState& state, void* object);

}  // namespace tovalmie
