// A plain TCP connection to the bridge for tests that must send what no well-behaved
// client sends: a head without its body, frames of any shape, or nothing at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/ws_client_frames.h"

namespace tovalmie::testing {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Set before connecting, so the window is small from the start.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { ::close(fd_); }

  // False once the peer refuses more (reset or closed).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `limit`; empty at the end of the stream or after `limit`.
  std::string receive_some(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Whether the peer ended the stream within `limit` (what it sent first is dropped).
  bool ended_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline)
      receive_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    return ended_;
  }

  // The next response's status (0 if none came within `limit`); its head and its
  // Content-Length body are taken, so the next response can be read after it.
  int read_status(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto fill_until = [&](auto done) {
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::string more = receive_some(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (more.empty()) return;
        pending_ += more;
      }
    };
    fill_until([&] { return pending_.find("\r\n\r\n") != std::string::npos; });
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos || pending_.size() < 12) return 0;
    const int status = std::stoi(pending_.substr(9, 3));
    std::string head = pending_.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t body = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      body = std::stoul(head.substr(at + 17));
    pending_.erase(0, end + 4);
    fill_until([&] { return pending_.size() >= body; });
    pending_.erase(0, std::min(body, pending_.size()));
    return status;
  }

  // Opens the page socket; true on "101".
  bool upgrade(const std::string& host, const std::string& cookie, const std::string& origin) {
    send("GET /ws HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    return read_status() == 101;
  }

  // The next whole server frame, or none when the stream ends or `limit` passes first.
  std::optional<ServerFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto frame = parse_server_frame(pending_)) {
        pending_.erase(0, frame->length);
        return frame;
      }
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pending_ += receive_some(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string pending_;
};

}  // namespace tovalmie::testing
