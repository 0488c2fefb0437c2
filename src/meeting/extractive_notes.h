// The summary and action items stored with a transcribed meeting, extracted from its
// transcript text on the device without a language model.
//
// Sentences: the pieces of the text that end with '.', '!' or '?' (the mark included),
// plus the rest after the last mark; each trimmed of Unicode white space and kept only
// with at least 4 words (runs of non-white-space). Kept sentences are numbered from 0.
//
// Summary: the 3 best sentences by keyword score, in spoken order. A sentence scores 3
// for each keyword it contains as a substring of its lower-cased text (each keyword
// once; "plan" also counts in "planned"), and the first sentence 1 more. Ties go to
// the earlier sentence, so a text without keywords is summed up by its first three.
//
// Action items: the sentences that a speaker marked by saying "action item:", in order,
// without byte-identical repeats, at most 8.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalmie {

inline constexpr std::size_t kSummarySentenceCount = 3;
inline constexpr std::size_t kMaxActionItems = 8;
inline constexpr std::size_t kMinSentenceWords = 4;
inline constexpr std::string_view kActionItemMarker = "action item:";

struct ExtractedNotes {
  std::string summary;
  std::vector<std::string> action_items;
};

// The sentence iterator: `rest` is the text not yet split.
struct SummarySentences {
  std::string_view rest;
};

// A sentence's position and keyword score.
struct RankedPair {
  std::uint64_t position = 0;
  std::int32_t score = 0;
};

// The next kept sentence (trimmed, as written), or nothing at the end of the text.
std::optional<std::string> next_summary_sentence(SummarySentences& sentences);

// True when the trimmed, lower-cased `text` holds "action item:" with nothing before it
// but white space or a phrase ending in ':' ("Next steps: action item: ..."), and
// something other than white space after it. Only the first occurrence is judged.
bool is_action_item(std::string_view text);

// Stable sort by score, highest first, then by position.
void stable_sort_ranked_pairs(std::vector<RankedPair>& pairs);

// Never fails: an empty text gives an empty summary and no action items.
ExtractedNotes extract_summary_and_action_items(std::string_view text);

}  // namespace tovalmie
