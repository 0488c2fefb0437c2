// A small owner layer over SQLite's C API: a connection, prepared statements with
// bind/step/column, and a transaction guard.
//
// Guarantees:
// - Each `sqlite3*` and `sqlite3_stmt*` has exactly one owner and is released by it.
//   A `Statement` must not outlive the `Connection` that prepared it.
// - Statements are fixed texts with numbered parameters (?1, ?2, ...); values only
//   ever reach SQLite through `bind`, never by building SQL from data.
// - Column readers are strict: a text column must hold TEXT, an integer column
//   INTEGER; a float column takes REAL or INTEGER. NULL is an error except for the
//   optional readers. A mismatch is an error value, never a silent conversion.
// - Failures are values (`DbError`): SQLite's result code and its English message.
//
// Threads: a connection is opened without SQLite's own mutex, so a connection and its
// statements must only ever be used by one thread at a time. The meeting library
// guarantees that by keeping its connection behind the library lock (core/state.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tovalmie {

struct DbError {
  int code = 0;          // SQLite's (extended) result code; SQLITE_MISMATCH for column type errors
  std::string message;   // "no such table: meetings", "duplicate column name: summary"

  bool operator==(const DbError&) const = default;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

class Statement;

class Connection {
 public:
  // Opens `filename` with the SQLITE_OPEN_* `flags`. On failure the error carries
  // SQLite's message ("unable to open database file"); the half-open handle is closed.
  // A filename with a NUL byte cannot be handed to SQLite and fails the same way.
  static DbResult<Connection> open(std::string_view filename, int flags);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by semicolons; stops at the first failure.
  DbResult<void> exec(std::string_view sql);

  // Compiles the first statement of `sql`.
  DbResult<Statement> prepare(std::string_view sql);

  void set_busy_timeout(int milliseconds);
  void set_extended_result_codes(bool on);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True when no transaction is open.
  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;
  // The most recent error of this connection.
  DbError last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement. Bind parameters (1-based), then `step` through the rows and
// read columns (0-based) while a row is current. `reset` makes it ready to run again
// with new bindings.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  DbResult<void> bind(int index, std::string_view text);
  DbResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, std::nullopt_t);
  DbResult<void> bind(int index, const std::optional<std::string>& text);

  // Binds `values` to parameters 1, 2, ... in order.
  template <typename... Values>
  DbResult<void> bind_all(const Values&... values) {
    int index = 0;
    DbResult<void> result;
    // Stops at the first failing bind.
    (void)((result = bind(++index, values)).has_value() && ...);
    return result;
  }

  // Advances to the next row: true when a row is current, false when done.
  DbResult<bool> step();
  // Steps until done, for statements that return no rows.
  DbResult<void> run();
  // Clears the run state (bindings stay) so the statement can run again.
  void reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;
  bool column_is_null(int index) const;

  DbResult<std::string> column_text(int index) const;
  DbResult<std::optional<std::string>> column_optional_text(int index) const;
  DbResult<double> column_double(int index) const;
  // The bytes of a TEXT column without a copy, none for any other type. The view lasts
  // until the statement steps, resets or is destroyed.
  std::optional<std::string_view> column_text_view(int index) const;
  DbResult<std::int64_t> column_int64(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  DbError error_of(int code) const;
  DbError type_error(int index, std::string_view expected) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Reads the columns of the current row into a record, keeping the first failure, so a
// row reader can fill every field in one expression and check once:
//
//   RowReader read{row};
//   return read.finish(Job{.id = read.text(0), .error = read.optional_text(1)});
//
// Braced initialisers run left to right, so columns are read in order. A record built
// after a failure is thrown away by `finish`.
struct RowReader {
  const Statement& row;
  std::optional<DbError> error{};

  template <typename T>
  T take(DbResult<T> read) {
    if (read) return std::move(*read);
    if (!error) error = std::move(read.error());
    return T{};
  }
  std::string text(int index) { return take(row.column_text(index)); }
  std::optional<std::string> optional_text(int index) { return take(row.column_optional_text(index)); }
  double real(int index) { return take(row.column_double(index)); }
  std::int64_t integer(int index) { return take(row.column_int64(index)); }

  template <typename T>
  DbResult<T> finish(T record) {
    if (error) return std::unexpected(std::move(*error));
    return record;
  }
};

// The current row's text in column `index`, or empty for NULL or a value that is not
// text: for stored paths, where both mean "none".
inline std::string text_or_empty(const Statement& row, int index) {
  auto text = row.column_optional_text(index);
  return text && *text ? std::move(**text) : std::string();
}

// Prepares `sql`, binds `values` to ?1, ?2, ... and runs it to the end: one INSERT,
// UPDATE or DELETE. The error is the first failing step's.
template <typename... Values>
DbResult<void> run_statement(Connection& db, std::string_view sql, const Values&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return bound;
  return statement->run();
}

// What row collection does with a row that its reader refuses.
enum class UnreadableRow { Skip, Fail };

// Steps `statement` (bound, not yet stepped) to the end and turns each row into a T
// with `read` (const Statement& -> DbResult<T>). A refused row is skipped or ends the
// reading with its error, as `unreadable` says; a failing step always ends it.
template <typename T, typename Read>
DbResult<std::vector<T>> collect_rows(Statement& statement, UnreadableRow unreadable, Read read) {
  std::vector<T> rows;
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return rows;
    auto row = read(statement);
    if (row) rows.push_back(std::move(*row));
    else if (unreadable == UnreadableRow::Fail) return std::unexpected(std::move(row.error()));
  }
}

// "BEGIN DEFERRED" on `begin`, "COMMIT" on `commit`. When the guard ends without a
// successful commit and the connection is still inside a transaction, it runs
// "ROLLBACK" and ignores that statement's own failure.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  DbResult<void> commit();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_ = nullptr;  // null once committed or moved from
};

}  // namespace tovalmie
