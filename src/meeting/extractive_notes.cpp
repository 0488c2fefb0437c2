/*
 * Picks a summary and action items out of a transcript by plain text matching. The text is first
 * cut into sentences, which both results then share: scoring ranks them by position for the
 * summary, while a separate pass in spoken order collects the marked ones. Matching uses a
 * lower-cased copy, so the returned sentences keep their original spelling.
 */
#include "meeting/extractive_notes.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace tovalmie {

namespace {

constexpr std::array<std::string_view, 10> kKeywords = {
    "decided", "agreed", "important", "plan", "goal", "deadline", "result", "next step", "because", "therefore",
};
constexpr std::int32_t kKeywordScore = 3;
// Smaller than one keyword's score, so it only lifts the opening sentence above others with
// equally many keywords.
constexpr std::int32_t kFirstSentenceBonus = 1;

// Lower-cases for matching. Full Unicode lower-casing would give the same matches: the
// only non-ASCII letters that lower-case to ASCII are U+212A (to 'k', in no pattern)
// and U+0130 (to 'i' followed by U+0307, which breaks any pattern continuing after
// that 'i'), and lower-casing never makes or removes white space or ':'.
std::string lower_for_matching(std::string_view text) { return ascii_lowercase(text); }

std::int32_t keyword_score(std::string_view sentence) {
  const std::string lower = lower_for_matching(sentence);
  std::int32_t score = 0;
  for (std::string_view keyword : kKeywords)
    if (lower.find(keyword) != std::string::npos) score += kKeywordScore;
  return score;
}

}  // namespace

std::optional<std::string> next_summary_sentence(SummarySentences& sentences) {
  while (!sentences.rest.empty()) {
    const std::size_t mark = sentences.rest.find_first_of(".!?");
    const std::size_t end = mark == std::string_view::npos ? sentences.rest.size() : mark + 1;
    const std::string_view piece = trim(sentences.rest.substr(0, end));
    // Consumed before the length test, so a rejected piece is not seen again. In "Yes... We ship
    // it Monday." the pieces "Yes.", "." and "." are dropped, and the next call of the loop body
    // yields "We ship it Monday."
    sentences.rest.remove_prefix(end);
    if (split_whitespace(piece).size() >= kMinSentenceWords) return std::string(piece);
  }
  return std::nullopt;
}

bool is_action_item(std::string_view text) {
  const std::string lower = lower_for_matching(trim(text));
  const std::size_t at = lower.find(kActionItemMarker);
  if (at == std::string::npos) return false;
  const std::string_view before = trim_end(std::string_view(lower).substr(0, at));
  if (!before.empty() && before.back() != ':') return false;
  return !trim(std::string_view(lower).substr(at + kActionItemMarker.size())).empty();
}

void stable_sort_ranked_pairs(std::vector<RankedPair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const RankedPair& a, const RankedPair& b) {
    // Positions are distinct, so comparing them after the score leaves no ties and the order is
    // fully determined.
    if (a.score != b.score) return a.score > b.score;
    return a.position < b.position;
  });
}

ExtractedNotes extract_summary_and_action_items(std::string_view text) {
  std::vector<std::string> sentences;
  SummarySentences iterator{text};
  while (auto sentence = next_summary_sentence(iterator)) sentences.push_back(std::move(*sentence));
  ExtractedNotes notes;
  if (sentences.empty()) return notes;

  std::vector<RankedPair> ranked;
  ranked.reserve(sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::int32_t bonus = i == 0 ? kFirstSentenceBonus : 0;
    ranked.push_back({.position = i, .score = keyword_score(sentences[i]) + bonus});
  }
  stable_sort_ranked_pairs(ranked);
  // The minimum keeps resize from growing a short list, which would add default pairs at position
  // 0 and repeat the first sentence.
  ranked.resize(std::min(kSummarySentenceCount, ranked.size()));
  // Back to spoken order after the cut: scores 1, 0, 3, 6 rank positions 3, 2, 0, and the summary
  // joins 0, 2, 3.
  std::sort(ranked.begin(), ranked.end(), [](const RankedPair& a, const RankedPair& b) { return a.position < b.position; });
  for (const RankedPair& pair : ranked) {
    if (!notes.summary.empty()) notes.summary += ' ';
    notes.summary += sentences[pair.position];
  }

  for (const std::string& sentence : sentences) {
    // Counts accepted items only, so repeats and unmarked sentences do not use up the limit.
    if (notes.action_items.size() == kMaxActionItems) break;
    if (!is_action_item(sentence)) continue;
    if (std::find(notes.action_items.begin(), notes.action_items.end(), sentence) != notes.action_items.end()) continue;
    notes.action_items.push_back(sentence);
  }
  return notes;
}

}  // namespace tovalmie
