// Test fixtures for the loopback bridge: a bridge on its own main-loop thread, a plain
// HTTP client that sends exactly the headers a test gives (a wrong Host, no cookie), and
// a WebSocket client on libsoup.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "core/dispatcher.h"

namespace tovalmie::testing {

// A bridge served from a thread of its own, the way the program serves it from its main
// thread. Everything that touches the bridge's loop goes through `on_loop`.
class BridgeThread {
 public:
  // Starts the thread and waits until the bridge is up or has failed. The promise carries the
  // error text, empty on success, and a failure is thrown on the caller's thread. Because of that
  // wait the thread may use the arguments by reference; after it has reported, it touches members
  // only.
  BridgeThread(const Dispatcher& dispatcher, BridgeOptions options) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::string> started;
    thread_ = std::thread([&] {
      // Makes this context the thread's default, so that GLib objects created here attach to it
      // and are served by loop_.
      g_main_context_push_thread_default(context_);
      auto bridge = start_bridge(dispatcher, std::move(options));
      if (!bridge) {
        started.set_value(bridge.error());
      } else {
        // Stored before the promise is set, so that the constructor's caller finds it filled in.
        bridge_ = *bridge;
        started.set_value("");
        g_main_loop_run(loop_);
      }
      g_main_context_pop_thread_default(context_);
    });
    const std::string error = started.get_future().get();
    if (!error.empty()) {
      // The thread ends without running the loop. It must be joined before the throw, as
      // destroying a joinable std::thread ends the program.
      thread_.join();
      throw std::runtime_error(error);
    }
  }
  BridgeThread(const BridgeThread&) = delete;
  BridgeThread& operator=(const BridgeThread&) = delete;

  ~BridgeThread() {
    // Stops the bridge on its own loop. The quit is posted there too: called from here it could
    // come before g_main_loop_run, which would then never return.
    on_loop([&] {
      stop_bridge(bridge_);
      g_main_loop_quit(loop_);
    });
    thread_.join();
    // The loop's thread has ended, so this thread may now iterate the context.
    bridge_ = {};
    // Let the sources the bridge left (deferred unrefs) run and free what they hold.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const Bridge& bridge() const { return bridge_; }
  std::uint16_t port() const { return bridge_port(bridge_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string cookie() const { return "tovalmie_" + std::to_string(port()) + "=" + bridge_token(bridge_); }

  // Runs f on the loop's thread and waits for its result; an exception from f is thrown here. The
  // loop must be running or about to run, or the wait never ends.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // The box refers to the task on this stack, which stays alive because result.get() waits for
    // it to run. GLib deletes the box through the destroy callback.
    auto* boxed = new std::function<void()>([&task] { task(); });
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return result.get();
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  Bridge bridge_;
};

// A status of 0 means that no complete response head arrived.
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by "\n"
  std::string body;

  // Takes the name in lower case; a missing header and an empty one both give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request over a fresh connection; `head` holds the header lines after the request
// line, each ending in "\r\n". Connection: close is added, so the body ends at EOF.
inline HttpResponse http_request(std::uint16_t port, const std::string& target, const std::string& head,
                                 const std::string& method = "GET") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Limits each receive to 10 s; on a timeout the read loop ends and whatever has arrived is
  // parsed.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);

  HttpResponse response;
  const auto end_of_head = raw.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return response;
  std::string_view lines(raw.data(), end_of_head);
  // In a status line such as "HTTP/1.1 200 OK" the code is the three characters from index 9.
  response.status = std::stoi(std::string(lines.substr(9, 3)));
  // start is the line break before the next header line, so the status line is skipped. For the
  // last line next is npos, which takes the rest as its length and ends the loop.
  for (auto start = lines.find("\r\n"); start != std::string_view::npos;) {
    const auto next = lines.find("\r\n", start + 2);
    const std::string_view line = lines.substr(start + 2, next == std::string_view::npos ? next : next - start - 2);
    const auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    auto& slot = response.headers[name];
    slot = slot.empty() ? value : slot + "\n" + value;
    start = next;
  }
  response.body = raw.substr(end_of_head + 4);
  return response;
}

// A WebSocket client with its own main context, iterated only while it waits.
class SocketClient {
 public:
  // The session is bound to the context that is the thread's default when it is made; the pop
  // gives the test's thread its own default back.
  SocketClient() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new();
    g_main_context_pop_thread_default(context_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;
  ~SocketClient() {
    g_main_context_push_thread_default(context_);
    if (socket_ != nullptr) {
      if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      g_object_unref(socket_);
    }
    g_object_unref(session_);
    // Runs what the close and the unrefs left pending before the context is freed.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Connects; returns the error text on refusal, empty on success.
  std::string connect(const std::string& url, const std::string& origin, const std::string& cookie) {
    g_main_context_push_thread_default(context_);
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (!cookie.empty())
      soup_message_headers_replace(soup_message_get_request_headers(message), "Cookie", cookie.c_str());
    bool done = false;
    soup_session_websocket_connect_async(session_, message, origin.empty() ? nullptr : origin.c_str(), nullptr,
                                         G_PRIORITY_DEFAULT, nullptr, on_connected, this);
    // Set after the call has begun, which is in time: the callback runs only when wait_until
    // iterates the context.
    connect_done_ = &done;
    wait_until([&] { return done; }, std::chrono::seconds(10));
    g_object_unref(message);
    g_main_context_pop_thread_default(context_);
    if (!done) return "timed out";
    return error_;
  }

  void send(const std::string& text) { soup_websocket_connection_send_text(socket_, text.c_str()); }

  // The next text frame, or none after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    g_main_context_push_thread_default(context_);
    wait_until([&] { return !frames_.empty(); }, limit);
    g_main_context_pop_thread_default(context_);
    if (frames_.empty()) return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Handles pending events first, so that a close that has already arrived counts. A client that
  // never connected also counts as closed.
  bool closed() {
    g_main_context_push_thread_default(context_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    return socket_ == nullptr || soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_CLOSED;
  }

 private:
  template <class Done>
  void wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Iterates without blocking, so the deadline is checked even if nothing arrives, and sleeps
      // only when there was nothing to do.
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SocketClient*>(data);
    GError* error = nullptr;
    self->socket_ = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (error != nullptr) {
      self->error_ = error->message;
      g_error_free(error);
    } else {
      // libsoup's own limit of 128 KiB would close the socket on a long reply.
      soup_websocket_connection_set_max_incoming_payload_size(self->socket_, 64 * 1024 * 1024);
      // Connected before the context is iterated again, so no early frame is missed.
      g_signal_connect(self->socket_, "message", G_CALLBACK(on_message), self);
    }
    *self->connect_done_ = true;
  }

  static void on_message(SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copies the text, as the bytes belong to the signal's sender. Frames queue up here until
    // next() takes them in order.
    static_cast<SocketClient*>(data)->frames_.emplace_back(text, size);
  }

  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  bool* connect_done_ = nullptr;
  std::string error_;
  std::deque<std::string> frames_;
};

}  // namespace tovalmie::testing
