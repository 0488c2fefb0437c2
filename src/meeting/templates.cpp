#include "meeting/templates.h"

#include <fmt/format.h>

#include "settings/note_prompts.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tovalmie {

namespace {

constexpr std::string_view kStoredTemplatesSql =
    "SELECT id, name, description, prompt, built_in FROM summary_templates ORDER BY name";
constexpr std::string_view kUpsertTemplateSql =
    "INSERT INTO summary_templates (id, name, description, prompt, built_in) VALUES (?1, ?2, ?3, ?4, 0) "
    "ON CONFLICT(id) DO UPDATE SET name=excluded.name,description=excluded.description,prompt=excluded.prompt";

struct BuiltInTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view base_prompt;
};

constexpr BuiltInTemplate kBuiltInTemplates[] = {
    {"standard", "Standard meeting notes", "Key points, decisions, and follow-ups",
     "Summarize in the transcript's language covering key points, decisions, action items, and open questions when "
     "present. Omit empty sections and do not invent facts."},
    {"standup", "Daily standup", "Updates, blockers, and next steps",
     "Summarize this standup in the transcript's language covering updates, blockers, and next steps when present. "
     "Attribute items to speakers when known."},
    {"project", "Project sync", "Progress, risks, decisions, and next steps",
     "Summarize this project sync in the transcript's language covering progress, decisions, risks or blockers, and "
     "next steps when present. Preserve stated owners and dates."},
    {"retrospective", "Retrospective", "What worked, lessons, and improvements",
     "Summarize this retrospective in the transcript's language covering what went well, what did not, lessons, and "
     "improvements when stated."},
    {"client", "Client or sales call", "Needs, commitments, and follow-ups",
     "Summarize this client call in the transcript's language covering client needs, context, commitments, open "
     "questions, and follow-ups when stated."},
};

DbResult<SummaryTemplate> template_from_row(const Statement& row) {
  RowReader read{row};
  return read.finish(SummaryTemplate{
      .id = read.text(0),
      .name = read.text(1),
      .description = read.text(2),
      .prompt = read.text(3),
      .built_in = read.integer(4) != 0,
  });
}

}  // namespace

std::vector<SummaryTemplate> builtin_summary_templates() {
  const std::string& guidance = note_prompts().template_guidance;
  std::vector<SummaryTemplate> templates;
  for (const BuiltInTemplate& builtin : kBuiltInTemplates) {
    templates.push_back({
        .id = std::string(builtin.id),
        .name = std::string(builtin.name),
        .description = std::string(builtin.description),
        .prompt = fmt::format("{} {}", builtin.base_prompt, guidance),
        .built_in = true,
    });
  }
  return templates;
}

std::vector<SummaryTemplate> summary_templates_with_builtins(Connection& db) {
  std::vector<SummaryTemplate> templates = builtin_summary_templates();
  auto statement = db.prepare(kStoredTemplatesSql);
  if (!statement) return templates;
  // A failing step ends the list with what was read so far.
  while (statement->step().value_or(false)) {
    if (auto stored = template_from_row(*statement)) templates.push_back(std::move(*stored));
  }
  return templates;
}

std::expected<SummaryTemplate, std::string> upsert_summary_template(Connection& db, SummaryTemplate summary_template) {
  if (summary_template.built_in) return std::unexpected(std::string(kBuiltInTemplateReadOnly));
  summary_template.name = std::string(cut_scalars(trim(summary_template.name), kMaxTemplateNameChars));
  if (summary_template.name.empty() || trim(summary_template.prompt).empty())
    return std::unexpected(std::string(kTemplateFieldsRequired));
  if (trim(summary_template.id).empty()) summary_template.id = new_uuid_v4();

  if (auto stored = run_statement(db, kUpsertTemplateSql, summary_template.id, summary_template.name,
                                  summary_template.description, summary_template.prompt);
      !stored)
    return std::unexpected(std::move(stored.error().message));
  return summary_template;
}

void write_json(JsonWriter& writer, const SummaryTemplate& summary_template) {
  writer.begin_object();
  writer.field("id", summary_template.id);
  writer.field("name", summary_template.name);
  writer.field("description", summary_template.description);
  writer.field("prompt", summary_template.prompt);
  writer.field("built_in", summary_template.built_in);
  writer.end_object();
}

std::string serialize_summary_template(const SummaryTemplate& summary_template) {
  return to_compact_json(summary_template);
}

JsonResult<void> read_into(const JsonNode& node, SummaryTemplate& out) {
  static constexpr JsonField kFields[] = {{"id"}, {"name"}, {"description"}, {"prompt"}, {"built_in"}};
  return read_struct(node, "SummaryTemplate", kFields, [&](std::size_t index, const JsonNode& value) {
    switch (index) {
      case 0: return read_into(value, out.id);
      case 1: return read_into(value, out.name);
      case 2: return read_into(value, out.description);
      case 3: return read_into(value, out.prompt);
      default: return read_into(value, out.built_in);
    }
  });
}

}  // namespace tovalmie
