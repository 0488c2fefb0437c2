/*
 * Tests the settings code below the level of start-up: reading a record from JSON text or a parsed
 * value, writing it as a file or a reply, normalising it, looking up note keys and saving to a
 * path. Small builders assemble JSON from raw fragments, so a case can hold text that no writer
 * would produce. sample_settings() supplies the record used by the writing tests and many of the
 * saving tests. Error texts are compared in full, positions included, except where a temporary
 * file name makes part of one unpredictable. The saving tests work on real folders and also look
 * for leftover files.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// Reading

using Members = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// The ten keys a file must hold, with values that differ from the defaults where they can.
Members required_members() {
  // The values are raw JSON, so strings carry their own quotes. The list follows field order,
  // which object_text keeps.
  return {
      {"model", R"("parakeet-tdt-0.6b-v3-quality")"},
      {"engine_type", R"("parakeet")"},
      {"model_unload_timeout", "30"},
      {"hide_dock_icon", "true"},
      {"meeting_live_transcription_enabled", "false"},
      {"speaker_detection_enabled", "false"},
      {"meeting_local_notes_enabled", "false"},
      {"meeting_quick_actions", R"(["export"])"},
      {"meeting_summary_prompt", R"("S")"},
      {"meeting_action_items_prompt", R"("A")"},
  };
}

// Gives a copy with `key` set to `raw`. A key already there keeps its place and a new one goes to
// the end; the caller's list is untouched because it is passed by value.
Members with(Members members, const std::string& key, const std::string& raw) {
  for (auto& [k, v] : members) {
    if (k == key) {
      v = raw;
      // Returning straight away also ends the loop after the first match.
      return members;
    }
  }
  members.emplace_back(key, raw);
  return members;
}

// Gives a copy without `key`, or an unchanged copy when the key is not there.
Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return members;
}

// Joins the members as they are, with no escaping or checking. The duplicate key case relies on
// this: its raw value for "theme" closes the string and brings in a second "theme" key.
std::string object_text(const Members& members) {
  std::string out = "{";
  // The text starts as "{", so a size above 1 means that a member is already there and a comma is
  // due.
  for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}";
}

// The array form: the first `count` values in field order.
std::string array_text(std::size_t count) {
  // The position decides the field, so this order must follow the record's: index 0 is the model,
  // index 8 the AI titles switch, index 11 the action items prompt and index 17 the theme. `count`
  // is not checked against the size of the table.
  const char* values[] = {
      R"("parakeet-tdt-0.6b-v3")", R"("parakeet")", "7", "false", "false", "null", "false", "false", "true",
      R"(["export"])", R"("S")", R"("A")", R"([["i","n","p"]])", "false", "true", R"("R")", R"("H")", R"("dark")", "3",
      "true", "true", R"(["zoom"])", "true", "true", "false"};
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(values[i]);
  return out + "]";
}

// "{message} at line 1 column {c}" where c is the column just after the last `needle`.
std::string at_end_of_last(const std::string& message, const std::string& text, const std::string& needle) {
  // The offset is counted from 0 and the column from 1, so offset plus length is the column of the
  // needle's last character. For the text "settings" with its quotes that is 0 + 10, column 10.
  // The needle must occur, and the text must have no line feed before it.
  return message + " at line 1 column " + std::to_string(text.rfind(needle) + needle.size());
}

// nested_arrays(3) gives [[[]]]. Placed inside an object it adds one level, so 126 reaches a total
// of 127 and 127 a total of 128.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The texts here go through the strict reader alone, with no completion or normalising after it.
TEST(SettingsReading, AcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"only the required keys", object_text(required_members()),
       [](const Settings& s) {
         // Only the fields whose required value differs from the default are set. The optional
         // keys, absent from the text, must come out with their defaults.
         Settings expected = default_settings();
         expected.model = "parakeet-tdt-0.6b-v3-quality";
         expected.model_unload_timeout = 30;
         expected.hide_dock_icon = true;
         expected.meeting_quick_actions = {"export"};
         expected.meeting_summary_prompt = "S";
         expected.meeting_action_items_prompt = "A";
         EXPECT_EQ(s, expected);
         EXPECT_EQ(s.theme, "system");
         // A folder that is not mentioned reads as absent, the same as an explicit null, while an
         // empty string in the next case is a value.
         EXPECT_FALSE(s.recording_directory.has_value());
       }},
      {"empty recording folder is a text, not absent",
       object_text(with(required_members(), "recording_directory", R"("")")),
       [](const Settings& s) { EXPECT_EQ(s.recording_directory, std::optional<std::string>("")); }},
      {"null recording folder", object_text(with(required_members(), "recording_directory", "null")),
       [](const Settings& s) { EXPECT_FALSE(s.recording_directory.has_value()); }},
      {"unknown keys skipped whatever their value",
       object_text(with(with(required_members(), "Theme", R"({"a":[1,2.5,null]})"), "extra", "-3")),
       [](const Settings& s) { EXPECT_EQ(s.theme, "system"); }},
      {"custom prompts as objects and as arrays of three",
       object_text(with(required_members(), "meeting_custom_prompts",
                        R"([{"prompt":"p","name":"n","id":"i","x":1},["j","m","q"]])")),
       [](const Settings& s) {
         // The object form takes its keys in any order and skips the unknown "x". The array form
         // goes by position: id, name, prompt.
         EXPECT_EQ(s.meeting_custom_prompts, (std::vector<CustomPrompt>{{"i", "n", "p"}, {"j", "m", "q"}}));
       }},
      {"largest integers", object_text(with(with(required_members(), "model_unload_timeout", "18446744073709551615"),
                                            "audio_retention_count", "4294967295")),
       [](const Settings& s) {
         // The top of each type's range must come through exactly. A detour through a double would
         // round the 64-bit value.
         EXPECT_EQ(s.model_unload_timeout, UINT64_MAX);
         EXPECT_EQ(s.audio_retention_count, UINT32_MAX);
       }},
      {"whitespace around the value", " \t\r\n" + object_text(required_members()) + "\n\r\t ",
       [](const Settings& s) { EXPECT_EQ(s.meeting_summary_prompt, "S"); }},
      {"nesting at the limit (127 levels)",
       object_text(with(required_members(), "deep", nested_arrays(126))),
       [](const Settings& s) { EXPECT_EQ(s.model_unload_timeout, 30u); }},
      {"array of the first 12 values", array_text(12),
       [](const Settings& s) {
         // Twelve values reach just as far as the last required field, the action items prompt.
         // The fields after it, such as the theme and the providers, take their defaults.
         EXPECT_EQ(s.model_unload_timeout, 7u);
         // The switch stays on here although normalising would turn it off, which shows that
         // reading does not normalise.
         EXPECT_TRUE(s.ai_meeting_titles_enabled);
         EXPECT_EQ(s.meeting_action_items_prompt, "A");
         EXPECT_EQ(s.theme, "system");
         EXPECT_EQ(s.meeting_detection_providers, std::vector<std::string>{"teams"});
       }},
      {"array of all 24 values", array_text(24),
       [](const Settings& s) {
         // The custom prompt inside the array form is itself an array, so both levels are read by
         // position.
         EXPECT_EQ(s.meeting_custom_prompts, (std::vector<CustomPrompt>{{"i", "n", "p"}}));
         EXPECT_EQ(s.theme, "dark");
         EXPECT_EQ(s.audio_retention_count, 3u);
         EXPECT_EQ(s.meeting_detection_providers, std::vector<std::string>{"zoom"});
         EXPECT_TRUE(s.experimental_outlook_calendar_enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = settings_from_json(c.text);
    // Stops before *read is used, as the error case holds no record, and prints the reader's
    // message.
    ASSERT_TRUE(read.has_value()) << read.error();
    c.check(*read);
  }
}

// Each text breaks one rule, and both the wording and the column must match exactly.
TEST(SettingsReading, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the reader's message; its position is checked separately
    std::string position_after;  // the column is just after the last occurrence of this
  };
  // A short name for the function itself; each req() call builds a fresh list.
  const auto req = required_members;
  // The object is level one and the 127 arrays bring the depth to 128, one past what the accepted
  // case allows.
  const std::string deep = object_text(with(req(), "deep", nested_arrays(127)));
  // The needle marks where the reader stopped, which is not always the end of the bad value. For
  // four strings in a custom prompt it is the opening quote of the fourth, one past the comma; for
  // a missing key it is the closing brace. When two required keys are absent, the first in field
  // order is named, so engine_type comes before meeting_summary_prompt.
  const Case cases[] = {
      {"model missing", object_text(without(req(), "model")), "missing field `model`", "}"},
      {"first absent required key is named", object_text(without(without(req(), "meeting_summary_prompt"), "engine_type")),
       "missing field `engine_type`", "}"},
      {"key given twice with equal values", object_text(with(req(), "theme", R"("dark","theme":"dark")")),
       "duplicate field `theme`", R"("theme")"},
      {"float where u64 is due", object_text(with(req(), "model_unload_timeout", "600.0")),
       "invalid type: floating point `600.0`, expected u64", "600.0"},
      {"negative u64", object_text(with(req(), "model_unload_timeout", "-1")),
       "invalid value: integer `-1`, expected u64", "-1"},
      {"u32 of -1", object_text(with(req(), "audio_retention_count", "-1")),
       "invalid value: integer `-1`, expected u32", "-1"},
      {"u32 of 2^32", object_text(with(req(), "audio_retention_count", "4294967296")),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"string for a boolean", object_text(with(req(), "hide_dock_icon", R"("yes")")),
       "invalid type: string \"yes\", expected a boolean", R"("yes")"},
      {"null for a required text", object_text(with(req(), "model", "null")), "invalid type: null, expected a string",
       "null"},
      {"number as the recording folder", object_text(with(req(), "recording_directory", "5")),
       "invalid type: integer `5`, expected a string", ":5"},
      {"string for a list", object_text(with(req(), "meeting_quick_actions", R"("export")")),
       "invalid type: string \"export\", expected a sequence", R"("export")"},
      {"custom prompt of four strings",
       object_text(with(req(), "meeting_custom_prompts", R"([["a","b","c","d"]])")), "trailing characters",
       R"(,")"},
      {"custom prompt of two strings", object_text(with(req(), "meeting_custom_prompts", R"([["a","b"]])")),
       "invalid length 2, expected struct CustomPrompt with 3 elements", R"("b"])"},
      {"custom prompt without its prompt",
       object_text(with(req(), "meeting_custom_prompts", R"([{"id":"a","name":"b"}])")), "missing field `prompt`",
       R"("b"})"},
      {"custom prompt as a string", object_text(with(req(), "meeting_custom_prompts", R"(["a"])")),
       "invalid type: string \"a\", expected struct CustomPrompt", R"("a")"},
      {"top level a string", R"("settings")", "invalid type: string \"settings\", expected struct Settings",
       R"("settings")"},
      {"array of 11 values", array_text(11), "invalid length 11, expected struct Settings with 24 elements", "]"},
      {"array of 25 values", array_text(24) .substr(0, array_text(24).size() - 1) + ",1]", "trailing characters",
       ",1"},
      {"nesting one past the limit (128 levels)", deep, "recursion limit exceeded",
       R"("deep":)" + std::string(127, '[')},
      {"text after the object", object_text(req()) + " x", "trailing characters", " x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = settings_from_json(c.text);
    // ASSERT and not EXPECT, since error() may only be called when there is no value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), at_end_of_last(c.message, c.text, c.position_after));
  }
}

// Once parsed, the value no longer knows its place in the text, so these messages end without line
// and column.
TEST(SettingsReading, ValueFormCarriesNoPosition) {
  struct Case {
    const char* name;
    std::string text;  // parsed as a plain value first
    std::string message;
  };
  // The wording can differ from the text reader's: there a 25th value is "trailing characters",
  // while here the whole length is known and reported.
  const Case cases[] = {
      {"model missing", object_text(without(required_members(), "model")), "missing field `model`"},
      {"float timeout", object_text(with(required_members(), "model_unload_timeout", "600.0")),
       "invalid type: floating point `600.0`, expected u64"},
      {"array of 25 values", array_text(24).substr(0, array_text(24).size() - 1) + ",1]",
       "invalid length 25, expected fewer elements in array"},
      {"not an object", "true", "invalid type: boolean `true`, expected struct Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every text here is valid JSON, so this step must succeed and the refusal comes from
    // settings_from_value.
    auto value = parse_json_value(c.text);
    ASSERT_TRUE(value.has_value());
    auto read = settings_from_value(*value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.message);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

// A record with every kind of value off its default, short prompts for a readable text.
Settings sample_settings() {
  Settings s = default_settings();
  // The largest value shows that the writer keeps all 64 bits and does not turn the number into a
  // float.
  s.model_unload_timeout = UINT64_MAX;
  s.recording_directory = "/home/a/Meetings \"Q1\"";
  // Covers the escaping rules: the tab, the line feed, the control character and the backslash
  // must be escaped, while the two bytes of the accented letter go out as they are. The hex escape
  // \x01 ends at the backslash that follows it.
  s.meeting_summary_prompt = "Sum\tup\n\x01\\ \xc3\xa9";
  s.meeting_action_items_prompt = "A";
  s.meeting_custom_prompts = {{"agenda", "Agenda", "List topics"}};
  // An empty list off its default shows that "nothing" is written as [] and not left out.
  s.meeting_detection_providers = {};
  s.audio_retention_count = 4;
  return s;
}

// Fixes the file text byte for byte: key order, two blanks of indent for each level, one list
// element per line, an empty list as [] and no line feed after the last brace. A new field or a
// changed default has to be entered here as well.
TEST(SettingsWriting, FileLayout) {
  EXPECT_EQ(settings_file_text(sample_settings()),
            R"({
  "model": "parakeet-tdt-0.6b-v3",
  "engine_type": "parakeet",
  "model_unload_timeout": 18446744073709551615,
  "hide_dock_icon": false,
  "meeting_live_transcription_enabled": false,
  "recording_directory": "/home/a/Meetings \"Q1\"",
  "speaker_detection_enabled": false,
  "meeting_local_notes_enabled": false,
  "ai_meeting_titles_enabled": false,
  "meeting_quick_actions": [
    "summary_prompt",
    "action_items_prompt",
    "copy_transcript",
    "export"
  ],
  "meeting_summary_prompt": "Sum\tup\n\u0001\\ é",
  "meeting_action_items_prompt": "A",
  "meeting_custom_prompts": [
    {
      "id": "agenda",
      "name": "Agenda",
      "prompt": "List topics"
    }
  ],
  "notifications_enabled": true,
  "silent_mode_enabled": false,
  "record_shortcut": "CmdOrCtrl+Alt+R",
  "highlight_shortcut": "CmdOrCtrl+Alt+Shift+H",
  "theme": "system",
  "audio_retention_count": 4,
  "delete_audio_after_transcript": false,
  "experimental_meeting_detection_enabled": false,
  "meeting_detection_providers": [],
  "experimental_calendar_integration_enabled": false,
  "experimental_outlook_calendar_enabled": false
})");
}

// Looks only at the parts that depend on the defaults or the frame, so the long default prompts
// need not be repeated here.
TEST(SettingsWriting, DefaultsFileBeginsAndEndsAsExpected) {
  const std::string text = settings_file_text(default_settings());
  EXPECT_TRUE(text.starts_with("{\n  \"model\": \"parakeet-tdt-0.6b-v3\",\n")) << text;
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  // An absent folder is written as null; the key is never dropped from the file.
  EXPECT_NE(text.find("\n  \"recording_directory\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"meeting_custom_prompts\": [],\n"), std::string::npos);
}

TEST(SettingsWriting, ReplyIsCompactInFieldOrder) {
  Settings s = sample_settings();
  // A plain prompt and an absent folder keep the expected text short and show the null in the
  // compact form.
  s.meeting_summary_prompt = "S";
  s.recording_directory.reset();
  // The same keys in the same order as in the file, but without blanks or line feeds between them.
  EXPECT_EQ(settings_reply(s).value(),
            R"({"model":"parakeet-tdt-0.6b-v3","engine_type":"parakeet","model_unload_timeout":18446744073709551615,)"
            R"("hide_dock_icon":false,"meeting_live_transcription_enabled":false,"recording_directory":null,)"
            R"("speaker_detection_enabled":false,"meeting_local_notes_enabled":false,"ai_meeting_titles_enabled":false,)"
            R"("meeting_quick_actions":["summary_prompt","action_items_prompt","copy_transcript","export"],)"
            R"("meeting_summary_prompt":"S","meeting_action_items_prompt":"A",)"
            R"("meeting_custom_prompts":[{"id":"agenda","name":"Agenda","prompt":"List topics"}],)"
            R"("notifications_enabled":true,"silent_mode_enabled":false,"record_shortcut":"CmdOrCtrl+Alt+R",)"
            R"("highlight_shortcut":"CmdOrCtrl+Alt+Shift+H","theme":"system","audio_retention_count":4,)"
            R"("delete_audio_after_transcript":false,"experimental_meeting_detection_enabled":false,)"
            R"("meeting_detection_providers":[],"experimental_calendar_integration_enabled":false,)"
            R"("experimental_outlook_calendar_enabled":false})");
  // A failure goes through unchanged, with nothing added to its message.
  EXPECT_EQ(settings_reply(std::unexpected(std::string("Could not save settings: x"))),
            std::unexpected(std::string("Could not save settings: x")));
}

// Guards against a field that is written but not read, or the reverse. sample_settings() has many
// fields off their defaults, so losing one of those shows up in the comparison.
TEST(SettingsWriting, EveryFormReadsBackToTheSameRecord) {
  const Settings s = sample_settings();
  EXPECT_EQ(settings_from_json(settings_file_text(s)).value(), s);
  EXPECT_EQ(settings_from_json(settings_reply(s).value()).value(), s);
  const nlohmann::json value = settings_to_value(s);
  // One member for each field, the absent ones included. A new field changes this number and the
  // array form's length as well.
  EXPECT_EQ(value.size(), 24u);
  EXPECT_EQ(settings_from_value(value).value(), s);
  EXPECT_EQ(clone_settings(s), s);
}

TEST(SettingsWriting, ValueHoldsAbsentFolderAsNull) {
  const nlohmann::json value = settings_to_value(default_settings());
  // Has to be an ASSERT: operator[] on a const nlohmann::json must not be asked for a key that is
  // not there.
  ASSERT_TRUE(value.contains("recording_directory"));
  EXPECT_TRUE(value["recording_directory"].is_null());
  // 600 is the default timeout, held in the value as a number and not as text.
  EXPECT_EQ(value["model_unload_timeout"], 600u);
  EXPECT_EQ(value["meeting_custom_prompts"], nlohmann::json::array());
}

// ---------------------------------------------------------------------------------------------
// Normalising and note keys

TEST(SettingsNormalize, PinsEngineAndKeepsAbsentFeaturesOff) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    // What normalize_settings must return: true only if it altered the record. The load tests show
    // that such a change leads to a save.
    bool changed;
    std::function<void(Settings&)> expected_change;  // applied to the defaults
  };
  const auto none = [](Settings&) {};
  // Names are compared exactly, so a different case alone makes the model or the engine unknown.
  // Four feature switches are forced off, while the experimental ones and the detection providers
  // are left to the user.
  const Case cases[] = {
      {"defaults", none, false, none},
      {"quality model kept", [](Settings& s) { s.model = "parakeet-tdt-0.6b-v3-quality"; }, false,
       [](Settings& s) { s.model = "parakeet-tdt-0.6b-v3-quality"; }},
      {"unknown model", [](Settings& s) { s.model = "large"; }, true, none},
      {"model with other case", [](Settings& s) { s.model = "Parakeet-tdt-0.6b-v3"; }, true, none},
      {"engine capitalised", [](Settings& s) { s.engine_type = "Parakeet"; }, true, none},
      {"engine moonshine", [](Settings& s) { s.engine_type = "moonshine"; }, true, none},
      {"live transcription on", [](Settings& s) { s.meeting_live_transcription_enabled = true; }, true, none},
      {"speaker detection on", [](Settings& s) { s.speaker_detection_enabled = true; }, true, none},
      {"local notes on", [](Settings& s) { s.meeting_local_notes_enabled = true; }, true, none},
      {"AI titles on", [](Settings& s) { s.ai_meeting_titles_enabled = true; }, true, none},
      {"all four on",
       [](Settings& s) {
         // All four at once, to show that turning off the first does not end the work early.
         s.meeting_live_transcription_enabled = s.speaker_detection_enabled = s.meeting_local_notes_enabled =
             s.ai_meeting_titles_enabled = true;
       },
       true, none},
      {"experimental switches left on",
       [](Settings& s) {
         s.experimental_calendar_integration_enabled = true;
         s.experimental_meeting_detection_enabled = true;
         s.experimental_outlook_calendar_enabled = true;
         s.meeting_detection_providers = {"zoom", "meet"};
       },
       false,
       [](Settings& s) {
         s.experimental_calendar_integration_enabled = true;
         s.experimental_meeting_detection_enabled = true;
         s.experimental_outlook_calendar_enabled = true;
         s.meeting_detection_providers = {"zoom", "meet"};
       }},
      {"texts untouched while the model is fixed",
       [](Settings& s) {
         // Only the model is repaired. An odd theme and an empty shortcut pass through, since
         // normalising does not judge these texts.
         s.model = "";
         s.theme = "Neon";
         s.record_shortcut = "";
       },
       true,
       [](Settings& s) {
         s.theme = "Neon";
         s.record_shortcut = "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = default_settings();
    c.change(s);
    EXPECT_EQ(normalize_settings(s), c.changed);
    Settings expected = default_settings();
    c.expected_change(expected);
    EXPECT_EQ(s, expected);
    // Were a second pass to change something again, a file just saved would be rewritten at the
    // next start.
    EXPECT_FALSE(normalize_settings(s)) << "a second pass changes nothing";
  }
}

TEST(SettingsNoteKeys, BuiltInKeysAndCustomIds) {
  const std::vector<CustomPrompt> none;
  // Two prompts share an id and one of them has no text. Neither matters to the lookup, which goes
  // by id alone and not by the name "Agenda".
  const std::vector<CustomPrompt> agenda = {{"agenda", "Agenda", ""}, {"agenda", "Again", "x"}};
  // Holds a pointer to one of the two lists above, which outlive the table.
  struct Case {
    const std::vector<CustomPrompt>* prompts;
    const char* key;
    bool known;
  };
  // The three built-in keys are known even with no custom prompts. The match is exact, so another
  // case or a trailing blank makes a key unknown.
  const Case cases[] = {
      {&none, "summary_prompt", true},       {&none, "Summary_prompt", false},
      {&none, "action_items_prompt", true},  {&none, "custom_prompt", true},
      {&none, "agenda", false},              {&none, "", false},
      {&agenda, "agenda", true},             {&agenda, "Agenda", false},
      {&agenda, "summary_prompt", true},     {&agenda, "agenda ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_known_note_key(*c.prompts, c.key), c.known)
        << "key \"" << c.key << "\" with " << c.prompts->size() << " custom prompts";
  }
}

// ---------------------------------------------------------------------------------------------
// Saving

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Looks for names that the atomic writer gives its temporary files. A folder that cannot be opened
// yields no entries and so counts as having none.
bool has_temporary_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (is_atomic_write_temp_name(entry.path().filename().string())) return true;
  return false;
}

TEST(SettingsSave, CreatesMissingFoldersAndWritesOwnerOnly) {
  TempDir tmp;
  // Both "a" and "b" are missing, so the save has to make more than one level.
  const fs::path path = tmp / "a" / "b" / "settings.json";
  ASSERT_TRUE(save_settings(sample_settings(), path).has_value());
  EXPECT_EQ(read_file(path).value(), settings_file_text(sample_settings()));
  EXPECT_EQ(mode_of(path), 0600u);
  // The folder is closed to others as well as the file, whatever the umask would have left open.
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
  EXPECT_FALSE(has_temporary_file(tmp / "a" / "b"));
}

TEST(SettingsSave, ReplacesAnExistingFileWhole) {
  TempDir tmp;
  const fs::path path = tmp / "settings.json";
  // Old content with wider permissions: neither the text nor the mode 0644 may carry over to the
  // new file.
  std::ofstream(path) << std::string(10000, 'x');
  fs::permissions(path, fs::perms(0644));
  ASSERT_TRUE(save_settings(default_settings(), path).has_value());
  EXPECT_EQ(read_file(path).value(), settings_file_text(default_settings()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(has_temporary_file(tmp.path()));
}

// What is saved must load again: start-up reads at most 1 MiB, and a larger file would
// bring the next start up with the defaults.
TEST(SettingsSave, ARecordThatWouldNotLoadAgainIsRefused) {
  TempDir tmp;
  const fs::path path = tmp / "settings.json";
  // A good file comes first, so the refused save below has something it could damage.
  ASSERT_TRUE(save_settings(default_settings(), path));
  Settings big = default_settings();
  // 1100000 bytes are already more than the 1048576 of 1 MiB before the other keys are counted.
  big.meeting_summary_prompt = std::string(1'100'000, 'a');
  // An 'a' needs no escaping and takes one byte in the file, so `bytes` minus 1100000 is the size
  // of everything except the prompt. The resize below uses this: if the rest took 2000 bytes, the
  // prompt would shrink to the limit minus 2000.
  const std::size_t bytes = settings_file_text(big).size();
  // The message names the size of the text that was refused, and the checks after it show that the
  // old file is still whole.
  EXPECT_EQ(save_settings(big, path), std::unexpected(fmt::format(kSettingsTooLarge, bytes)));
  EXPECT_EQ(read_file(path).value(), settings_file_text(default_settings()));
  EXPECT_FALSE(has_temporary_file(tmp.path()));

  // A file of exactly the limit is saved, and loads again.
  big.meeting_summary_prompt.resize(kMaxSettingsFileBytes - (bytes - 1'100'000));
  ASSERT_TRUE(save_settings(big, path));
  // Confirms the sum above: the file sits exactly on the limit, so the limit itself is allowed.
  EXPECT_EQ(read_file(path)->size(), kMaxSettingsFileBytes);
  EXPECT_EQ(settings_from_json(*read_file(path)), big);
}

// The files in `folder` whose names begin with `prefix`.
std::vector<fs::path> files_starting(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  return found;
}

// A file that start-up would not load may hold the user's only copy of their prompts:
// it is kept beside, byte for byte, before the save replaces it; a file that loads is
// replaced without a copy.
TEST(SettingsSave, AFileThatDoesNotLoadIsKeptBesideBeforeItIsReplaced) {
  std::string damaged_byte = settings_file_text(sample_settings());
  // Replaces the opening quote of the key, after which the text is no longer JSON.
  damaged_byte[damaged_byte.find("\"theme\"")] = '\'';
  std::string renamed_key = settings_file_text(sample_settings());
  renamed_key[renamed_key.find("\"model\"") + 5] = 'm';  // "modem": the model is missing
  // `kept` says whether a copy must appear. It follows what start-up does with the text: anything
  // it can read or complete needs no copy, and anything it would leave in place does.
  const struct {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"one damaged byte", damaged_byte, true},
      // Start-up loads it, the model completed from the defaults: nothing to keep.
      {"a key damaged into another", renamed_key, false},
      {"an earlier version's file, without the newer keys", R"({"theme":"dark","model":"parakeet-tdt-0.6b-v3"})",
       false},
      {"a key of the wrong type", R"({"theme":"dark","hide_dock_icon":"yes"})", true},
      {"JSON that is not an object", R"(["parakeet-tdt-0.6b-v3","dark"])", true},
      {"cut short", settings_file_text(sample_settings()).substr(0, 100), true},
      {"larger than start-up reads", std::string(kMaxSettingsFileBytes + 1, ' ') + "{}", true},
      {"not UTF-8", "{\"model\":\"\xff\"}", true},
      {"a record", settings_file_text(sample_settings()), false},
  };
  // A folder for each case, so that copies from an earlier one are not counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp / "settings.json";
    std::ofstream(path, std::ios::binary) << c.text;
    ASSERT_TRUE(save_settings(default_settings(), path));
    EXPECT_EQ(read_file(path).value(), settings_file_text(default_settings()));
    // The copy's name has a part that varies after this prefix, so it is found by listing the
    // folder.
    const auto kept = files_starting(tmp.path(), "settings.json.unreadable-");
    // The ASSERT also protects kept[0] below, which needs a file to be there.
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(read_file(kept[0]).value(), c.text);
      // The next save finds a record there and keeps nothing more.
      ASSERT_TRUE(save_settings(sample_settings(), path));
      // Still the one copy from the first save, as the file replaced this time was a good record.
      EXPECT_EQ(files_starting(tmp.path(), "settings.json.unreadable-").size(), 1u);
    }
  }
}

TEST(SettingsSave, BareFileNameGoesToTheCurrentFolder) {
  TempDir tmp;
  // The current folder belongs to the whole process, so it is remembered and put back before any
  // check can end the test early.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  // The name has no folder part, yet it is accepted and not treated like the empty path, which is
  // refused as having no parent.
  auto saved = save_settings(default_settings(), "settings.json");
  fs::current_path(before);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_file(tmp / "settings.json").value(), settings_file_text(default_settings()));
}

TEST(SettingsSave, FailuresLeaveThePreviousStateAndNoTemporaryFile) {
  // Each failure is one that root meets too.
  TempDir tmp;
  struct Case {
    const char* name;
    // The path to save to. The first two have no parent to create or write into.
    fs::path path;
    std::string error_prefix;
    // Empty when the prefix is the whole message. It is filled in only where a temporary file name
    // with a changing middle part stands between the two.
    std::string error_suffix;
    fs::path folder_to_check;  // holds no temporary file afterwards
  };
  std::ofstream(tmp / "plain") << "kept";
  // The target of one case is itself a folder, and the file inside keeps it from being replaced by
  // a rename.
  fs::create_directories(tmp / "settings.json");
  std::ofstream(tmp / "settings.json" / "inside") << "kept";
  // The failures come at different stages: finding the parent, creating the folder, writing the
  // temporary file, and renaming it over the target. Each stage has its own opening words in the
  // message.
  const Case cases[] = {
      {"no parent: empty path", "", "The settings file has no parent directory", "", {}},
      {"no parent: root", "/", "The settings file has no parent directory", "", {}},
      {"parent is a regular file", tmp / "plain" / "settings.json",
       "Could not create the settings folder: File exists (os error 17)", "", tmp.path()},
      {"target is a non-empty folder", tmp / "settings.json",
       "Could not replace the settings file: failed to persist temporary file: Is a directory (os error 21)", "",
       tmp.path()},
      {"folder under /proc", "/proc/self/settings.json",
       "Could not save settings: No such file or directory (os error 2) at path \"/proc/self/.tovalmie-", ".tmp\"",
       "/proc/self"},
      {"missing folder under /proc", "/proc/tovalmie-settings-test/settings.json",
       "Could not create the settings folder: No such file or directory (os error 2)", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_settings(default_settings(), c.path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with(c.error_prefix)) << saved.error();
    EXPECT_TRUE(saved.error().ends_with(c.error_suffix)) << saved.error();
    // Without a suffix the two checks above would accept extra text after the prefix, so the whole
    // message is compared here.
    if (c.error_suffix.empty()) {
      EXPECT_EQ(saved.error(), c.error_prefix);
    }
    // Cases without a folder to look at leave this path empty and skip the check.
    if (!c.folder_to_check.empty()) {
      EXPECT_FALSE(has_temporary_file(c.folder_to_check));
    }
  }
  // The entries that stood in the way must come through with their content unchanged.
  EXPECT_EQ(read_file(tmp / "plain").value(), "kept");
  EXPECT_EQ(read_file(tmp / "settings.json" / "inside").value(), "kept");
}

TEST(SettingsSave, FilePathIsInTheDataFolder) {
  // A set XDG_DATA_HOME decides the path, with only the application's own folder and the file name
  // added.
  ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(settings_file_path(), fs::path("/srv/data/tovalmie/settings.json"));
  // Removes the variable again while `data` is still in scope, so that HOME decides. The guards
  // are undone in reverse order at the end of the test.
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/ada");
  EXPECT_EQ(settings_file_path(), fs::path("/home/ada/.local/share/tovalmie/settings.json"));
}

}  // namespace
}  // namespace tovalmie
