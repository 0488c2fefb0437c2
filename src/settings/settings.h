// The one configuration record, `Settings`, and its file `settings.json` in the data
// folder.
//
// Reading is strict: a repeated key, a wrong type, an integer out of range and a missing
// required key are refused with the JSON reader's messages; keys that are not settings
// keys are skipped (and so vanish at the next save). Writing comes in three forms: the
// file (two-blank indentation, keys in field order, no final line feed), the compact
// reply to the page (same order, no whitespace) and a JSON value for merging updates.
//
// On disk the file is only ever replaced whole: `save_settings` writes a temporary file
// beside it (0600), syncs it and renames it over the target, so a reader sees the old
// file or the new one. After a failure the old file (or no file) is left and no
// temporary file remains. Two more guarantees keep the user's settings from being lost:
// - what is saved can be loaded again: a record whose file would pass the start-up
//   load's size limit is refused, never written;
// - a file that start-up would not load (damaged, cut short, too large, edited by hand)
//   is never replaced before it has been kept beside as a dated copy,
//   "settings.json.unreadable-YYYY-MM-DD-HHMMSS" (local time). A file that loads only
//   once completed from the defaults (an earlier version's, without the newer keys) is
//   replaced without a copy.
//
// Threads: nothing here starts a thread or takes a lock. The live record sits behind the
// settings mutex of the application state; callers hold that lock while they read or
// change it and across a save, and copy out what they need before other work.
// `load_settings` runs once at start-up before any other thread sees the record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/note_prompts.h"
#include "util/json.h"

namespace tovalmie {

// One user prompt for meeting notes. Ids may repeat and texts may be empty.
struct CustomPrompt {
  std::string id;      // key under which the prompt's note is stored per meeting
  std::string name;    // label the page shows
  std::string prompt;  // the prompt text

  bool operator==(const CustomPrompt&) const = default;
};

// Field order is the key order of the file and of the reply. Each field's JSON key is
// its name. Comments say what the core does with a field; the page owns the rest.
struct Settings {
  std::string model{"parakeet-tdt-0.6b-v3"};  // model catalogue id
  std::string engine_type{"parakeet"};        // always "parakeet" after normalising
  // Seconds without processing before the speech model is unloaded; 0 = never. Any
  // value up to 2^64-1 is accepted, so whoever turns it into a duration must saturate.
  std::uint64_t model_unload_timeout = 600;
  bool hide_dock_icon = false;
  bool meeting_live_transcription_enabled = false;  // absent feature, kept off
  // Folder for meeting folders; absent or blank means the data folder's "meetings".
  std::optional<std::string> recording_directory;
  bool speaker_detection_enabled = false;    // absent feature, kept off
  bool meeting_local_notes_enabled = false;  // absent feature, kept off
  bool ai_meeting_titles_enabled = false;    // absent feature, kept off
  std::vector<std::string> meeting_quick_actions{"summary_prompt", "action_items_prompt", "copy_transcript",
                                                 "export"};
  std::string meeting_summary_prompt{note_prompts().summary};
  std::string meeting_action_items_prompt{note_prompts().action_items};
  std::vector<CustomPrompt> meeting_custom_prompts;
  bool notifications_enabled = true;
  bool silent_mode_enabled = false;
  std::string record_shortcut{"CmdOrCtrl+Alt+R"};
  std::string highlight_shortcut{"CmdOrCtrl+Alt+Shift+H"};
  std::string theme{"system"};
  std::uint32_t audio_retention_count = 0;  // newest processed meetings keeping audio; 0 = all
  bool delete_audio_after_transcript = false;
  // Stored and returned; nothing in this version acts on them.
  bool experimental_meeting_detection_enabled = false;
  std::vector<std::string> meeting_detection_providers{"teams"};
  bool experimental_calendar_integration_enabled = false;
  bool experimental_outlook_calendar_enabled = false;

  bool operator==(const Settings&) const = default;
};

// Every field at its default; the two prompts come from `note_prompts`.
Settings default_settings();

// A complete copy, for readers that take it under the settings lock.
Settings clone_settings(const Settings& settings);

// Strict reading of a whole text. The error is the reader's message followed by
// " at line L column C".
std::expected<Settings, std::string> settings_from_json(std::string_view text);

// The same rules over a parsed value (an update merged into `settings_to_value`). The
// error is the reader's message without a position.
std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value);

// An object with all 24 keys; `recording_directory` null when absent.
nlohmann::json settings_to_value(const Settings& settings);

// A custom prompt: an object with `id`, `name` and `prompt` (all required, others
// skipped, none repeated) or an array of exactly those three strings.
JsonResult<void> read_into(const JsonNode& node, CustomPrompt& out);

// The record in field order, through the shared writer (compact or pretty).
void write_json(JsonWriter& writer, const CustomPrompt& prompt);
void write_json(JsonWriter& writer, const Settings& settings);

// The text of settings.json: pretty layout, no line feed at the end.
std::string settings_file_text(const Settings& settings);

// Reply of "get_settings" and "update_settings": the compact JSON text of a record, or
// the error text passed on as the command's error.
std::expected<std::string, std::string> settings_reply(const std::expected<Settings, std::string>& result);

// Pins the record to what this version supports: `model` to one of the two Parakeet
// ids, `engine_type` to "parakeet", the four switches of absent features off. Touches
// nothing else. True when anything changed.
bool normalize_settings(Settings& settings);

// The largest settings.json that start-up reads (a real one takes a few kilobytes).
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// Replaces `path` atomically with the file form of `settings`, creating missing folders
// (owner-only), after keeping a file there that does not read as a record (above). The
// error is a sentence for the user: "The settings file has no parent directory", "Could
// not create the settings folder: {}", `kSettingsTooLarge`, "Could not save settings: {}"
// (also when an unreadable file could not be kept) or "Could not replace the settings
// file: failed to persist temporary file: {}".
std::expected<void, std::string> save_settings(const Settings& settings, const std::filesystem::path& path);

inline constexpr std::string_view kSettingsTooLarge =
    "Could not save settings: they would take {} bytes, more than the 1 MiB Tovalmie reads back at start. Shorten "
    "the prompts and try again.";

// settings.json in the data folder (`app_data_dir`).
std::filesystem::path settings_file_path();

// True for "custom_prompt", "action_items_prompt", "summary_prompt" and the id of any
// custom prompt (exact, case-sensitive): the keys of the notes stored per meeting.
// Callers pass the current `meeting_custom_prompts` under the settings lock.
bool is_known_note_key(const std::vector<CustomPrompt>& custom_prompts, std::string_view key);

// The start-up load; never fails. Reads settings.json strictly when it can (then
// brings earlier versions' default prompts and shortcuts up to date and saves only
// when something changed); completes a file that fails the strict reading from the
// defaults and saves it; otherwise uses the defaults, writing them only when no file
// exists. Errors are logged under "tovalmie::settings". Call before the record is
// shared.
Settings load_settings();

// The start-up load's reading of a file that fails the strict reading but is JSON: the
// known keys of an object laid over the defaults, the last of a repeated key winning.
// None when even that is no record (a value of the wrong type), or the text is not JSON
// or not an object (an array or a string holds no settings: such a file is kept, not
// taken for an earlier version's).
std::optional<Settings> complete_from_defaults(std::string_view text);

}  // namespace tovalmie
