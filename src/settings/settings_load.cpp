// The start-up load of settings.json. It never fails: every road that cannot use the
// file ends in the defaults. Invariants on disk:
//   - a JSON object is only ever replaced by a complete record: the file read strictly,
//     or its known keys laid over the defaults;
//   - a file that is not a JSON object, or that cannot be read, is left as it is here;
//     the next save keeps it beside as a dated copy before replacing it (`save_settings`);
//   - a file that reads strictly and needs no change is not rewritten.
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "settings/settings.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "Could not read settings at {}; using defaults without overwriting the file";
constexpr std::string_view kCompleted = "Completed the settings at {} from the defaults: keys were missing";

// Default prompts of earlier versions, compared whole, byte for byte. Users who never
// edited their prompt get the current default; an edited prompt is left alone.
const std::array<std::string_view, 3> kOldSummaryPrompts = {
    "Summarize this meeting in the transcript's language. Return only 3-5 short Markdown bullets covering the "
    "purpose, key points, decisions, and unresolved issues. Omit empty categories and repeated details. Use only "
    "stated facts; do not add names, owners, or deadlines.",
    "Summarize this meeting in the transcript's language.\nReturn only 3-5 short Markdown bullets covering the "
    "purpose, key points, decisions, and unresolved issues.\nOmit empty categories and repeated details. Use only "
    "stated facts; do not add names, owners, or deadlines.",
    "You will receive a meeting transcript. Create a concise, factual summary that helps someone understand the "
    "meeting without reading the full transcript.\n\nInclude:\n- A short overview of what the meeting was about\n"
    "- The key topics discussed\n- Decisions that were actually made\n- Important unresolved questions or "
    "follow-ups\n\nDo not invent facts, decisions, names, owners, or deadlines. Clearly say when something was not "
    "specified.",
};

const std::array<std::string_view, 3> kOldActionItemsPrompts = {
    "Extract only explicit tasks or commitments from this meeting. Return only a Markdown checklist in the "
    "transcript's language, one short line per task: - [ ] Task \u2014 Owner \u2014 Due date. Use 'Unassigned' or "
    "'No date' when missing. If there are no tasks, return: No action items. Do not include suggestions, "
    "discussion, headings, or extra commentary.",
    "Extract only explicit tasks or commitments from this meeting.\nReturn only a Markdown checklist in the "
    "transcript's language, one short line per task: - [ ] Task \u2014 Owner \u2014 Due date.\nUse 'Unassigned' or "
    "'No date' when missing. If there are no tasks, return: No action items.\nDo not include suggestions, "
    "discussion, headings, or extra commentary.",
    "You will receive a meeting transcript. Extract only concrete action items and commitments.\n\nFor every "
    "action item, provide:\n- Task\n- Owner\n- Due date\n- Relevant context\n\nReturn a clean Markdown checklist. "
    "If the owner or due date was not stated, write \u2018Not specified\u2019. Do not turn suggestions or general "
    "discussion into tasks, and do not invent details.",
};

// Default shortcuts of earlier versions and the ones that replaced them.
struct ShortcutMove {
  std::string Settings::* field;
  std::string_view old_value;
  std::string_view new_value;
};
const std::array<ShortcutMove, 2> kShortcutMoves = {{
    {&Settings::record_shortcut, "CmdOrCtrl+Shift+R", "CmdOrCtrl+Alt+R"},
    {&Settings::highlight_shortcut, "CmdOrCtrl+Shift+H", "CmdOrCtrl+Alt+Shift+H"},
}};

bool replace_if_one_of(std::string& value, std::span<const std::string_view> old_values, std::string_view now) {
  for (std::string_view old_value : old_values) {
    if (value == old_value) {
      value = now;
      return true;
    }
  }
  return false;
}

// Brings a strictly read record up to date; true when anything changed.
bool migrate(Settings& settings) {
  const NotePrompts& prompts = note_prompts();
  bool changed = replace_if_one_of(settings.meeting_summary_prompt, kOldSummaryPrompts, prompts.summary);
  changed |= replace_if_one_of(settings.meeting_action_items_prompt, kOldActionItemsPrompts, prompts.action_items);
  changed |= normalize_settings(settings);
  for (const ShortcutMove& move : kShortcutMoves) {
    std::string& value = settings.*move.field;
    if (value == move.old_value) {
      value = move.new_value;
      changed = true;
    }
  }
  return changed;
}

void save_or_log(const Settings& settings, const fs::path& path) {
  if (auto saved = save_settings(settings, path); !saved) log_error(kLogSettings, "{}", saved.error());
}

Settings defaults_for(const fs::path& path, bool file_missing) {
  Settings defaults = default_settings();
  if (file_missing)
    save_or_log(defaults, path);
  else
    log_error(kLogSettings, kUnreadable, path.string());
  return defaults;
}

}  // namespace

std::optional<Settings> complete_from_defaults(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  nlohmann::json merged = settings_to_value(default_settings());
  for (const auto& [key, entry] : value->items())
    if (merged.contains(key)) merged[key] = entry;
  auto settings = settings_from_value(merged);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

Settings load_settings() {
  const fs::path path = settings_file_path();
  // Only a file that is certainly absent may be created. Any other reason the status
  // cannot be read (EACCES, EIO, a link loop) means a file may be there, and the
  // defaults must never overwrite it.
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return defaults_for(path, errno == ENOENT);

  // A FIFO, a device or a huge file in its place is refused, never waited on or read.
  auto text = read_regular_file(path, kMaxSettingsFileBytes);
  if (!text || !is_valid_utf8(*text)) return defaults_for(path, false);

  if (auto settings = settings_from_json(*text)) {
    if (migrate(*settings)) save_or_log(*settings, path);
    return std::move(*settings);
  }
  if (auto completed = complete_from_defaults(*text)) {
    // Completed files are always written back, so the next start reads them strictly.
    // The save sees a file that loads and keeps no copy of it.
    log_info(kLogSettings, kCompleted, path.string());
    normalize_settings(*completed);
    save_or_log(*completed, path);
    return std::move(*completed);
  }
  return defaults_for(path, false);
}

}  // namespace tovalmie
