// A models folder in a temporary data folder, a loopback HTTP server over a "www" folder,
// a recording shell and a log file, for the download tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "model_manager/download.h"
#include "model_manager/sha256.h"
#include "support/loopback_http_server.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace tovalmie::testing {

// `size` bytes that do not compress and differ with `seed`.
inline std::string noise(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(models);
    server = std::make_unique<LoopbackHttpServer>(www);
    set_loopback_plain_http_for_testing(true);
    LogSinkConfig config;
    config.file = temp / "model.log";
    install_log_sink(config);
  }
  ~DownloadTest() override {
    uninstall_log_sink();
    set_loopback_plain_http_for_testing(false);
  }

  // Writes `content` to `path`, making its folders.
  static void put(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string sha256_of(const std::filesystem::path& path) { return file_sha256_hex(path).value(); }
  static std::string content_of(const std::filesystem::path& path) { return read_file(path).value_or("<missing>"); }
  std::string log_text() const { return read_file(temp / "model.log").value_or(""); }

  // Waits (up to 10 s) until the server has received `count` requests.
  void wait_for_requests(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->requests().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(server->requests().size(), count);
  }

  // Waits (up to 10 s) until the file at `path` exists and holds `bytes`.
  static void wait_for_size(const std::filesystem::path& path, std::uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (std::filesystem::file_size(path, ec) != bytes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::filesystem::file_size(path, ec), bytes) << path;
  }

  TempDir temp;
  ScopedEnv data_home{"XDG_DATA_HOME", (temp / "data").string()};
  std::filesystem::path www = temp / "www";
  std::filesystem::path models = models_dir();
  std::unique_ptr<LoopbackHttpServer> server;
  RecordingShell recorder;
  Shell shell = recorder.shell();
  DownloadRegistry registry;
};

}  // namespace tovalmie::testing
