/*
 * Exercises the connection, statement and transaction wrappers against real SQLite databases,
 * nearly all of them private in-memory ones made by memory_db. Failures come back as values with a
 * code and a message, and the tests pin the exact wording as well as the code. Statements follow
 * the path prepare, bind, step, read columns. The transaction tests share a fixture whose schema
 * lets a COMMIT itself fail, and they tell from the autocommit state whether a transaction is
 * still open.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

// SQLITE_OPEN_NOMUTEX drops SQLite's lock on the connection, so a connection opened with these
// flags must not be used by two threads at once.
constexpr int kMemoryFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Each call gives a new, empty database, because every ":memory:" connection has its own and loses
// it on closing. A failed open throws, so the test stops there instead of using a missing
// connection.
Connection memory_db() {
  auto db = Connection::open(":memory:", kMemoryFlags);
  if (!db) throw std::runtime_error(db.error().message);
  return std::move(*db);
}

using testing::query_int;

TEST(SqliteConnection, OpenFailureCarriesSqlitesMessage) {
  testing::TempDir tmp;
  auto db = Connection::open((tmp / "missing" / "x.sqlite3").string(), kMemoryFlags);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "unable to open database file");
  // The low byte of an extended result code is its primary code, so this holds whether or not the
  // open reports a more detailed variant.
  EXPECT_EQ(db.error().code & 0xff, SQLITE_CANTOPEN);
}

TEST(SqliteConnection, NameWithNulByteIsRefusedBeforeSqliteSeesIt) {
  testing::TempDir tmp;
  // The length 2 keeps the NUL in the name; read as a C string the suffix would be empty. SQLite
  // would stop at the NUL and create "a", which the last check rules out.
  const std::string name = (tmp / "a").string() + std::string("\0b", 2);
  auto db = Connection::open(name, kMemoryFlags);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "the path contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
}

TEST(SqliteConnection, ExecStopsAtTheFirstFailingStatement) {
  Connection db = memory_db();
  auto ran = db.exec("CREATE TABLE a (x); INSERT INTO nowhere VALUES (1); CREATE TABLE b (x);");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "no such table: nowhere");
  // Outside a transaction each statement commits on its own, so the table made before the failure
  // stays.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'a'"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);
}

TEST(SqliteStatement, BindsAndReadsEveryKindOfValue) {
  Connection db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d, e)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  // A text with an embedded NUL and a quote survives: values never pass through SQL text.
  const std::string tricky("it's\0x'); DROP TABLE t; --", 27);
  // The shifted value needs more than 32 bits, so a bind or read narrowed to int would show up
  // below.
  ASSERT_TRUE(insert->bind_all(tricky, std::int64_t{1} << 40, 2.5, std::nullopt, std::optional<std::string>("o")));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  auto select = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), DbResult<bool>(true));
  // The comparison covers 27 bytes, the embedded NUL and the literal's closing NUL included; a
  // reader that stopped at the first NUL would return just "it's".
  EXPECT_EQ(select->column_text(0), tricky);
  EXPECT_EQ(select->column_int64(1), std::int64_t{1} << 40);
  EXPECT_EQ(select->column_double(2), 2.5);
  EXPECT_EQ(select->column_optional_text(3).value(), std::nullopt);
  EXPECT_EQ(select->column_optional_text(4).value(), "o");
  EXPECT_EQ(select->step(), DbResult<bool>(false));
}

// Which stored values each strict reader accepts.
TEST(SqliteStatement, ColumnReadersFollowTheReadingRules) {
  Connection db = memory_db();
  // The column has no declared type, so SQLite converts nothing and each value keeps its storage
  // class. A TEXT column would turn 7 into '7' and spoil the cases.
  ASSERT_TRUE(db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (NULL), (7), (1.5), ('x'), (x'00')"));
  struct Case {
    const char* stored;
    bool text, optional_text, real, integer;
  };
  // The order must match the inserted rows. An integer may be read as a double, but 1.5 is not cut
  // down to an integer, and NULL passes only as optional text.
  const Case cases[] = {
      {"NULL", false, true, false, false},  {"INTEGER", false, false, true, true},
      {"REAL", false, false, true, false},  {"TEXT", true, true, false, false},
      {"BLOB", false, false, false, false},
  };
  auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_EQ(select->step(), DbResult<bool>(true));
    EXPECT_EQ(select->column_text(0).has_value(), c.text);
    EXPECT_EQ(select->column_optional_text(0).has_value(), c.optional_text);
    EXPECT_EQ(select->column_double(0).has_value(), c.real);
    EXPECT_EQ(select->column_int64(0).has_value(), c.integer);
  }
  // Resetting rewinds to the first row, the NULL one, so the next two steps give NULL and then 7.
  select->reset();
  ASSERT_EQ(select->step(), DbResult<bool>(true));
  auto wrong = select->column_text(0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, SQLITE_MISMATCH);
  EXPECT_EQ(wrong.error().message, "column 0 (v) holds NULL, expected TEXT");
  EXPECT_EQ(select->step(), DbResult<bool>(true));
  EXPECT_EQ(select->column_double(0), 7.0);
}

// A default string_view has a null data pointer, which sqlite3_bind_text would take as NULL, so
// the wrapper has to treat that case apart.
TEST(SqliteStatement, EmptyTextIsNotNull) {
  Connection db = memory_db();
  auto statement = db.prepare("SELECT ?1 IS NULL, typeof(?2)");
  ASSERT_TRUE(statement && statement->bind_all(std::string_view(), std::string()));
  ASSERT_EQ(statement->step(), DbResult<bool>(true));
  EXPECT_EQ(statement->column_int64(0), 0);
  EXPECT_EQ(statement->column_text(1), "text");
}

// "a" fits ?1, then "b" aims at a second parameter that the statement lacks.
TEST(SqliteStatement, BindAllStopsAtTheFirstFailure) {
  Connection db = memory_db();
  auto statement = db.prepare("SELECT ?1");
  ASSERT_TRUE(statement);
  auto bound = statement->bind_all("a", "b");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, SQLITE_RANGE);
}

TEST(SqliteStatement, StepFailureCarriesTheConstraint) {
  Connection db = memory_db();
  // Without extended codes the failure would carry plain SQLITE_CONSTRAINT, which does not say
  // which kind of constraint broke.
  db.set_extended_result_codes(true);
  ASSERT_TRUE(db.exec("CREATE TABLE t (id TEXT PRIMARY KEY); INSERT INTO t VALUES ('a')"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert && insert->bind(1, "a"));
  auto ran = insert->run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(ran.error().message, "UNIQUE constraint failed: t.id");
}

TEST(SqliteStatement, PrepareFailureNamesTheProblem) {
  Connection db = memory_db();
  auto statement = db.prepare("SELECT x FROM nowhere");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message, "no such table: nowhere");
}

class SqliteTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                         "CREATE TABLE c (p TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL; pass only fixed names.
  std::int64_t rows(std::string_view table) {
    return query_int(db_, std::string("SELECT count(*) FROM ") + std::string(table));
  }
  Connection db_ = memory_db();
};

TEST_F(SqliteTransaction, CommitKeepsTheChanges) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO p VALUES ('a')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(rows("p"), 1);
  // Autocommit is on only while no transaction is open.
  EXPECT_TRUE(db_.is_autocommit());
}

TEST_F(SqliteTransaction, EndingWithoutCommitRollsBack) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO p VALUES ('a')"));
  }
  EXPECT_EQ(rows("p"), 0);
  EXPECT_TRUE(db_.is_autocommit());
}

// A deferred foreign key makes COMMIT fail and leaves the transaction open; the guard
// must still roll it back so the connection is usable afterwards.
TEST_F(SqliteTransaction, FailedCommitIsRolledBack) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_.exec("INSERT INTO p VALUES ('a'); INSERT INTO c VALUES ('missing')"));
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
    EXPECT_FALSE(db_.is_autocommit());
  }
  EXPECT_TRUE(db_.is_autocommit());
  EXPECT_EQ(rows("p"), 0);
  EXPECT_EQ(rows("c"), 0);
}

TEST_F(SqliteTransaction, BeginInsideATransactionFails) {
  auto outer = Transaction::begin(db_);
  ASSERT_TRUE(outer);
  auto inner = Transaction::begin(db_);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "cannot start a transaction within a transaction");
}

}  // namespace
}  // namespace tovalmie
