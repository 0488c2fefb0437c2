#include "recording/streaming.h"

#include <numeric>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::size_t kFrame = kVadFrameSamples;

void append(std::vector<float>& audio, std::size_t count, float level) { audio.insert(audio.end(), count, level); }

// A pause that closes a phrase (6,720 samples) and leaves a whole lead-in (4,800) for
// the next, so that every phrase starts on a block of the level model.
constexpr std::size_t kGap = 6720 + 4800;

// A worker's context on a Parakeet model driven by sound level (0.1 says "hello" per 800
// samples, 0.2 "world", 0.01 nothing) and phrases cut by the energy rule.
class LiveWorker : public ::testing::Test {
 protected:
  LiveWorker() {
    auto locked = engine_->lock();
    locked->model_dir = (dir_ / "model").string();
    locked->make_memory_probe = [] {
      return scripted_probe({kNormalMemory}, std::make_shared<std::atomic<int>>(0));
    };
    context_ = LiveWorkerContext{.shell = shell_.shell(),
                                 .engine = engine_,
                                 .audio = audio_,
                                 .stop = make_shared_atomic(false),
                                 .busy = make_shared_atomic(false),
                                 .vad_model = dir_ / "no-vad-model.onnx"};
  }

  // Puts `samples` in the live buffer, asks the worker to stop and runs it on this
  // thread: its one cycle takes everything, flushes and ends.
  std::vector<std::string> run_to_end(const std::vector<float>& samples) {
    *audio_->lock() = samples;
    context_.stop->store(true);
    return live_transcription_worker(context_);
  }

  TempDir dir_;
  LogCapture log_;
  RecordingShell shell_;
  EngineHandle engine_ = std::make_shared<Guarded<TranscriptionManager>>();
  Shared<LiveAudioBuffer> audio_ = std::make_shared<LiveAudioBuffer>();
  LiveWorkerContext context_;
};

TEST_F(LiveWorker, Framing) {
  LiveWorkerState state = make_live_worker_state(context_.vad_model);
  std::vector<float> ramp(1000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  for (float& sample : ramp) sample *= 1e-6f;  // far below the energy threshold

  EXPECT_TRUE(frame_live_samples(state, ramp).empty());
  EXPECT_EQ(state.segmenter.total_samples, 2 * kFrame);
  EXPECT_EQ(state.fill, 40u);
  EXPECT_EQ(state.frame[0], ramp[960]);

  // 300 waiting and 100 more: still no frame.
  state.fill = 300;
  EXPECT_TRUE(frame_live_samples(state, std::span(ramp).first(100)).empty());
  EXPECT_EQ(state.fill, 400u);
  EXPECT_EQ(state.segmenter.total_samples, 2 * kFrame);
  EXPECT_EQ(state.frame[300], ramp[0]);

  // A frame completed across two cycles keeps its samples in order.
  LiveWorkerState split = make_live_worker_state(context_.vad_model);
  frame_live_samples(split, std::span(ramp).first(300));
  frame_live_samples(split, std::span(ramp).subspan(300, 200));
  EXPECT_EQ(split.fill, 20u);
  EXPECT_EQ(pre_roll_samples(split.segmenter.pre_roll), std::vector<float>(ramp.begin(), ramp.begin() + 480));
  EXPECT_EQ(split.frame[0], ramp[480]);
}

TEST_F(LiveWorker, FinishPadsThePartialFrameWithZeros) {
  LiveWorkerState state = make_live_worker_state(context_.vad_model);
  // Forty quiet samples wait; the rest of the buffer still holds an old loud frame,
  // which the energy rule would take for speech.
  state.frame.fill(0.5f);
  std::fill_n(state.frame.begin(), 40, 0.001f);
  state.fill = 40;
  EXPECT_TRUE(finish_live_stream(state).empty());
  EXPECT_EQ(state.fill, 0u);
  EXPECT_EQ(state.segmenter.total_samples, 40u);
  EXPECT_EQ(pre_roll_samples(state.segmenter.pre_roll), std::vector<float>(40, 0.001f));
}

TEST_F(LiveWorker, SendsEachPhraseWithSequenceIds) {
  place_level_model(dir_ / "model");
  std::vector<float> audio;
  append(audio, 4800, kSilence);
  append(audio, 4800, kHello);  // phrase 1
  append(audio, kGap, kSilence);
  append(audio, 4800, 0.01f);  // heard as speech, transcribed as nothing
  append(audio, kGap, kSilence);
  append(audio, 4800, kWorld);  // phrase 2
  append(audio, kGap, kSilence);
  append(audio, 4800, kHello);  // phrase 3, still open at the stop

  const std::vector<std::string> texts = run_to_end(audio);
  const std::string hellos = "hello hello hello hello hello hello";
  EXPECT_EQ(texts, (std::vector<std::string>{hellos, "world world world world world world", hellos}));

  const auto events = shell_.snapshot();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].name, "meeting-live-transcript");
    EXPECT_TRUE(events[i].payload.starts_with(fmt::format("{{\"sequenceId\":{},", i + 1))) << events[i].payload;
  }
  // Lead-in from the start, 4,800 samples of speech and the closing pause of 6,720.
  EXPECT_EQ(events[0].payload,
            "{\"sequenceId\":1,\"startSeconds\":0.0,\"endSeconds\":1.02,\"text\":\"" + hellos + "\"}");
  // The phrase open at the stop ends with the stream.
  EXPECT_TRUE(events[2].payload.find(fmt::format("\"endSeconds\":{},", audio.size() / 16000.0)) != std::string::npos)
      << events[2].payload;

  const std::string log = log_.text();
  for (const std::string line : {"[INFO][tovalmie::streaming] Meeting live transcription worker started (VAD speech segments)",
                                 "[INFO][tovalmie::streaming] Meeting live segment 1 completed (0.0s-1.0s, 35 chars)",
                                 "[INFO][tovalmie::streaming] Meeting live transcription worker stopped with 3 segments"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_FALSE(context_.busy->load());
}

TEST_F(LiveWorker, StoppingMidPhrase) {
  place_level_model(dir_ / "model");
  const struct {
    std::size_t speech;
    std::size_t texts;
  } cases[] = {{9 * kFrame, 1}, {8 * kFrame, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speech);
    std::vector<float> audio;
    append(audio, 4800, kSilence);
    append(audio, c.speech, kHello);
    context_.stop->store(false);
    EXPECT_EQ(run_to_end(audio).size(), c.texts);
  }
}

TEST_F(LiveWorker, ModelThatCannotLoadFailsEachPhrase) {
  std::vector<float> audio;
  for (int phrase = 0; phrase < 2; ++phrase) {
    append(audio, 4800, kHello);
    append(audio, kGap, kSilence);
  }
  EXPECT_TRUE(run_to_end(audio).empty());

  const std::string error = fmt::format(
      "Could not load the transcription model: The transcription model is missing: {}\nDownload it from Settings "
      "\u2192 Transcription.",
      (dir_ / "model").string());
  const std::string payload = to_compact_json(error);
  EXPECT_EQ(shell_.snapshot(), (std::vector<EmittedEvent>{{"meeting-live-transcription-error", payload},
                                                          {"meeting-live-transcription-error", payload}}));
  EXPECT_NE(log_.text().find("[ERROR][tovalmie::streaming] Meeting live segment transcription failed: Could not load"),
            std::string::npos)
      << log_.text();
  EXPECT_FALSE(engine_->lock()->loaded_engine.has_value());
}

TEST_F(LiveWorker, ThreadTakesAudioAsItComes) {
  ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
  place_level_model(dir_ / "model");
  auto handle = spawn_live_transcription_worker(shell_.shell(), engine_, audio_);
  ASSERT_TRUE(handle.has_value()) << handle.error();

  // Odd-sized pieces, so frames are completed across cycles. Both phrases close by
  // their pause: a stop that lands while a cycle works drops what is still open.
  std::vector<float> audio;
  append(audio, 4800, kSilence);
  append(audio, 4800, kHello);
  append(audio, kGap, kSilence);
  append(audio, 4800, kWorld);
  append(audio, kGap, kSilence);
  for (std::size_t at = 0; at < audio.size(); at += 3001) {
    const std::size_t end = std::min(audio.size(), at + 3001);
    {
      auto buffer = audio_->lock();
      buffer->insert(buffer->end(), audio.begin() + static_cast<std::ptrdiff_t>(at),
                     audio.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The worker reads on its own pace; stop once it has sent both.
  for (int wait = 0; wait < 1000 && shell_.named(kLiveTranscriptEvent).size() < 2; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto texts = stop_live_transcription_worker(*handle);
  ASSERT_TRUE(texts.has_value()) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"hello hello hello hello hello hello", "world world world world world world"}));
  EXPECT_EQ(shell_.named("meeting-live-transcript").size(), 2u);
  EXPECT_FALSE(handle->busy->load());
  EXPECT_NE(log_.text().find(fmt::format("Live VAD model could not be loaded; using energy-based phrase boundaries: "
                                         "File at `{}` does not exist",
                                         (dir_ / "data" / "palvork" / "models" / "silero_vad.onnx").string())),
            std::string::npos)
      << log_.text();
}

TEST(LiveVadModel, SearchOrder) {
  TempDir dir;
  const fs::path exe = dir / "prefix" / "bin";
  const fs::path beside = exe / "resources" / "models" / "silero_vad.onnx";
  const fs::path shared = dir / "prefix" / "share" / "tovalmie" / "silero_vad.onnx";
  const fs::path models = dir / "models";
  const struct {
    std::string name;
    std::vector<fs::path> present;
    std::optional<fs::path> exe_dir;
    fs::path expected;
  } cases[] = {
      {"beside the program first", {beside, shared}, exe, beside},
      {"the installed data folder", {shared}, exe, shared},
      {"the models folder, unchecked", {}, exe, models / "silero_vad.onnx"},
      {"no program folder", {beside, shared}, std::nullopt, models / "silero_vad.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "prefix");
    for (const fs::path& file : c.present) {
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(write_file(file, "model").has_value());
    }
    EXPECT_EQ(locate_vad_model(c.exe_dir, models), c.expected);
  }
  const auto own = current_exe_dir();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(fs::equivalent(*own, TOVALMIE_BINARY_DIR));
}

}  // namespace
}  // namespace tovalmie
