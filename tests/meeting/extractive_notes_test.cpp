/*
 * Checks the notes that are drawn from a transcript by rules alone: cutting it into sentences,
 * recognising action items, ranking by score, and the extraction that combines them. The pieces
 * are tested first, with short texts that each show one rule. The last tests then feed whole
 * transcripts through extract_summary_and_action_items and compare the summary and the item list.
 */
#include "meeting/extractive_notes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tovalmie {
namespace {

using Texts = std::vector<std::string>;

Texts all_sentences(std::string_view text) {
  Texts out;
  // The iterator carries the position in the text, and each call moves it on until no sentence is
  // left. It is built on a view, so the text must stay alive during the loop.
  SummarySentences it{text};
  while (auto s = next_summary_sentence(it)) out.push_back(*s);
  return out;
}

TEST(SummarySentences, SplitAtMarksAndKeepFourWordsOrMore) {
  // A mark ends a sentence even inside a number: "Version 2.5 is ready now." yields "Version 2.",
  // dropped with two words, and "5 is ready now.", kept with four. The wide-space case has five
  // words only if Unicode spaces separate them; split at ASCII blanks alone it would have three
  // and vanish.
  const struct {
    const char* text;
    Texts sentences;
  } cases[] = {
      {"We decided to ship. It is important because users asked. Hello there. Thanks everyone for coming today.",
       {"We decided to ship.", "It is important because users asked.", "Thanks everyone for coming today."}},
      {"no marks in this text at all", {"no marks in this text at all"}},
      {"too short", {}},
      {"Version 2.5 is ready now.", {"5 is ready now."}},
      {"Is it done yet? Yes it is done!  And the rest has no mark ", {"Is it done yet?", "Yes it is done!",
                                                                       "And the rest has no mark"}},
      {"\u3000Words\u00a0split by\u2003wide spaces.", {"Words\u00a0split by\u2003wide spaces."}},
      {"", {}},
      {"...!?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(all_sentences(c.text), c.sentences);
  }
}

TEST(ActionItems, MarkedByTheSpeaker) {
  // Before the marker there may be nothing but white space, or a lead-in that ends in a colon,
  // such as "Decisions:"; "The" has no colon and fails. The marker needs its own colon and some
  // text that is not white space after it. Upper and lower case count the same.
  const struct {
    const char* text;
    bool item;
  } cases[] = {
      {"Action item: send the slides.", true},
      {"Decisions: action item: book the room today.", true},
      {"ACTION ITEM: Review the budget.", true},
      {"  action item:x", true},
      {"Next steps :  action item: call Anna", true},
      {"The action item: none here.", false},
      {"Action item:", false},
      {"Action item:   \u3000", false},
      {"Action items: plural does not count", false},
      {"action item send it", false},
      // Only the first occurrence is judged.
      {"We said action item: twice. Action item: again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_action_item(c.text), c.item);
  }
}

TEST(RankedPairs, ScoreDescendingThenPosition) {
  // Each pair is a position and a score. Positions 1, 2 and 4 share score 3 and must keep their
  // order, then come 0 and 5 with score 1, and 3 with score 0.
  std::vector<RankedPair> pairs = {{0, 1}, {1, 3}, {2, 3}, {3, 0}, {4, 3}, {5, 1}};
  stable_sort_ranked_pairs(pairs);
  std::vector<std::uint64_t> order;
  for (const auto& p : pairs) order.push_back(p.position);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 4, 0, 5, 3}));
}

TEST(ExtractedNotes, SummaryIsTheThreeBestSentencesInSpokenOrder) {
  // The first sentence gets 1 point and a sentence with a keyword 3. With scores 1, 0, 3, 3 the
  // third and fourth sentences win, the first takes the last place ahead of the second, and the
  // three are joined in spoken order, not by rank. Equal scores go to the earlier sentence.
  const struct {
    const char* name;
    std::string text;
    std::string summary;
  } cases[] = {
      {"keywords and a dropped short sentence",
       "We decided to ship. It is important because users asked. Hello there. Thanks everyone for coming today.",
       "We decided to ship. It is important because users asked. Thanks everyone for coming today."},
      // Scores 1, 0, 3, 3.
      {"scores 1 0 3 3", "First one is here. Second one is plain. Third has the plan. Fourth has a goal.",
       "First one is here. Third has the plan. Fourth has a goal."},
      // Scores 1, 3, 3, 3: the first sentence's bonus is not enough.
      {"scores 1 3 3 3", "First one is here. We planned it well. The results were good. A deadline is set.",
       "We planned it well. The results were good. A deadline is set."},
      {"no keywords: the first three", "One two three four. Five six seven eight. Nine ten eleven twelve. Last four words here.",
       "One two three four. Five six seven eight. Nine ten eleven twelve."},
      {"keyword counted once", "The plan is the plan and the plan. We agreed on this one. Nothing here at all. Goal goal goal goal.",
       "The plan is the plan and the plan. We agreed on this one. Goal goal goal goal."},
      {"case does not matter", "Something first to say. A NEXT STEP is needed. Nothing to see here. Therefore we stop now.",
       "Something first to say. A NEXT STEP is needed. Therefore we stop now."},
      {"empty text", "", ""},
      {"only short pieces", "Hi. Bye now. Ok!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_summary_and_action_items(c.text).summary, c.summary);
  }
}

TEST(ExtractedNotes, ActionItemsInOrderWithoutRepeatsAtMostEight) {
  // "Action item: ship." has three words and already falls out when sentences are cut, while
  // "Action item: ship it." has four. Its repeat is dropped and the first place in the order
  // stays.
  EXPECT_EQ(extract_summary_and_action_items(
                "Action item: ship it. Action item: ship. We are done here. Action item: ship it. "
                "Decisions: action item: book the room today.")
                .action_items,
            (Texts{"Action item: ship it.", "Decisions: action item: book the room today."}));

  std::string ten;
  Texts first_eight;
  for (int i = 0; i < 10; ++i) {
    const std::string item = fmt::format("Action item: task number {}.", i);
    ten += item + " ";
    if (i < 8) first_eight.push_back(item);
  }
  EXPECT_EQ(extract_summary_and_action_items(ten).action_items, first_eight);
  EXPECT_TRUE(extract_summary_and_action_items("").action_items.empty());
}

}  // namespace
}  // namespace tovalmie
