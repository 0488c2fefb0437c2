// Model selection: argument refusals, the busy refusal, a missing model, the switch with
// its events and settings, a failed save, and waiting for the engine lock.
#include "app/selection.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "model_manager/catalog.h"
#include "support/app_state.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/speech_models.h"
#include "util/fs.h"
#include "util/paths.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::EmittedEvent;

const std::string kMedium(kMediumModelId);
const std::string kQuality(kQualityModelId);

// An event as sent: the name and one JSON string.
EmittedEvent text_event(std::string_view name, std::string_view text) {
  // The payload is the text in its JSON form, so the comparisons below cover how an event is
  // encoded as well as which text it carries.
  return EmittedEvent{std::string(name), to_compact_json(text)};
}

// An application state whose engine has the level model loaded from a folder of its
// own, the Medium model selected in the settings, and an empty models folder.
class ModelSelection : public testing::AppStateTest {
 protected:
  // The model files have to be in place before the engine is pointed at them and loaded. The
  // engine guard is held until the end of this method, so the tests start with the lock free. A
  // failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    AppStateTest::SetUp();
    testing::place_level_model(loaded_folder);
    auto engine = state().engine->lock();
    engine->model_dir = loaded_folder.string();
    // The load consults this scripted probe, so its outcome does not depend on how much memory the
    // machine running the test has free.
    engine->make_memory_probe = [] {
      return testing::scripted_probe({testing::kNormalMemory}, std::make_shared<std::atomic<int>>(0));
    };
    ASSERT_TRUE(ensure_model_loaded(*engine, false).has_value());
  }

  // Makes the installed folder of catalogue model `id`.
  static fs::path install(std::string_view id) {
    // The folder stays empty. That is enough here, because a switch looks for the entry but loads
    // nothing from it. The id must be one from the catalogue, since the result of model_path is
    // dereferenced unchecked.
    const fs::path folder = *model_path(id);
    fs::create_directories(folder);
    return folder;
  }

  // These helpers hold their lock for a single expression and return a value of their own. A test
  // that already holds the engine lock reads through its own guard instead, as the last test does.
  std::string engine_folder() { return state().engine->lock()->model_dir; }
  bool engine_loaded() { return state().engine->lock()->loaded_engine.has_value(); }
  std::string selected_model() { return state().settings.lock()->model; }
  static std::optional<Settings> settings_on_disk() {
    // A missing file and a text that does not parse both give nullopt, so a test that asserts a
    // value here checks that the file was written and that it can be read back.
    const auto text = read_file(settings_file_path());
    if (!text) return std::nullopt;
    auto settings = settings_from_json(*text);
    return settings ? std::optional(*settings) : std::nullopt;
  }

  testing::LogCapture log_;
  // Set while the fixture is constructed, which gtest does before SetUp, so the application state
  // is already built under this data folder. The xdg folder itself is not made here.
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (tmp_ / "xdg").string()};
  fs::path loaded_folder = tmp_ / "loaded-model";
  testing::RecordingShell recorder;
  // Declared after the recorder it is made from, because members are initialised in order of
  // declaration.
  Shell shell = recorder.shell();
};

TEST_F(ModelSelection, RefusedArgumentsChangeNothingAndSendNoEvent) {
  // With both models installed, a refusal below cannot be put down to a missing folder.
  install(kMediumModelId);
  install(kQualityModelId);
  struct Case {
    const char* model;
    std::optional<std::string> engine_type;
  };
  // The rows spoil the model id or the engine word by an unknown name, capitals, a trailing space,
  // a path or an empty string, and expect one and the same message. An empty engine word is
  // refused, while leaving it out is accepted by the switches further down.
  const Case cases[] = {
      {"moonshine-base", std::nullopt},
      {"parakeet-tdt-0.6b-v3", "Parakeet"},
      {"parakeet-tdt-0.6b-v3-quality", "moonshine"},
      {"parakeet-tdt-0.6b-v3", ""},
      {"PARAKEET-TDT-0.6B-V3", std::nullopt},
      {"parakeet-tdt-0.6b-v3 ", "parakeet"},
      {"", std::nullopt},
      {"../../../etc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = set_model(state(), shell, c.model, c.engine_type);
    // Has to be an ASSERT: error() may be called on a std::expected only when it holds no value.
    ASSERT_FALSE(result.has_value()) << c.model;
    EXPECT_EQ(result.error(), kOnlyParakeetEngine) << c.model;
  }
  // No event at all, not even the started one, shows that arguments are checked before the switch
  // announces itself. The absent settings file shows that no save took place.
  EXPECT_TRUE(recorder.snapshot().empty());
  EXPECT_EQ(engine_folder(), loaded_folder.string());
  EXPECT_TRUE(engine_loaded());
  EXPECT_FALSE(fs::exists(settings_file_path()));
}

TEST_F(ModelSelection, RefusedDuringARecordingOrAProcessingRun) {
  install(kQualityModelId);
  struct Case {
    const char* label;
    bool recording;
    bool processing;
  };
  const Case cases[] = {{"recording", true, false}, {"processing", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    // Each flag is set by itself and then both together, so either one must be enough for the
    // refusal.
    if (c.recording) library()->active_recording = RecordingSession{"meeting-1"};
    if (c.processing) *state().processing_meeting.lock() = "meeting-2";
    const auto result = set_model(state(), shell, kQuality, std::nullopt);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), kModelChangeWhileBusy) << c.label;
    // Both are cleared whatever the row had set. Otherwise the recording of the first row would
    // still be there in the processing row and hide a missing check, and the accepted switch at
    // the end would be refused.
    library()->active_recording.reset();
    state().processing_meeting.lock()->reset();
  }
  EXPECT_TRUE(recorder.snapshot().empty());
  EXPECT_EQ(selected_model(), kMedium);
  EXPECT_EQ(engine_folder(), loaded_folder.string());
  EXPECT_TRUE(engine_loaded());
  EXPECT_FALSE(fs::exists(settings_file_path()));

  // A recording that is only being started does not hold the switch back.
  state().recording_starting->store(true);
  // Success with the same arguments also shows that the refusals above came from the two busy
  // marks and not from the model asked for.
  EXPECT_TRUE(set_model(state(), shell, kQuality, std::nullopt).has_value());
}

TEST_F(ModelSelection, MissingModelFolderFailsAfterTheStartedEvent) {
  // Quality was not installed, so this call passes the argument checks and fails when its folder
  // is looked for.
  const auto result = set_model(state(), shell, kQuality, "parakeet");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kModelNotDownloaded);
  // The started event is already out when the folder is found missing, so a failed event has to
  // follow it. That one carries the reason, not the model id.
  EXPECT_EQ(recorder.snapshot(), (std::vector<EmittedEvent>{
                                     text_event("model-loading-started", kQuality),
                                     text_event("model-loading-failed", kModelNotDownloaded),
                                 }));
  // A failed switch leaves the old model loaded and selected: the folder is checked before
  // anything is dropped.
  EXPECT_EQ(engine_folder(), loaded_folder.string());
  EXPECT_TRUE(engine_loaded());
  EXPECT_EQ(selected_model(), kMedium);
  EXPECT_FALSE(fs::exists(settings_file_path()));
}

TEST_F(ModelSelection, SwitchRepointsTheEngineAndSavesTheSettings) {
  struct Case {
    const char* label;
    std::string id;
    std::optional<std::string> engine_type;
  };
  // The third row asks for the model the second row has just selected. It must send the same
  // events and drop the loaded model like any other switch.
  const Case cases[] = {
      {"quality, no engine word", kQuality, std::nullopt},
      {"medium, engine word", kMedium, "parakeet"},
      {"the model already in use", kMedium, std::nullopt},
  };
  install(kMediumModelId);
  // Any kind of entry counts as installed.
  fs::create_directories(model_path(kQualityModelId)->parent_path());
  // An output stream does not create missing folders, hence the parent above. The temporary stream
  // closes at the end of the statement, so the file is complete before the loop.
  std::ofstream(*model_path(kQualityModelId)) << "not a folder";
  for (const auto& c : cases) {
    {
      // Reload what the engine points at, so each switch has a model to drop.
      auto engine = state().engine->lock();
      // The previous round left the engine pointing at a catalogue entry with no model in it, so
      // the path is set back before loading. The block then releases the engine lock, which
      // set_model needs.
      engine->model_dir = loaded_folder.string();
      ASSERT_TRUE(ensure_model_loaded(*engine, false).has_value()) << c.label;
      // A different engine word beforehand, so the "parakeet" found in the saved file must have
      // been written by the switch.
      state().settings.lock()->engine_type = "moonshine";
    }
    recorder.events.clear();
    const auto result = set_model(state(), shell, c.id, c.engine_type);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    EXPECT_EQ(recorder.snapshot(), (std::vector<EmittedEvent>{
                                       text_event("model-loading-started", c.id),
                                       text_event("model-loading-completed", c.id),
                                   }))
        << c.label;
    {
      const auto engine = state().engine->lock();
      EXPECT_EQ(engine->model_dir, model_path(c.id)->string()) << c.label;
      // Completed means that the engine points at the new model. Nothing is loaded yet at that
      // moment.
      EXPECT_FALSE(engine->loaded_engine.has_value()) << c.label;
      EXPECT_EQ(engine->engine_kind, EngineKind::Parakeet) << c.label;
    }
    EXPECT_EQ(selected_model(), c.id) << c.label;
    const auto saved = settings_on_disk();
    ASSERT_TRUE(saved.has_value()) << c.label;
    EXPECT_EQ(saved->model, c.id) << c.label;
    EXPECT_EQ(saved->engine_type, "parakeet") << c.label;
  }
  // The dropped model leaves no trace in the log.
  EXPECT_EQ(log_.text().find("Unloading"), std::string::npos) << log_.text();
}

TEST_F(ModelSelection, FailedSaveIsTheReplyAfterTheSwitch) {
  install(kQualityModelId);
  fs::create_directories(tmp_ / "xdg");
  // A plain file in the place of the folder makes creating it fail for every user, root included,
  // which removing permissions would not.
  std::ofstream(tmp_ / "xdg" / "tovalmie") << "a file where the data folder should be";
  const auto result = set_model(state(), shell, kQuality, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Could not create the settings folder: ")) << result.error();
  // The save comes last, so the events report a completed switch although the reply is an error.
  EXPECT_EQ(recorder.snapshot(), (std::vector<EmittedEvent>{
                                     text_event("model-loading-started", kQuality),
                                     text_event("model-loading-completed", kQuality),
                                 }));
  // The failed save undoes nothing: the engine and the settings in memory keep the new model.
  EXPECT_EQ(engine_folder(), model_path(kQualityModelId)->string());
  EXPECT_FALSE(engine_loaded());
  EXPECT_EQ(selected_model(), kQuality);
}

TEST_F(ModelSelection, NoWindowChangesNothingButTheEvents) {
  install(kQualityModelId);
  // A default-made Shell has no recorder behind it, so the switch must get through without anyone
  // receiving its events.
  ASSERT_TRUE(set_model(state(), Shell{}, kQuality, std::nullopt).has_value());
  EXPECT_EQ(engine_folder(), model_path(kQualityModelId)->string());
  EXPECT_EQ(settings_on_disk()->model, kQuality);
}

TEST_F(ModelSelection, WaitsForTheEngineLockAfterTheStartedEvent) {
  install(kQualityModelId);
  // Both outlive the block below, because the worker can finish only after the guard in it is
  // gone.
  std::expected<void, std::string> result;
  std::thread worker;
  {
    // A model load or transcription in progress holds the engine lock.
    const auto busy = state().engine->lock();
    worker = std::thread([&] { result = set_model(state(), shell, kQuality, std::nullopt); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for the started event for up to ten seconds instead of trusting one fixed sleep on a
    // slow machine.
    while (recorder.snapshot().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives a switch that ignored the lock time to show itself by a second event or a changed
    // model folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.snapshot(), (std::vector<EmittedEvent>{text_event("model-loading-started", kQuality)}));
    EXPECT_EQ(busy->model_dir, loaded_folder.string());
  }
  // Joining inside the block would deadlock, since the worker waits for the lock held there. The
  // result is read after the join, so the two threads do not race for it.
  worker.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(recorder.named("model-loading-completed").size(), 1u);
}

}  // namespace
}  // namespace tovalmie
