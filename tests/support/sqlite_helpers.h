// Small SQL helpers for tests that set up or inspect a database directly.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "db/sqlite.h"

namespace tovalmie::testing {

// Runs one statement with `values` bound to ?1, ?2, ...; throws on failure.
template <typename... Values>
void run_sql(Connection& db, std::string_view sql, const Values&... values) {
  if (auto ran = run_statement(db, sql, values...); !ran) throw std::runtime_error(ran.error().message);
}

// The first column of the first row as an integer (count queries); -1 on failure.
inline std::int64_t query_int(Connection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0).value_or(-1);
}

}  // namespace tovalmie::testing
