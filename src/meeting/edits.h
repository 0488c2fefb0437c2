// The user's edits of a stored meeting: renaming (or merging) a speaker, correcting one
// transcript segment, and setting the meeting's preferences.
//
// Speaker names are compared the way SQLite's NOCASE does (ASCII letters only), so
// "alice" and "Alice" are one speaker while "élise" and "Élise" are two. "You" is the
// microphone side's name: it can be neither taken nor changed by a rename.
//
// Every check on the arguments runs before anything is written. The two transcript
// edits run in one transaction each, so a failure leaves the library as it was; after
// their commit the meeting's text files are rewritten (failures there are only logged)
// and the answer is the meeting's segment list read afresh.
//
// Threads and locks: each edit takes the library lock itself for its whole run and no
// other lock. Never call one with the library lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "db/sqlite.h"
#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::size_t kMaxSpeakerRenameChars = 80;
inline constexpr std::size_t kMaxSegmentSpeakerChars = 100;
inline constexpr std::string_view kMicrophoneSpeaker = "You";

inline constexpr std::string_view kEmptySpeakerName = "Speaker names cannot be empty";
inline constexpr std::string_view kMicrophoneSpeakerFixed = "The microphone speaker is always labeled You";
inline constexpr std::string_view kYouIsReserved = "You is reserved for the microphone speaker";
inline constexpr std::string_view kSpeakerNameTooLong = "Speaker names must be 80 characters or fewer";
inline constexpr std::string_view kSpeakerNotFound = "Speaker not found in this meeting";
inline constexpr std::string_view kSpeakerNameTaken = "That name is already used by another speaker";
inline constexpr std::string_view kEmptySegment = "A transcript segment cannot be empty";
inline constexpr std::string_view kBadSegmentSpeaker = "Speaker names must be one line and at most 100 characters";
inline constexpr std::string_view kSegmentChanged = "That transcript segment changed before it could be saved";
inline constexpr std::string_view kParakeetOnly = "Parakeet is the transcription engine used by Tovalmie";

// Renames the speaker `current_name` of the meeting to `new_name` (both trimmed) on
// every segment; with `merge`, a speaker already named `new_name` becomes the same
// speaker. Names equal byte for byte change nothing. Answers the segment list.
std::expected<std::vector<TranscriptSegment>, std::string> rename_speaker_in_meeting(AppState& state,
                                                                                     std::string_view meeting_id,
                                                                                     std::string_view current_name,
                                                                                     std::string_view new_name,
                                                                                     bool merge);

// The meeting's segments whose speaker is `new_name` but not `current_name` (NOCASE).
DbResult<std::int64_t> count_other_speaker_rows(Connection& db, std::string_view meeting_id, std::string_view new_name,
                                                std::string_view current_name);

// "Failed to check speaker name: {}", "Failed to rename speaker: {}", "Failed to save
// speaker name: {}".
std::string map_speaker_check_error(const DbError& error);
std::string map_speaker_rename_error(const DbError& error);
std::string map_speaker_save_error(const DbError& error);

// Replaces the text of the one segment found by its exact `start_seconds` and exact
// stored text with `new_text` trimmed; a given `speaker` (trimmed; empty clears it)
// replaces the segment's speaker, none keeps it. Rebuilds the meeting's transcript.
// Answers the segment list.
std::expected<std::vector<TranscriptSegment>, std::string> update_segment_text(
    AppState& state, std::string_view meeting_id, double start_seconds, std::string_view original_text,
    std::string_view new_text, const std::optional<std::string>& speaker);

// Stores the meeting's template, transcription model and language (none clears a
// stored value) and `auto_summary` 0: the page's `auto_summary` is not used, since
// on-device notes never run in this version. Only the two Parakeet model ids are
// accepted, checked before the lock is taken. Answers the meeting read back.
std::expected<Meeting, std::string> set_meeting_preferences(AppState& state, std::string_view meeting_id,
                                                            const std::optional<std::string>& template_id,
                                                            const std::optional<std::string>& transcription_model,
                                                            const std::optional<std::string>& language,
                                                            bool auto_summary);

}  // namespace tovalmie
