// Our small layer over libcurl for streamed GET requests, so the download logic sees a
// sequence of events (head, body parts, end, failure) and can look at its cancel flag
// between them, even while the server is silent.
//
// Transport rules, always on: HTTPS only, with certificate and host-name verification;
// redirects are followed only to HTTPS. Tests may allow plain HTTP to 127.0.0.1 (and only
// there) through `set_loopback_plain_http_for_testing`; every other plain-HTTP address is
// refused whatever that switch says.
//
// Threads: an `HttpGet` belongs to the thread that drives it; different requests may run
// on different threads at once. The free functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalmie {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for the next part of a response (head or body). It bounds a stall,
  // not the transfer.
  std::chrono::milliseconds read_timeout{30'000};
  // The longest the whole request may take, from connecting until the body has been
  // read; none (the default, which downloads use) means no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
};

struct HttpHead {
  long status = 0;
  // The Content-Range value; empty when missing or when it holds a character other than
  // visible ASCII, blank and tab.
  std::string content_range{};
  std::optional<std::uint64_t> content_length{};  // the stated body length, if any
};

enum class HttpEventKind {
  Idle,    // the wait ended with nothing new
  Head,    // the final response head arrived (once, before any body)
  Body,    // a part of the body arrived
  End,     // the body is complete
  Failed,  // the transfer failed: `error` holds the client's text
};

struct HttpEvent {
  HttpEventKind kind = HttpEventKind::Idle;
  HttpHead head{};    // Head
  std::string body{};  // Body
  std::string error{};  // Failed
};

// One GET in flight. Owns its libcurl handles; dropping it ends the request.
class HttpGet {
 public:
  // Checks the address (see above) and sends the request; with `range_start` above 0 the
  // request carries "Range: bytes={range_start}-". The error is a sentence for the user.
  static std::expected<HttpGet, std::string> start(std::string_view url, std::uint64_t range_start,
                                                   const HttpLimits& limits = {});

  // Drives the transfer for at most `wait` and returns the next event: Idle when nothing
  // arrived in time. After End or Failed every call returns the same event again.
  HttpEvent next(std::chrono::milliseconds wait);

  HttpGet(HttpGet&&) noexcept;
  HttpGet& operator=(HttpGet&&) noexcept;
  ~HttpGet();

  struct State;

 private:
  explicit HttpGet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether a download may go to `url`; the error names the address.
std::expected<void, std::string> check_download_address(std::string_view url);

// Test hook: allows plain HTTP to 127.0.0.1. Release code never calls it.
void set_loopback_plain_http_for_testing(bool allowed);

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace tovalmie
