// Summary templates: named prompts the page offers for meeting notes. Five are built
// into the program and read-only; the user's own live in `summary_templates`.
//
// The built-in templates are rebuilt for every list from their base prompts and the
// template guidance of the built-in note prompts, so they follow those texts. A stored
// template always has an id (a new UUID when none is given) and a name of 1 to 80
// characters; it can share an id with a built-in one and is then still a user template.
//
// Threads and locks: the functions taking a connection need the library lock
// (core/state.h); the JSON functions are pure.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace tovalmie {

struct SummaryTemplate {
  std::string id;           // "standard", "standup", ... for built-ins; a UUID or the caller's text otherwise
  std::string name;         // shown name
  std::string description;  // one line under the name
  std::string prompt;       // the instruction text
  bool built_in = false;    // true only for the five built-in templates

  bool operator==(const SummaryTemplate&) const = default;
};

inline constexpr std::size_t kMaxTemplateNameChars = 80;
inline constexpr std::string_view kBuiltInTemplateReadOnly = "Built-in templates are read-only";
inline constexpr std::string_view kTemplateFieldsRequired = "Template name and prompt are required";
// What the strict reader names as the expected shape in its messages.
inline constexpr std::string_view expecting_summary_template = "struct SummaryTemplate";

// The five built-in templates in their fixed order, `built_in` true.
std::vector<SummaryTemplate> builtin_summary_templates();

// The built-in templates, then the stored ones by name in byte order. Never fails:
// unreadable rows are left out, and a query that cannot run leaves the built-ins alone.
std::vector<SummaryTemplate> summary_templates_with_builtins(Connection& db);

// Stores a user template: refuses a built-in one and a blank name or prompt, cuts the
// trimmed name to 80 characters, gives a blank id a new UUID, and inserts the row or
// replaces name, description and prompt of the row with that id. Description and
// prompt are stored as given. Answers the template as stored; a database failure
// answers the database's own text.
std::expected<SummaryTemplate, std::string> upsert_summary_template(Connection& db, SummaryTemplate summary_template);

// Deletes the stored template (an unknown id is no error; the error is the database's
// text), then clears `template_id` on every meeting naming that id, built-in ids too;
// a failure of that second step is ignored.
std::expected<void, std::string> delete_summary_template(Connection& db, std::string_view id);

inline constexpr std::size_t kMaxTemplateFileBytes = 1024 * 1024;
inline constexpr std::string_view kImportedTemplateName = "Imported template";
inline constexpr std::string_view kTemplateNotFound = "Template not found";

// A template file's name, description and prompt (id empty, not built in): the name is
// the first line that, trimmed, begins with "# " (the rest trimmed), else "Imported
// template"; the description the first later line neither blank nor beginning with
// "## ", trimmed; the prompt the whole text.
SummaryTemplate template_from_file_text(std::string_view text);

// Reads a regular file of at most 1 MiB of UTF-8 text without NUL bytes and stores it
// as a new template. Errors: "Could not read template: {}" (the OS text, or a sentence
// on the size, the kind of file or the encoding), then those of
// `upsert_summary_template`.
std::expected<SummaryTemplate, std::string> import_summary_template(Connection& db,
                                                                    const std::filesystem::path& path);

// Writes the prompt of the template `id` (built-ins first) to `path`, which follows the
// export destination rules (meeting/export_meeting.h). Errors: `kTemplateNotFound`, the
// destination's refusals, "Could not export template: {}".
std::expected<void, std::string> export_summary_template(Connection& db, std::string_view id,
                                                         const std::filesystem::path& path,
                                                         const std::vector<std::filesystem::path>& own_folders);

// Compact JSON: {"id","name","description","prompt","built_in"} in that order.
void write_json(JsonWriter& writer, const SummaryTemplate& summary_template);
std::string serialize_summary_template(const SummaryTemplate& summary_template);

// Strict reader: an object with all five keys (others skipped) or an array of the five
// values in order.
JsonResult<void> read_into(const JsonNode& node, SummaryTemplate& out);

}  // namespace tovalmie
