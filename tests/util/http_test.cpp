/*
 * Checks which addresses a download may use, the text given for HTTP status codes, and the limit
 * on a whole transfer. The address and time-out tests share a process-wide switch that permits
 * plain HTTP to the loopback address, and turn it off again at their end. The time-out test runs
 * real transfers against a local server and reads events until one ends the request.
 */
#include "util/http.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

// Each row sets the switch before checking, so no row depends on the one before it.
TEST(DownloadAddress, OnlyHttpsOrTheTestLoopback) {
  struct Case {
    const char* url;
    bool with_test_switch;
    bool allowed;
  };
  const Case cases[] = {
      {"https://models.example.org/a.tar.gz", false, true},
      {"HTTPS://models.example.org/a.tar.gz", false, true},
      {"http://models.example.org/a.tar.gz", false, false},
      {"http://models.example.org/a.tar.gz", true, false},
      {"http://127.0.0.1:8080/ok/a", false, false},
      {"http://127.0.0.1:8080/ok/a", true, true},
      {"http://127.0.0.2:8080/ok/a", true, false},
      {"http://localhost:8080/ok/a", true, false},
      {"http://127.0.0.1.example.org/a", true, false},
      {"ftp://127.0.0.1/a", true, false},
      {"file:///etc/passwd", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    set_loopback_plain_http_for_testing(c.with_test_switch);
    EXPECT_EQ(check_download_address(c.url).has_value(), c.allowed) << c.url << " switch " << c.with_test_switch;
  }
  // Turned off before the last check, so that HttpGet::start must refuse the loopback address by
  // itself.
  set_loopback_plain_http_for_testing(false);
  EXPECT_EQ(check_download_address("http://models.example.org/a").error(),
            "Refusing to download from http://models.example.org/a: only HTTPS addresses are allowed");
  EXPECT_FALSE(HttpGet::start("http://127.0.0.1:1/x", 0).has_value());
}

TEST(HttpReasonPhrase, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

// The total time-out ends a transfer that is still receiving, unlike the read time-out.
TEST(HttpTotalTimeout, EndsARequestThatKeepsSending) {
  const testing::TempDir temp;
  std::filesystem::create_directories(temp / "www");
  std::ofstream(temp / "www" / "file.bin") << std::string(5000, 'x');
  const testing::LoopbackHttpServer server(temp / "www");
  set_loopback_plain_http_for_testing(true);
  struct Case {
    const char* label;
    std::optional<std::chrono::milliseconds> total;
    HttpEventKind last;
  };
  // Twenty parts 25 ms apart take roughly 500 ms, so 200 ms expires midway while 5,000 ms leaves
  // ample room.
  const Case cases[] = {
      {"no total limit", std::nullopt, HttpEventKind::End},
      {"limit above the transfer", std::chrono::milliseconds(5'000), HttpEventKind::End},
      {"limit inside the transfer", std::chrono::milliseconds(200), HttpEventKind::Failed},
  };
  for (const auto& c : cases) {
    HttpLimits limits;
    limits.total_timeout = c.total;
    auto get = HttpGet::start(server.url("slow", "file.bin"), 0, limits);  // 20 parts 25 ms apart
    ASSERT_TRUE(get.has_value()) << c.label;
    HttpEvent event;
    // The 100 ms bounds one wait, not the transfer; events other than End and Failed are passed
    // over.
    do event = get->next(std::chrono::milliseconds(100));
    while (event.kind != HttpEventKind::End && event.kind != HttpEventKind::Failed);
    EXPECT_EQ(event.kind, c.last) << c.label << ": " << event.error;
    // The text shows that the time limit, not some other failure, ended the transfer.
    if (c.last == HttpEventKind::Failed) {
      EXPECT_NE(event.error.find("timed out"), std::string::npos) << event.error;
    }
  }
  set_loopback_plain_http_for_testing(false);
}

}  // namespace
}  // namespace tovalmie
