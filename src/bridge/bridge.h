// The loopback bridge: serves the page to a browser and carries its commands and the
// core's events, in place of a desktop web view (headless use, browser tests).
//
// One HTTP + WebSocket server on 127.0.0.1 only, on the preferred port when it is free
// and else on one the system picks, running on the GLib main context of the thread that
// starts it:
//   GET /?token=T      T is compared in constant time with the per-launch secret; a match
//                      sets an HttpOnly, SameSite=Strict cookie and redirects to "/".
//   GET /ws            the WebSocket of the page (Origin must be the bridge's own).
//   GET /asset/P       meeting audio, P the percent-encoded absolute path (playback.h),
//                      with single byte ranges (206, Content-Range; 416 when unmet).
//   GET anything else  the page's files from the asset table, under the page's
//                      content security policy.
// Every request needs the Host header "127.0.0.1:<port>" (no DNS rebinding) and every
// request but the token one needs the cookie; a refusal is 403 and says nothing more,
// except at "/" itself (the address without the key), where it carries `door_text`.
// A bridge started for the desktop window (`app_origin` set) also lets in /ws and
// /asset/ requests that carry the secret as "?key=…" in place of the cookie, the
// socket only from `app_origin`: the window's page lives on its own scheme, where the
// bridge's cookie never reaches.
//
// WebSocket frames are JSON text, one message each:
//   page -> core   {"id":7,"cmd":"list_meetings","args":{...}}
//   core -> page   {"id":7,"ok":<reply>}  or  {"id":7,"err":"text"}
//   core -> page   {"event":"meeting-state-changed","payload":<payload>}
// A binary message is a call with a body of raw bytes: its envelope {"id":7,"cmd":"…"}
// as one line of JSON, a line feed, then the bytes. The page sends none; the
// dispatcher answers it (core/dispatcher.h, `bytes_body`).
// Each command goes to the dispatcher; a name it does not handle is answered
// "Command {name} not found". Replies and events reach the sockets through the one
// main-thread queue, in the order they were handed over; events go to every connected
// page and never wait for one.
//
// Threads: `start_bridge` and `stop_bridge` run on the thread of the main context that
// serves (the "main thread"). The Shell from `bridge_shell`, `allow_bridge_playback_folder`
// and the accessors may be used from any thread, also after `stop_bridge` (then events
// and tasks are dropped). The dispatcher must outlive the bridge.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "assets/page_assets.h"
#include "core/dispatcher.h"
#include "core/shell.h"

namespace tovalmie {

struct BridgeOptions {
  // The page's files; the table must outlive the bridge (the embedded one does).
  std::span<const PageAsset> assets = embedded_page_assets();
  // Where meeting audio may be played from at the start; more can be added later.
  std::vector<std::filesystem::path> playback_folders;
  // The desktop page's origin ("tovalmie://app"); empty for a browser-only bridge.
  std::string app_origin{};
  // The port to listen on when it is free (0: none); otherwise the system picks one.
  // A browser keeps a page's local storage per origin, port included.
  std::uint16_t preferred_port = 0;
  // Plain text for a browser refused at "/" (no cookie, no or a wrong token): where to
  // find the address that lets it in. Empty: the refusal has no body, as all others.
  std::string door_text{};
};

struct BridgeState;

// Owns the server, the sockets and the main-thread queue; copies share them.
struct Bridge {
  std::shared_ptr<BridgeState> state;
};

// Listens on 127.0.0.1 at a free port with a fresh secret. The error is a sentence
// ("Could not start the bridge: ...").
std::expected<Bridge, std::string> start_bridge(const Dispatcher& dispatcher, BridgeOptions options);

// Closes every socket and stops listening. Later replies and events are dropped.
void stop_bridge(const Bridge& bridge);

// The Shell the core emits through: `emit` sends to every connected page, `run_on_main`
// queues on the bridge's main context, `allow_playback_folder` widens the /asset/ scope
// and `apply_hide_dock_icon` does nothing (a browser page has no taskbar entry).
// `launch_uri` is left empty for the program to fill. `set_tray_state` logs "Tray state:
// {state}" (a browser has no tray).
Shell bridge_shell(const Bridge& bridge);

std::uint16_t bridge_port(const Bridge& bridge);
// "http://127.0.0.1:<port>".
std::string bridge_origin(const Bridge& bridge);
// The secret: 64 lower-case hex digits (32 random bytes). Never log it.
const std::string& bridge_token(const Bridge& bridge);
// The address that lets a browser in: origin + "/?token=" + secret. Never log it.
std::string bridge_open_url(const Bridge& bridge);

void allow_bridge_playback_folder(const Bridge& bridge, const std::filesystem::path& folder);

// The number of pages connected now (main thread; for tests and diagnostics).
std::size_t bridge_socket_count(const Bridge& bridge);

// What the connected pages hold now, summed over them: the bytes of replies and events
// queued but not yet taken by the page, and the calls still running (main thread; for
// tests and diagnostics).
struct BridgeHeld {
  std::size_t queued_bytes = 0;
  std::size_t calls_running = 0;
};
BridgeHeld bridge_held(const Bridge& bridge);

}  // namespace tovalmie
