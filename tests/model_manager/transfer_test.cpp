// One transfer from one address: resume rules, failures, progress pacing, cancellation.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "model_manager/download_fixture.h"
#include "support/test_certificate.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::noise;

// Fixture for a single file of 5000 random bytes, fetched from the local server under a mode that
// selects how the server behaves. The entry's digest is taken from the served file, so a fetch
// succeeds only if exactly those bytes arrive. The cancel flag and the recorded calls are shared
// by all fetches within a test.
class Transfer : public testing::DownloadTest {
 protected:
  Transfer() {
    put(www / "model.bin", content);
    entry.id = "test-model";
    entry.sha256 = sha256_of(www / "model.bin");
    fs::create_directories(target.parent_path());
  }

  // Records each progress call with the time it came, which the pacing test needs. calls is not
  // cleared here, so a test that fetches more than once must do that itself.
  std::expected<void, std::string> fetch(std::string_view mode, const HttpLimits& limits = {}) {
    return download_url_to_file(
        entry, server->url(mode, "model.bin"), target, cancel,
        [this](std::uint64_t downloaded, std::uint64_t total) { calls.push_back({downloaded, total, Clock::now()}); },
        limits);
  }

  // Requests received since `from`, as "<path> <range>".
  std::vector<std::string> requests_since(std::size_t from) const {
    auto all = server->requests();
    // Clamping to the size keeps the range valid when from lies beyond the end of the list.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  struct Call {
    std::uint64_t downloaded;
    std::uint64_t total;
    Clock::time_point at;
  };

  std::string content = noise(5000, 1);
  ModelInfo entry;
  fs::path target = temp / "out" / "model.bin";
  // The partial file is the target's name plus ".partial", in the same folder.
  fs::path partial = temp / "out" / "model.bin.partial";
  std::atomic<bool> cancel{false};
  std::vector<Call> calls;
};

TEST_F(Transfer, ResumeRules) {
  struct Case {
    const char* label;
    const char* mode;
    std::optional<std::string> partial;
    std::vector<std::string> requests;  // paths are /<mode>/model.bin
    std::uint64_t total;
  };
  // The 'z' bytes are a wrong beginning: had they been kept, the digest would not match. A range
  // request answered with the wrong range is repeated without one, and a plain 200 replaces what
  // was there. A complete partial asks for bytes=5000-, is refused with 416, and is then fetched
  // whole once. Without a stated length the total is reported as 0.
  const std::vector<Case> cases = {
      {"no partial file", "ok", std::nullopt, {"-"}, 5000},
      {"right Content-Range appends", "ok", content.substr(0, 1000), {"bytes=1000-"}, 5000},
      {"wrong Content-Range restarts", "badrange", std::string(1000, 'z'), {"bytes=1000-", "-"}, 5000},
      {"200 truncates", "norange", std::string(1000, 'z'), {"bytes=1000-"}, 5000},
      {"416 with a complete partial refetches once", "ok", content, {"bytes=5000-", "-"}, 5000},
      {"no stated length", "chunked", std::nullopt, {"-"}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one target, so whatever the last one left has to go first.
    fs::remove(target);
    fs::remove(partial);
    if (c.partial) put(partial, *c.partial);
    calls.clear();
    // The server's request list grows over the whole test; this count marks where the present case
    // begins.
    const auto before = server->requests().size();

    const auto result = fetch(c.mode);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    EXPECT_EQ(content_of(target), content) << c.label;
    EXPECT_FALSE(fs::exists(partial)) << c.label;
    std::vector<std::string> expected;
    for (const auto& range : c.requests) expected.push_back("/" + std::string(c.mode) + "/model.bin " + range);
    EXPECT_EQ(requests_since(before), expected) << c.label;
    ASSERT_FALSE(calls.empty()) << c.label;
    // The last figure covers the whole file even after a resume, so the 1000 bytes already on disk
    // are counted in.
    EXPECT_EQ(calls.back().downloaded, 5000u) << c.label;
    EXPECT_EQ(calls.back().total, c.total) << c.label;
  }
}

TEST_F(Transfer, FailuresAndWhatStaysOnDisk) {
  std::string corrupt = content;
  // Flipping the first byte repeats what the "corrupt" mode sends, which makes the digest named in
  // the error known in advance.
  corrupt[0] = static_cast<char>(corrupt[0] ^ 0xFF);
  put(temp / "corrupt.bin", corrupt);
  struct Case {
    const char* label;
    const char* mode;
    std::string error;
    bool partial_kept;
  };
  const std::vector<Case> cases = {
      {"404", "missing", "Download failed: HTTP 404 Not Found", false},
      {"416 without a partial file", "refuse", "Download failed: HTTP 416 Range Not Satisfiable", false},
      {"wrong digest", "corrupt",
       "Checksum mismatch for model test-model: expected " + *entry.sha256 + ", got " + sha256_of(temp / "corrupt.bin"),
       false},
  };
  // Nothing is cleaned between the cases. The 416 case depends on the 404 case leaving no partial
  // file, as otherwise a range would be asked for.
  for (const auto& c : cases) {
    const auto result = fetch(c.mode);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
    EXPECT_EQ(fs::exists(partial), c.partial_kept) << c.label;
    EXPECT_FALSE(fs::exists(target)) << c.label;
  }
}

TEST_F(Transfer, ConnectionLostMidBodyKeepsWhatArrived) {
  const auto result = fetch("drop");
  ASSERT_FALSE(result.has_value());
  // A lost connection must not read like a cancel by the user.
  EXPECT_EQ(result.error().find("cancelled"), std::string::npos) << result.error();
  // Half of the 5000 bytes arrived before the connection closed, and they stay for the next
  // attempt.
  EXPECT_EQ(content_of(partial), content.substr(0, 2500));
  // The next attempt resumes from there.
  ASSERT_TRUE(fetch("ok").has_value());
  EXPECT_EQ(server->requests().back(), "/ok/model.bin bytes=2500-");
  EXPECT_EQ(content_of(target), content);
}

TEST_F(Transfer, ProgressAtMostEvery100MillisecondsPlusTheLast) {
  ASSERT_TRUE(fetch("slow").has_value());  // 20 parts 25 ms apart
  ASSERT_GE(calls.size(), 2u);
  // The loop leaves out the last call, which may follow its predecessor at once so that the end is
  // always reported. The limit of 95 ms allows a little slack between the downloader's clock
  // readings and those taken here.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i)
    EXPECT_GE(calls[i].at - calls[i - 1].at, std::chrono::milliseconds(95)) << "call " << i;
  EXPECT_EQ(calls.back().downloaded, 5000u);
  EXPECT_EQ(calls.back().total, 5000u);
}

TEST_F(Transfer, CancelWhileTheServerSaysNothing) {
  // partial_before is what lies on disk at the start, and partial_after is what must be there once
  // the cancel has taken effect.
  struct Case {
    const char* label;
    const char* mode;
    std::optional<std::string> partial_before;
    std::string partial_after;
  };
  // Without a response head the earlier 1000 bytes must stay untouched. In the last case half of
  // the body, 2500 bytes, has arrived and is kept.
  const std::vector<Case> cases = {
      {"before the response head", "stallhead", content.substr(0, 1000), content.substr(0, 1000)},
      {"before the first body byte", "stallbody", std::nullopt, ""},
      {"mid-body", "stallmid", std::nullopt, content.substr(0, 2500)},
  };
  for (const auto& c : cases) {
    fs::remove(partial);
    if (c.partial_before) put(partial, *c.partial_before);
    // The flag is still set from the case before and would stop this fetch straight away.
    cancel = false;
    const auto before = server->requests().size();
    std::expected<void, std::string> result;
    std::thread worker([&] { result = fetch(c.mode); });
    // Waiting for the request makes sure the cancel meets a transfer that is under way, not one
    // that has yet to start.
    wait_for_requests(before + 1);
    // Without an earlier partial file, wait until the response head has created it.
    if (!c.partial_before) wait_for_size(partial, c.partial_after.size());
    const auto asked = Clock::now();
    cancel = true;
    // The join must come before result is read, since the worker writes it.
    worker.join();
    // The server stays silent for 10 s; the flag is seen long before.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5)) << c.label;
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), "Download cancelled") << c.label;
    EXPECT_EQ(content_of(partial), c.partial_after) << c.label;
  }
  EXPECT_NE(log_text().find("Download cancelled for model: test-model"), std::string::npos);
}

TEST_F(Transfer, SilentServerTimesOutAfterTheReadTimeOut) {
  HttpLimits limits;
  // One second in place of the usual 30 keeps the test short.
  limits.read_timeout = std::chrono::seconds(1);
  const auto started = Clock::now();
  const auto result = fetch("stallbody", limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Timeout was reached"), std::string::npos) << result.error();
  // The limit lies below the server's 10 s of silence, so passing means the client gave up by
  // itself.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
  // A time-out keeps the partial file, unlike a wrong digest.
  EXPECT_TRUE(fs::exists(partial));
}

TEST_F(Transfer, RedirectToPlainHttpIsNotFollowed) {
  const auto result = fetch("redirect");
  ASSERT_FALSE(result.has_value());
  // One request in the list shows that the client stopped at the redirect, even though this
  // fixture lets it use plain HTTP for the first address.
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/redirect/model.bin -"});
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Transfer, UntrustedCertificateIsRefused) {
  // A self-signed certificate has no issuer the client trusts, so the handshake must fail although
  // the server is running and has the file.
  testing::TestCertificate certificate;
  ASSERT_TRUE(testing::make_self_signed_certificate(temp.path(), certificate));
  const testing::LoopbackHttpServer tls(www, certificate.cert, certificate.key);
  // The empty braces pass no progress callback.
  const auto result = download_url_to_file(entry, tls.url("ok", "model.bin"), target, cancel, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
  // The refusal comes before any response, so no partial file is created.
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Transfer, PlainHttpIsRefusedWithoutTheTestSwitch) {
  set_loopback_plain_http_for_testing(false);
  const auto result = fetch("ok");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("only HTTPS addresses are allowed"), std::string::npos);
  // The address is turned down before anything is sent, which is why the server saw no request.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace tovalmie
