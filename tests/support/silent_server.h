// A loopback port that takes connections (into its backlog) and never answers: a server
// that stalls, or a proxy that must hear nothing. Closed with this object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tovalmie::testing {

class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

  // The connections made so far, each as the first bytes it sent ("" for none), taken
  // from the backlog and closed.
  std::vector<std::string> take_connections() {
    std::vector<std::string> sent;
    for (int connection; (connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::string bytes(300, '\0');
      pollfd reading{.fd = connection, .events = POLLIN, .revents = 0};
      const ssize_t got = ::poll(&reading, 1, 500) > 0 ? ::recv(connection, bytes.data(), bytes.size(), 0) : 0;
      bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      sent.push_back(std::move(bytes));
      ::close(connection);
    }
    return sent;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tovalmie::testing
