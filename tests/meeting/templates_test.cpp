/*
 * Checks summary templates through their whole life: listing, saving, import, export, deletion and
 * the JSON form. The five built-ins come from code and head the list, while user templates are
 * rows in summary_templates and start at index 5. Import derives a name and description from the
 * file's text and stores the result as a new row. Export writes the prompt alone, so a round trip
 * derives the other fields anew. Meetings refer to a template by id, and deletion has to clear
 * that reference too.
 */
#include "meeting/templates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "settings/note_prompts.h"
#include "support/meeting_rows.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using Done = std::expected<void, std::string>;

using testing::insert_meeting;
using testing::LibraryTest;
using testing::query_int;
using testing::run_sql;

// The order of the list is kept, so comparing ids checks the order as well as the content.
std::vector<std::string> ids_of(const std::vector<SummaryTemplate>& templates) {
  std::vector<std::string> ids;
  for (const SummaryTemplate& t : templates) ids.push_back(t.id);
  return ids;
}

class TemplatesTest : public LibraryTest {};

// The order matters: other checks take index 0 for standard and index 1 for standup.
const std::vector<std::string> kBuiltInIds = {"standard", "standup", "project", "retrospective", "client"};

TEST_F(TemplatesTest, EmptyLibraryListsTheFiveBuiltInTemplates) {
  const std::vector<SummaryTemplate> templates = summary_templates_with_builtins(db());
  ASSERT_EQ(ids_of(templates), kBuiltInIds);
  // The guidance is joined to each built-in prompt by one space. A prompt has to be longer than
  // this joined text, which rules out one that consists of the guidance alone.
  const std::string guidance = " " + note_prompts().template_guidance;
  for (const SummaryTemplate& t : templates) {
    SCOPED_TRACE(t.id);
    EXPECT_TRUE(t.built_in);
    ASSERT_GT(t.prompt.size(), guidance.size());
    EXPECT_TRUE(t.prompt.ends_with(guidance));
    EXPECT_FALSE(t.prompt.starts_with(" "));
  }
  EXPECT_EQ(templates[1].name, "Daily standup");
  EXPECT_EQ(templates[1].description, "Updates, blockers, and next steps");
  EXPECT_EQ(templates[0].prompt,
            "Summarize in the transcript's language covering key points, decisions, action items, and open "
            "questions when present. Omit empty sections and do not invent facts." +
                guidance);
}

TEST_F(TemplatesTest, StoredTemplatesFollowByNameInByteOrder) {
  for (const char* name : {"b", "A", "a"}) {
    ASSERT_TRUE(upsert_summary_template(db(), {.id = "", .name = name, .description = "", .prompt = "p"}));
  }
  // An unreadable row is left out, not the list.
  run_sql(db(), "INSERT INTO summary_templates (id, name, description, prompt, built_in) VALUES ('x', 'c', '', 'p', 'yes')");
  // Any nonzero integer in the column reads as true, so this row stays in the list, whereas the
  // text 'yes' above cannot be read as a flag.
  run_sql(db(), "INSERT INTO summary_templates (id, name, description, prompt, built_in) VALUES ('y', 'd', '', 'p', 7)");
  const std::vector<SummaryTemplate> templates = summary_templates_with_builtins(db());
  // Five built-ins plus A, a, b and d; the row named c is the one left out.
  ASSERT_EQ(templates.size(), 9u);
  std::vector<std::string> names;
  for (std::size_t i = 5; i < templates.size(); ++i) names.push_back(templates[i].name);
  // In byte order A (0x41) comes before a (0x61), and both come before b.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "d"}));
  EXPECT_FALSE(templates[5].built_in);
  EXPECT_TRUE(templates[8].built_in);  // read from its column

  // Without the table the list shrinks to the built-ins instead of failing.
  run_sql(db(), "DROP TABLE summary_templates");
  EXPECT_EQ(ids_of(summary_templates_with_builtins(db())), kBuiltInIds);
}

TEST_F(TemplatesTest, SavingValidatesCutsAndUpdatesTheSameRow) {
  struct Refusal {
    std::string label;
    SummaryTemplate input;
    std::string error;
  };
  // The flag alone is enough for a refusal, as the id mine shows. A name or prompt made only of
  // whitespace counts as missing.
  const std::vector<Refusal> refusals = {
      {"built-in flag", {.id = "mine", .name = "N", .description = "", .prompt = "P", .built_in = true},
       "Built-in templates are read-only"},
      {"built-in id and flag", {.id = "standard", .name = "N", .description = "", .prompt = "P", .built_in = true},
       "Built-in templates are read-only"},
      {"blank name", {.id = "", .name = " \t ", .description = "", .prompt = "P"},
       "Template name and prompt are required"},
      {"blank prompt", {.id = "", .name = "N", .description = "", .prompt = "\n"},
       "Template name and prompt are required"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    auto saved = upsert_summary_template(db(), r.input);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), r.error);
  }
  // A refusal must come before anything is written.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM summary_templates"), 0);

  // The name is trimmed before it is cut to 80. Cutting first would count the two blanks and leave
  // only 78 letters. Description and prompt keep their blanks.
  const std::string long_name = "  " + std::string(100, 'n');
  auto first = upsert_summary_template(db(), {.id = "  ", .name = long_name, .description = " d ", .prompt = " p "});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, std::string(80, 'n'));
  EXPECT_EQ(first->description, " d ");
  EXPECT_EQ(first->prompt, " p ");
  EXPECT_FALSE(first->built_in);
  // A blank id asks for a new one. It has the 36-character UUID form, where index 14 holds the
  // version digit, here 4 for a random UUID.
  ASSERT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->id[14], '4');

  auto again = upsert_summary_template(db(), {.id = first->id, .name = "Renamed", .description = "", .prompt = "q"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  const std::vector<SummaryTemplate> listed = summary_templates_with_builtins(db());
  // Still six, five built-ins and one row: saving under a known id replaces that row's content.
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed.back(), *again);

  // A built-in id without the flag is a user template of that id.
  auto shadow = upsert_summary_template(db(), {.id = "standard", .name = "Mine", .description = "", .prompt = "p"});
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->id, "standard");
  // Five built-ins, the renamed row and this one. The stored template does not replace the
  // built-in, so the id standard now appears twice in the list.
  EXPECT_EQ(summary_templates_with_builtins(db()).size(), 7u);
}

// The name needs a # followed by a blank, so #NoBlank is passed over, and text before the heading
// is not used as the description. Without a heading the description stays empty even if plain
// lines exist. Later lines that start with # are skipped, but an indented one is taken as plain
// text, as the last case shows.
TEST(TemplateFileText, NameFromTheFirstHeadingDescriptionFromTheNextPlainLine) {
  const struct {
    const char* text;
    const char* name;
    const char* description;
  } cases[] = {
      {"# Weekly sync\n\n## Notes\nShort recap\n", "Weekly sync", "Short recap"},
      {"Intro line\n  #   Padded heading  \r\n\t\n  Described  \nMore", "Padded heading", "Described"},
      {"No heading at all\nSecond line", "Imported template", ""},
      {"#NoBlank\n# Real\n## Only subheadings\n", "Real", ""},
      {"# First\n  ## indented counts\n", "First", "## indented counts"},
  };
  for (const auto& c : cases) {
    const SummaryTemplate read = template_from_file_text(c.text);
    EXPECT_EQ(read.name, c.name) << c.text;
    EXPECT_EQ(read.description, c.description) << c.text;
    // The prompt is the whole text unchanged, with heading, blank lines and carriage returns.
    EXPECT_EQ(read.prompt, c.text);
    EXPECT_EQ(read.id, "");
    EXPECT_FALSE(read.built_in);
  }
}

TEST_F(TemplatesTest, ImportReadsOnlySmallUtf8RegularFiles) {
  // The lambda returns a value, so it uses EXPECT_TRUE; ASSERT_TRUE works only in functions that
  // return void.
  const auto file = [&](const char* name, std::string_view bytes) {
    const std::filesystem::path path = tmp_ / name;
    EXPECT_TRUE(write_file(path, bytes));
    return path;
  };
  auto imported = import_summary_template(db(), file("weekly.md", "# Weekly sync\n\n## Notes\nShort recap\n"));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->name, "Weekly sync");
  EXPECT_EQ(imported->description, "Short recap");
  EXPECT_EQ(imported->id.size(), 36u);
  EXPECT_EQ(summary_templates_with_builtins(db()).back(), *imported);

  // nul.md needs its explicit length of 5, because a plain literal would end at the NUL. In
  // latin1.md the byte 0xE9 opens a multi-byte sequence that the newline cannot continue. The path
  // with a NUL would reach the system as the existing weekly.md, which is why it has to be refused
  // before the file is opened.
  const struct {
    std::filesystem::path path;
    std::string error;
  } refused[] = {
      {file("big.md", std::string(kMaxTemplateFileBytes + 1, 'a')), "Could not read template: the file is larger than 1 MiB"},
      {file("latin1.md", "# Caf\xe9\n"), "Could not read template: the file is not UTF-8 text"},
      {file("nul.md", std::string("# A\0B", 5)), "Could not read template: the file is not UTF-8 text"},
      {tmp_.path(), "Could not read template: it is not a regular file"},
      {tmp_ / "missing.md", "Could not read template: No such file or directory (os error 2)"},
      {(tmp_ / "weekly.md").string() + std::string(1, '\0') + ".txt", "Could not read template: the path holds a NUL character"},
      {file("blank.md", " \n\n"), "Template name and prompt are required"},
  };
  for (const auto& c : refused) EXPECT_EQ(import_summary_template(db(), c.path), std::unexpected(c.error)) << c.path;
  // Exactly 1 MiB is still read.
  EXPECT_TRUE(import_summary_template(db(), file("full.md", "# Full\n" + std::string(kMaxTemplateFileBytes - 7, 'a'))));
  // Five built-ins, weekly.md and full.md; the refused files added no row. The heading line of
  // full.md takes 7 bytes, so the filler is the limit minus 7.
  EXPECT_EQ(summary_templates_with_builtins(db()).size(), 7u);
}

TEST_F(TemplatesTest, ExportWritesThePromptAndImportingItGivesANewTemplate) {
  // Exports into these folders are refused.
  const std::vector<std::filesystem::path> own = {tmp_ / "data"};
  auto stored = upsert_summary_template(db(), {.id = "", .name = "Mine", .description = "d", .prompt = "# Heading\nAsk"});
  ASSERT_TRUE(stored);
  const std::filesystem::path out = tmp_ / "mine.md";
  ASSERT_EQ(export_summary_template(db(), stored->id, out, own), Done());
  EXPECT_EQ(read_file(out), "# Heading\nAsk");
  auto again = import_summary_template(db(), out);
  ASSERT_TRUE(again);
  // The file carries neither id nor name, so the import gets a new id and is named after the first
  // heading in the prompt, not Mine.
  EXPECT_NE(again->id, stored->id);
  EXPECT_EQ(again->name, "Heading");
  EXPECT_EQ(again->prompt, stored->prompt);

  // A built-in is exported with its full prompt.
  ASSERT_TRUE(export_summary_template(db(), "standup", out, own));
  // The file from the first export is still there, so this also shows that an existing file is
  // replaced.
  EXPECT_EQ(read_file(out), builtin_summary_templates()[1].prompt);
  EXPECT_EQ(export_summary_template(db(), "nobody", out, own), std::unexpected("Template not found"));
  EXPECT_EQ(export_summary_template(db(), "standup", tmp_ / "data" / "t.md", own),
            std::unexpected("Choose a destination outside Tovalmie's own folders"));
  // Read as a whole, this path climbs out of data, but a system call would stop at the NUL and
  // write data/t.md. The NUL is therefore refused with an error of its own.
  EXPECT_EQ(export_summary_template(db(), "standup", (tmp_ / "data" / "t.md").string() + std::string(1, '\0') + "/../../t.md", own),
            std::unexpected("Choose a destination whose path holds no NUL character"));
  // A missing parent folder is not created; the export fails.
  auto failed = export_summary_template(db(), "standup", tmp_ / "missing" / "t.md", own);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not export template: No such file or directory")) << failed.error();
}

TEST_F(TemplatesTest, DeletingClearsTheTemplateOfItsMeetings) {
  auto stored = upsert_summary_template(db(), {.id = "t1", .name = "Mine", .description = "", .prompt = "p"});
  ASSERT_TRUE(stored);
  for (const char* id : {"a", "b", "c"}) insert_meeting(db(), testing::sample_meeting(id));
  run_sql(db(), "UPDATE meetings SET template_id = 't1' WHERE id IN ('a', 'b')");
  run_sql(db(), "UPDATE meetings SET template_id = 'standup' WHERE id = 'c'");

  ASSERT_EQ(delete_summary_template(db(), "t1"), Done());
  EXPECT_EQ(ids_of(summary_templates_with_builtins(db())), kBuiltInIds);
  // Meetings a and b lost their template, while c keeps standup because its id differs.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM meetings WHERE template_id IS NULL"), 2);
  // An unknown id is no error; a built-in id removes no row but clears its meetings.
  EXPECT_TRUE(delete_summary_template(db(), "t1"));
  EXPECT_TRUE(delete_summary_template(db(), "standup"));
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM meetings WHERE template_id IS NULL"), 3);
  run_sql(db(), "DROP TABLE summary_templates");
  // The database's own message is passed on unchanged.
  EXPECT_EQ(delete_summary_template(db(), "t1"), std::unexpected("no such table: summary_templates"));
}

TEST(SummaryTemplateJson, WrittenInFieldOrderAndReadStrictly) {
  const SummaryTemplate t{.id = "i", .name = "N \"q\"", .description = "d", .prompt = "p", .built_in = true};
  const std::string text = serialize_summary_template(t);
  EXPECT_EQ(text, R"({"id":"i","name":"N \"q\"","description":"d","prompt":"p","built_in":true})");
  EXPECT_EQ(read_json_text<SummaryTemplate>(text), t);
  // An array with the values in field order is accepted as well as an object.
  EXPECT_EQ(read_json_text<SummaryTemplate>(R"(["i","N \"q\"","d","p",true])"), t);

  auto missing = read_json_text<SummaryTemplate>(R"({"id":"i","name":"n","description":"d","prompt":"p"})");
  ASSERT_FALSE(missing);
  // The object is 52 characters long, so the error points at its closing brace, where the missing
  // field is noticed.
  EXPECT_EQ(missing.error(), "missing field `built_in` at line 1 column 52");
  auto wrong = read_json_text<SummaryTemplate>("5");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), fmt::format("invalid type: integer `5`, expected {} at line 1 column 1",
                                       expecting_summary_template));
}

}  // namespace
}  // namespace tovalmie
