/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into returned error
 * values. A connection is opened first and prepares statements; a statement is bound, stepped, and
 * read column by column while it stands on a row. Statements keep the raw connection handle to
 * fetch error messages. Column readers check the stored type before reading, so SQLite's silent
 * conversions do not hide a mismatch. A transaction rolls back on destruction unless its commit
 * succeeded.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tovalmie {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The handle's message describes its most recent failed call, so this must run before another call
// is made on the same connection.
DbError error_of_db(sqlite3* db, int code) {
  // Before a handle exists only the code can explain the failure.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, message != nullptr ? message : sqlite3_errstr(code)};
}

}  // namespace

// ---- Connection ----

DbResult<Connection> Connection::open(std::string_view filename, int flags) {
  // SQLite takes a C string and would stop at the NUL, opening a different, shorter path than the
  // one given.
  if (filename.find('\0') != std::string_view::npos)
    return std::unexpected(DbError{SQLITE_CANTOPEN, "the path contains a NUL byte"});
  const std::string name(filename);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // SQLite hands back a handle even on failure (to carry the message); it must be
  // closed either way, which the owner does.
  Connection connection(raw);
  // The error is built while `connection` still owns the handle, because the message is read from
  // it.
  if (rc != SQLITE_OK) return std::unexpected(error_of_db(raw, rc));
  return connection;
}

// The source is left with null, so its destructor closes nothing; without the self-check, a
// self-assignment would close the handle it is meant to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until the last statement is finalized, so an ordering
  // mistake leaks nothing and never fails here.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Runs every statement in the text, in order, and discards rows. It stops at the first failure;
// what earlier statements did stays unless an enclosing transaction is rolled back.
DbResult<void> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // `message` is allocated by SQLite and freed on the next line, so the error has to be built from
  // it first.
  DbError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means the view needs no terminating NUL. Only the first statement is
  // compiled: "SELECT 1; SELECT 2" yields just the first.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of_db(db_, rc));
  }
  // Blank or comment-only text compiles without an error but gives no statement; refusing it here
  // keeps a null handle out of the result.
  if (stmt == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "the statement text is empty"});
  return Statement(stmt, db_);
}

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

// When on, results carry detail above the low byte: a unique violation comes back as 2067 instead
// of 19, and 2067 & 0xff is 19. Code comparing against primary codes must allow for that.
void Connection::set_extended_result_codes(bool on) { sqlite3_extended_result_codes(db_, on ? 1 : 0); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Reports the extended code whether or not extended result codes are switched on.
DbError Connection::last_error() const { return error_of_db(db_, sqlite3_extended_errcode(db_)); }

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Finalizing null does nothing, so a moved-from statement needs no check.
Statement::~Statement() { sqlite3_finalize(stmt_); }

DbError Statement::error_of(int code) const { return error_of_db(db_, code); }

DbError Statement::type_error(int index, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return DbError{SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, expected {}", index,
                                              name != nullptr ? name : "?",
                                              type_name(sqlite3_column_type(stmt_, index)), expected)};
}

// Parameter indexes start at 1, while column indexes start at 0. A statement that has been stepped
// must be reset before it is bound again.
DbResult<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go away. A
  // null pointer would bind NULL, so an empty view without storage binds ''.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

DbResult<void> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

DbResult<void> Statement::bind(int index, std::nullopt_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_of(rc));
  return {};
}

// Only an absent value binds NULL; a present but empty string binds ''.
DbResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, std::nullopt);
  return bind(index, std::string_view(*text));
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(rc));
}

// Steps to the end and discards any rows, since a statement has finished its work only once SQLite
// reports it done. It does not reset the statement.
DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The ignored result would only repeat the failure of the last step. Bound values survive a reset.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

bool Statement::column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }

DbResult<std::string> Statement::column_text(int index) const {
  // Checked first because SQLite would otherwise convert: an INTEGER 42 would read as "42".
  if (column_type(index) != SQLITE_TEXT) return std::unexpected(type_error(index, "TEXT"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked for after the text, so it is the byte length of that text; using it keeps any NUL bytes
  // inside the value.
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

// Only NULL becomes an empty optional; a number or blob is still a type error.
DbResult<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The view points into SQLite's memory and ends with the next step, reset or finalize. NULL and a
// wrong type both give nullopt, with no error to tell them apart.
std::optional<std::string_view> Statement::column_text_view(int index) const {
  if (column_type(index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) return std::string_view();
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

DbResult<double> Statement::column_double(int index) const {
  const int type = column_type(index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, index);
  // A whole number may be stored as INTEGER, so 3 reads as 3.0; magnitudes above 2^53 may be
  // rounded.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return std::unexpected(type_error(index, "REAL"));
}

// Stricter than `column_double`: a REAL 3.0 is refused, not truncated.
DbResult<std::int64_t> Statement::column_int64(int index) const {
  if (column_type(index) != SQLITE_INTEGER) return std::unexpected(type_error(index, "INTEGER"));
  return sqlite3_column_int64(stmt_, index);
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& db) {
  // A deferred transaction takes no lock until its first read or write, so a busy error can
  // surface in a later statement. BEGIN fails inside an open transaction, so these do not nest.
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(db);
}

// The autocommit check skips the rollback when SQLite has already ended the transaction itself, as
// it does after some errors.
Transaction::~Transaction() {
  // A failed COMMIT can leave the transaction open; roll it back so the connection is
  // usable for the next caller. The rollback's own failure has nowhere to go.
  if (db_ != nullptr && !db_->is_autocommit()) (void)db_->exec("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "the transaction has already ended"});
  auto committed = db_->exec("COMMIT");
  // Cleared only on success: after a failed COMMIT the caller can try again, or the destructor
  // rolls back. A second commit after success gets the misuse error above.
  if (committed) db_ = nullptr;
  return committed;
}

}  // namespace tovalmie
