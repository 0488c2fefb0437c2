// "update_settings" over its edge cases: the reply, settings.json's bytes, the record in
// memory, the event, the model unload and what the shell was asked to do.
#include "app/settings_update.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "support/app_state.h"
#include "support/file_limits.h"
#include "support/recording_shell.h"
#include "support/speech_models.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EmittedEvent;

// Runs update_settings against a whole application state, a settings file in a temporary folder
// and a shell that records what it is asked. Each scenario starts from reset(), which puts the
// defaults in memory and on disk, loads the model and swaps in a fresh recorder, so what is
// recorded afterwards comes from the update under test. Assertions then look at the answer, the
// record in memory, the file's text and the recorder. The scenarios also pin down the order of
// effects: a folder can be made and allowed before a later refusal, and settings are saved before
// the taskbar call can fail.
class UpdateSettings : public testing::AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    fs::create_directories(places.home);
    testing::use_level_model(*state().engine, tmp_ / "model");
  }

  // Defaults in memory and on disk, the model loaded, nothing recorded yet.
  void reset() {
    *state().settings.lock() = default_settings();
    ASSERT_TRUE(save_settings(default_settings(), places.settings_file));
    // Reloaded for every case because one of them unloads the model, and a later case must not
    // start from that state. The engine lock is a temporary that ends with this statement, so it
    // is not held during the update.
    ASSERT_TRUE(ensure_model_loaded(*state().engine->lock(), false));
    // Swapped last, so nothing from the set-up above is counted. Errors a test wants the shell to
    // return must therefore be set after reset(), on the new recorder.
    recorder = std::make_unique<testing::RecordingShell>();
  }

  // The text must be valid JSON, since json::parse throws otherwise. Inputs such as "null" and
  // "[1]" parse, so their refusal comes from update_settings itself.
  std::expected<Settings, std::string> update(const std::string& updates_json) {
    return update_settings(state(), recorder->shell(), json::parse(updates_json), places);
  }

  // A missing file reads as a marker text instead of ending the test, so a comparison fails with a
  // readable difference.
  std::string file_text() { return read_file(places.settings_file).value_or("<missing>"); }

  SettingsPlaces places{.settings_file = tmp_ / "data" / "settings.json", .home = tmp_ / "home"};
  std::unique_ptr<testing::RecordingShell> recorder = std::make_unique<testing::RecordingShell>();
};

// Builds the expected event text by hand, because events are compared as strings, key order
// included. The folder goes through json's dump to be quoted and escaped, and an unset one becomes
// a bare null. With the defaults this gives false, false and null.
std::string changed_payload(const Settings& s) {
  return fmt::format(R"({{"hide_dock_icon":{},"meeting_live_transcription_enabled":{},"recording_directory":{}}})",
                     s.hide_dock_icon, s.meeting_live_transcription_enabled,
                     s.recording_directory ? json(*s.recording_directory).dump() : "null");
}

TEST_F(UpdateSettings, EdgeCases) {
  const std::string created = (tmp_ / "recordings" / "new").string();
  // Kept apart from `created`: the temporary folder is not emptied between cases, so a shared path
  // would let one row's folder satisfy another row's exist_after.
  const std::string refused_created = (tmp_ / "refused-but-made").string();
  const std::string a_file = (tmp_ / "a-file").string();
  // A plain file at this path makes creating a folder there fail with error 17, which is the text
  // the matching row expects.
  ASSERT_TRUE(write_file(a_file, "x"));

  // Rows are filled by position and may stop early, the rest taking the defaults below. A new
  // field therefore belongs at the end, with a default.
  struct Case {
    const char* name;
    std::string updates;
    // The answer: an error text, or none for success with the record `expect` makes.
    std::optional<std::string> error;
    // Applied to a copy of the defaults, and only when no error is expected. A row that leaves it
    // alone says that the saved record equals the defaults, as for the unknown model and engine
    // names.
    std::function<void(Settings&)> expect = [](Settings&) {};
    std::vector<fs::path> allowed{};  // folders the shell was asked to allow
    // The values passed to the shell, in order. {false} means it was asked once to show the entry,
    // while an empty list means it was not asked at all.
    std::vector<bool> hide_calls{};
    bool unloads = false;
    // Checked after refusals too, since a folder made before the refusal stays.
    std::vector<fs::path> exist_after{};
  };
  const std::string object_only = "Settings updates must be an object";
  const std::string no_live = "Tovalmie transcribes saved audio after recording stops";
  const std::string retired = "Automatic speaker labeling and local AI notes are no longer available";
  // The folder rows separate three forms of one path. For `created` with "/." added, the record
  // keeps that exact text, while the shell is asked to allow the path without the suffix and the
  // folder exists under it. Switching live transcription off expects the unload event although the
  // value already was false, so the effect follows from the key being named, not from a change.
  const Case cases[] = {
      {"empty object saves the record again", "{}", std::nullopt},
      {"null", "null", object_only},
      {"array", "[1]", object_only},
      {"blank folder", R"({"recording_directory":"   "})", "Choose a valid recording folder"},
      {"relative folder", R"({"recording_directory":"recordings/rel"})",
       "Could not use that recording folder: the path must be absolute"},
      {"the root", R"({"recording_directory":"/"})", "Could not allow playback from that folder: it is the whole file system"},
      {"a system folder", R"({"recording_directory":"/usr"})",
       "Could not allow playback from that folder: it is a system folder"},
      // Not opened to the page whole: each meeting recorded there is, as it is made.
      {"the home folder is saved and not allowed", json{{"recording_directory", places.home.string() + "/"}}.dump(),
       std::nullopt, [&](Settings& s) { s.recording_directory = places.home.string() + "/"; }},
      {"a NUL byte in the folder", json{{"recording_directory", (tmp_ / "nul").string() + std::string(1, '\0') + "/x"}}.dump(),
       "Could not use that recording folder: the path holds a NUL character"},
      {"a file in the way", json{{"recording_directory", a_file}}.dump(),
       "Could not use that recording folder: File exists (os error 17)"},
      {"new folder is created, allowed and saved as given", json{{"recording_directory", created + "/."}}.dump(),
       std::nullopt, [&](Settings& s) { s.recording_directory = created + "/."; }, {fs::path(created)}, {}, false,
       {fs::path(created)}},
      {"null resets to the default folder", R"({"recording_directory":null})", std::nullopt},
      {"a number is no folder", R"({"recording_directory":5})",
       "Invalid settings: invalid type: integer `5`, expected a string"},
      {"live transcription on", R"({"meeting_live_transcription_enabled":true})", no_live},
      {"live transcription off unloads the model", R"({"meeting_live_transcription_enabled":false})", std::nullopt,
       [](Settings&) {}, {}, {}, true},
      {"live transcription as text", R"({"meeting_live_transcription_enabled":"no"})",
       "Invalid settings: invalid type: string \"no\", expected a boolean"},
      {"speaker detection on beside valid keys", R"({"speaker_detection_enabled":true,"theme":"dark"})", retired},
      {"speaker detection off", R"({"speaker_detection_enabled":false,"theme":"dark"})", std::nullopt,
       [](Settings& s) { s.theme = "dark"; }},
      {"local notes on", R"({"meeting_local_notes_enabled":true})", retired},
      {"a refused switch after a new folder", json{{"recording_directory", refused_created}, {"ai_meeting_titles_enabled", true}}.dump(),
       retired, [](Settings&) {}, {fs::path(refused_created)}, {}, false, {fs::path(refused_created)}},
      {"live on wins over a retired switch", R"({"meeting_live_transcription_enabled":true,"speaker_detection_enabled":true})",
       no_live},
      {"model and engine are normalised", R"({"model":"whisper-large","engine_type":"moonshine"})", std::nullopt},
      {"the quality model stays", R"({"model":"parakeet-tdt-0.6b-v3-quality"})", std::nullopt,
       [](Settings& s) { s.model = "parakeet-tdt-0.6b-v3-quality"; }},
      {"unknown key is ignored", R"({"not_a_setting":[1,2],"silent_mode_enabled":true})", std::nullopt,
       [](Settings& s) { s.silent_mode_enabled = true; }},
      {"hiding the taskbar entry", R"({"hide_dock_icon":true})", std::nullopt,
       [](Settings& s) { s.hide_dock_icon = true; }, {}, {true}},
      {"the current taskbar value is applied again", R"({"hide_dock_icon":false})", std::nullopt, [](Settings&) {}, {},
       {false}},
      {"a wrong type for a known key", R"({"audio_retention_count":-1})",
       "Invalid settings: invalid value: integer `-1`, expected u32"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Read after reset(), so a refusal is held to the exact bytes of the default file.
    const std::string before = file_text();
    const auto answer = update(c.updates);

    Settings expected = default_settings();
    if (!c.error) c.expect(expected);
    if (c.error) {
      // Has to be an ASSERT, because error() may only be read when there is no value. It ends the
      // whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(answer) << "saved instead of refusing";
      EXPECT_EQ(answer.error(), *c.error);
      EXPECT_EQ(file_text(), before);
      EXPECT_EQ(*state().settings.lock(), default_settings());
      EXPECT_EQ(recorder->named("settings-changed"), std::vector<EmittedEvent>{});
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, expected);
      EXPECT_EQ(*state().settings.lock(), expected);
      // Compares bytes, which also covers the empty update: the file must equal the full text of
      // the record.
      EXPECT_EQ(file_text(), settings_file_text(expected));
      EXPECT_EQ(recorder->named("settings-changed"),
                (std::vector<EmittedEvent>{{"settings-changed", changed_payload(expected)}}));
    }
    // Outside the two branches because a refused update can already have reached the shell. In the
    // row with a new folder and a retired switch, the folder is allowed first and the refusal
    // comes second.
    EXPECT_EQ(recorder->playback_folders, c.allowed);
    EXPECT_EQ(recorder->hide_dock_icon_calls, c.hide_calls);
    const std::vector<EmittedEvent> unload_events =
        c.unloads ? std::vector<EmittedEvent>{{"model-state-changed",
                                               R"({"reason":"meeting_live_transcription_disabled","state":"unloaded"})"}}
                  : std::vector<EmittedEvent>{};
    EXPECT_EQ(recorder->named("model-state-changed"), unload_events);
    for (const auto& folder : c.exist_after) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  // A relative path would be resolved against the working directory, so this shows that the
  // refused row created nothing there.
  EXPECT_FALSE(fs::exists("recordings/rel"));
}

TEST_F(UpdateSettings, TheEventCarriesThreeKeysInOrder) {
  reset();
  const std::string folder = (tmp_ / "rec").string();
  // The theme changes too but is missing from the expected payload, which holds just its three
  // keys whatever else was updated.
  ASSERT_TRUE(update(json{{"recording_directory", folder}, {"hide_dock_icon", true}, {"theme", "dark"}}.dump()));
  EXPECT_EQ(recorder->named("settings-changed"),
            (std::vector<EmittedEvent>{{"settings-changed", R"({"hide_dock_icon":true,)"
                                                            R"("meeting_live_transcription_enabled":false,)"
                                                            R"("recording_directory":")" + folder + R"("})"}}));
  // The new folder is owner-only, as every folder of recordings.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The shell's own dialogs and menus follow the theme as saved, when an update names it.
TEST_F(UpdateSettings, AThemeUpdateReachesTheShell) {
  const struct {
    const char* updates;
    // The whole list is compared, so telling the shell twice would fail as well. An empty list
    // covers both updates that do not name the theme and refused ones that do.
    std::vector<std::string> themes;
  } cases[] = {
      {R"({"theme":"dark"})", {"dark"}},
      {R"({"theme":"dark","notifications_enabled":false})", {"dark"}},
      {R"({"theme":"sepia"})", {"sepia"}},
      {R"({"notifications_enabled":false})", {}},
      {R"({"theme":"light","speaker_detection_enabled":true})", {}},  // refused: nothing changes
      {R"({"theme":5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updates);
    reset();
    (void)update(c.updates);
    EXPECT_EQ(recorder->themes, c.themes);
  }
}

TEST_F(UpdateSettings, ALinkedFolderIsAllowedByItsRealPath) {
  reset();
  fs::create_directories(tmp_ / "real" / "recordings");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  ASSERT_TRUE(update(json{{"recording_directory", (tmp_ / "link" / "recordings").string()}}.dump()));
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link. The page gets access to real/recordings, while the record keeps
  // link/recordings as the user gave it.
  EXPECT_EQ(recorder->playback_folders, std::vector<fs::path>{fs::canonical(tmp_ / "real" / "recordings")});
  EXPECT_EQ(state().settings.lock()->recording_directory, (tmp_ / "link" / "recordings").string());
}

TEST_F(UpdateSettings, ShellFailuresAreTheAnswer) {
  // Allowing playback fails: the folder stays created, nothing is saved.
  reset();
  recorder->playback_error = "the scope is closed";
  const std::string folder = (tmp_ / "rec").string();
  const auto refused = update(json{{"recording_directory", folder}}.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not allow playback from that folder: the scope is closed");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(state().settings.lock()->recording_directory, std::nullopt);

  // The taskbar setting cannot be applied: saved all the same, but no event.
  reset();
  recorder->hide_dock_icon_error = "The window is gone";
  // Two keys, to show that the whole update is saved and not just the setting the shell failed to
  // apply. The caller gets an error even though memory and file have changed.
  const auto unapplied = update(R"({"hide_dock_icon":true,"theme":"light"})");
  ASSERT_FALSE(unapplied);
  EXPECT_EQ(unapplied.error(), "The window is gone");
  EXPECT_TRUE(state().settings.lock()->hide_dock_icon);
  EXPECT_EQ(state().settings.lock()->theme, "light");
  Settings saved = default_settings();
  saved.hide_dock_icon = true;
  saved.theme = "light";
  EXPECT_EQ(file_text(), settings_file_text(saved));
  EXPECT_EQ(recorder->named("settings-changed"), std::vector<EmittedEvent>{});
}

// A 1.1 MB prompt would be saved but not read at the next start, which would then come up
// with the defaults: the update is refused and everything stays as it was.
TEST_F(UpdateSettings, AnUpdateThatWouldNotLoadAgainIsRefused) {
  reset();
  const std::string before = file_text();
  const auto answer = update(json{{"meeting_summary_prompt", std::string(1'100'000, 'a')}}.dump());
  ASSERT_FALSE(answer);
  // Only the start is compared, because the text goes on with the size.
  EXPECT_TRUE(answer.error().starts_with("Could not save settings: they would take ")) << answer.error();
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(*state().settings.lock(), default_settings());
  EXPECT_EQ(recorder->named("settings-changed"), std::vector<EmittedEvent>{});
}

// A settings file that start-up could not read was left as it was; the first change
// the user makes keeps it beside before writing the new one.
TEST_F(UpdateSettings, AFileThatDidNotLoadIsKeptBesideByTheNextChange) {
  reset();
  std::string damaged = settings_file_text(default_settings());
  // Turns the opening quote of the theme key into an apostrophe: the length is the same, but the
  // text is no longer JSON.
  damaged[damaged.find("\"theme\"")] = '\'';
  ASSERT_TRUE(write_file(places.settings_file, damaged));
  ASSERT_TRUE(update(R"({"theme":"dark"})"));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(places.settings_file.parent_path()))
    if (entry.path().filename().string().starts_with("settings.json.unreadable-"))
      kept.push_back(read_file(entry.path()).value_or(""));
  // Exactly one copy, holding the damaged bytes unchanged.
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
  EXPECT_EQ(settings_from_json(file_text())->theme, "dark");
}

TEST_F(UpdateSettings, AFailedSaveLeavesMemoryAndFileAsTheyWere) {
  reset();
  const std::string before = file_text();
  // A file size limit below the settings text makes the write of the new file fail,
  // also for root, which permissions would not stop.
  const auto answer = [&] {
    // The limit lives only as long as this lambda, so the reads and the test's own output below
    // are not bound by it.
    testing::FileSizeLimit limit(64);
    return update(R"({"theme":"dark","hide_dock_icon":true})");
  }();

  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Could not save settings: File too large (os error 27)")) << answer.error();
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(*state().settings.lock(), default_settings());
  // The save comes before the taskbar call, so a failed save must leave the shell untouched
  // although the update asked to hide the entry.
  EXPECT_EQ(recorder->hide_dock_icon_calls, std::vector<bool>{});
  EXPECT_EQ(recorder->snapshot(), std::vector<EmittedEvent>{});
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(places.settings_file.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace tovalmie
