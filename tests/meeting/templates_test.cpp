#include "meeting/templates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "settings/note_prompts.h"
#include "support/meeting_rows.h"

namespace tovalmie {
namespace {

using testing::LibraryTest;
using testing::query_int;
using testing::run_sql;

std::vector<std::string> ids_of(const std::vector<SummaryTemplate>& templates) {
  std::vector<std::string> ids;
  for (const SummaryTemplate& t : templates) ids.push_back(t.id);
  return ids;
}

class TemplatesTest : public LibraryTest {};

const std::vector<std::string> kBuiltInIds = {"standard", "standup", "project", "retrospective", "client"};

TEST_F(TemplatesTest, EmptyLibraryListsTheFiveBuiltInTemplates) {
  const std::vector<SummaryTemplate> templates = summary_templates_with_builtins(db());
  ASSERT_EQ(ids_of(templates), kBuiltInIds);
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
  run_sql(db(), "INSERT INTO summary_templates (id, name, description, prompt, built_in) VALUES ('y', 'd', '', 'p', 7)");
  const std::vector<SummaryTemplate> templates = summary_templates_with_builtins(db());
  ASSERT_EQ(templates.size(), 9u);
  std::vector<std::string> names;
  for (std::size_t i = 5; i < templates.size(); ++i) names.push_back(templates[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "d"}));
  EXPECT_FALSE(templates[5].built_in);
  EXPECT_TRUE(templates[8].built_in);  // read from its column

  run_sql(db(), "DROP TABLE summary_templates");
  EXPECT_EQ(ids_of(summary_templates_with_builtins(db())), kBuiltInIds);
}

TEST_F(TemplatesTest, SavingValidatesCutsAndUpdatesTheSameRow) {
  struct Refusal {
    std::string label;
    SummaryTemplate input;
    std::string error;
  };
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
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM summary_templates"), 0);

  const std::string long_name = "  " + std::string(100, 'n');
  auto first = upsert_summary_template(db(), {.id = "  ", .name = long_name, .description = " d ", .prompt = " p "});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, std::string(80, 'n'));
  EXPECT_EQ(first->description, " d ");
  EXPECT_EQ(first->prompt, " p ");
  EXPECT_FALSE(first->built_in);
  ASSERT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->id[14], '4');

  auto again = upsert_summary_template(db(), {.id = first->id, .name = "Renamed", .description = "", .prompt = "q"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  const std::vector<SummaryTemplate> listed = summary_templates_with_builtins(db());
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed.back(), *again);

  // A built-in id without the flag is a user template of that id.
  auto shadow = upsert_summary_template(db(), {.id = "standard", .name = "Mine", .description = "", .prompt = "p"});
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->id, "standard");
  EXPECT_EQ(summary_templates_with_builtins(db()).size(), 7u);
}

TEST(SummaryTemplateJson, WrittenInFieldOrderAndReadStrictly) {
  const SummaryTemplate t{.id = "i", .name = "N \"q\"", .description = "d", .prompt = "p", .built_in = true};
  const std::string text = serialize_summary_template(t);
  EXPECT_EQ(text, R"({"id":"i","name":"N \"q\"","description":"d","prompt":"p","built_in":true})");
  EXPECT_EQ(read_json_text<SummaryTemplate>(text), t);
  EXPECT_EQ(read_json_text<SummaryTemplate>(R"(["i","N \"q\"","d","p",true])"), t);

  auto missing = read_json_text<SummaryTemplate>(R"({"id":"i","name":"n","description":"d","prompt":"p"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `built_in` at line 1 column 52");
  auto wrong = read_json_text<SummaryTemplate>("5");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), fmt::format("invalid type: integer `5`, expected {} at line 1 column 1",
                                       expecting_summary_template));
}

}  // namespace
}  // namespace tovalmie
