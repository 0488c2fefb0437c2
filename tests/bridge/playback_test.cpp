// Meeting audio through the bridge: which files are served and which bytes.
#include "bridge/playback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "bridge/bridge_harness.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::BridgeThread;
using testing::http_request;

// A header that cannot be read as one forward range is ignored and the whole file is the answer. A
// well-formed range that selects no byte is Unsatisfiable: "bytes=100-" of 100 bytes starts one
// past the last offset, 99.
TEST(RangeHeader, AnswersEachForm) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeAnswer::Kind kind;
    // Both ends are inclusive, so "bytes=-5" of 100 bytes gives 95 to 99. Rows of the other kinds
    // leave the zeros, which are not compared.
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  const Case cases[] = {
      {"", 100, RangeAnswer::Whole},
      {"bytes=0-", 100, RangeAnswer::Partial, 0, 99},
      {"bytes=10-19", 100, RangeAnswer::Partial, 10, 19},
      {"bytes=90-200", 100, RangeAnswer::Partial, 90, 99},  // an end past the file is cut
      {"bytes=-5", 100, RangeAnswer::Partial, 95, 99},
      {"bytes=-500", 100, RangeAnswer::Partial, 0, 99},
      {"bytes=99-99", 100, RangeAnswer::Partial, 99, 99},
      {"bytes=100-", 100, RangeAnswer::Unsatisfiable},
      {"bytes=150-160", 100, RangeAnswer::Unsatisfiable},
      {"bytes=-0", 100, RangeAnswer::Unsatisfiable},
      {"bytes=0-", 0, RangeAnswer::Unsatisfiable},
      {"bytes=0-1,5-6", 100, RangeAnswer::Whole},  // two ranges
      {"bytes=19-10", 100, RangeAnswer::Whole},     // backwards: ignored
      {"bytes=a-b", 100, RangeAnswer::Whole},
      {"bytes=5", 100, RangeAnswer::Whole},
      {"items=0-5", 100, RangeAnswer::Whole},
      {"bytes=99999999999999999999-", 100, RangeAnswer::Whole},  // too large to be a number
  };
  for (const Case& c : cases) {
    const RangeAnswer answer = answer_range(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind) << c.header;
    if (c.kind == RangeAnswer::Partial) {
      EXPECT_EQ(answer.first, c.first) << c.header;
      EXPECT_EQ(answer.last, c.last) << c.header;
    }
  }
}

// A plain text prefix test would accept "/d/meetings-evil" for the folder "/d/meetings". The
// folder is not inside itself, and a trailing slash on it changes nothing.
TEST(PlaybackScope, ComparesWholeComponents) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/d/meetings", "/d/meetings/a/mic.wav", true},
      {"/d/meetings", "/d/meetings-evil/mic.wav", false},
      {"/d/meetings", "/d/meetings", false},
      {"/d/meetings", "/d/meet", false},
      {"/d/meetings", "/d", false},
      {"/d/meetings/", "/d/meetings/x.wav", true},
      {"/", "/x.wav", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_within(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

// A data folder with a meeting, a lookalike folder, and files outside the scope.
struct PlaybackTest : ::testing::Test {
  // Declared before the paths built from it, since members are initialized in declaration order.
  testing::TempDir tmp;
  fs::path meetings = tmp / "data" / "meetings";
  std::string audio;  // 100 known bytes

  // Each test gets a fixture of its own, so files that one test adds or scopes that it widens do
  // not reach the next.
  void SetUp() override {
    fs::create_directories(meetings / "2025-01-01 0900 Standup");
    fs::create_directories(tmp / "data" / "meetings-evil");
    // Byte i is 'A' + i % 26, so offset 10 holds 'K' and offset 95 holds 'R'. A slice served from
    // a slightly wrong offset therefore differs from the expected one.
    for (int i = 0; i < 100; ++i) audio += static_cast<char>('A' + i % 26);
    write(meetings / "2025-01-01 0900 Standup" / "meeting.wav", audio);
    write(meetings / "2025-01-01 0900 Standup" / "notes.md", "# notes");
    // Escaping turns "%41" into "%2541". A second decode would look for "100A take.wav", which
    // does not exist.
    write(meetings / "100%41 take.wav", audio);  // a "%" in a name: decoded once, not twice
    write(tmp / "data" / "meetings-evil" / "meeting.wav", audio);
    write(tmp / "secret.wav", audio);
    // Both links lie inside the scope and differ in their targets, so the answer has to depend on
    // where a link leads.
    fs::create_symlink(tmp / "secret.wav", meetings / "link-out.wav");
    fs::create_symlink(meetings / "2025-01-01 0900 Standup" / "meeting.wav", meetings / "link-in.wav");
    ::mkfifo((meetings / "pipe.wav").c_str(), 0600);
  }

  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next step reads it.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // Builds the request target for a path, slashes escaped as well. Dots are left as they are, so a
  // ".." component reaches the bridge for it to resolve.
  static std::string encoded(const fs::path& path) {
    char* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
    std::string out = std::string("/asset/") + escaped;
    g_free(escaped);
    return out;
  }
};

TEST_F(PlaybackTest, ServesOnlyAudioFilesInsideTheScope) {
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  BridgeThread server(dispatcher, BridgeOptions{.assets = {}, .playback_folders = {meetings}});
  const std::string head = "Host: " + server.host() + "\r\nCookie: " + server.cookie() + "\r\n";
  const fs::path meeting = meetings / "2025-01-01 0900 Standup";
  struct Case {
    const char* what;
    std::string target;
    int status;
  };
  // A missing file inside the scope gives 404, while a file that exists outside it gives 403: the
  // "../" rows resolve to secret.wav, which is there. The pipe must be turned away before a
  // blocking open, because opening a FIFO for reading waits for a writer.
  const Case cases[] = {
      {"a track", encoded(meeting / "meeting.wav"), 200},
      {"a link that stays inside", encoded(meetings / "link-in.wav"), 200},
      {"a name with a percent sign", encoded(meetings / "100%41 take.wav"), 200},
      {"a ../ escape", encoded(meeting / ".." / ".." / ".." / "secret.wav"), 403},
      {"an unencoded ../ escape", "/asset/" + (meetings / ".." / ".." / "secret.wav").string(), 403},
      {"a link that points outside", encoded(meetings / "link-out.wav"), 403},
      {"a lookalike folder", encoded(tmp / "data" / "meetings-evil" / "meeting.wav"), 403},
      {"a folder", encoded(meeting), 403},
      {"a folder named like audio", encoded(meetings / "x.wav"), 404},
      {"a file that is not audio", encoded(meeting / "notes.md"), 403},
      {"a named pipe", encoded(meetings / "pipe.wav"), 403},
      {"a missing file", encoded(meeting / "gone.wav"), 404},
      {"a relative path", "/asset/meeting.wav", 403},
      {"an escaped NUL", "/asset/%2Ftmp%2Fa%00.wav", 403},
  };
  for (const Case& c : cases) {
    const auto response = http_request(server.port(), c.target, head);
    EXPECT_EQ(response.status, c.status) << c.what;
    // The files behind the 200 rows hold the same 100 bytes, so one string serves for all of them.
    // A refusal must carry no body.
    if (c.status == 200) {
      EXPECT_EQ(response.body, audio) << c.what;
      EXPECT_EQ(response.header("content-type"), "audio/wav") << c.what;
      EXPECT_EQ(response.header("accept-ranges"), "bytes") << c.what;
    } else {
      EXPECT_EQ(response.body, "") << c.what;
    }
  }

  // A folder added later counts from then on; nothing is ever taken away.
  EXPECT_EQ(http_request(server.port(), encoded(tmp / "secret.wav"), head).status, 403);
  // The added folder directly holds secret.wav, so its answer goes from 403 to 200 on the running
  // server.
  allow_bridge_playback_folder(server.bridge(), tmp.path());
  EXPECT_EQ(http_request(server.port(), encoded(tmp / "secret.wav"), head).status, 200);
  EXPECT_EQ(http_request(server.port(), encoded(meeting / "meeting.wav"), head).status, 200);
}

TEST_F(PlaybackTest, AnswersByteRanges) {
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  BridgeThread server(dispatcher, BridgeOptions{.assets = {}, .playback_folders = {meetings}});
  const std::string target = encoded(meetings / "2025-01-01 0900 Standup" / "meeting.wav");
  const std::string head = "Host: " + server.host() + "\r\nCookie: " + server.cookie() + "\r\n";
  struct Case {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The substr calls follow from the inclusive ends: 10-19 is ten bytes from offset 10. A 416
  // names just the total size, and a request with two ranges gets the whole file with no
  // Content-Range, which header() reports as "".
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-99/100", audio},
      {"bytes=10-19", 206, "bytes 10-19/100", audio.substr(10, 10)},
      {"bytes=-5", 206, "bytes 95-99/100", audio.substr(95)},
      {"bytes=100-", 416, "bytes */100", ""},
      {"bytes=0-1,5-6", 200, "", audio},
  };
  for (const Case& c : cases) {
    const auto response = http_request(server.port(), target, head + "Range: " + c.range + "\r\n");
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    EXPECT_EQ(response.header("accept-ranges"), "bytes") << c.range;
  }
}

TEST_F(PlaybackTest, StreamsALongFileWhole) {
  // Several chunks' worth, with a pattern that shows a lost or repeated chunk.
  std::string big;
  // The pattern repeats every 251 bytes, which shares no factor with a power-of-two chunk size.
  // Losing 65536 bytes, for example, would shift the rest by 25 positions and show in the
  // comparison.
  for (int i = 0; i < 300'000; ++i) big += static_cast<char>(i % 251);
  write(meetings / "long.wav", big);
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  BridgeThread server(dispatcher, BridgeOptions{.assets = {}, .playback_folders = {meetings}});
  const std::string head = "Host: " + server.host() + "\r\nCookie: " + server.cookie() + "\r\n";
  auto whole = http_request(server.port(), encoded(meetings / "long.wav"), head);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "300000");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 300000-byte strings.
  EXPECT_TRUE(whole.body == big);
  // The range starts six bytes before offset 65536 and covers 200000 - 65530 + 1 = 134471 bytes,
  // so it begins and ends away from 64 KiB boundaries.
  auto tail = http_request(server.port(), encoded(meetings / "long.wav"), head + "Range: bytes=65530-200000\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(65530, 200000 - 65530 + 1));
  // HEAD takes the same path to a 200 but must send no body.
  auto headers_only = http_request(server.port(), encoded(meetings / "long.wav"), head, "HEAD");
  EXPECT_EQ(headers_only.status, 200);
  EXPECT_EQ(headers_only.body, "");
}

}  // namespace
}  // namespace tovalmie
