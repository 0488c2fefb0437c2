#include "meeting/meeting_removal.h"

#include <unistd.h>

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "meeting/folders.h"
#include "meeting/retention.h"
#include "meeting/text_files.h"
#include "util/fs.h"
#include "util/log.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotePrefix = ".";
constexpr std::string_view kNoteSuffix = ".deleting";
constexpr std::string_view kPartialSuffix = ".partial";
// A note holds an id and a few paths; anything larger is not one of ours.
constexpr std::size_t kMaxNoteBytes = 64 * 1024;
constexpr std::size_t kMaxNoteIdChars = 100;

constexpr std::string_view kAudioFailed = "Could not delete meeting audio: {}";
constexpr std::string_view kNotesFailed = "Could not delete meeting notes: {}";
constexpr std::string_view kRowFailed = "Failed to delete meeting: {}";

constexpr std::string_view kDeleteMeetingSql = "DELETE FROM meetings WHERE id = ?1";

// Every meeting with its stored paths and, for one without audio, its retained folder.
constexpr std::string_view kMeetingFolderSourcesSql =
    "SELECT m.id, m.microphone_path, m.system_audio_path, m.mixed_audio_path, r.path FROM meetings m "
    "LEFT JOIN retained_meeting_folders r ON r.meeting_id = m.id";

constexpr JsonField kNoteFields[] = {{"meeting_id"}, {"folder"}, {"audio"}};

std::unexpected<std::string> fail(std::string_view text, std::string_view cause) {
  return std::unexpected(fmt::format(fmt::runtime(text), cause));
}

// What the other meetings of the library keep: every path they store, and whether one
// of them has its files in `folder`.
struct OtherMeetings {
  std::set<std::string> stored;
  std::vector<std::string> in_folder;
};

std::expected<OtherMeetings, std::string> other_meetings(Connection& db, std::string_view meeting_id,
                                                         const fs::path& folder) {
  auto select = db.prepare(kMeetingFolderSourcesSql);
  if (!select) return std::unexpected(select.error().message);
  OtherMeetings others;
  for (;;) {
    auto stepped = select->step();
    if (!stepped) return std::unexpected(stepped.error().message);
    if (!*stepped) break;
    std::string id = text_or_empty(*select, 0);
    if (id == meeting_id) continue;
    for (int column = 1; column <= 3; ++column)
      if (std::string path = text_or_empty(*select, column); !path.empty()) others.stored.insert(std::move(path));
    if (!folder.empty() && row_folder(*select) == folder) others.in_folder.push_back(std::move(id));
  }
  return others;
}

// Removes the meeting's own files, as the header lists them. Answers the meetings that
// share its folder.
std::expected<std::vector<std::string>, std::string> remove_own_files(Connection& db, const PendingRemoval& removal) {
  const fs::path folder(removal.folder);
  auto others = other_meetings(db, removal.meeting_id, folder);
  if (!others) return fail(kAudioFailed, others.error());

  for (const std::string& path : removal.audio) {
    // A partial mix goes with its mix: not when another meeting stores that mix.
    const std::string_view owner =
        path.ends_with(kPartialSuffix) ? std::string_view(path).substr(0, path.size() - kPartialSuffix.size()) : path;
    if (path.empty() || others->stored.contains(std::string(owner))) continue;
    if (auto removed = remove_file_if_present(path); !removed) return fail(kAudioFailed, removed.error());
  }
  if (folder.empty()) return std::move(others->in_folder);

  for (std::string_view name : {kTranscriptFileName, kNotesFileName})
    if (auto removed = remove_file_if_present(folder / name); !removed) return fail(kNotesFailed, removed.error());
  // Originals are not named after their meeting: in a shared folder they may be the
  // other meeting's.
  if (others->in_folder.empty())
    if (auto removed = remove_original_audio(folder); !removed)
      return std::unexpected(map_imported_audio_delete_error(removed.error()));
  return std::move(others->in_folder);
}

void remove_note(const PendingRemoval& removal) {
  if (auto note = removal_note_path(removal))
    if (auto removed = remove_file_if_present(*note); !removed)
      log_warn(kLogMeeting, "Could not delete {}: {}", note->string(), removed.error());
}

std::string note_name(std::string_view meeting_id) {
  std::string name(kNotePrefix);
  for (char c : meeting_id.substr(0, kMaxNoteIdChars)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(kept ? c : '_');
  }
  return name.append(kNoteSuffix);
}

bool is_note_name(std::string_view name) {
  return name.size() > kNotePrefix.size() + kNoteSuffix.size() && name.starts_with(kNotePrefix) &&
         name.ends_with(kNoteSuffix);
}

}  // namespace

std::optional<fs::path> row_folder(const Statement& row) {
  std::optional<fs::path> folder = audio_folder_of(text_or_empty(row, 1), text_or_empty(row, 2), text_or_empty(row, 3));
  if (folder) return folder;
  const std::string retained = text_or_empty(row, 4);
  if (retained.empty()) return std::nullopt;
  return fs::path(retained);
}

void write_json(JsonWriter& writer, const PendingRemoval& removal) {
  writer.begin_object()
      .field("meeting_id", removal.meeting_id)
      .field("folder", removal.folder)
      .field("audio", removal.audio)
      .end_object();
}

JsonResult<void> read_into(const JsonNode& node, PendingRemoval& out) {
  return read_struct(node, "PendingRemoval", kNoteFields, [&](std::size_t i, const JsonNode& value) {
    switch (i) {
      case 0: return read_into(value, out.meeting_id);
      case 1: return read_into(value, out.folder);
      default: return read_into(value, out.audio);
    }
  });
}

PendingRemoval pending_removal_of(const Meeting& meeting, const std::optional<fs::path>& folder) {
  PendingRemoval removal{.meeting_id = meeting.id, .folder = folder ? folder->string() : std::string()};
  for (const std::string& stored :
       {meeting.microphone_path, meeting.system_audio_path, meeting.mixed_audio_path.value_or(std::string())})
    if (!stored.empty()) removal.audio.push_back(stored);
  // The partial mix a failed rebuild leaves beside the mix.
  if (meeting.mixed_audio_path && !meeting.mixed_audio_path->empty())
    removal.audio.push_back(*meeting.mixed_audio_path + std::string(kPartialSuffix));
  return removal;
}

std::optional<fs::path> removal_note_path(const PendingRemoval& removal) {
  const fs::path parent = fs::path(removal.folder).parent_path();
  if (removal.folder.empty() || parent.empty()) return std::nullopt;
  return parent / note_name(removal.meeting_id);
}

std::expected<void, std::string> write_removal_note(const PendingRemoval& removal) {
  const std::optional<fs::path> note = removal_note_path(removal);
  if (!note) return {};
  if (auto written = write_file_atomic(*note, to_compact_json(removal)); !written)
    return std::unexpected(std::move(written.error().os_error));
  return {};
}

std::expected<void, std::string> finish_removal(Connection& db, const PendingRemoval& removal) {
  auto sharing = remove_own_files(db, removal);
  if (!sharing) return std::unexpected(std::move(sharing.error()));
  if (auto deleted = run_statement(db, kDeleteMeetingSql, removal.meeting_id); !deleted)
    return fail(kRowFailed, deleted.error().message);
  if (!removal.folder.empty()) (void)::rmdir(removal.folder.c_str());  // only when empty
  // The text files just removed may have been theirs as much as this meeting's.
  for (const std::string& id : *sharing) write_meeting_text_files(db, id);
  // Last: until the note goes, a kill leaves all of this to the next start.
  remove_note(removal);
  return {};
}

std::expected<void, std::string> remove_meeting(Connection& db, const Meeting& meeting,
                                                const std::optional<fs::path>& folder) {
  const PendingRemoval removal = pending_removal_of(meeting, folder);
  if (auto noted = write_removal_note(removal); !noted) return fail(kAudioFailed, noted.error());
  auto finished = finish_removal(db, removal);
  if (!finished) remove_note(removal);  // the meeting stays listed: nothing to finish later
  return finished;
}

std::set<fs::path> meeting_folder_parents(Connection& db, const std::vector<fs::path>& roots) {
  std::set<fs::path> parents(roots.begin(), roots.end());
  // Most meetings share a few parents: each row's is looked up by its text, and goes
  // into the ordered set (which compares paths part by part) only when new.
  std::unordered_set<std::string> seen;
  auto select = db.prepare(kMeetingFolderSourcesSql);
  if (!select) return parents;
  while (select->step().value_or(false)) {
    std::optional<fs::path> folder = row_folder(*select);
    if (!folder) continue;
    fs::path parent = folder->parent_path();
    if (seen.insert(parent.native()).second) parents.insert(std::move(parent));
  }
  return parents;
}

std::size_t settle_interrupted_removals(Connection& db, const std::set<fs::path>& parents) {
  std::size_t settled = 0;
  for (const fs::path& parent : parents) {
    // A kill while a note was written leaves its temporary file here.
    remove_atomic_write_leftovers(parent);
    std::error_code error;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      std::error_code status_error;
      if (is_note_name(it->path().filename().string()) && fs::is_regular_file(it->symlink_status(status_error)))
        notes.push_back(it->path());
    }
    for (const fs::path& note : notes) {
      ++settled;
      auto text = read_regular_file(note, kMaxNoteBytes);
      std::expected<PendingRemoval, std::string> removal =
          text ? read_json_text<PendingRemoval>(*text) : std::unexpected(std::move(text.error()));
      if (!removal) {
        log_warn(kLogMeeting, "Could not read {}: {}", note.string(), removal.error());
        continue;
      }
      if (auto finished = finish_removal(db, *removal); !finished)
        log_warn(kLogMeeting, "Could not finish deleting meeting {}: {}", removal->meeting_id, finished.error());
      else
        log_info(kLogMeeting, "Finished deleting meeting {} after an interrupted delete", removal->meeting_id);
    }
  }
  return settled;
}

}  // namespace tovalmie
