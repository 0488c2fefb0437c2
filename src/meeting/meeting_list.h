// The meeting list as the page receives it: every meeting, newest `started_at` first,
// as one compact JSON array, written from the query's rows.
//
// The text is byte for byte `to_compact_json(query_all_meetings(db))` (the records'
// JSON of meeting/page_json.h): the same rows are left out (a column that breaks the
// reading rules of meeting/records.h), and a damaged JSON column reads as empty. The
// list is what the page loads at start and after every change, and holds every
// transcript, so it skips the records: the rows' text is copied out of SQLite into
// one buffer, and a stored list, note map or highlight list that is already in the
// writer's exact form is copied as it stands (anything else takes the records' path).
//
// It comes in two steps, so that the library lock is held only while SQLite reads:
// `read_meeting_list` copies the rows under the lock, and `write_meeting_list` writes
// the JSON, most of the work, after it is released. A main-thread command that needs
// the lock then never waits for a list of 100,000 meetings being written.
//
// Threads and locks: `read_meeting_list` and `meeting_list_json` need the library lock
// (core/state.h); `write_meeting_list` needs none. None takes a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "db/sqlite.h"

namespace tovalmie {

// Every readable row, newest first, copied out of SQLite into one buffer (a packed
// form that only `write_meeting_list` reads).
struct MeetingListRows {
  std::string packed;
  std::size_t count = 0;
};

// Never fails: a statement that cannot be prepared gives no rows; a failing step ends
// the list with the rows read so far (both logged).
MeetingListRows read_meeting_list(Connection& db);
std::string write_meeting_list(MeetingListRows rows);

// Both steps at once.
std::string meeting_list_json(Connection& db);

// Test hook: runs at the start of every `write_meeting_list`, on its thread. Release code
// never calls it.
void set_list_writing_hook_for_testing(std::function<void()> hook);

}  // namespace tovalmie
