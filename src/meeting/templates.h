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

// Compact JSON: {"id","name","description","prompt","built_in"} in that order.
void write_json(JsonWriter& writer, const SummaryTemplate& summary_template);
std::string serialize_summary_template(const SummaryTemplate& summary_template);

// Strict reader: an object with all five keys (others skipped) or an array of the five
// values in order.
JsonResult<void> read_into(const JsonNode& node, SummaryTemplate& out);

}  // namespace tovalmie
