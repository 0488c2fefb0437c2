// The meeting list as the page receives it: every meeting, newest `started_at` first,
// as one compact JSON array, written straight from the query's rows.
//
// The text is byte for byte `to_compact_json(query_all_meetings(db))` (the records'
// JSON of meeting/page_json.h): the same rows are left out (a column that breaks the
// reading rules of meeting/records.h), and a damaged JSON column reads as empty. The
// list is what the page loads at start and after every change, and holds every
// transcript, so it skips the records: text columns are written from SQLite's own
// buffers, and a stored list, note map or highlight list that is already in the
// writer's exact form is copied as it stands (anything else takes the records' path).
//
// Threads and locks: needs the library lock (app/state.h); takes none.
#pragma once

#include <string>

#include "db/sqlite.h"

namespace tovalmie {

// Never fails: a statement that cannot be prepared gives "[]"; a failing step ends the
// list with the rows read so far (both logged).
std::string meeting_list_json(Connection& db);

}  // namespace tovalmie
