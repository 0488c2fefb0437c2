/*
 * Offers two kinds of note templates through one list: a constant table compiled into the program
 * and the rows of `summary_templates`. Export looks an id up in that combined list, so it works
 * for both kinds. Import turns a file's text into a template with a blank id and hands it to the
 * same upsert as any other user template, so the checks on name and prompt hold there too. The
 * JSON writer and the strict reader at the end share one order of five keys.
 */
#include "meeting/templates.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "meeting/export_meeting.h"
#include "meeting/exports.h"
#include "settings/note_prompts.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// `template_from_row` reads these columns by position, so their order here must stay in step with
// its indexes 0 to 4.
constexpr std::string_view kStoredTemplatesSql =
    "SELECT id, name, description, prompt, built_in FROM summary_templates ORDER BY name";
// A new row gets the literal 0 for `built_in`, and the conflict branch leaves that column alone,
// so this statement cannot mark a row as built in.
constexpr std::string_view kUpsertTemplateSql =
    "INSERT INTO summary_templates (id, name, description, prompt, built_in) VALUES (?1, ?2, ?3, ?4, 0) "
    "ON CONFLICT(id) DO UPDATE SET name=excluded.name,description=excluded.description,prompt=excluded.prompt";

constexpr std::string_view kDeleteTemplateSql = "DELETE FROM summary_templates WHERE id = ?1";
constexpr std::string_view kClearTemplateSql = "UPDATE meetings SET template_id = NULL WHERE template_id = ?1";

struct BuiltInTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view base_prompt;
};

// The prompts here are only the first half of what the page gets: `builtin_summary_templates`
// appends the shared guidance to each. The order of the entries is the order in which they are
// listed.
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

// The flag is stored as an integer, and anything but 0 counts as true. A row that cannot be read
// becomes an error, which the list function answers by skipping that one row.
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

std::unexpected<std::string> read_failed(std::string_view cause) {
  return std::unexpected(fmt::format("Could not read template: {}", cause));
}

// The whole file when it is a regular file of at most 1 MiB of UTF-8 text.
std::expected<std::string, std::string> read_template_file(const fs::path& path) {
  // `c_str()` ends at the first NUL for the system call, so a path holding one would open a
  // different, shorter path than the one given.
  if (path_holds_nul(path.native())) return read_failed(kPathHoldsNul);
  // Non-blocking, so that a named pipe cannot hold the main thread at the open.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return read_failed(last_os_error_text());
  struct stat st{};
  // The checks ask the open descriptor and not the path, so the file that is measured is the file
  // that is read, even if the path is replaced in between.
  if (::fstat(file.fd, &st) != 0) return read_failed(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return read_failed("it is not a regular file");
  constexpr std::string_view kTooLarge = "the file is larger than 1 MiB";
  // Refusing by the reported size first avoids reading a large file only to drop it. A file of
  // exactly the limit still passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTemplateFileBytes) return read_failed(kTooLarge);
  std::string text;
  char buffer[64 * 1024];
  // A read may deliver less than the buffer holds, so the loop goes on until a read returns 0 at
  // the end of the file. A read interrupted by a signal is simply tried again.
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(last_os_error_text());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (text.size() > kMaxTemplateFileBytes) return read_failed(kTooLarge);
  }
  // NUL is valid UTF-8, so it needs a test of its own. Validity is judged on the whole text
  // because a multi-byte character can be split between two reads.
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos) return read_failed("the file is not UTF-8 text");
  return text;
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

// The built-ins come first, and a search by id that takes the first match, as the export does,
// therefore finds the built-in when a stored row shares its id.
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
  // This looks only at the flag the caller passed, not at the id, so a user template may carry the
  // id of a built-in one.
  if (summary_template.built_in) return std::unexpected(std::string(kBuiltInTemplateReadOnly));
  // Trimming before the cut keeps leading blanks from using up the allowed length. The cut text is
  // a view into the name itself, so a new string is built from it before the name is overwritten.
  summary_template.name = std::string(cut_scalars(trim(summary_template.name), kMaxTemplateNameChars));
  if (summary_template.name.empty() || trim(summary_template.prompt).empty())
    return std::unexpected(std::string(kTemplateFieldsRequired));
  // Only a blank id is replaced. Any other is kept exactly as given, since the upsert uses it to
  // find the row to update.
  if (trim(summary_template.id).empty()) summary_template.id = new_uuid_v4();

  if (auto stored = run_statement(db, kUpsertTemplateSql, summary_template.id, summary_template.name,
                                  summary_template.description, summary_template.prompt);
      !stored)
    return std::unexpected(std::move(stored.error().message));
  return summary_template;
}

std::expected<void, std::string> delete_summary_template(Connection& db, std::string_view id) {
  // An id without a row is no error, because an SQL DELETE that matches nothing still succeeds.
  if (auto deleted = run_statement(db, kDeleteTemplateSql, id); !deleted)
    return std::unexpected(std::move(deleted.error().message));
  // Meetings fall back to the default template; a failure here only leaves a stale id,
  // which the page already treats as the default.
  (void)run_statement(db, kClearTemplateSql, id);
  return {};
}

// Takes the name from the first "# " line and the description from the first later line that is
// neither blank nor a "## " heading. For "# Retro", "## Goals", "List wins" the name is "Retro"
// and the description "List wins". The whole text, heading included, stays the prompt. Without a
// heading the default name is kept and the description stays empty.
SummaryTemplate template_from_file_text(std::string_view text) {
  SummaryTemplate out{.id = "", .name = std::string(kImportedTemplateName), .description = "", .prompt = std::string(text)};
  bool heading_seen = false;
  for (std::string_view line : export_text_lines(text)) {
    if (!heading_seen) {
      const std::string_view trimmed = trim(line);
      // The line is already trimmed, so a bare "# " has shrunk to "#" and does not match. A match
      // therefore has text after the marker, and the name cannot become empty here.
      if (trimmed.starts_with("# ")) {
        out.name = std::string(trim(trimmed.substr(2)));
        heading_seen = true;
      }
    } else if (!trim(line).empty() && !line.starts_with("## ")) {
      out.description = std::string(trim(line));
      break;
    }
  }
  return out;
}

std::expected<SummaryTemplate, std::string> import_summary_template(Connection& db, const fs::path& path) {
  auto text = read_template_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The parsed template has a blank id, so each import is stored under a new UUID, and importing
  // the same file twice gives two templates. A blank file is refused by the upsert because its
  // prompt is blank.
  return upsert_summary_template(db, template_from_file_text(*text));
}

std::expected<void, std::string> export_summary_template(Connection& db, std::string_view id, const fs::path& path,
                                                         const std::vector<fs::path>& own_folders) {
  const std::vector<SummaryTemplate> templates = summary_templates_with_builtins(db);
  const auto found = std::ranges::find(templates, id, &SummaryTemplate::id);
  if (found == templates.end()) return std::unexpected(std::string(kTemplateNotFound));
  if (auto checked = check_export_destination(path, own_folders); !checked) return checked;
  // Only the prompt goes into the file. A later import recovers name and description from headings
  // inside that prompt, or falls back to the default name.
  if (auto written = write_export_file(path, found->prompt); !written)
    return std::unexpected(fmt::format("Could not export template: {}", written.error().os_error));
  return {};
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
  // The switch below receives the position in this table, so a reordered or added key needs its
  // case changed as well. `default` stands for position 4, `built_in`.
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
