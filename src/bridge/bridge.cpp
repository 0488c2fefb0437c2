// The bridge's HTTP side: access checks, the page's files and meeting audio.
// The WebSocket side is in bridge_socket.cpp; both share BridgeState (bridge_state.h).
#include "bridge/bridge.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "bridge/bridge_state.h"
#include "util/log.h"
#include "util/random.h"

namespace tovalmie {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kAssetPrefix = "/asset/";
// Marks a request let in by the desktop page's key rather than the browser's cookie.
constexpr const char* kKeyAdmission = "tovalmie-key-admission";

std::string random_token() {
  std::array<std::byte, 32> bytes{};
  random_bytes(bytes);
  std::string hex;
  for (std::byte b : bytes) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
  return hex;
}

// Every byte is compared whatever the earlier ones were, so the time taken says nothing
// about how much of a guess was right.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return {};
}

std::string_view header_of(SoupServerMessage* msg, const char* name) {
  const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

void refuse(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC, "", 0);
}

// A refusal at the page's address: the bridge's door text, if it has one, as plain text
// that no browser runs or sniffs. It names no secret, so it may go to anyone.
void refuse_at_door(const BridgeState& state, SoupServerMessage* msg) {
  refuse(msg, SOUP_STATUS_FORBIDDEN);
  if (state.door_text.empty()) return;
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Security-Policy", "default-src 'none'");
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, state.door_text.data(),
                                   state.door_text.size());
}

// The page's own content security policy: its own files only, inline styles allowed,
// and its WebSocket back to this bridge. The audio player's files come from /asset/ on
// the same origin, so 'self' covers img-src and media-src.
std::string content_security_policy(const std::string& host) {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
      "img-src 'self'; media-src 'self'; connect-src ws://{}",
      host);
}

void serve_page_asset(BridgeState& state, SoupServerMessage* msg, std::string_view path) {
  const PageAsset* asset = find_page_asset(state.assets, path);
  if (asset == nullptr) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  auto body = page_asset_body(*asset);
  if (!body) {
    log_error(kLogMain, "{}", body.error());
    return refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Security-Policy", state.csp.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  const std::string type(content_type_for(asset->path));
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body->data(), body->size());
}

// One streamed range of an open audio file: a chunk is read only when the previous one
// was written, so a long meeting is never held in memory whole.
struct AudioStream {
  GMainContext* context = nullptr;  // the bridge's; outlives the stream
  PlaybackFile file;
  std::uint64_t next = 0;
  std::uint64_t end = 0;  // one past the last byte to send
};

gboolean cut_connection(gpointer data) {
  if (GIOStream* connection = soup_server_message_steal_connection(static_cast<SoupServerMessage*>(data))) {
    g_io_stream_close(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  return G_SOURCE_REMOVE;
}

void append_next_chunk(SoupServerMessage* msg, AudioStream& stream) {
  if (stream.next >= stream.end) return;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, stream.end - stream.next));
  auto* buffer = static_cast<char*>(g_malloc(want));
  const ssize_t got = ::pread(stream.file.fd, buffer, want, static_cast<off_t>(stream.next));
  if (got <= 0) {
    // The file shrank or failed under us: cut the connection rather than send padding.
    // Not from inside libsoup's own write callback: the next turn of the loop does it.
    g_free(buffer);
    log_warn(kLogMain, "Stopped serving {}: the file could not be read further", stream.file.real_path.string());
    stream.next = stream.end;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, cut_connection, g_object_ref(msg), g_object_unref);
    g_source_attach(source, stream.context);
    g_source_unref(source);
    return;
  }
  stream.next += static_cast<std::uint64_t>(got);
  soup_message_body_append_take(soup_server_message_get_response_body(msg), reinterpret_cast<guchar*>(buffer),
                                static_cast<gsize>(got));
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) {
  append_next_chunk(msg, *static_cast<AudioStream*>(data));
}

void delete_stream(gpointer data) { delete static_cast<AudioStream*>(data); }

void serve_playback(BridgeState& state, SoupServerMessage* msg, std::string_view encoded) {
  char* decoded = g_uri_unescape_string(std::string(encoded).c_str(), nullptr);
  if (decoded == nullptr) return refuse(msg, SOUP_STATUS_FORBIDDEN);  // an escaped NUL, say
  const std::string path(decoded);
  g_free(decoded);

  auto file = open_playback_file(state.scope, path);
  if (!file) {
    const bool missing = file.error() == PlaybackRefusal::NotFound;
    return refuse(msg, missing ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_FORBIDDEN);
  }

  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Content-Type", file->content_type.c_str());
  const RangeAnswer range = answer_range(header_of(msg, "Range"), file->size);
  if (range.kind == RangeAnswer::Unsatisfiable) {
    soup_message_headers_replace(headers, "Content-Range", fmt::format("bytes */{}", file->size).c_str());
    return refuse(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
  }
  auto* stream = new AudioStream{.context = state.context, .file = std::move(*file), .next = 0, .end = 0};
  if (range.kind == RangeAnswer::Partial) {
    stream->next = range.first;
    stream->end = range.last + 1;
    soup_message_headers_replace(headers, "Content-Range",
                                 fmt::format("bytes {}-{}/{}", range.first, range.last, stream->file.size).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    stream->end = stream->file.size;
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CONTENT_LENGTH);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(stream->end - stream->next));
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  // The stream lives as long as the message, whichever way the message ends.
  g_object_set_data_full(G_OBJECT(msg), "tovalmie-audio-stream", stream, delete_stream);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream);
  if (soup_server_message_get_method(msg) != SOUP_METHOD_HEAD) append_next_chunk(msg, *stream);
}

// The names a request may carry once: two Host or Origin headers could let one be
// checked and the other used, and two Cookie headers could do the same with the key.
bool has_repeated_guarded_header(SoupServerMessage* msg) {
  struct Counts {
    int host = 0, origin = 0, cookie = 0;
  } counts;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char* name, const char*, gpointer data) {
        auto& c = *static_cast<Counts*>(data);
        if (g_ascii_strcasecmp(name, "Host") == 0) ++c.host;
        if (g_ascii_strcasecmp(name, "Origin") == 0) ++c.origin;
        if (g_ascii_strcasecmp(name, "Cookie") == 0) ++c.cookie;
      },
      &counts);
  return counts.host > 1 || counts.origin > 1 || counts.cookie > 1;
}

bool has_body(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(headers) > 0;
    default:
      return true;
  }
}

gboolean answer_and_close(gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return G_SOURCE_REMOVE;
  const guint status = soup_server_message_get_status(msg);
  const std::string answer = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                                         soup_status_get_phrase(status));
  // A few bytes into an empty socket buffer: written at once or not at all.
  g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(stream)),
                                             answer.data(), answer.size(), nullptr, nullptr);
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
  return G_SOURCE_REMOVE;
}

// libsoup answers a request only once its body is read, and a body may be huge or never
// come: a request with a body is answered here and its connection closed unread. Not
// from inside libsoup's own callback, and ahead of its reads (a higher priority). The
// message is paused first: without that, libsoup goes on reading the body for as long
// as the sender keeps the socket full (tens of megabytes) before the loop gets here.
void refuse_unread(BridgeState& state, SoupServerMessage* msg, guint status) {
  refuse(msg, status);
  soup_server_message_pause(msg);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, answer_and_close, g_object_ref(msg), g_object_unref);
  g_source_attach(source, state.context);
  g_source_unref(source);
}

// Every request passes here once its head is read, before any body: the header checks,
// the Host check, the token door and the cookie. A request it answers ends here, and
// its body is never read. No route takes a body, so one is refused.
void on_request_head(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  BridgeState& state = *static_cast<BridgeState*>(data);
  const auto deny = [&](guint status) {
    if (has_body(msg)) return refuse_unread(state, msg, status);
    refuse(msg, status);
  };
  if (has_repeated_guarded_header(msg)) return deny(SOUP_STATUS_BAD_REQUEST);
  if (header_of(msg, "Host") != state.host) return deny(SOUP_STATUS_FORBIDDEN);
  const std::string_view route(path);
  // The address a user may have typed or copied without its key.
  const bool at_door = route == "/" && !has_body(msg);
  const char* token = query == nullptr ? nullptr : static_cast<const char*>(g_hash_table_lookup(query, "token"));
  if (token != nullptr && route == "/") {
    if (!constant_time_equals(token, state.token))
      return at_door ? refuse_at_door(state, msg) : deny(SOUP_STATUS_FORBIDDEN);
    admit_connection(state, msg);
    if (has_body(msg)) return deny(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    const std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", state.cookie_name, state.token);
    soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
    // Away from the address that holds the secret, so it does not stay in the address bar.
    soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
    return;
  }
  // The desktop window's page: the key in the query, for its socket and meeting audio.
  const char* key = query == nullptr ? nullptr : static_cast<const char*>(g_hash_table_lookup(query, "key"));
  if (key != nullptr && !state.app_origin.empty() && (route == kSocketPath || route.starts_with(kAssetPrefix))) {
    if (!constant_time_equals(key, state.token)) return deny(SOUP_STATUS_FORBIDDEN);
    g_object_set_data(G_OBJECT(msg), kKeyAdmission, GINT_TO_POINTER(1));
    admit_connection(state, msg);
    if (has_body(msg)) return deny(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    return;
  }
  if (!constant_time_equals(cookie_value(header_of(msg, "Cookie"), state.cookie_name), state.token))
    return at_door ? refuse_at_door(state, msg) : deny(SOUP_STATUS_FORBIDDEN);
  admit_connection(state, msg);
  if (has_body(msg)) return deny(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

// Runs only for requests the head check let through.
void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  BridgeState& state = *static_cast<BridgeState*>(data);
  const std::string_view route(path);
  if (route == kSocketPath) {
    // The desktop page (let in by its key) from its own origin; a browser from the bridge's.
    const bool by_key = g_object_get_data(G_OBJECT(msg), kKeyAdmission) != nullptr;
    const std::string& origin = by_key ? state.app_origin : state.origin;
    if (header_of(msg, "Origin") != origin) return refuse(msg, SOUP_STATUS_FORBIDDEN);
    return accept_page_socket(state.shared_from_this(), msg, origin);
  }
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
  if (route.starts_with(kAssetPrefix)) {
    return serve_playback(state, msg, route.substr(kAssetPrefix.size()));
  }
  serve_page_asset(state, msg, route);
}

}  // namespace

std::expected<Bridge, std::string> start_bridge(const Dispatcher& dispatcher, BridgeOptions options) {
  auto state = std::make_shared<BridgeState>();
  state->dispatcher = &dispatcher;
  state->assets = options.assets;
  state->app_origin = std::move(options.app_origin);
  state->door_text = std::move(options.door_text);
  state->token = random_token();
  state->context = g_main_context_ref_thread_default();
  state->queue = make_main_queue(state->context);
  for (const auto& folder : options.playback_folders) allow_playback_folder(state->scope, folder);

  // Raw paths: libsoup would otherwise decode them once itself, and a file name with a
  // "%" in it would be decoded twice. The asset path is decoded here, once.
  state->server = soup_server_new("raw-paths", TRUE, nullptr);
  auto port = listen_bridge(state, options.preferred_port);
  if (!port) return std::unexpected(port.error());
  state->port = *port;

  state->host = fmt::format("127.0.0.1:{}", state->port);
  state->origin = "http://" + state->host;
  state->csp = content_security_policy(state->host);
  // One cookie name per port: cookies ignore ports, and two bridges must not overwrite
  // each other's.
  state->cookie_name = fmt::format("tovalmie_{}", state->port);

  soup_server_add_early_handler(state->server, nullptr, on_request_head, state.get(), nullptr);
  soup_server_add_handler(state->server, nullptr, on_request, state.get(), nullptr);
  return Bridge{std::move(state)};
}

void stop_bridge(const Bridge& bridge) {
  BridgeState& state = *bridge.state;
  if (state.stopped) return;
  state.stopped = true;
  stop_listening(state);
  close_all_sockets(state);
  close_main_queue(state.queue);
  soup_server_disconnect(state.server);
}

std::uint16_t bridge_port(const Bridge& bridge) { return bridge.state->port; }
std::string bridge_origin(const Bridge& bridge) { return bridge.state->origin; }
const std::string& bridge_token(const Bridge& bridge) { return bridge.state->token; }
std::string bridge_open_url(const Bridge& bridge) {
  return fmt::format("{}/?token={}", bridge.state->origin, bridge.state->token);
}

void allow_bridge_playback_folder(const Bridge& bridge, const std::filesystem::path& folder) {
  allow_playback_folder(bridge.state->scope, folder);
}

BridgeState::~BridgeState() {
  if (server != nullptr) g_object_unref(server);
  if (listener != nullptr) g_object_unref(listener);
  for (auto& [id, connection] : connections) {
    if (connection.deadline != nullptr) {
      g_source_destroy(connection.deadline);
      g_source_unref(connection.deadline);
    }
  }
  if (context != nullptr) g_main_context_unref(context);
}

}  // namespace tovalmie
