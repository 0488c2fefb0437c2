// The update check: version numbers, the reply and cache forms, the due rule, the
// cached status, and whole checks against a loopback server.
#include "app/update_checker.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/utsname.h>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kNow = 1'700'000'000;

// The callable returns the same moment however often it is read, so a check and the cache it
// writes agree to the second. It captures the seconds by value and stays usable after this
// function returns.
Clock fixed_clock(std::uint64_t seconds) {
  return Clock{.utc = [seconds] { return UtcTime(std::chrono::seconds(seconds)); }};
}

// The first two arguments go in as raw JSON, so the caller brings the quotes or the word null:
// cache_text("\"0.3.4\"", "null", 5) gives a quoted version and a null description. The doubled
// braces print as single ones. The whitespace matters because tests compare this text with the
// file byte for byte.
std::string cache_text(std::string_view latest, std::string_view description, std::uint64_t checked) {
  return fmt::format("{{\n  \"latest_version\": {},\n  \"description\": {},\n  \"last_checked\": {}\n}}", latest,
                     description, checked);
}

TEST(ParseVersion, ValidVersionsReadAsNumbers) {
  struct Case {
    const char* text;
    VersionNumber expected;
  };
  // Leading zeros are dropped rather than refused, and a part may be as large as 64 unsigned bits
  // hold, which is the value in the last case.
  const Case cases[] = {
      {"0.3.4", {{0, 3, 4}}},
      {"0.3.10", {{0, 3, 10}}},
      {"01.002.3", {{1, 2, 3}}},
      {"0.0.0", {{0, 0, 0}}},
      {"18446744073709551615.0.1", {{18446744073709551615ull, 0, 1}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text);
    // This has to stop the test, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseVersion, InvalidVersions) {
  // Exactly three parts made of digits alone are accepted: signs, spaces, a line end and suffixes
  // all fail. The last two cases overflow. 18446744073709551616 is one more than 64 bits hold and
  // must be refused, because wrapping would turn it into 0.
  const char* cases[] = {"0.4",   "1.2.3.4", "v1.2.3",  " 1.2.3", "1.2.3 ", "1.2.3-beta", "1..2",
                         "1.2.",  ".1.2",    "",        "..",     "1.+2.3", "1.-2.3",     "1.2.a",
                         "1.2.3\n", "18446744073709551616.0.0", "0.0.99999999999999999999"};
  for (const char* text : cases) EXPECT_FALSE(parse_version(text).has_value()) << '"' << text << '"';
}

TEST(ParseVersion, ComparesPartByPartAsNumbers) {
  // Compared as text, "0.3.10" would sort before "0.3.4", because '1' comes before '4'. As
  // numbers, 10 is greater than 4.
  EXPECT_GT(*parse_version("0.3.10"), *parse_version("0.3.4"));
  EXPECT_GT(*parse_version("1.0.0"), *parse_version("0.99.99"));
  EXPECT_EQ(*parse_version("01.002.3"), *parse_version("1.2.3"));
  EXPECT_LT(*parse_version("0.3.4"), *parse_version("0.4.0"));
}

TEST(ApiVersionResponse, AcceptedForms) {
  struct Case {
    const char* body;
    ApiVersionResponse expected;
  };
  // A null description and an absent one read the same, unknown keys are skipped, and an array is
  // read by position. The version is only text at this stage: "x" is accepted here and fails
  // later, when a check parses it as a version number.
  const Case cases[] = {
      {R"({"version":"0.3.5","description":"Fixes"})", {"0.3.5", "Fixes"}},
      {R"({"version":"0.3.5"})", {"0.3.5", std::nullopt}},
      {R"({"description":null,"version":"x","channel":"stable","version_2":1})", {"x", std::nullopt}},
      {R"(["0.3.5","Fixes"])", {"0.3.5", "Fixes"}},
      {R"(["0.3.5",null])", {"0.3.5", std::nullopt}},
      {" \n{\"version\":\"1.0.0\"}\r\n", {"1.0.0", std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_api_version_response(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.body;
  }
}

TEST(ApiVersionResponse, RefusedForms) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The column is where reading stopped, counted from 1. In the first case the opening brace is
  // column 1, the first key and its value run to column 18, the comma is 19, and the second key's
  // closing quote is 28.
  const Case cases[] = {
      {R"({"version":"1.0.0","version":"2.0.0"})", "duplicate field `version` at line 1 column 28"},
      {R"({"description":"a","description":"b","version":"1.0.0"})",
       "duplicate field `description` at line 1 column 32"},
      {R"({"description":"a"})", "missing field `version` at line 1 column 19"},
      {R"({"version":3})", "invalid type: integer `3`, expected a string at line 1 column 12"},
      {R"({"version":"1.0.0","description":5})", "invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"(["1.0.0"])", "invalid length 1, expected struct ApiVersionResponse with 2 elements at line 1 column 9"},
      {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct ApiVersionResponse at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":"1.0.0"} x)", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_api_version_response(c.body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error(), c.error) << c.body;
  }
}

TEST(UpdateCacheForm, PrettyTextWithNullForMissingValues) {
  EXPECT_EQ(update_cache_text({"0.3.5", "Fixes \"quotes\"", kNow}),
            cache_text("\"0.3.5\"", R"("Fixes \"quotes\"")", kNow));
  // An empty cache still writes all three keys, each as null.
  EXPECT_EQ(update_cache_text({}),
            "{\n  \"latest_version\": null,\n  \"description\": null,\n  \"last_checked\": null\n}");
}

TEST(UpdateCacheForm, LenientReading) {
  struct Case {
    const char* label;
    std::string text;
    UpdateCache expected;
  };
  // One bad value discards the whole cache, not just its own field: with last_checked at -1 the
  // good latest_version is lost too. The result equals an empty cache, which counts as never
  // checked, so a damaged file leads to a new check instead of an error.
  const Case cases[] = {
      {"written form", cache_text("\"0.3.5\"", "\"d\"", 12), {"0.3.5", "d", 12}},
      {"missing keys", R"({"last_checked":7})", {std::nullopt, std::nullopt, 7}},
      {"unknown keys", R"({"latest_version":"1.0.0","extra":[1,2]})", {"1.0.0", std::nullopt, std::nullopt}},
      {"empty object", "{}", {}},
      {"not JSON", "{\"latest_version\":", {}},
      {"wrong type", R"({"latest_version":"1.0.0","last_checked":-1})", {}},
      {"repeated key", R"({"latest_version":"1.0.0","latest_version":"2.0.0"})", {}},
      {"not an object", "[]", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(update_cache_from_text(c.text), c.expected) << c.label;
}

TEST(UpdateDueRule, SeventyTwoHoursAfterTheLastCheck) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> last_checked;
    bool due;
  };
  // 72 hours are 259,200 seconds, and the limit itself is already due while one second less is
  // not. A time in the future is due as well; otherwise a clock that once ran ahead would hold
  // back checks until real time caught up with it.
  const Case cases[] = {
      {"never checked", std::nullopt, true},
      {"just checked", kNow, false},
      {"259,199 s ago", kNow - 259'199, false},
      {"259,200 s ago", kNow - 259'200, true},
      {"long ago", 0, true},
      {"one second in the future", kNow + 1, true},
      {"far in the future", 18446744073709551615ull, true},
  };
  for (const auto& c : cases) {
    const UpdateCache cache{.latest_version = {}, .description = {}, .last_checked = c.last_checked};
    EXPECT_EQ(is_update_check_due(cache, kNow), c.due) << c.label;
  }
}

TEST(UpdateRequest, AddressOfTheBuildsMachine) {
  // The expected architecture is read from the running kernel, for example x86_64, so the address
  // can be checked without fixing one machine type in the test.
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(release_arch(), std::string_view(machine.machine));
  EXPECT_EQ(update_request_url("https://api.example.org"),
            "https://api.example.org/api/app-version?platform=linux&arch=" + std::string(machine.machine));
  // A source build has no endpoint; a release build's is HTTPS without a trailing slash.
  if (!release_base_url().empty()) {
    EXPECT_TRUE(release_base_url().starts_with("https://")) << release_base_url();
    EXPECT_FALSE(release_base_url().ends_with("/")) << release_base_url();
  }
  // A config that sets no address uses the build's own endpoint, so a test has to set base_url to
  // stay on the loopback server.
  EXPECT_EQ(UpdateCheckConfig{}.base_url, release_base_url());
}

// A data folder of its own and a loopback server answering the release path from
// www/api/app-version.
class UpdateCheck : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so www has its path. The folder must exist
  // before reply_with writes into it, because opening an ofstream does not create folders. Plain
  // HTTP to the loopback server is refused unless the switch is on.
  UpdateCheck() {
    fs::create_directories(www / "api");
    server = std::make_unique<testing::LoopbackHttpServer>(www);
    set_loopback_plain_http_for_testing(true);
  }
  // The switch is not part of the fixture and would stay on for later tests in the same process.
  ~UpdateCheck() override { set_loopback_plain_http_for_testing(false); }

  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // the next request reads the complete reply. Each call replaces the reply before it.
  void reply_with(std::string_view body) { std::ofstream(www / "api" / "app-version", std::ios::trunc) << body; }

  // The mode becomes the first part of the address, as in /ok/api/app-version, and selects how the
  // server behaves: "missing" answers 404, "chunked" states no length, "late" answers too late.
  UpdateCheckConfig config(std::string_view mode, std::uint64_t now = kNow) const {
    return UpdateCheckConfig{.base_url = server->base(mode), .clock = fixed_clock(now)};
  }

  // The path lies below XDG_DATA_HOME, which data_home points into the temporary folder, so the
  // user's own cache is never touched. A failed ASSERT in here leaves only this helper; the
  // calling test goes on.
  void put_cache(const std::string& text) const {
    ASSERT_TRUE(ensure_private_dir(update_cache_path().parent_path()).has_value());
    std::ofstream(update_cache_path(), std::ios::trunc) << text;
  }
  // A file that cannot be read gives a marker text, so a comparison fails with a readable message.
  static std::string cache_on_disk() { return read_file(update_cache_path()).value_or("<missing>"); }

  // The order of these members matters. data_home and www are built from temp, and shell from
  // recorder. Destruction runs backwards, so the server is gone before the folder it serves from
  // is removed.
  testing::TempDir temp;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (temp / "data").string()};
  fs::path www = temp / "www";
  std::unique_ptr<testing::LoopbackHttpServer> server;
  testing::RecordingShell recorder;
  Shell shell = recorder.shell();
};

TEST_F(UpdateCheck, SameVersionWithoutDescription) {
  reply_with(R"({"version":"0.3.4"})");
  const auto status = check_for_update(config("ok"));
  ASSERT_TRUE(status.has_value()) << status.error();
  // The missing description is an empty string in the status but null in the cache, as the
  // comparison of the file below shows.
  EXPECT_EQ(*status, (UpdateStatus{.update_available = false,
                                   .latest_version = "0.3.4",
                                   .description = "",
                                   .current_version = "0.3.4",
                                   .managed_by_store = false}));
  EXPECT_EQ(cache_on_disk(), cache_text("\"0.3.4\"", "null", kNow));
  // The mask keeps just the permission bits, which must be 0600: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(fs::status(update_cache_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0], "/ok/api/app-version?platform=linux&arch=" + std::string(release_arch()) + " -");
}

TEST_F(UpdateCheck, NewerVersionComparesAsNumbers) {
  reply_with(R"({"version":"0.3.10","description":"Faster export"})");
  const auto status = check_for_update(config("ok"));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->update_available);
  EXPECT_EQ(status->latest_version, "0.3.10");
  EXPECT_EQ(status->description, "Faster export");
  EXPECT_EQ(cache_on_disk(), cache_text("\"0.3.10\"", "\"Faster export\"", kNow));
  // Reading the cache back rebuilds the status the check returned, so the version and description
  // on disk are enough to show the result later.
  EXPECT_EQ(read_update_status(), *status);
}

TEST_F(UpdateCheck, FailuresLeaveTheCacheAlone) {
  // The recorded time of 100 is far from the clock used below, so a failed check that saved
  // anything would change this text. Leaving the time alone also keeps the check due, and the next
  // pass tries again.
  const std::string earlier = cache_text("\"0.3.5\"", "\"old\"", 100);
  put_cache(earlier);
  struct Case {
    const char* label;
    const char* mode;
    const char* body;
    std::string error;
  };
  const std::string url_tail = "/api/app-version?platform=linux&arch=" + std::string(release_arch());
  // The bodies for 404 and 503 are valid replies with a newer version, so these cases pass only if
  // the HTTP status is judged before the body. An empty error means that just the start of the
  // message is compared.
  const Case cases[] = {
      {"404", "missing", R"({"version":"9.9.9"})",
       "Could not check for updates: HTTP 404 Not Found from " + server->base("missing") + url_tail},
      {"503", "unavailable", R"({"version":"9.9.9"})",
       "Could not check for updates: HTTP 503 Service Unavailable from " + server->base("unavailable") + url_tail},
      {"two-part version", "ok", R"({"version":"0.4"})", std::string(kUpdateInvalidVersion)},
      {"prefixed version", "ok", R"({"version":"v1.2.3"})", std::string(kUpdateInvalidVersion)},
      {"duplicate key", "ok", R"({"version":"1.0.0","version":"2.0.0"})",
       "Invalid update response: duplicate field `version` at line 1 column 28"},
      {"not JSON", "ok", "<html>", "Invalid update response: expected value at line 1 column 1"},
      {"cut off body", "drop", R"({"version":"9.9.9","description":"a longer text"})", ""},
  };
  for (const auto& c : cases) {
    reply_with(c.body);
    const auto status = check_for_update(config(c.mode, kNow + 1'000'000));
    ASSERT_FALSE(status.has_value()) << c.label;
    if (c.error.empty())
      EXPECT_TRUE(status.error().starts_with("Invalid update response: ")) << c.label << ": " << status.error();
    else
      EXPECT_EQ(status.error(), c.error) << c.label;
    EXPECT_EQ(cache_on_disk(), earlier) << c.label;
  }
}

// A reply is read up to 64 KiB, with or without a stated length; one byte more fails the
// check and leaves the cache alone.
TEST_F(UpdateCheck, AReplyLongerThanTheLimitFailsTheCheck) {
  const std::string reply = R"({"version":"0.3.9"})";
  // JSON allows spaces before a value, so padding changes the length and not the meaning. The
  // reply has 19 characters, which takes 65,517 spaces to reach 65,536 bytes; the longer text has
  // 65,537.
  const std::string fits = std::string(kUpdateReplyLimit - reply.size(), ' ') + reply;
  const std::string over = " " + fits;
  struct Case {
    const char* label;
    const char* mode;
    const std::string& body;
    bool ok;
  };
  const Case cases[] = {
      {"stated length, at the limit", "ok", fits, true},
      {"no stated length, at the limit", "chunked", fits, true},
      {"stated length, one byte over", "ok", over, false},
      {"no stated length, one byte over", "chunked", over, false},
  };
  for (const auto& c : cases) {
    // With the old file gone, the existence test at the end of the pass shows whether this check
    // wrote a cache.
    fs::remove(update_cache_path());
    reply_with(c.body);
    const auto status = check_for_update(config(c.mode));
    EXPECT_EQ(status.has_value(), c.ok) << c.label;
    // The error may be read only from a failed result. If an oversized reply were accepted, the
    // EXPECT above would report it and this block would be skipped.
    if (!c.ok && !status) {
      EXPECT_EQ(status.error(), "Invalid update response: The reply is longer than 65536 bytes") << c.label;
    }
    EXPECT_EQ(fs::exists(update_cache_path()), c.ok) << c.label;
  }
}

TEST_F(UpdateCheck, AnswerAfterElevenSecondsTimesOut) {
  reply_with(R"({"version":"9.9.9"})");
  const auto started = SteadyClock::now();
  const auto status = check_for_update(config("late"));
  const auto took = SteadyClock::now() - started;
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("Could not check for updates: ")) << status.error();
  EXPECT_NE(status.error().find("timed out"), std::string::npos) << status.error();
  // The two bounds bracket a limit of ten seconds. The upper one stays below the eleven seconds of
  // the answer, which shows that the check gave up by itself and did not wait for the reply.
  EXPECT_GE(took, std::chrono::milliseconds(9'900));
  EXPECT_LT(took, std::chrono::milliseconds(10'900));
  EXPECT_FALSE(fs::exists(update_cache_path()));
}

TEST_F(UpdateCheck, UntrustedCertificateAndPlainHttpAreRefused) {
  testing::TestCertificate certificate;
  ASSERT_TRUE(testing::make_self_signed_certificate(temp.path(), certificate));
  reply_with(R"({"version":"9.9.9"})");
  // This second server serves the same folder over TLS with a certificate that no authority
  // vouches for, so the valid reply behind it must not be reached.
  const testing::LoopbackHttpServer tls(www, certificate.cert, certificate.key);
  const auto refused = check_for_update(UpdateCheckConfig{.base_url = tls.base("ok")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Could not check for updates: ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

  // The address and the reply are ones that work in other tests, so the switch alone causes the
  // refusal. The message speaks of starting the check, and the empty request list below confirms
  // that the server was never asked.
  set_loopback_plain_http_for_testing(false);
  const auto plain = check_for_update(config("ok"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().starts_with("Could not start the update check: ")) << plain.error();
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(fs::exists(update_cache_path()));
}

TEST_F(UpdateCheck, CacheThatCannotBeWrittenDoesNotFailTheCheck) {
  fs::create_directories(temp / "data");
  // A regular file now occupies the name of the cache's folder, so that folder cannot be created.
  // The check must still report the newer version, since saving it is secondary.
  std::ofstream(temp / "data" / "tovalmie") << "a file where the data folder should be";
  reply_with(R"({"version":"0.3.5"})");
  const auto status = check_for_update(config("ok"));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->update_available);
}

TEST_F(UpdateCheck, CachedStatusNeverAsksTheNetwork) {
  struct Case {
    const char* label;
    std::optional<std::string> cache;
    UpdateStatus expected;
  };
  // Without a cached version the current one stands in for it, so there is no update to offer.
  // Text that is no version number, like "nightly", is shown as it is but never counts as newer.
  // The time 5 makes these caches long overdue, yet reading them must not start a check.
  const Case cases[] = {
      {"no cache", std::nullopt, {false, "0.3.4", "", "0.3.4", false}},
      {"corrupt cache", "{", {false, "0.3.4", "", "0.3.4", false}},
      {"description only", R"({"description":"d"})", {false, "0.3.4", "d", "0.3.4", false}},
      {"newer", cache_text("\"0.3.10\"", "\"n\"", 5), {true, "0.3.10", "n", "0.3.4", false}},
      {"same", cache_text("\"0.3.4\"", "null", 5), {false, "0.3.4", "", "0.3.4", false}},
      {"older", cache_text("\"0.2.9\"", "null", 5), {false, "0.2.9", "", "0.3.4", false}},
      {"a word", cache_text("\"nightly\"", "null", 5), {false, "nightly", "", "0.3.4", false}},
  };
  for (const auto& c : cases) {
    fs::remove(update_cache_path());
    if (c.cache) put_cache(*c.cache);
    EXPECT_EQ(read_update_status(), c.expected) << c.label;
    EXPECT_EQ(get_update_status(), serialize_update_status(c.expected)) << c.label;
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateCheck, ForcedCheckRunsWhenNotDueAndSendsNoEvent) {
  put_cache(cache_text("\"0.3.4\"", "null", kNow - 10));
  // This confirms the starting point: ten seconds after the last check the due rule says no, so
  // the request counted below was sent in spite of it.
  ASSERT_FALSE(update_check_due(config("ok")));
  reply_with(R"({"version":"0.3.9","description":"New"})");
  const auto reply = force_check_update(config("ok"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply,
            R"({"update_available":true,"latest_version":"0.3.9","description":"New",)"
            R"("current_version":"0.3.4","managed_by_store":false})");
  EXPECT_EQ(server->requests().size(), 1u);
  // The caller of a forced check gets the result as the return value, so no event announces it a
  // second time.
  EXPECT_TRUE(recorder.snapshot().empty());
  EXPECT_EQ(cache_on_disk(), cache_text("\"0.3.9\"", "\"New\"", kNow));

  reply_with(R"({"version":"0.3"})");
  const auto failed = force_check_update(config("ok"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kUpdateInvalidVersion);
}

// Without an endpoint every way into a check answers at once that checks are not set up,
// and none sends a request or touches the cache.
TEST_F(UpdateCheck, WithoutAnEndpointNothingIsAsked) {
  reply_with(R"({"version":"9.9.9"})");
  const UpdateCheckConfig none{.base_url = "", .clock = fixed_clock(kNow)};
  const auto status = check_for_update(none);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Update checks are not set up in this build");
  const auto forced = force_check_update(none);
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error(), "Update checks are not set up in this build");
  startup_update_check(shell, none);
  int waits = 0;
  // The wait would allow two passes and refuse the third, so the call ends even if the task does
  // enter its loop.
  periodic_update_check(shell, [&](std::chrono::seconds) { return ++waits <= 2; }, none);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(fs::exists(update_cache_path()));
  EXPECT_TRUE(recorder.snapshot().empty());
}

TEST_F(UpdateCheck, StartupTaskChecksOnlyWhenDueAndAnnouncesOnlyNewer) {
  struct Case {
    const char* label;
    std::optional<std::string> cache;
    const char* body;
    std::size_t requests;
    bool event;
  };
  // The number is the requests expected and the flag is whether an event follows. An equal
  // version, an older one and a failure each cost a request but stay silent. The last case has a
  // newer version in its cache, yet sends and announces nothing because it is not due.
  const Case cases[] = {
      {"never checked, newer", std::nullopt, R"({"version":"0.4.0"})", 1, true},
      {"checked 72 h ago, newer", cache_text("null", "null", kNow - 259'200), R"({"version":"0.4.0"})", 1, true},
      {"checked in the future, newer", cache_text("null", "null", kNow + 60), R"({"version":"0.4.0"})", 1, true},
      {"never checked, same", std::nullopt, R"({"version":"0.3.4"})", 1, false},
      {"never checked, older", std::nullopt, R"({"version":"0.3.3"})", 1, false},
      {"never checked, failure", std::nullopt, R"({"version":"x"})", 1, false},
      {"checked an hour ago", cache_text("\"0.4.0\"", "null", kNow - 3'600), R"({"version":"0.4.0"})", 0, false},
  };
  for (const auto& c : cases) {
    fs::remove(update_cache_path());
    if (c.cache) put_cache(*c.cache);
    // The recorder keeps its events from case to case, so it is emptied here. The server's list
    // keeps growing instead, and the count taken next serves as the base for the difference.
    recorder.events.clear();
    const auto before = server->requests().size();
    reply_with(c.body);
    startup_update_check(shell, config("ok"));
    EXPECT_EQ(server->requests().size() - before, c.requests) << c.label;
    const auto events = recorder.snapshot();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u) << c.label;
      EXPECT_EQ(events[0].name, "update-available") << c.label;
      EXPECT_EQ(events[0].payload,
                R"({"update_available":true,"latest_version":"0.4.0","description":"",)"
                R"("current_version":"0.3.4","managed_by_store":false})")
          << c.label;
    } else {
      EXPECT_TRUE(events.empty()) << c.label;
    }
  }
}

TEST_F(UpdateCheck, NoWindowStillWritesTheCache) {
  reply_with(R"({"version":"0.4.0"})");
  // A default Shell has no window to send to. The check must still run and save its result, so
  // that the update can be shown later from the cache.
  startup_update_check(Shell{}, config("ok"));
  EXPECT_EQ(cache_on_disk(), cache_text("\"0.4.0\"", "null", kNow));
}

TEST_F(UpdateCheck, HourlyTaskWaitsFirstAndChecksWhenDue) {
  reply_with(R"({"version":"0.4.0"})");
  std::vector<std::chrono::seconds> waits;
  std::vector<std::size_t> requests_at_wait;
  // Each call notes the period and how many requests had been sent by then. It returns true three
  // times and false on the fourth call, which ends the loop after three passes.
  const UpdateWait wait = [&](std::chrono::seconds period) {
    waits.push_back(period);
    requests_at_wait.push_back(server->requests().size());
    return waits.size() <= 3;
  };
  // Three passes: the first finds no check on record, the later ones find it fresh.
  periodic_update_check(shell, wait, config("ok"));
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(4, std::chrono::seconds(3'600)));
  // The 0 shows that the task waits before its first check. The first pass sends one request and
  // records kNow; the next two run at the same fixed time, find that record fresh and add nothing.
  EXPECT_EQ(requests_at_wait, (std::vector<std::size_t>{0, 1, 1, 1}));
  EXPECT_EQ(recorder.named("update-available").size(), 1u);

  // A pass 72 hours on checks again.
  const UpdateWait once = [n = 0](std::chrono::seconds) mutable { return n++ == 0; };
  periodic_update_check(shell, once, config("ok", kNow + 259'200));
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(recorder.named("update-available").size(), 2u);
}

TEST_F(UpdateCheck, TasksRunOnTheRuntimeAndLetItShutDown) {
  reply_with(R"({"version":"0.4.0"})");
  const Runtime runtime = make_runtime();
  const UpdateTasks tasks = start_update_tasks(runtime, shell, config("ok"));
  // The startup check runs on the runtime's own threads, so the test polls for its event. The
  // deadline turns a lost event into a failed expectation instead of an endless loop.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (recorder.snapshot().empty() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recorder.named("update-available").size(), 1u);
  // The hourly task is waiting out its first hour; stopping it ends that wait.
  EXPECT_EQ(server->requests().size(), 1u);
  stop_update_tasks(tasks);
  // Five seconds are far less than the hourly wait, so success here means that the wait was really
  // cut short. The request count below shows that stopping did not set off one more check.
  EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(5)));
  EXPECT_EQ(server->requests().size(), 1u);
}

}  // namespace
}  // namespace tovalmie
