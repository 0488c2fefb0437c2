// The page's calls against the core's command table: every `invoke("name", {…})` in
// ui/src names a command the program registers, sends only that command's keys and every
// key it requires, and a literal value of a kind the row decodes. A page/core mismatch
// fails here instead of at a user's click.
//
// The page's modules are read with a small scanner of their JavaScript: strings, template
// literals, comments and brackets are skipped as such, so an `invoke(` in a comment or a
// brace in a string does not confuse it. A call the scanner cannot read (a name that is
// not a literal, arguments that are not an object literal, a spread) is itself a failure:
// the page spells its calls out so that they can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/shell_services.h"
#include "support/app_state.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

using Table = std::map<std::string, std::vector<ArgSpec>, std::less<>>;

// ---- the scanner

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

struct Scanner {
  std::string_view text;

  // Past the string or template literal that starts at `i`.
  size_t skip_literal(size_t i) const {
    const char quote = text[i++];
    while (i < text.size() && text[i] != quote) {
      if (text[i] == '\\') {
        i += 2;
      } else if (quote == '`' && text.compare(i, 2, "${") == 0) {
        i = skip_until(i + 2, "}") + 1;
      } else {
        ++i;
      }
    }
    return i + 1;
  }

  // Past the comment at `i`, or `i` when none starts there.
  size_t skip_comment(size_t i) const {
    if (text.compare(i, 2, "//") == 0) {
      const size_t end = text.find('\n', i);
      return end == std::string_view::npos ? text.size() : end;
    }
    if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      return end == std::string_view::npos ? text.size() : end + 2;
    }
    return i;
  }

  // The position of the first character of `stops` outside brackets, literals and
  // comments, from `i` on (the text's end when none).
  size_t skip_until(size_t i, std::string_view stops) const {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (const size_t past = skip_comment(i); past != i) {
        i = past;
        continue;
      }
      if (c == '"' || c == '\'' || c == '`') {
        i = skip_literal(i);
        continue;
      }
      if (depth == 0 && stops.find(c) != std::string_view::npos) return i;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      ++i;
    }
    return i;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `s` without the white space and comments around it.
std::string_view trim_code(std::string_view s) {
  for (;;) {
    s = trim(s);
    const size_t past = Scanner{s}.skip_comment(0);
    if (past == 0) return s;
    s.remove_prefix(past);
  }
}

// The top-level pieces of `s` between commas (an empty last piece, a trailing comma, dropped).
std::vector<std::string_view> split_top_level(std::string_view s) {
  std::vector<std::string_view> pieces;
  const Scanner scan{s};
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = scan.skip_until(start, ",");
    pieces.push_back(trim_code(s.substr(start, end - start)));
    start = end + 1;
  }
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// True when `s` is exactly one literal or one bracketed group opened by `open`.
bool is_one_group(std::string_view s, char open) {
  if (s.empty() || s.front() != open) return false;
  const Scanner scan{s};
  size_t end;
  if (open == '"' || open == '\'' || open == '`') {
    end = scan.skip_literal(0);
  } else {
    const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    end = scan.skip_until(1, std::string(1, close)) + 1;
  }
  return end == s.size();
}

// One call as the page writes it.
struct Call {
  std::string where;                // file:line
  std::vector<std::string> names;   // the command names its first argument can be
  std::map<std::string, std::string> values;  // key -> the value's source text ("" for shorthand)
  std::vector<std::string> unreadable;        // why the call cannot be checked
};

std::vector<Call> scan_calls(std::string_view text, std::string_view file) {
  std::vector<Call> calls;
  const Scanner scan{text};
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (const size_t past = scan.skip_comment(i); past != i) {
      i = past;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      i = scan.skip_literal(i);
      continue;
    }
    const bool starts_word = i == 0 || (!is_ident(text[i - 1]) && text[i - 1] != '.');
    if (!starts_word || text.compare(i, 6, "invoke") != 0 || (i + 6 < text.size() && is_ident(text[i + 6]))) {
      ++i;
      continue;
    }
    size_t open = i + 6;
    while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
    if (open >= text.size() || text[open] != '(') {
      i = open;
      continue;
    }
    const size_t close = scan.skip_until(open + 1, ")");
    Call call;
    call.where = std::string(file) + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + i, '\n'));
    const std::vector<std::string_view> args = split_top_level(text.substr(open + 1, close - open - 1));

    // The first argument: its plain string literals are the names it can be.
    const std::string_view first = args.empty() ? std::string_view{} : args[0];
    const Scanner in_first{first};
    bool only_literals = true;
    for (size_t k = 0; k < first.size();) {
      if (first[k] == '"' || first[k] == '\'') {
        const size_t end = in_first.skip_literal(k);
        call.names.emplace_back(first.substr(k + 1, end - k - 2));
        k = end;
      } else {
        if (first[k] == '`') only_literals = false;
        ++k;
      }
    }
    if (call.names.empty() || !only_literals) call.unreadable.push_back("the command name is not a string literal");

    if (args.size() > 2) call.unreadable.push_back("more than two arguments");
    if (args.size() >= 2) {
      const std::string_view body = args[1];
      if (!is_one_group(body, '{')) {
        call.unreadable.push_back("the arguments are not an object literal");
      } else {
        for (std::string_view entry : split_top_level(body.substr(1, body.size() - 2))) {
          static const std::regex shorthand(R"(^[A-Za-z_$][\w$]*$)");
          static const std::regex keyed(R"re(^(?:([A-Za-z_$][\w$]*)|"([^"]*)"|'([^']*)')\s*:\s*([\s\S]*)$)re");
          const std::string piece(entry);
          std::smatch match;
          if (std::regex_match(piece, shorthand)) {
            call.values[piece] = "";
          } else if (std::regex_match(piece, match, keyed)) {
            const std::string key = match[1].matched ? match[1].str() : match[2].matched ? match[2].str() : match[3].str();
            call.values[key] = std::string(trim(match[4].str()));
          } else {
            call.unreadable.push_back("an entry that is not `key: value` or `key`: " + piece);
          }
        }
      }
    }
    calls.push_back(std::move(call));
    i = close;
  }
  return calls;
}

// ---- what a value can be

enum class Shape { Unknown, Text, Boolean, Number, Count, Null, MaybeNull, Array, Object };

Shape shape_of(std::string_view value) {
  static const std::regex count(R"(^\d+$)");
  static const std::regex number(R"(^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$)");
  const std::string v(trim(value));
  if (v.empty()) return Shape::Unknown;  // shorthand: whatever the variable holds
  if (v == "null") return Shape::Null;
  if (v == "true" || v == "false" || v.front() == '!' || v.starts_with("Boolean(")) return Shape::Boolean;
  if (std::regex_match(v, count)) return Shape::Count;
  if (std::regex_match(v, number) || (v.starts_with("Number(") && is_one_group(v.substr(6), '('))) return Shape::Number;
  if ((v.front() == '"' || v.front() == '\'' || v.front() == '`') && is_one_group(v, v.front())) return Shape::Text;
  if (v.starts_with("String(") && is_one_group(v.substr(6), '(')) return Shape::Text;
  if (is_one_group(v, '[')) return Shape::Array;
  if (is_one_group(v, '{')) return Shape::Object;
  if (std::regex_search(v, std::regex(R"(\?\?\s*null$)"))) return Shape::MaybeNull;
  return Shape::Unknown;
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBoolean || kind == ArgKind::OptionalCount;
}

// Whether the row's decoder takes a value of this shape.
bool accepts(ArgKind kind, Shape shape) {
  if (shape == Shape::Unknown || kind == ArgKind::AnyJson) return true;
  if ((shape == Shape::Null || shape == Shape::MaybeNull) && is_optional(kind)) return true;
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
      return shape == Shape::Text;
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean:
      return shape == Shape::Boolean;
    case ArgKind::Number:
      return shape == Shape::Number || shape == Shape::Count;
    case ArgKind::Count:
    case ArgKind::OptionalCount:
      return shape == Shape::Count || shape == Shape::Number;  // Number(…): an integer is its business
    case ArgKind::Template:
      return shape == Shape::Object;
    case ArgKind::AnyJson:
      return true;
  }
  return false;
}

// ---- the check

std::vector<std::string> check_calls(const std::vector<Call>& calls, const Table& table) {
  std::vector<std::string> problems;
  for (const Call& call : calls) {
    for (const std::string& why : call.unreadable) problems.push_back(call.where + ": " + why);
    if (!call.unreadable.empty()) continue;
    for (const std::string& name : call.names) {
      const auto row = table.find(name);
      if (row == table.end()) {
        problems.push_back(call.where + ": no command \"" + name + "\"");
        continue;
      }
      for (const auto& [key, value] : call.values) {
        const auto arg = std::ranges::find(row->second, key, &ArgSpec::key);
        if (arg == row->second.end()) {
          problems.push_back(call.where + ": \"" + name + "\" has no argument " + key);
        } else if (!accepts(arg->kind, shape_of(value))) {
          problems.push_back(call.where + ": \"" + name + "\" cannot take " + key + ": " + value);
        }
      }
      for (const ArgSpec& arg : row->second) {
        if (!is_optional(arg.kind) && !call.values.contains(std::string(arg.key)))
          problems.push_back(call.where + ": \"" + name + "\" needs " + std::string(arg.key));
      }
    }
  }
  return problems;
}

// Every command the program answers: the areas' and the shell services'.
Table command_table() {
  testing::TempDir tmp;
  CommandContext context{.shell = {}, .state = testing::make_app_state(tmp.path())};
  Dispatcher dispatcher = make_dispatcher(make_runtime());
  Table table;
  if (!context.state) return table;
  auto registered = register_commands(dispatcher, context);
  if (registered) registered = register_shell_service_commands(dispatcher, absent_shell_services());
  EXPECT_TRUE(registered) << registered.error();
  for (const auto& [name, entry] : dispatcher.commands) table.emplace(name, entry.spec->args);
  EXPECT_TRUE(shutdown_runtime(dispatcher.runtime, std::chrono::seconds(10)));
  return table;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(PageContract, EveryCallOfThePageMatchesTheCommandTable) {
  const Table table = command_table();
  ASSERT_FALSE(table.empty());
  std::vector<Call> calls;
  for (const auto& entry : fs::directory_iterator(fs::path(TOVALMIE_SOURCE_DIR) / "ui" / "src")) {
    if (entry.path().extension() != ".js") continue;
    auto text = read_file(entry.path());
    ASSERT_TRUE(text) << entry.path();
    for (Call& call : scan_calls(*text, entry.path().filename().string())) calls.push_back(std::move(call));
  }
  EXPECT_EQ(joined(check_calls(calls, table)), "");

  // The scanner saw the page's calls, spelled every way the page spells them.
  std::set<std::string> names;
  for (const Call& call : calls) names.insert(call.names.begin(), call.names.end());
  EXPECT_GE(calls.size(), 50u);
  for (const char* name : {"update_settings", "start_meeting_recording", "shell_save_dialog", "enable_autostart",
                           "disable_autostart", "update_transcript_segment", "list_meetings"})
    EXPECT_TRUE(names.contains(name)) << name;
}

TEST(PageContract, MismatchesAreCaught) {
  const Table table = {
      {"rename_meeting", {{"id", ArgKind::Text}, {"title", ArgKind::Text}}},
      {"start_mic_test", {{"microphoneName", ArgKind::OptionalText}}},
      {"retry", {{"id", ArgKind::Text}, {"allowLowMemory", ArgKind::Boolean}}},
      {"update_settings", {{"updates", ArgKind::AnyJson}}},
      {"seek", {{"seconds", ArgKind::Number}, {"limit", ArgKind::OptionalCount}}},
      {"list_meetings", {}},
  };
  struct Case {
    const char* source;
    const char* problem;  // a part of the one problem expected
  };
  const Case mismatches[] = {
      {R"js(invoke("rename_meetings", { id, title });)js", "no command \"rename_meetings\""},
      {R"js(invoke("rename_meeting", { id, title, titel: name });)js", "has no argument titel"},
      {R"js(invoke("rename_meeting", { id: meeting.id });)js", "needs title"},
      {R"js(invoke("rename_meeting", { id: null, title });)js", "cannot take id: null"},
      {R"js(invoke("rename_meeting", { id: 7, title });)js", "cannot take id: 7"},
      {R"js(invoke("rename_meeting", { id, title: name ?? null });)js", "cannot take title: name ?? null"},
      {R"js(invoke("retry", { id, allowLowMemory: "yes" });)js", "cannot take allowLowMemory: \"yes\""},
      {R"js(invoke("seek", { seconds: "12" });)js", "cannot take seconds: \"12\""},
      {R"js(invoke("seek", { seconds: 1, limit: [1] });)js", "cannot take limit: [1]"},
      {R"js(invoke(name, { id });)js", "not a string literal"},
      {R"js(invoke(`rename_${what}`, { id, title });)js", "not a string literal"},
      {R"js(invoke("rename_meeting", args);)js", "not an object literal"},
      {R"js(invoke("rename_meeting", { ...args });)js", "not `key: value` or `key`"},
      {"invoke(on ? \"list_meetings\" : \"list_meeting\");", "no command \"list_meeting\""},
  };
  for (const Case& c : mismatches) {
    const std::vector<std::string> problems = check_calls(scan_calls(c.source, "case.js"), table);
    ASSERT_EQ(problems.size(), 1u) << c.source << "\n" << joined(problems);
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.source << "\n" << problems[0];
  }

  const char* const good[] = {
      R"js(invoke("list_meetings"))js",
      R"js(await invoke( "rename_meeting" , { id: meeting.id, title: field.value.trim() , }))js",
      "invoke(\"rename_meeting\", {\n  // a comment: invoke(\"nothing\")\n  id: pick(\"{\", ')'),\n"
      "  \"title\": `a ${f({ x: 1 })} b`,\n})",
      R"js(invoke("start_mic_test", { microphoneName: ui.microphoneName ?? null }))js",
      R"js(invoke("start_mic_test", {}))js",
      R"js(invoke("retry", { id, allowLowMemory: !busy }))js",
      R"js(invoke("update_settings", { updates: { theme: "dark" } }))js",
      R"js(invoke("seek", { seconds: Number(line) || 0, limit: 3 }))js",
      R"js(invoke("seek", { seconds: -1.5, limit: null }))js",
      R"js(const text = "invoke(\"no_such\", {})"; // invoke("no_such"))js",
      R"js(bridge.invoke("no_such"); invoker("no_such"); reinvoke("no_such");)js",
      "invoke(busy ? 'list_meetings' : \"list_meetings\")",
  };
  for (const char* source : good) EXPECT_EQ(joined(check_calls(scan_calls(source, "case.js"), table)), "") << source;
}

}  // namespace
}  // namespace tovalmie
