#include "settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultModel = "parakeet-tdt-0.6b-v3";
constexpr std::string_view kQualityModel = "parakeet-tdt-0.6b-v3-quality";
constexpr std::string_view kParakeet = "parakeet";

constexpr std::string_view kNoParentDir = "The settings file has no parent directory";
constexpr std::string_view kCreateFolderFailed = "Could not create the settings folder: {}";
constexpr std::string_view kSaveFailed = "Could not save settings: {}";
constexpr std::string_view kReplaceFailed = "Could not replace the settings file: failed to persist temporary file: {}";

constexpr std::array<std::string_view, 3> kBuiltInNoteKeys = {"custom_prompt", "action_items_prompt",
                                                              "summary_prompt"};

using P = JsonPresence;

// The 24 fields in declaration order with their keys and what reading does when a key
// is absent. Reader, writer and value form all walk this one list, so the key order
// of the file and of the reply cannot drift from the record.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  f("model", P::Required, s.model);
  f("engine_type", P::Required, s.engine_type);
  f("model_unload_timeout", P::Required, s.model_unload_timeout);
  f("hide_dock_icon", P::Required, s.hide_dock_icon);
  f("meeting_live_transcription_enabled", P::Required, s.meeting_live_transcription_enabled);
  f("recording_directory", P::Optional, s.recording_directory);
  f("speaker_detection_enabled", P::Required, s.speaker_detection_enabled);
  f("meeting_local_notes_enabled", P::Required, s.meeting_local_notes_enabled);
  f("ai_meeting_titles_enabled", P::Defaulted, s.ai_meeting_titles_enabled);
  f("meeting_quick_actions", P::Required, s.meeting_quick_actions);
  f("meeting_summary_prompt", P::Required, s.meeting_summary_prompt);
  f("meeting_action_items_prompt", P::Required, s.meeting_action_items_prompt);
  f("meeting_custom_prompts", P::Defaulted, s.meeting_custom_prompts);
  f("notifications_enabled", P::Defaulted, s.notifications_enabled);
  f("silent_mode_enabled", P::Defaulted, s.silent_mode_enabled);
  f("record_shortcut", P::Defaulted, s.record_shortcut);
  f("highlight_shortcut", P::Defaulted, s.highlight_shortcut);
  f("theme", P::Defaulted, s.theme);
  f("audio_retention_count", P::Defaulted, s.audio_retention_count);
  f("delete_audio_after_transcript", P::Defaulted, s.delete_audio_after_transcript);
  f("experimental_meeting_detection_enabled", P::Defaulted, s.experimental_meeting_detection_enabled);
  f("meeting_detection_providers", P::Defaulted, s.meeting_detection_providers);
  f("experimental_calendar_integration_enabled", P::Defaulted, s.experimental_calendar_integration_enabled);
  f("experimental_outlook_calendar_enabled", P::Defaulted, s.experimental_outlook_calendar_enabled);
}

const std::vector<JsonField>& settings_fields() {
  static const std::vector<JsonField> fields = [] {
    std::vector<JsonField> out;
    Settings probe;
    for_each_field(probe, [&](std::string_view key, P presence, auto&) { out.push_back({key, presence}); });
    return out;
  }();
  return fields;
}

constexpr std::array<JsonField, 3> kCustomPromptFields{{
    {"id", P::Required},
    {"name", P::Required},
    {"prompt", P::Required},
}};

// Fields left absent keep the defaults the record starts with.
JsonResult<Settings> read_settings(const JsonNode& node) {
  Settings settings = default_settings();
  auto read = read_struct(node, "Settings", settings_fields(),
                          [&](std::size_t index, const JsonNode& value) -> JsonResult<void> {
                            JsonResult<void> result;
                            std::size_t i = 0;
                            for_each_field(settings, [&](std::string_view, P, auto& field) {
                              if (i++ == index) result = read_into(value, field);
                            });
                            return result;
                          });
  if (!read) return std::unexpected(std::move(read.error()));
  return settings;
}

nlohmann::json json_of(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json json_of(const std::vector<CustomPrompt>& prompts) {
  nlohmann::json out = nlohmann::json::array();
  for (const CustomPrompt& p : prompts) out.push_back({{"id", p.id}, {"name", p.name}, {"prompt", p.prompt}});
  return out;
}

template <class T>
nlohmann::json json_of(const T& value) {
  return nlohmann::json(value);
}

}  // namespace

Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& settings) { return settings; }

JsonResult<void> read_into(const JsonNode& node, CustomPrompt& out) {
  return read_struct(node, "CustomPrompt", kCustomPromptFields, [&](std::size_t index, const JsonNode& value) {
    return read_into(value, index == 0 ? out.id : index == 1 ? out.name : out.prompt);
  });
}

std::expected<Settings, std::string> settings_from_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(error_text(node.error()));
  auto settings = read_settings(*node);
  if (!settings) return std::unexpected(error_text(settings.error()));
  return std::move(*settings);
}

std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  auto settings = read_settings(node_from_value(value));
  if (!settings) return std::unexpected(std::move(settings.error().message));
  return std::move(*settings);
}

nlohmann::json settings_to_value(const Settings& settings) {
  nlohmann::json out = nlohmann::json::object();
  for_each_field(settings, [&](std::string_view key, P, const auto& field) { out[std::string(key)] = json_of(field); });
  return out;
}

void write_json(JsonWriter& writer, const CustomPrompt& prompt) {
  writer.begin_object().field("id", prompt.id).field("name", prompt.name).field("prompt", prompt.prompt).end_object();
}

void write_json(JsonWriter& writer, const Settings& settings) {
  writer.begin_object();
  for_each_field(settings, [&](std::string_view key, P, const auto& field) { writer.field(key, field); });
  writer.end_object();
}

std::string settings_file_text(const Settings& settings) {
  JsonWriter writer(JsonLayout::Pretty);
  writer.value(settings);
  return writer.take();
}

std::expected<std::string, std::string> settings_reply(const std::expected<Settings, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  JsonWriter writer(JsonLayout::Compact);
  writer.value(*result);
  return writer.take();
}

bool normalize_settings(Settings& settings) {
  bool changed = false;
  if (settings.model != kDefaultModel && settings.model != kQualityModel) {
    settings.model = kDefaultModel;
    changed = true;
  }
  if (settings.engine_type != kParakeet) {
    settings.engine_type = kParakeet;
    changed = true;
  }
  // Switches of features this version does not have: whatever a file or an update
  // says, they stay off.
  const std::array<bool*, 4> absent_features = {
      &settings.meeting_live_transcription_enabled, &settings.speaker_detection_enabled,
      &settings.meeting_local_notes_enabled, &settings.ai_meeting_titles_enabled};
  for (bool* on : absent_features) {
    if (*on) changed = true;
    *on = false;
  }
  return changed;
}

namespace {

// Whether the save may replace what is at `path` without keeping it: nothing, a file
// start-up loads (strictly or completed from the defaults), or no regular file (a link
// is replaced, not its target; a folder refuses the replacement by itself).
bool nothing_to_keep(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode)) return true;
  auto text = read_regular_file(path, kMaxSettingsFileBytes);
  return text && is_valid_utf8(*text) && (settings_from_json(*text) || complete_from_defaults(*text));
}

// Keeps the file at `path` as "settings.json.unreadable-{local time}" beside it: a hard
// link, so the bytes stay whatever happens to the name "settings.json" next, and no
// read permission is needed. Where the file system has no hard links, a copy.
std::expected<fs::path, std::string> keep_dated_copy(const fs::path& path) {
  const std::string stem = path.filename().string() + ".unreadable-" + format_local(now_utc(), "%Y-%m-%d-%H%M%S");
  int err = 0;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path copy = path.parent_path() / (attempt == 1 ? stem : fmt::format("{}-{}", stem, attempt));
    if (::link(path.c_str(), copy.c_str()) == 0) return copy;
    err = errno;
    if (err == EEXIST) continue;
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = write_file_atomic(copy, *bytes); !written) return std::unexpected(written.error().message);
    return copy;
  }
  return std::unexpected(os_error_text(err));
}

}  // namespace

std::expected<void, std::string> save_settings(const Settings& settings, const fs::path& path) {
  // Only an empty path or a bare root has no folder to write into; a bare file name
  // lives in the current folder.
  if (!path.has_relative_path()) return std::unexpected(std::string(kNoParentDir));
  const std::string text = settings_file_text(settings);
  // Start-up would not read a larger file and would come up with the defaults, whose
  // next save would then overwrite everything.
  if (text.size() > kMaxSettingsFileBytes) return std::unexpected(fmt::format(kSettingsTooLarge, text.size()));
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = ensure_private_dir(parent); !made)
      return std::unexpected(fmt::format(kCreateFolderFailed, made.error()));
  }
  if (!nothing_to_keep(path)) {
    auto kept = keep_dated_copy(path);
    if (!kept)
      return std::unexpected(
          fmt::format(kSaveFailed, fmt::format("the unreadable settings file could not be kept: {}", kept.error())));
    log_warn(kLogSettings, "Kept the settings file that could not be read as {}", kept->string());
  }
  auto written = write_file_atomic(path, text);
  if (!written) {
    const AtomicWriteError& error = written.error();
    if (error.step == AtomicWriteStep::Rename) return std::unexpected(fmt::format(kReplaceFailed, error.message));
    return std::unexpected(fmt::format(kSaveFailed, error.message));
  }
  return {};
}

fs::path settings_file_path() { return app_data_dir() / "settings.json"; }

bool is_known_note_key(const std::vector<CustomPrompt>& custom_prompts, std::string_view key) {
  for (std::string_view builtin : kBuiltInNoteKeys)
    if (key == builtin) return true;
  for (const CustomPrompt& prompt : custom_prompts)
    if (key == prompt.id) return true;
  return false;
}

}  // namespace tovalmie
