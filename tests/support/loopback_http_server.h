// Starts tests/support/loopback_http_server.py on 127.0.0.1 for one test and ends it with
// the test: its standard input is closed and the process (by its id) is stopped. The server
// serves the files below `root` at /<mode>/<name>; see the script for the modes. Given a
// certificate and key (PEM files), it speaks HTTPS.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tovalmie::testing {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(const std::filesystem::path& root, const std::filesystem::path& tls_cert = {},
                              const std::filesystem::path& tls_key = {})
      : log_(root.parent_path() / "server-requests.log"), scheme_(tls_cert.empty() ? "http" : "https") {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string script = TOVALMIE_SOURCE_DIR "/tests/support/loopback_http_server.py";
    std::vector<std::string> args = {python, script, "--root", root.string(), "--log", log_.string(), "--lifetime", "120"};
    if (!tls_cert.empty()) args.insert(args.end(), {"--tls-cert", tls_cert.string(), "--tls-key", tls_key.string()});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    if (spawned != 0) {
      ::close(from_child[0]);
      pid_ = -1;
      throw std::runtime_error("could not start the test HTTP server");
    }
    port_ = read_port(from_child[0]);
    ::close(from_child[0]);
    if (port_.empty()) throw std::runtime_error("the test HTTP server did not report its port");
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  ~LoopbackHttpServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // "http://127.0.0.1:PORT/mode"; a file's address is this, a slash and its name.
  std::string base(std::string_view mode) const {
    return scheme_ + "://127.0.0.1:" + port_ + "/" + std::string(mode);
  }
  std::string url(std::string_view mode, std::string_view name) const { return base(mode) + "/" + std::string(name); }

  // One line per request received so far: "<path> <Range header or ->".
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::string read_port(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 200) <= 0) continue;
      char buffer[64];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    const auto newline = text.find('\n');
    return newline == std::string::npos ? std::string() : text.substr(0, newline);
  }

  std::filesystem::path log_;
  std::string scheme_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

}  // namespace tovalmie::testing
