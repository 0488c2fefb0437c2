#include "meeting/meeting_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "meeting/folders.h"
#include "meeting/retention.h"
#include "meeting/text_files.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/os_error.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotePrefix = ".";
constexpr std::string_view kNoteSuffix = ".deleting";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::size_t kMaxNoteIdChars = 100;

constexpr std::string_view kAudioFailed = "Could not delete meeting audio: {}";
constexpr std::string_view kNotesFailed = "Could not delete meeting notes: {}";
constexpr std::string_view kRowFailed = "Failed to delete meeting: {}";

constexpr std::string_view kDeleteMeetingSql = "DELETE FROM meetings WHERE id = ?1";

// Every meeting with its stored paths and, for one without audio, its retained folder.
constexpr std::string_view kMeetingFolderSourcesSql =
    "SELECT m.id, m.microphone_path, m.system_audio_path, m.mixed_audio_path, r.path FROM meetings m "
    "LEFT JOIN retained_meeting_folders r ON r.meeting_id = m.id";
// The same for one meeting: ?1 = its id.
constexpr std::string_view kMeetingFolderSourceSql =
    "SELECT m.id, m.microphone_path, m.system_audio_path, m.mixed_audio_path, r.path FROM meetings m "
    "LEFT JOIN retained_meeting_folders r ON r.meeting_id = m.id WHERE m.id = ?1";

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

void remove_note(const fs::path& note) {
  if (auto removed = remove_file_if_present(note); !removed)
    log_warn(kLogMeeting, "Could not delete {}: {}", note.string(), removed.error());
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

// The id a note's name gives (as `note_name` wrote it).
std::string_view note_id(std::string_view name) {
  return name.substr(kNotePrefix.size(), name.size() - kNotePrefix.size() - kNoteSuffix.size());
}

// A regular file of this user's: another user's file, a link or anything else under a
// note's name is none of this program's notes.
bool is_own_file(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == ::geteuid(); }

PendingRemoval removal_of(std::string_view meeting_id, const std::optional<fs::path>& folder,
                          std::string_view microphone, std::string_view system_audio, std::string_view mixed) {
  PendingRemoval removal{
      .meeting_id = std::string(meeting_id), .folder = folder ? folder->string() : std::string(), .audio = {}};
  for (std::string_view stored : {microphone, system_audio, mixed})
    if (!stored.empty()) removal.audio.emplace_back(stored);
  // The partial mix a failed rebuild leaves beside the mix.
  if (!mixed.empty()) removal.audio.push_back(std::string(mixed).append(kPartialSuffix));
  return removal;
}

// The removal of meeting `meeting_id` as its row stores it; none without that row.
DbResult<std::optional<PendingRemoval>> stored_removal(Connection& db, std::string_view meeting_id) {
  auto select = db.prepare(kMeetingFolderSourceSql);
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind(1, meeting_id); !bound) return std::unexpected(bound.error());
  auto stepped = select->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::nullopt;
  return removal_of(meeting_id, row_folder(*select), text_or_empty(*select, 1), text_or_empty(*select, 2),
                    text_or_empty(*select, 3));
}

// Settles one note found at start-up; whether it was followed or removed.
bool settle_note(Connection& db, const fs::path& note) {
  struct stat info{};
  if (::lstat(note.c_str(), &info) != 0) return false;
  if (!is_own_file(info)) {
    log_warn(kLogMeeting, "Ignoring {}: not a regular file of this user's", note.string());
    return false;
  }
  // The meeting whose delete puts its note here: its row says what goes, the note never.
  const std::string name = note.filename().native();
  auto removal = stored_removal(db, note_id(name));
  if (!removal) {
    log_warn(kLogMeeting, "Keeping {}: {}", note.string(), removal.error().message);
    return false;
  }
  if (!*removal || removal_note_path(**removal) != note) {
    // A kill after the row went, or a delete in another library: nothing to follow.
    if (info.st_size != 0) {
      log_warn(kLogMeeting, "Ignoring {}: no meeting of this library is being deleted there", note.string());
      return false;
    }
    log_info(kLogMeeting, "Dropping {}: no meeting of this library is being deleted there", note.string());
    remove_note(note);
    return true;
  }
  const PendingRemoval& pending = **removal;
  if (auto finished = finish_removal(db, pending); !finished) {
    log_warn(kLogMeeting, "Could not finish deleting meeting {}: {}", pending.meeting_id, finished.error());
    return false;
  }
  remove_note(note);
  log_info(kLogMeeting, "Finished deleting meeting {} after an interrupted delete", pending.meeting_id);
  return true;
}

}  // namespace

std::optional<fs::path> row_folder(const Statement& row) {
  std::optional<fs::path> folder = audio_folder_of(text_or_empty(row, 1), text_or_empty(row, 2), text_or_empty(row, 3));
  if (folder) return folder;
  const std::string retained = text_or_empty(row, 4);
  if (retained.empty()) return std::nullopt;
  return fs::path(retained);
}

PendingRemoval pending_removal_of(const Meeting& meeting, const std::optional<fs::path>& folder) {
  return removal_of(meeting.id, folder, meeting.microphone_path, meeting.system_audio_path,
                    meeting.mixed_audio_path.value_or(std::string()));
}

std::optional<fs::path> removal_note_path(const PendingRemoval& removal) {
  const fs::path parent = fs::path(removal.folder).parent_path();
  if (removal.folder.empty() || parent.empty()) return std::nullopt;
  return parent / note_name(removal.meeting_id);
}

std::expected<bool, std::string> write_removal_note(const PendingRemoval& removal) {
  const std::optional<fs::path> note = removal_note_path(removal);
  if (!note) return false;
  // Created, never opened through a link or over another file: what is there already
  // must be this user's note.
  UniqueFd file(::open(note->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;  // the parent is gone, the folder with it
    struct stat info{};
    if (err != EEXIST || ::lstat(note->c_str(), &info) != 0 || !is_own_file(info))
      return std::unexpected(os_error_text(err));
  }
  if (int err = file.close_now(); err != 0) return std::unexpected(os_error_text(err));
  // Kept before any file goes: a power cut must not lose the note and keep the removals.
  sync_folder(note->parent_path());
  return true;
}

std::expected<void, std::string> finish_removal(Connection& db, const PendingRemoval& removal) {
  auto sharing = remove_own_files(db, removal);
  if (!sharing) return std::unexpected(std::move(sharing.error()));
  // Before the row: a kill after the row went leaves no folder to a note that is then
  // no meeting's.
  if (!removal.folder.empty()) (void)::rmdir(removal.folder.c_str());  // only when empty
  // The text files just removed may have been theirs as much as this meeting's.
  for (const std::string& id : *sharing) write_meeting_text_files(db, id);
  if (auto deleted = run_statement(db, kDeleteMeetingSql, removal.meeting_id); !deleted)
    return fail(kRowFailed, deleted.error().message);
  return {};
}

std::expected<void, std::string> remove_meeting(Connection& db, const Meeting& meeting,
                                                const std::optional<fs::path>& folder) {
  const PendingRemoval removal = pending_removal_of(meeting, folder);
  auto noted = write_removal_note(removal);
  if (!noted) return fail(kAudioFailed, noted.error());
  auto finished = finish_removal(db, removal);
  // Last, also after a failure: the meeting then stays listed, with nothing to finish.
  if (*noted) remove_note(*removal_note_path(removal));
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
    std::error_code error;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error))
      if (is_note_name(it->path().filename().native())) notes.push_back(it->path());
    for (const fs::path& note : notes)
      if (settle_note(db, note)) ++settled;
  }
  return settled;
}

}  // namespace tovalmie
