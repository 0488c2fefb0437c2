// The High-quality model: five files through a staging folder, one final rename.
#include <atomic>
#include <thread>

#include "app/commands/models.h"
#include "model_manager/download_fixture.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::noise;

// Fixture that puts five small random files behind the local server and builds a ModelSources
// pointing at them, so that download() runs the real staging, checking and renaming steps. The
// names come from the real catalogue, while sizes and digests are those of the small files.
class FileSet : public testing::DownloadTest {
 protected:
  FileSet() {
    // Small stand-ins for the five files, served under /<mode>/set/<name>.
    for (unsigned i = 0; i < 5; ++i) {
      const std::string name = quality_model_files()[i].name;
      // Sizes run 300, 400, 500, 600 and 700 bytes, so total ends at 2500. With a different size
      // and seed for each file, a mix-up between two of them shows in the contents.
      contents.push_back(noise(300 + 100 * i, 10 + i));
      put(www / "set" / name, contents.back());
      // The digest is computed from the served file on disk, so put() has to run first.
      sources.file_set.push_back({name, contents.back().size(), sha256_of(www / "set" / name)});
      total += contents.back().size();
    }
    serve_from("ok");
  }

  // Changes the address only. A test can switch the server's behaviour between two attempts while
  // the expected sizes and digests stay the same.
  void serve_from(std::string_view mode) { sources.file_set_base_url = server->base(mode) + "/set"; }
  void stage(unsigned i, const std::string& content) { put(staging / sources.file_set[i].name, content); }
  std::expected<void, std::string> download() { return download_model(shell, registry, kQualityModelId, sources); }
  std::vector<std::uint64_t> progress_figures() {
    std::vector<std::uint64_t> figures;
    for (const auto& event : recorder.named("model-download-progress")) {
      // Each event must state the total of the whole set, not of the file in transfer. The figure
      // itself is the number after the first colon, where stoull stops at the first character that
      // is not a digit.
      EXPECT_NE(event.payload.find(",\"total\":" + std::to_string(total) + "}"), std::string::npos) << event.payload;
      figures.push_back(std::stoull(event.payload.substr(event.payload.find(':') + 1)));
    }
    return figures;
  }
  // Holds only when all five files carry the served bytes in the final folder and the staging
  // folder is gone, as one rename would leave things.
  void expect_installed() {
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(content_of(folder / sources.file_set[i].name), contents[i]) << i;
    EXPECT_FALSE(fs::exists(staging));
  }

  ModelSources sources;
  std::vector<std::string> contents;
  std::uint64_t total = 0;
  fs::path folder = models / "parakeet-v3-fp32";
  fs::path staging = models / "parakeet-v3-fp32.downloading";
};

TEST_F(FileSet, FourVerifiedFilesAreKeptAndOnlyTheFifthIsFetched) {
  for (unsigned i = 0; i < 4; ++i) stage(i, contents[i]);
  ASSERT_TRUE(download().has_value());
  // A trailing "-" marks a request without a range, so the fifth file was fetched from its first
  // byte.
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/ok/set/vocab.txt -"});
  expect_installed();
  // One event per kept file, then the fetched file's own, ending at the whole figure.
  const auto figures = progress_figures();
  ASSERT_GE(figures.size(), 5u);
  std::uint64_t base = 0;
  // The figures are running sums over the kept files: 300, 700, 1200 and 1800, before the fetched
  // file brings them to 2500.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(figures[i], base += contents[i].size()) << i;
  EXPECT_EQ(figures.back(), total);
  EXPECT_EQ(recorder.snapshot().back().name, "model-download-complete");
}

TEST_F(FileSet, BadStagedFileIsDeletedAndFetchedAgain) {
  // The file at index 3 has the right name but the wrong bytes. The single request without a range
  // shows that it is not used as a starting point.
  for (unsigned i = 0; i < 5; ++i) stage(i, i == 3 ? std::string("not the real nemo128") : contents[i]);
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/ok/set/nemo128.onnx -"});
  expect_installed();
}

TEST_F(FileSet, PartialFileOfTheSetResumes) {
  stage(0, contents[0]);
  // The first 100 of 400 bytes are in place, so the request starts at byte 100. The three files
  // after it have nothing staged and are fetched whole, in catalogue order.
  put(staging / "encoder-model.onnx.data.partial", contents[1].substr(0, 100));
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(server->requests(),
            (std::vector<std::string>{"/ok/set/encoder-model.onnx.data bytes=100-", "/ok/set/decoder_joint-model.onnx -",
                                      "/ok/set/nemo128.onnx -", "/ok/set/vocab.txt -"}));
  expect_installed();
}

TEST_F(FileSet, CancelMidFileKeepsFinishedFilesAndThePartialFile) {
  stage(0, contents[0]);
  stage(1, contents[1]);
  serve_from("stallmid");
  std::expected<void, std::string> result;
  // download() blocks until it ends, so it runs on its own thread while the test watches the disk.
  // result may be read only after the join.
  std::thread worker([&] { result = download(); });
  const fs::path partial = staging / "decoder_joint-model.onnx.partial";
  // This mode stops after half a body. Waiting for 250 of the 500 bytes makes sure the cancel
  // lands in the middle of the third file.
  wait_for_size(partial, contents[2].size() / 2);
  EXPECT_TRUE(download_in_progress(registry, kQualityModelId));
  EXPECT_TRUE(cancel_model_download(registry, kQualityModelId));
  worker.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Download cancelled");
  EXPECT_EQ(content_of(staging / sources.file_set[0].name), contents[0]);
  EXPECT_EQ(content_of(staging / sources.file_set[1].name), contents[1]);
  EXPECT_EQ(content_of(partial), contents[2].substr(0, contents[2].size() / 2));
  EXPECT_FALSE(fs::exists(folder));
  // A cancelled download must give up its registry entry too, or the model would go on being shown
  // as in progress.
  EXPECT_FALSE(download_in_progress(registry, kQualityModelId));

  // The next attempt keeps the two files and resumes the third.
  serve_from("ok");
  ASSERT_TRUE(download().has_value());
  // Entry 0 is the cancelled attempt's request and entry 1 is the first of the new attempt, which
  // asks for bytes=250-.
  EXPECT_EQ(server->requests()[1],
            "/ok/set/decoder_joint-model.onnx bytes=" + std::to_string(contents[2].size() / 2) + "-");
  expect_installed();
}

TEST_F(FileSet, WrongDigestOfAFetchedFileEndsTheDownload) {
  stage(0, contents[0]);
  serve_from("corrupt");
  // File 0 is already staged, so file 1 is the first one fetched and the one whose digest the
  // error names.
  const auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Checksum mismatch for model parakeet-tdt-0.6b-v3-quality: expected " +
                                         sources.file_set[1].sha256 + ", got "))
      << result.error();
  EXPECT_EQ(server->requests().size(), 1u);  // no second address
  // The wrong bytes are removed so that a later attempt cannot resume from them, while the
  // verified file 0 stays staged.
  EXPECT_FALSE(fs::exists(staging / "encoder-model.onnx.data.partial"));
  EXPECT_EQ(content_of(staging / sources.file_set[0].name), contents[0]);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace tovalmie
