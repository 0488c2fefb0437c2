// The whole download of the Medium model: fallback, verification, extraction, events,
// cancellation and the registry.
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/models.h"
#include "model_manager/download_fixture.h"
#include "support/test_archive.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::noise;
using testing::TarEntry;
using testing::TarType;

constexpr std::string_view kArchive = "parakeet-v3-int8.tar.gz";

// Builds a small valid archive in the served folder and puts its hash into sources, so a plain
// download passes verification. A test that rewrites the archive and wants it accepted must set
// archive_sha256 again.
class DownloadModel : public testing::DownloadTest {
 protected:
  DownloadModel() {
    // Noise does not compress, so its 3000 bytes keep the archive longer than the 1000-byte prefix
    // some tests use as a partial file.
    testing::write_tar_gz(www / kArchive, {{"parakeet-v3-int8/", TarType::Folder},
                                           {"parakeet-v3-int8/encoder.onnx", TarType::File, noise(3000, 2)},
                                           {"parakeet-v3-int8/vocab.txt", TarType::File, "a\nb\n"}});
    archive = content_of(www / kArchive);
    sources.archive_sha256 = sha256_of(www / kArchive);
  }

  // The mode becomes the first part of the URL path and picks how the server answers, as in
  // /missing/parakeet-v3-int8.tar.gz. The primary address must come first, because addresses are
  // tried in list order.
  void serve_from(std::string_view primary_mode, std::string_view mirror_mode) {
    sources.archive_urls = {server->url(primary_mode, kArchive), server->url(mirror_mode, kArchive)};
  }
  std::expected<void, std::string> download() { return download_model(shell, registry, kMediumModelId, sources); }

  ModelSources sources;
  std::string archive;
  // These paths are built from models, a base class member, which is ready before the members here
  // are initialised.
  fs::path folder = models / "parakeet-v3-int8";
  fs::path partial = models / "parakeet-v3-int8.tar.gz.partial";
};

TEST_F(DownloadModel, MissingPrimaryFallsBackToTheMirrorAndResumes) {
  // The prefix is cut from the real archive, so the resumed bytes complete a file with the right
  // hash.
  put(partial, archive.substr(0, 1000));
  serve_from("missing", "ok");
  const auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();

  // Both requests start at byte 1000: the 404 from the first address left the partial file as it
  // was, and the mirror continued from it.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"/missing/parakeet-v3-int8.tar.gz bytes=1000-",
                                                          "/ok/parakeet-v3-int8.tar.gz bytes=1000-"}));
  EXPECT_EQ(content_of(folder / "vocab.txt"), "a\nb\n");
  EXPECT_EQ(content_of(folder / "encoder.onnx"), noise(3000, 2));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(models / "parakeet-v3-int8.extracting"));
  EXPECT_FALSE(download_in_progress(registry, kMediumModelId));
  EXPECT_NE(log_text().find("[WARN][tovalmie::model_manager] Model download from " + sources.archive_urls[0] +
                            " failed (Download failed: HTTP 404 Not Found); trying fallback"),
            std::string::npos)
      << log_text();

  const auto events = recorder.snapshot();
  ASSERT_GE(events.size(), 2u);
  // The payload is itself JSON, so the id arrives with its quotes.
  EXPECT_EQ(events.back(), (testing::EmittedEvent{"model-download-complete", "\"parakeet-tdt-0.6b-v3\""}));
  const std::regex progress(R"(\{"downloaded":\d+,"id":"parakeet-tdt-0\.6b-v3","total":\d+\})");
  // Leaves out the last event, the completion. Adding to i avoids subtracting from an unsigned
  // size.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "model-download-progress");
    EXPECT_TRUE(std::regex_match(events[i].payload, progress)) << events[i].payload;
  }
  const std::string size = std::to_string(archive.size());
  // The last progress event counts the whole file, including the 1000 bytes that were already on
  // disk.
  EXPECT_EQ(events[events.size() - 2].payload,
            "{\"downloaded\":" + size + ",\"id\":\"parakeet-tdt-0.6b-v3\",\"total\":" + size + "}");
}

TEST_F(DownloadModel, MismatchOnBothAddressesDeletesEachPartialFile) {
  // A well-formed archive with other content, so the mirror fails on its hash and not on reading.
  testing::write_tar_gz(www / "mirror" / kArchive, {{"other/file", TarType::File, "other"}});
  sources.archive_urls = {server->url("corrupt", kArchive), server->url("ok", "mirror/parakeet-v3-int8.tar.gz")};
  const auto result = download();
  ASSERT_FALSE(result.has_value());
  // The hash shown is that of the mirror's file: when both addresses fail, the caller gets the
  // error of the last one.
  EXPECT_EQ(result.error(), "Checksum mismatch for model parakeet-tdt-0.6b-v3: expected " + sources.archive_sha256 +
                                ", got " + sha256_of(www / "mirror" / kArchive));
  // The mirror started from zero: the first partial file was already gone.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"/corrupt/parakeet-v3-int8.tar.gz -",
                                                          "/ok/mirror/parakeet-v3-int8.tar.gz -"}));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(recorder.named("model-download-complete").empty());
}

// Cancels a running download at two points. Cancelling must end the whole call, not only the
// current address, and must keep the bytes received so far.
TEST_F(DownloadModel, CancelEndsTheDownloadWithoutFallbackAndRefusesASecondWriter) {
  struct Case {
    const char* label;
    const char* mode;
    // 1000 means a partial file of that size is put in place first and must stay unchanged. 0
    // stands for half the archive, whose size is known only at run time.
    std::size_t partial_after;
  };
  for (const Case& c : {Case{"before the first byte", "stallhead", 1000}, Case{"during a stall", "stallmid", 0}}) {
    fs::remove(partial);
    if (c.partial_after == 1000) put(partial, archive.substr(0, 1000));
    serve_from(c.mode, "ok");
    // The server's request list grows across both cases, so counts are taken relative to this
    // value.
    const auto before = server->requests().size();
    std::expected<void, std::string> result;
    std::thread worker([&] { result = download(); });
    // Waiting for the request and then for the file size makes sure the worker is in the middle of
    // its download before the second call and the cancel.
    wait_for_requests(before + 1);
    const std::size_t expected_partial = c.partial_after != 0 ? c.partial_after : archive.size() / 2;
    wait_for_size(partial, expected_partial);

    const auto second = download();
    ASSERT_FALSE(second.has_value()) << c.label;
    EXPECT_EQ(second.error(), "Model parakeet-tdt-0.6b-v3 is already being downloaded") << c.label;
    // The refused call must not remove the entry that belongs to the running download, or the
    // cancel below would find nothing.
    EXPECT_TRUE(download_in_progress(registry, kMediumModelId)) << c.label;

    const auto asked = Clock::now();
    EXPECT_TRUE(cancel_model_download(registry, kMediumModelId)) << c.label;
    // The worker writes result, so it is read only after the join.
    worker.join();
    // The server is stalling, so a prompt return shows that the cancel interrupts the wait for
    // data.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5)) << c.label;
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), "Download cancelled") << c.label;
    EXPECT_EQ(server->requests().size(), before + 1) << c.label << ": the mirror was tried";
    EXPECT_EQ(fs::file_size(partial), expected_partial) << c.label;
    EXPECT_FALSE(download_in_progress(registry, kMediumModelId)) << c.label;
  }
}

TEST_F(DownloadModel, UnsafeArchiveKeepsItsFilesAndTheNextAddressRestartsAfter416) {
  testing::write_tar_gz(www / kArchive, {{"parakeet-v3-int8/vocab.txt", TarType::File, "v"},
                                         {"../escaped", TarType::File, "x"}});
  // The new hash lets the archive pass verification, so the failure comes from extraction.
  sources.archive_sha256 = sha256_of(www / kArchive);
  const auto size = fs::file_size(www / kArchive);
  serve_from("ok", "ok");
  const auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Tar entry contains unsafe path: ../escaped");
  // The first address delivers the full file, whose extraction fails, and the partial file stays.
  // The second address is therefore asked for bytes from the very end, which no server can supply,
  // and the download starts again without a range.
  EXPECT_EQ(server->requests(),
            (std::vector<std::string>{"/ok/parakeet-v3-int8.tar.gz -",
                                      "/ok/parakeet-v3-int8.tar.gz bytes=" + std::to_string(size) + "-",
                                      "/ok/parakeet-v3-int8.tar.gz -"}));
  // Unlike a hash mismatch, an extraction failure keeps the downloaded file.
  EXPECT_EQ(fs::file_size(partial), size);
  EXPECT_TRUE(fs::exists(models / "parakeet-v3-int8.extracting"));
  EXPECT_FALSE(fs::exists(models / "escaped"));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadModel, InstalledModelRepliesAtOnceAndStillAnnouncesCompletion) {
  // An empty folder is enough: the model counts as installed when its folder exists, whatever it
  // holds.
  fs::create_directories(folder);
  serve_from("ok", "ok");
  ASSERT_TRUE(download().has_value());
  EXPECT_TRUE(server->requests().empty());
  // The list is compared whole, so a progress event would fail the test.
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<testing::EmittedEvent>{{"model-download-complete", "\"parakeet-tdt-0.6b-v3\""}}));
}

TEST_F(DownloadModel, UnknownIdsRegisterNothing) {
  serve_from("ok", "ok");
  for (const std::string id : {"whisper-large", "../parakeet-v3-int8", ""}) {
    const auto result = download_model(shell, registry, id, sources);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), "Unknown model: " + id);
    // A refused id must leave no entry behind, since an entry is what marks a download as running.
    EXPECT_TRUE(registry.downloads.empty()) << id;
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(recorder.snapshot().empty());
}

// A build without the release's hosts: both models in turn, each failing at once with the
// cause, nothing written beside the models folder, nothing asked of any server.
TEST_F(DownloadModel, AModelWithoutAnAddressFailsAtOnceSayingSo) {
  struct Case {
    std::string_view id;
    std::string_view name;
  };
  // With no hosts given, neither model has an address to try.
  const ModelSources none = model_sources_from_hosts({});
  for (const Case c : {Case{kMediumModelId, "Parakeet V3 \xC2\xB7 Medium quality"},
                       Case{kQualityModelId, "Parakeet V3 \xC2\xB7 High quality"}}) {
    const auto result = download_model(shell, registry, c.id, none);
    ASSERT_FALSE(result.has_value()) << c.id;
    // The message to the user has the display name, while the log line checked below has the id.
    EXPECT_EQ(result.error(), fmt::format("This build cannot download {}: no download address was set when it "
                                          "was built",
                                          c.name));
    EXPECT_TRUE(registry.downloads.empty()) << c.id;
  }
  // No partial file and no extraction folder may be created before the address is known to be
  // missing.
  EXPECT_TRUE(fs::is_empty(models));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(recorder.snapshot().empty());
  EXPECT_NE(log_text().find("Model download failed for parakeet-tdt-0.6b-v3: This build cannot download"),
            std::string::npos)
      << log_text();
}

TEST_F(DownloadModel, WithoutAMainWindowTheDownloadStillSucceeds) {
  int attempts = 0;
  Shell windowless;
  // Each event fails to be delivered. The download must carry on, because events only report on
  // it.
  windowless.emit = [&](std::string_view, std::string_view) -> std::expected<void, std::string> {
    ++attempts;
    return std::unexpected("no window named main");
  };
  // Runs the task at once on the calling thread, so no event loop is needed.
  windowless.run_on_main = [](std::function<void()> task) { task(); };
  serve_from("ok", "ok");
  ASSERT_TRUE(download_model(windowless, registry, kMediumModelId, sources).has_value());
  EXPECT_TRUE(fs::exists(folder / "vocab.txt"));
  EXPECT_GE(attempts, 2);  // the final progress event and the completion
}

}  // namespace
}  // namespace tovalmie
