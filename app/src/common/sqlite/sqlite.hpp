#pragma once
// A small RAII layer over the SQLite C interface: one Connection per use, prepared
// Statements with positional binding and column reads. Every failure is an common::Error
// (failed) carrying SQLite's own message text, so callers can pass it on unchanged.
//
//   auto db = common::sqlite::Connection::open(path, std::chrono::milliseconds(5000));
//   if (!db) return std::unexpected(db.error());
//   auto st = db->prepare("select status from node_runs where graph_run_id=?1");
//   if (!st) return std::unexpected(st.error());
//   st->bind(1, run_id);
//   while (true) { auto row = st->step(); if (!row) ...; if (!*row) break; st->text(0); }
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Binding errors surface at step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bind_null(int index);

  // true: a row is available; false: the statement is done.
  std::expected<bool, common::Error> step();
  // Runs the statement to its end, ignoring rows.
  std::expected<void, common::Error> run();
  std::expected<void, common::Error> reset();

  // Column reads of the current row, by position from 0. The checked forms fail with SQLite's
  // type-mismatch text when the column holds another type (NULL included).
  std::expected<std::string, common::Error> text(int column) const;
  std::expected<std::optional<std::string>, common::Error> optional_text(int column) const;
  std::expected<int64_t, common::Error> integer(int column) const;
  bool is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error_text() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;
};

class Connection {
 public:
  // Opens (creating when missing) the database read-write with the given busy timeout.
  static std::expected<Connection, common::Error> open(const std::filesystem::path& path,
                                                       std::chrono::milliseconds busy_timeout);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<Statement, common::Error> prepare(std::string_view sql);
  // Runs one or more statements separated by semicolons.
  std::expected<void, common::Error> exec(std::string_view sql);
  // Rows changed by the latest insert, update or delete.
  int64_t changes() const;
  std::string last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN DEFERRED on construction; rolls back unless commit() succeeded.
class Transaction {
 public:
  static std::expected<Transaction, common::Error> begin(Connection& db);
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, common::Error> commit();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_ = nullptr;
};

}  // namespace common::sqlite
