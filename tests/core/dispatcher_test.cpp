/*
 * Follows a page command from its JSON arguments to its single answer. Arguments are decoded
 * against the command's row, and the row then decides whether the body runs inside the call, on
 * the pool, or in turn behind waiting saves. The dispatch tests register a body, send a call
 * through the fixture and read the reply from Answers, which pool threads may fill while the test
 * looks on. Tests about order hold a save on a condition variable, send the calls behind it, and
 * then release it.
 */
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/page_commands.h"
#include "util/json.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects answers by call id; waits with a deadline.
struct Answers {
  // Guards by_id and total, which reply channels change from pool threads as well as from the
  // calling thread.
  std::mutex mutex;
  std::condition_variable cv;
  // Keeps a list for each call id, so a second answer to the same call shows up as a size of 2
  // instead of replacing the first.
  std::map<int, std::vector<CommandReply>> by_id;
  // Counts answers over all ids, duplicates included.
  std::size_t total = 0;

  // The channel holds a bare pointer to this object, so Answers has to outlive any call that may
  // still answer.
  std::function<void(CommandReply)> channel(int id) {
    return [this, id](CommandReply reply) {
      std::lock_guard lock(mutex);
      by_id[id].push_back(std::move(reply));
      ++total;
      cv.notify_all();
    };
  }
  // Returns at once when the count is already reached, and false when the limit passes first. It
  // takes the mutex itself, so a caller must not hold it.
  bool wait_for_total(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return total >= n; });
  }
  // Waits for the first answer to any id, so it fits a test where the wanted call is the one that
  // answers first. The lock is taken after the wait because std::mutex cannot be locked twice by
  // one thread. A missing reply makes at(0) throw.
  CommandReply one(int id) {
    EXPECT_TRUE(wait_for_total(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(by_id[id].size(), 1u);
    return by_id[id].at(0);
  }
};

// A spec with one argument of each kind, in a fixed order, for the decoder tables.
CommandSpec kinds_spec() {
  return {"kinds_test",
          {{"text", ArgKind::Text},
           {"optText", ArgKind::OptionalText},
           {"flag", ArgKind::Boolean},
           {"optFlag", ArgKind::OptionalBoolean},
           {"seconds", ArgKind::Number},
           {"count", ArgKind::Count},
           {"optCount", ArgKind::OptionalCount},
           {"updates", ArgKind::AnyJson}},
          RunsOn::Main};
}

// Valid for each argument of kinds_spec(), so a test can change one key and know that an error
// comes from that key.
json good_body() {
  return {{"text", "a"}, {"optText", "b"}, {"flag", true}, {"optFlag", false},
          {"seconds", 1.5},  {"count", 7},      {"optCount", 8},  {"updates", {{"k", 1}}}};
}

// The command name is fixed in the text, so this serves errors decoded against kinds_spec() alone.
std::string prefix(std::string_view key) { return "invalid args `" + std::string(key) + "` for command `kinds_test`: "; }

TEST(DecodeArgs, RightValuesOfEveryKind) {
  const CommandSpec spec = kinds_spec();
  auto args = decode_args(spec, good_body());
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->text("text"), "a");
  EXPECT_EQ(args->optional_text("optText"), "b");
  EXPECT_TRUE(args->boolean("flag"));
  EXPECT_EQ(args->optional_boolean("optFlag"), false);
  EXPECT_EQ(args->number("seconds"), 1.5);
  EXPECT_EQ(args->count("count"), 7u);
  EXPECT_EQ(args->optional_count("optCount"), 8u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(args->json("updates"), (json{{"k", 1}}));
}

TEST(DecodeArgs, WrongTypeNullAndMissingPerKind) {
  struct Case {
    const char* key;
    json value;  // a discarded value means: remove the key
    std::string expected;  // empty: accepted
  };
  // A discarded value stands for a missing key because null is itself one of the inputs under
  // test, and the two differ: for "text" each has its own message.
  const json absent = json::value_t::discarded;
  // Optional kinds take null and a missing key alike, while "updates" takes null but must be
  // present. For a count, an integer outside the range is an invalid value and a fraction an
  // invalid type: 4294967295 passes as the largest 32-bit value, 4294967296 fails.
  const Case cases[] = {
      {"text", 5, prefix("text") + "invalid type: integer `5`, expected a string"},
      {"text", nullptr, prefix("text") + "invalid type: null, expected a string"},
      {"text", absent, prefix("text") + "command kinds_test missing required key text"},
      {"optText", true, prefix("optText") + "invalid type: boolean `true`, expected a string"},
      {"optText", nullptr, ""},
      {"optText", absent, ""},
      {"flag", "yes", prefix("flag") + "invalid type: string \"yes\", expected a boolean"},
      {"flag", nullptr, prefix("flag") + "invalid type: null, expected a boolean"},
      {"flag", absent, prefix("flag") + "command kinds_test missing required key flag"},
      {"optFlag", 1, prefix("optFlag") + "invalid type: integer `1`, expected a boolean"},
      {"optFlag", nullptr, ""},
      {"optFlag", absent, ""},
      {"seconds", "12", prefix("seconds") + "invalid type: string \"12\", expected f64"},
      {"seconds", nullptr, prefix("seconds") + "invalid type: null, expected f64"},
      {"seconds", absent, prefix("seconds") + "command kinds_test missing required key seconds"},
      {"count", -1, prefix("count") + "invalid value: integer `-1`, expected u32"},
      {"count", 1.5, prefix("count") + "invalid type: floating point `1.5`, expected u32"},
      {"count", 4294967296ULL, prefix("count") + "invalid value: integer `4294967296`, expected u32"},
      {"count", 4294967295ULL, ""},
      {"count", 0, ""},
      {"count", nullptr, prefix("count") + "invalid type: null, expected u32"},
      {"count", absent, prefix("count") + "command kinds_test missing required key count"},
      {"optCount", -1, prefix("optCount") + "invalid value: integer `-1`, expected u32"},
      {"optCount", nullptr, ""},
      {"optCount", absent, ""},
      {"updates", nullptr, ""},
      {"updates", "anything", ""},
      {"updates", absent, prefix("updates") + "command kinds_test missing required key updates"},
  };
  const CommandSpec spec = kinds_spec();
  for (const Case& c : cases) {
    // A new body for each row, so one row's change does not leak into the next.
    json body = good_body();
    if (c.value.is_discarded())
      body.erase(c.key);
    else
      body[c.key] = c.value;
    auto args = decode_args(spec, body);
    if (c.expected.empty()) {
      EXPECT_TRUE(args) << c.key << " = " << body[c.key] << ": " << (args ? "" : args.error());
    } else {
      ASSERT_FALSE(args) << c.key << " = " << c.value;
      EXPECT_EQ(args.error(), c.expected) << c.key << " = " << c.value;
    }
  }
}

TEST(DecodeArgs, AnIntegerNumberReadsAsAFloatAndNullOptionalsAsNone) {
  const CommandSpec spec = kinds_spec();
  json body = good_body();
  // The JSON library stores 12 as an integer, not a float, so this goes through the conversion
  // that 1.5 does not need.
  body["seconds"] = 12;
  body["optText"] = nullptr;
  body.erase("optCount");
  body["updates"] = nullptr;
  auto args = decode_args(spec, body);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->number("seconds"), 12.0);
  EXPECT_EQ(args->optional_text("optText"), std::nullopt);
  EXPECT_EQ(args->optional_count("optCount"), std::nullopt);
  // An AnyJson argument hands null through as a JSON value, unlike the optional kinds, which turn
  // it into nullopt.
  EXPECT_TRUE(args->json("updates").is_null());
}

TEST(DecodeArgs, UnknownKeysAreIgnoredAndTheFirstFailingKeyIsNamed) {
  const CommandSpec* spec = find_page_command("rename_speaker");
  ASSERT_NE(spec, nullptr);
  // First and third missing, second wrong: the first in table order is named.
  auto args = decode_args(*spec, json{{"currentName", 3}, {"merge", true}, {"extra", "x"}});
  // The JSON object keeps its keys sorted by name, so a decoder walking the body would meet
  // currentName first and report its wrong type. Naming meetingId shows that the row's order
  // counts.
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(),
            "invalid args `meetingId` for command `rename_speaker`: command rename_speaker missing required key meetingId");

  args = decode_args(*spec, json{{"meetingId", "m"}, {"currentName", "a"}, {"newName", "b"}, {"merge", false},
                                 {"unexpected", {1, 2}}});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->text("newName"), "b");
}

TEST(DecodeArgs, ABodyThatIsNotAnObjectHasNoKeys) {
  const CommandSpec* spec = find_page_command("start_mic_test");  // one optional argument
  ASSERT_NE(spec, nullptr);
  // None of these bodies is a type error in itself. An optional argument reads as none and a
  // required one is reported missing, and the array's element is not taken as a positional
  // argument.
  for (const json& body : {json(nullptr), json::array({"x"}), json("microphoneName")}) {
    auto args = decode_args(*spec, body);
    ASSERT_TRUE(args) << body;
    EXPECT_EQ(args->optional_text("microphoneName"), std::nullopt);
  }
  auto required = decode_args(*find_page_command("delete_meeting"), json::array({"id"}));
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(),
            "invalid args `id` for command `delete_meeting`: command delete_meeting missing required key id");
}

// A body that asks for an undeclared name, or reads a declared one as another kind, gets an
// exception instead of an error reply: here "id" exists but is text, not a boolean.
TEST(DecodeArgs, ReadingAnArgumentTheCommandLacksIsAProgrammingFault) {
  auto args = decode_args(*find_page_command("delete_meeting"), json{{"id", "m"}});
  ASSERT_TRUE(args);
  EXPECT_THROW(args->text("meetingId"), std::logic_error);
  EXPECT_THROW(args->boolean("id"), std::logic_error);
}

TEST(CommandTable, NamesAreUniqueAndWorkersNamed) {
  std::set<std::string_view> names;
  for (const CommandSpec& spec : page_command_table()) {
    // insert() reports false in its second member when the name is already in the set, which is
    // how a duplicate row is found.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_GE(spec.name.size(), 8u) << spec.name;
    EXPECT_LE(spec.name.size(), 36u) << spec.name;
  }
  // Adding or removing a row in the command table means changing this count.
  EXPECT_EQ(names.size(), 69u);
  // The worker's name reaches the page: it opens the error text when a body on that worker throws,
  // as in "Meeting library worker failed: ...".
  EXPECT_EQ(find_page_command("list_meetings")->worker, "Meeting library");
  // Lookup is by exact name, so a capital letter or a trailing space is enough to find nothing.
  EXPECT_EQ(find_page_command("Get_settings"), nullptr);
  EXPECT_EQ(find_page_command("get_settings "), nullptr);
}

struct DispatchTest : ::testing::Test {
  // Declared before the dispatcher, which is built from it.
  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  Answers answers;

  // Runs after the test body has returned but before the members are destroyed, so no job can
  // reach a dead Answers. Locals of the test are already gone by then, so a test whose command
  // bodies capture locals by reference must wait for its answers before it ends.
  void TearDown() override { EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10))); }

  // The result says whether the name had a handler, not whether the command succeeded. Bad
  // arguments still give true, and their error arrives through the channel.
  bool call(int id, std::string name, json args) {
    return invoke_handler(dispatcher, CommandMessage{std::move(name), std::move(args), answers.channel(id)});
  }
};

TEST_F(DispatchTest, UnregisteredNamesAreNotHandled) {
  ASSERT_TRUE(register_command(dispatcher, "get_settings", [](const CommandArgs&) -> CommandReply { return "{}"; }));
  // "list_meetings" is in the command table but was not registered here, so being in the table is
  // not enough for a call to be handled.
  for (const char* name : {"nope", "Get_settings", "get_settings ", "list_meetings"}) {
    EXPECT_FALSE(call(1, name, json::object())) << name;
  }
  EXPECT_EQ(answers.total, 0u);
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
  // A name outside the command table cannot be registered, and a name that already has a handler
  // cannot be registered again.
  EXPECT_FALSE(register_command(dispatcher, "nope", nullptr));
  EXPECT_FALSE(register_command(dispatcher, "get_settings", nullptr));
}

TEST_F(DispatchTest, MainCommandsRunAndAnswerInsideTheCall) {
  std::thread::id ran_on;
  ASSERT_TRUE(register_command(dispatcher, "rename_meeting", [&](const CommandArgs& args) -> CommandReply {
    ran_on = std::this_thread::get_id();
    return to_json(json{{"title", args.text("title")}});
  }));
  // The body reads just the title, yet the id must be there too, because the whole row is decoded
  // before the body runs.
  ASSERT_TRUE(call(1, "rename_meeting", json{{"id", "m1"}, {"title", "Standup"}}));
  ASSERT_EQ(answers.total, 1u);  // already answered when the handler returned
  EXPECT_EQ(answers.one(1), CommandReply(R"({"title":"Standup"})"));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // An argument error: the body does not run.
  ran_on = {};
  ASSERT_TRUE(call(2, "rename_meeting", json{{"id", nullptr}, {"title", "x"}}));
  EXPECT_EQ(answers.by_id[2].at(0).error(),
            "invalid args `id` for command `rename_meeting`: invalid type: null, expected a string");
  EXPECT_EQ(ran_on, std::thread::id{});
}

// A save of megabytes would hold the main loop, and every other page, for seconds: it
// leaves the call at once and is answered from the pool. A small one still runs inside
// the call, in order with the other main commands.
TEST_F(DispatchTest, ALargeSaveRunsOffTheMainThread) {
  // Guards ran_on, which the second call writes from a pool thread.
  std::mutex mutex;
  std::thread::id ran_on;
  CommandSpec row{"save_meeting_summary", {{"id", ArgKind::Text}, {"text", ArgKind::Text}}, RunsOn::Main};
  // The row still says RunsOn::Main. This flag moves a call off the main thread when its arguments
  // are large and leaves small ones inside the call.
  row.large_off_main = true;
  ASSERT_TRUE(register_command(dispatcher, row, [&](const CommandArgs& args) -> CommandReply {
    std::lock_guard lock(mutex);
    ran_on = std::this_thread::get_id();
    return std::to_string(args.text("text").size());
  }));
  ASSERT_TRUE(call(1, "save_meeting_summary", json{{"id", "m1"}, {"text", std::string(1000, 'a')}}));
  ASSERT_EQ(answers.total, 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // One byte over the limit in the text alone, so the call counts as large whatever the id adds.
  const std::string large(kLargeArgumentBytes + 1, 'a');
  ASSERT_TRUE(call(2, "save_meeting_summary", json{{"id", "m1"}, {"text", large}}));
  ASSERT_TRUE(answers.wait_for_total(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers.by_id[2].at(0), CommandReply(std::to_string(large.size())));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Keys and string values count at any depth, numbers do not: "id" 2, "m1" 2, "list" 4, "ab" 2,
  // "k" 1 and "v" 1 make 12, and the 5 adds nothing.
  EXPECT_EQ(argument_text_bytes(json{{"id", "m1"}, {"list", {"ab", 5, json{{"k", "v"}}}}}), 2u + 2 + 4 + 2 + 1 + 1);
}

// A save that rewrites a meeting's files (a one-word edit of a long transcript) leaves
// the main thread however small its message is, and the saves still run one at a time
// in the order they came: the first holds the lane until the test lets it go, and the
// ones behind it wait their turn instead of running beside it.
TEST_F(DispatchTest, MeetingSavesRunOffTheMainThreadOneAtATimeInOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most_running = 0;
  std::vector<std::string> order;
  std::set<std::thread::id> threads;
  CommandSpec row{"update_transcript_segment", {{"newText", ArgKind::Text}}, RunsOn::Main};
  // Unlike large_off_main, this flag does not look at the size: the few letters sent below are
  // enough to leave the main thread.
  row.saves_meeting_files = true;
  ASSERT_TRUE(register_command(dispatcher, row, [&](const CommandArgs& args) -> CommandReply {
    std::unique_lock lock(mutex);
    // The wait below gives up the mutex, so a save running beside this one could enter here and
    // raise the count to 2. The highest value seen is kept for the check at the end.
    most_running = std::max(most_running, ++running);
    threads.insert(std::this_thread::get_id());
    // Inside the call (the fault) nothing could ever release it.
    if (std::this_thread::get_id() != caller) cv.wait(lock, [&] { return released; });
    // Recorded after the wait, so the list shows the order in which the saves finished.
    order.push_back(args.text("newText"));
    --running;
    return to_json(json(args.text("newText")));
  }));
  const std::vector<std::string> texts{"one", "two", "three", "four"};
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(call(static_cast<int>(i), "update_transcript_segment", json{{"newText", texts[i]}}));
  {
    std::lock_guard lock(answers.mutex);
    // The first save is still held, so an answer at this point could only come from a save that
    // did not wait.
    EXPECT_EQ(answers.total, 0u);  // none answered inside its call
  }
  {
    // The flag changes under the mutex the waiting save uses, so the change cannot fall between
    // its check and its sleep and be missed.
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(answers.wait_for_total(texts.size()));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, texts);
  // A peak of 1 proves that the saves did not overlap, which the right order alone would not show.
  EXPECT_EQ(most_running, 1);
  EXPECT_FALSE(threads.contains(caller));
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(answers.by_id[static_cast<int>(i)].at(0), CommandReply("\"" + texts[i] + "\"")) << texts[i];
}

// A command that reads or changes meetings, sent while a save waits or runs, takes its
// turn behind it, off the main thread; with no save waiting it runs as its row says.
// Commands that touch no meeting never wait for a save, however slow it is.
TEST_F(DispatchTest, CommandsTouchingMeetingsComeAfterTheSavesSentBeforeThem) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> order;
  // Names of the commands whose bodies ran on the calling thread.
  std::set<std::string> on_caller;
  // Takes the mutex itself, so a body must have let go of it before calling this.
  const auto ran = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
    if (std::this_thread::get_id() == caller) on_caller.insert(what);
    return to_json(json(what));
  };
  CommandSpec save{"update_transcript_segment", {{"newText", ArgKind::Text}}, RunsOn::Main};
  save.saves_meeting_files = true;
  ASSERT_TRUE(register_command(dispatcher, save, [&](const CommandArgs& args) -> CommandReply {
    {
      // The lock ends with this inner block, because ran() locks the same mutex and would
      // otherwise block on it for good.
      std::unique_lock lock(mutex);
      if (std::this_thread::get_id() != caller) cv.wait(lock, [&] { return released; });
    }
    return ran(args.text("newText"));
  }));
  CommandSpec export_row{"export_meeting", {{"id", ArgKind::Text}}, RunsOn::Main};
  // Marks a command that must queue behind saves already sent. With none waiting, its RunsOn value
  // decides.
  export_row.touches_meetings = true;
  ASSERT_TRUE(register_command(dispatcher, export_row,
                               [&](const CommandArgs& args) -> CommandReply { return ran("export " + args.text("id")); }));
  CommandSpec list_row{"list_meetings", {}, RunsOn::Worker, "Meeting library"};
  list_row.touches_meetings = true;
  ASSERT_TRUE(register_command(dispatcher, list_row, [&](const CommandArgs&) -> CommandReply { return ran("list"); }));
  ASSERT_TRUE(register_command(dispatcher, "get_settings", [&](const CommandArgs&) -> CommandReply {
    return ran("settings");
  }));

  // No save anywhere: the export runs inside its call.
  ASSERT_TRUE(call(0, "export_meeting", json{{"id", "a"}}));
  ASSERT_EQ(answers.total, 1u);

  // This save stays held until the release below, so the export and the list sent next have
  // something to wait for, while get_settings, with no such flag, passes them.
  ASSERT_TRUE(call(1, "update_transcript_segment", json{{"newText", "edit"}}));
  ASSERT_TRUE(call(2, "export_meeting", json{{"id", "b"}}));
  ASSERT_TRUE(call(3, "list_meetings", json::object()));
  ASSERT_TRUE(call(4, "get_settings", json::object()));
  {
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.total, 2u);  // the first export and the settings, inside their calls
    EXPECT_EQ(answers.by_id[4].size(), 1u);
    EXPECT_EQ(answers.by_id[2].size(), 0u);
  }
  // An argument error behind the save is answered in its turn too.
  ASSERT_TRUE(call(5, "export_meeting", json{{"id", 5}}));
  // A second save behind the list, to see that it too waits for the export sent before it.
  ASSERT_TRUE(call(6, "update_transcript_segment", json{{"newText", "edit again"}}));
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Seven answers for calls 0 to 6. Call 5 fails on its argument and never reaches ran(), so order
  // holds six names.
  ASSERT_TRUE(answers.wait_for_total(7));
  std::lock_guard lock(mutex);
  const auto at = [&](const std::string& what) { return std::ranges::find(order, what) - order.begin(); };
  // The first four places are fixed. The list and the second save may come in either order after
  // them, so each is checked only against "export b".
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"export a", "settings", "edit", "export b"}));
  EXPECT_GT(at("list"), at("export b"));  // started in its turn; it may run beside the next save
  EXPECT_GT(at("edit again"), at("export b"));
  EXPECT_EQ(on_caller, (std::set<std::string>{"export a", "settings"}));
  EXPECT_EQ(answers.by_id[5].at(0).error(),
            "invalid args `id` for command `export_meeting`: invalid type: integer `5`, expected a string");
}

// At exit the saves already waiting still reach the library (the exit gives running
// work a few seconds), and so do the main commands queued between them; a task or
// worker queued there is dropped unanswered, like any job queued at shutdown.
TEST_F(DispatchTest, AtShutdownTheSavesWaitingInTheirLaneStillRun) {
  std::mutex mutex;
  std::condition_variable cv;
  // running tells the test that the first save has entered its body, and released lets it finish.
  // Shutting down before the body has started could find the job still queued and drop it.
  bool running = false, released = false;
  CommandSpec save{"update_transcript_segment", {{"newText", ArgKind::Text}}, RunsOn::Main};
  save.saves_meeting_files = true;
  ASSERT_TRUE(register_command(dispatcher, save, [&](const CommandArgs& args) -> CommandReply {
    std::unique_lock lock(mutex);
    running = true;
    cv.notify_all();
    // The second save goes through the same wait but finds the flag already set.
    cv.wait(lock, [&] { return released; });
    return to_json(json(args.text("newText")));
  }));
  CommandSpec export_row{"export_meeting", {}, RunsOn::Main};
  export_row.touches_meetings = true;
  ASSERT_TRUE(register_command(dispatcher, export_row, [](const CommandArgs&) -> CommandReply { return "null"; }));
  CommandSpec list_row{"list_meetings", {}, RunsOn::Worker, "Meeting library"};
  list_row.touches_meetings = true;
  ASSERT_TRUE(register_command(dispatcher, list_row, [](const CommandArgs&) -> CommandReply { return "[]"; }));

  // The queue behind the held save is a main command, a worker command and another save, so that
  // one shutdown shows which kinds still run.
  ASSERT_TRUE(call(1, "update_transcript_segment", json{{"newText", "one"}}));
  ASSERT_TRUE(call(2, "export_meeting", json::object()));
  ASSERT_TRUE(call(3, "list_meetings", json::object()));
  ASSERT_TRUE(call(4, "update_transcript_segment", json{{"newText", "two"}}));
  // The first save holds the lane's drain, which is running: shutdown cannot end it.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running; }));
  }
  // With no time allowed and the first save still held, shutdown must report that work was left
  // running.
  EXPECT_FALSE(shutdown_runtime(runtime, std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Three answers, not four: calls 1, 2 and 4. The worker command, call 3, gets none.
  ASSERT_TRUE(answers.wait_for_total(3));
  // A second shutdown on the same runtime waits for the lane to finish. No late answer can follow
  // it, so the total read next is final.
  EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10)));
  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.total, 3u);
  EXPECT_EQ(answers.by_id[1].at(0), CommandReply("\"one\""));
  EXPECT_EQ(answers.by_id[2].at(0), CommandReply("null"));
  EXPECT_TRUE(answers.by_id[3].empty());
  EXPECT_EQ(answers.by_id[4].at(0), CommandReply("\"two\""));
}

TEST_F(DispatchTest, WorkerFailuresCarryTheirLeadIn) {
  // The same failing body goes under each name, so differences between the replies come from the
  // rows of the commands.
  const auto throwing = [](const CommandArgs&) -> CommandReply { throw std::runtime_error("disk I/O error"); };
  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  // Some workers put a lead-in before the exception's text, and it differs between them: "worker
  // failed" for the library, "worker stopped" for the recorder. The other rows expect the bare
  // text.
  const Case cases[] = {
      {"list_meetings", json::object(), "Meeting library worker failed: disk I/O error"},
      {"start_meeting_recording", json{{"title", "t"}}, "Meeting recorder worker stopped: disk I/O error"},
      {"get_recording_check", json{{"id", "m"}}, "disk I/O error"},
      {"download_model", json{{"id", "x"}}, "disk I/O error"},  // a task without a worker
      {"open_url", json{{"url", "u"}}, "disk I/O error"},       // a main command
  };
  int id = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(register_command(dispatcher, c.command, throwing));
    // The main command throws inside this very call, so true here also shows that the exception
    // became a reply and did not escape to the caller.
    ASSERT_TRUE(call(id++, c.command, c.args));
  }
  ASSERT_TRUE(answers.wait_for_total(std::size(cases)));
  // Ids were given out in table order, so counting from zero again pairs each row with its own
  // reply.
  id = 0;
  for (const Case& c : cases) {
    std::lock_guard lock(answers.mutex);
    ASSERT_EQ(answers.by_id[id].size(), 1u) << c.command;
    EXPECT_EQ(answers.by_id[id++].at(0), CommandReply(std::unexpected(c.expected))) << c.command;
  }
}

// A body of raw bytes has no keys: a command with arguments is answered for its first
// one (an optional one too), wherever it runs; one without arguments runs.
TEST_F(DispatchTest, ABytesBodyIsRefusedForTheFirstArgument) {
  // Atomic because the bodies run on the calling thread and on workers.
  std::atomic<int> ran = 0;
  const auto body = [&](const CommandArgs&) -> CommandReply {
    ++ran;
    return "null";
  };
  const auto refused = [](std::string_view command, std::string_view key) {
    // {0} is the key and {1} the command, the reverse of the lambda's parameter order.
    return fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC "
                       "call used a bytes payload",
                       key, command);
  };
  struct Case {
    const char* command;
    CommandReply expected;
  };
  const Case cases[] = {
      {"rename_meeting", std::unexpected(refused("rename_meeting", "id"))},                  // main
      {"set_model", std::unexpected(refused("set_model", "model"))},                         // task
      {"start_mic_test", std::unexpected(refused("start_mic_test", "microphoneName"))},      // worker, optional
      {"get_settings", "null"},                                                              // main, no arguments
      {"list_meetings", "null"},                                                             // worker, no arguments
  };
  // JSON beside the bytes is not read.
  const json args{{"id", "m1"}, {"title", "t"}, {"model", "m"}, {"microphoneName", "mic"}};
  int id = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(register_command(dispatcher, c.command, body));
    ASSERT_TRUE(invoke_handler(dispatcher, CommandMessage{.name = c.command,
                                                          .args = args,
                                                          .reply = answers.channel(id++),
                                                          .bytes_body = true}));
  }
  ASSERT_TRUE(answers.wait_for_total(std::size(cases)));
  id = 0;
  for (const Case& c : cases) {
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.by_id[id++].at(0), c.expected) << c.command;
  }
  // Just get_settings and list_meetings, which take no arguments, may reach the body.
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(DispatchTest, AsyncArgumentErrorsArriveAfterTheHandlerReturned) {
  std::atomic<bool> body_ran = false;
  ASSERT_TRUE(register_command(dispatcher, "set_model", [&](const CommandArgs&) -> CommandReply {
    body_ran = true;
    return "null";
  }));
  ASSERT_TRUE(call(1, "set_model", json{{"model", 3}}));
  // one() waits because this command is decoded and answered off the calling thread, so the reply
  // may not be there when call() returns.
  EXPECT_EQ(answers.one(1).error(), "invalid args `model` for command `set_model`: invalid type: integer `3`, expected a string");
  EXPECT_FALSE(body_ran.load());
}

TEST_F(DispatchTest, AThousandConcurrentCallsAreEachAnsweredOnce) {
  // Mixed kinds; each body waits a little so that many are in flight at once.
  const auto echo = [](const CommandArgs& args) -> CommandReply {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return to_json(json(args.text("id")));
  };
  for (const char* name : {"get_meeting_transcript_segments", "cancel_model_download", "download_model"})
    ASSERT_TRUE(register_command(dispatcher, name, echo));

  // Four threads share the ids by remainder: thread 1 takes 1, 5, 9 and so on. No id is sent
  // twice, so two answers under one id can only mean a call answered twice.
  constexpr int kCalls = 1000;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += 4) {
        const char* name = i % 3 == 0 ? "get_meeting_transcript_segments" : i % 3 == 1 ? "download_model"
                                                                                      : "cancel_model_download";
        // The result is not checked here. A call refused for any reason leaves the total short,
        // and the wait below then fails.
        call(i, name, json{{"id", std::to_string(i)}});
      }
    });
  }
  // Joined before any check, since the threads use locals of this test by reference.
  for (auto& c : callers) c.join();
  ASSERT_TRUE(answers.wait_for_total(kCalls));
  std::this_thread::sleep_for(50ms);  // a second answer would show up here
  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.total, static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(answers.by_id[i].size(), 1u) << "call " << i;
    // The reply repeats the id that was sent, so an answer delivered through another call's
    // channel is caught even when the counts are right.
    EXPECT_EQ(answers.by_id[i][0], CommandReply("\"" + std::to_string(i) + "\"")) << "call " << i;
  }
  // The pool must queue calls beyond its limit: a thousand sent at once may not take a thousand
  // threads.
  EXPECT_LE(blocking_pool_counts(runtime).peak_threads, 512u);
}

}  // namespace
}  // namespace tovalmie
