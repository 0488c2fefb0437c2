/*
 * Turns libcurl's callback-driven transfer into a pull loop, with one easy handle on one multi
 * handle. `start` vets the address, fills a heap-held `State` and adds the easy handle; the
 * transfer itself moves only while `next` calls `curl_multi_perform`. During that call `on_header`
 * and `on_body` write into `State`, and `next` then turns the flags and bytes they left into an
 * event, in a fixed order: head, body, end or failure, idle. `State` has no lock, so it relies on
 * the callbacks running inside `next` on the same thread.
 */
#include "util/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "util/text.h"

namespace tovalmie {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> loopback_plain_http_allowed{false};

// libcurl's global set-up has to come before its other calls; `call_once` lets one thread do it
// while the others wait. `HttpGet::start` does not call this itself: it depends on
// `check_download_address` running first.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters below let `unique_ptr` release each libcurl object with the cleanup function that
// belongs to it.
struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed address, or empty.
std::string url_part(CURLU* url, CURLUPart part) {
  // libcurl allocates the text, so `owned` frees it after the return value has been copied. A part
  // the address lacks gives an error code and ends up as an empty string.
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// "Name: value\r\n" -> the value when the name matches (case-insensitively), else none.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  // The colon must follow the name directly, so a longer header name with the same beginning does
  // not match. The size test comes first to keep `line[name.size()]` in range.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (ascii_lowercase(line.substr(0, name.size())) != ascii_lowercase(name)) return std::nullopt;
  // The line ending goes first, then the blanks on both sides: "Content-Range: bytes 5-9/10 \r\n"
  // gives "bytes 5-9/10". The result points into `line` and must not outlive it.
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool is_visible_ascii_or_tab(std::string_view text) {
  // Bytes from 0x80 fail whether `char` is signed or not: they are either negative or above 0x7e.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

// What the callbacks and `next` share. libcurl keeps raw pointers to this object and to
// `error_buffer`, so it lives on the heap and stays in place when the owning `HttpGet` is moved.
struct HttpGet::State {
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HttpLimits limits;

  std::vector<std::string> header_block;  // header lines of the response being read
  bool head_ready = false;
  bool head_delivered = false;
  HttpHead head;
  std::string pending;  // body bytes not yet handed out
  bool done = false;
  CURLcode result = CURLE_OK;
  Clock::time_point last_activity = Clock::now();

  // The easy handle has to leave the multi handle before either is cleaned up. The members are
  // then destroyed in reverse order, easy before multi.
  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
  }

  // Runs at the blank line that ends a header block, so it can run several times per request. A
  // block that is passed over leaves `head_ready` unset, and the next status line clears its
  // headers.
  void finish_header_block() {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // Interim responses and redirects that libcurl follows are not the answer.
    if (status >= 100 && status < 200) return;
    // A 3xx without Location, such as 304, gives libcurl nothing to follow, so it counts as the
    // answer and reaches the caller with its status.
    const bool has_location = std::ranges::any_of(
        header_block, [](const std::string& line) { return header_value(line, "Location").has_value(); });
    if (status >= 300 && status < 400 && has_location) return;
    head.status = status;
    for (const auto& line : header_block) {
      if (auto range = header_value(line, "Content-Range")) {
        head.content_range = is_visible_ascii_or_tab(*range) ? std::string(*range) : std::string();
      } else if (auto length = header_value(line, "Content-Length")) {
        std::uint64_t value = 0;
        // The number has to fill the whole value: "123" is taken, while "12x", "-5" or a number
        // beyond 64 bits leaves the length unset.
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (ec == std::errc() && end == length->data() + length->size() && !length->empty())
          head.content_length = value;
      }
    }
    head_ready = true;
  }

  std::string error_text() const {
    if (error_buffer[0] != '\0') return std::string(error_buffer.data());
    return curl_easy_strerror(result);
  }
};

namespace {

// Gets one complete header line per call. Returning anything but the full byte count would make
// libcurl abort the transfer; the same holds for `on_body`.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpGet::State*>(user);
  const std::string_view line(data, size * count);
  state->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    state->header_block.clear();
  } else if (line == "\r\n" || line == "\n") {
    state->finish_header_block();
  } else {
    state->header_block.emplace_back(line);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HttpGet::State*>(user);
  state->last_activity = Clock::now();
  // One perform call hands over a bounded number of receive buffers; `next` passes them on
  // before it drives the transfer again, so the body never piles up here.
  state->pending.append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<void, std::string> check_download_address(std::string_view url) {
  ensure_curl_initialised();
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return std::unexpected("Out of memory");
  const std::string text(url);
  // Without flags libcurl does not guess a missing scheme, so "host/file" is invalid rather than
  // taken as plain HTTP.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected("Invalid download address: " + text);
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return {};
  // The host is compared as text, so "localhost" is refused even with the switch on.
  if (scheme == "http" && loopback_plain_http_allowed.load() && url_part(parsed.get(), CURLUPART_HOST) == "127.0.0.1")
    return {};
  return std::unexpected("Refusing to download from " + text + ": only HTTPS addresses are allowed");
}

void set_loopback_plain_http_for_testing(bool allowed) { loopback_plain_http_allowed.store(allowed); }

std::expected<HttpGet, std::string> HttpGet::start(std::string_view url, std::uint64_t range_start,
                                                   const HttpLimits& limits) {
  if (auto allowed = check_download_address(url); !allowed) return std::unexpected(allowed.error());
  const bool plain_loopback = url.starts_with("http:");

  auto state = std::make_unique<State>();
  state->limits = limits;
  state->multi.reset(curl_multi_init());
  state->easy.reset(curl_easy_init());
  if (!state->multi || !state->easy) return std::unexpected("Failed to create the HTTP client");

  CURL* easy = state->easy.get();
  const std::string address(url);
  const std::string range = std::to_string(range_start) + "-";
  // libcurl copies string options, so `address` and `range` may end with this function.
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer.data());
  // Keeps libcurl from using signals for its timeouts, which would not mix with requests on
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plain_loopback ? "http" : "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  if (limits.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout->count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
  // A proxy from the environment must not swallow a test's loopback request.
  if (plain_loopback) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // A start of 500 asks for "500-". For 0 no Range header is sent, so the server can answer with a
  // plain 200.
  if (range_start > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());

  if (const CURLMcode added = curl_multi_add_handle(state->multi.get(), easy); added != CURLM_OK) {
    state->easy.reset();  // never added, so nothing to remove
    return std::unexpected(std::string(curl_multi_strerror(added)));
  }
  state->last_activity = Clock::now();
  return HttpGet(std::move(state));
}

HttpGet::HttpGet(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where `State` is complete, because `unique_ptr` needs the full type to destroy
// it. A moved-from request has no state, so `next` must not be called on it.
HttpGet::HttpGet(HttpGet&&) noexcept = default;
HttpGet& HttpGet::operator=(HttpGet&&) noexcept = default;
HttpGet::~HttpGet() = default;

HttpEvent HttpGet::next(std::chrono::milliseconds wait) {
  State& s = *state_;
  const auto deadline = Clock::now() + wait;
  while (true) {
    // Stored results go out before the network is touched. Body bytes that came in together with
    // the head wait for the following call.
    if (s.head_ready && !s.head_delivered) {
      s.head_delivered = true;
      return HttpEvent{.kind = HttpEventKind::Head, .head = s.head};
    }
    if (s.head_delivered && !s.pending.empty()) return HttpEvent{.kind = HttpEventKind::Body, .body = std::exchange(s.pending, {})};
    // Tested after head and body, so what arrived before the end or a failure is still delivered.
    // `done` stays set, which makes later calls repeat the final event.
    if (s.done) {
      if (s.result != CURLE_OK) return HttpEvent{.kind = HttpEventKind::Failed, .error = s.error_text()};
      if (!s.head_delivered) return HttpEvent{.kind = HttpEventKind::Failed, .error = "The server sent no response head"};
      return HttpEvent{.kind = HttpEventKind::End};
    }

    const auto now = Clock::now();
    const auto stall_end = s.last_activity + s.limits.read_timeout;
    // A stall is recorded as if libcurl had reported it; `continue` lets the `done` branch above
    // build the event.
    if (now >= stall_end) {
      s.done = true;
      s.result = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(s.error_buffer.data(), s.error_buffer.size(), "Timeout was reached: no data received for %lld ms",
                    static_cast<long long>(s.limits.read_timeout.count()));
      continue;
    }
    // Tested before the transfer is driven, so a wait of zero hands out only what is already
    // stored.
    if (now >= deadline) return HttpEvent{.kind = HttpEventKind::Idle};

    int running = 0;
    const CURLMcode performed = curl_multi_perform(s.multi.get(), &running);
    if (performed != CURLM_OK) {
      s.done = true;
      s.result = CURLE_FAILED_INIT;
      std::snprintf(s.error_buffer.data(), s.error_buffer.size(), "%s", curl_multi_strerror(performed));
      continue;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(s.multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      s.done = true;
      s.result = message->data.result;
    }
    // Goes back to the top to hand out the new result; otherwise the poll below could sleep
    // although an event is ready.
    if (s.done || (s.head_ready && !s.head_delivered) || (s.head_delivered && !s.pending.empty())) continue;

    const auto until = std::min(deadline, stall_end);
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until the limit.
    // The added millisecond makes it sleep instead; activity on the connection ends the sleep
    // early.
    curl_multi_poll(s.multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(remaining.count(), 0) + 1), nullptr);
  }
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace tovalmie
