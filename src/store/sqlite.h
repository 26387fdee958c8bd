#pragma once

// A thin RAII layer over the SQLite C API: a connection closed with sqlite3_close_v2, statements
// finalized when dropped, typed binds and column reads that check the stored type, and errors that
// carry SQLite's own text (kind busy when another connection holds the lock past the time-out).

#include "common/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace loomview::store::sqlite {

enum class SqliteErrorKind {
  busy,        // the database is locked by another connection (after the busy time-out)
  conversion,  // a column holds another type than the reader expects, or a value it refuses
  other,
};

class Statement;

class Database {
 public:
  // sqlite3_open_v2 with the given flags. Fails with SQLite's text (kind busy or other).
  static Database open(const std::string& filename, int flags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  void busy_timeout(int milliseconds);
  // Runs one or more statements that take no parameters; stops at the first failure.
  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() const noexcept { return db_; }
  // The Error for a failed call with this result code on this connection.
  Error error(int rc) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in the SQL text (?1, ?2, ...). Texts are bound as copies.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // Steps once: true when a row is there, false when the statement is done.
  bool step();
  // Steps until done (for statements that return no rows).
  void run();
  void reset();

  // Column reads, counting from 0. A value of another storage type fails with kind conversion,
  // naming the column; NULL is accepted only by the optional forms. Texts must be valid UTF-8.
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::int64_t column_int64(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  bool column_is_null(int column) const;
  std::string column_name(int column) const;

  // A conversion error about a column ("<what> in column <name>").
  Error conversion_error(int column, std::string_view what) const;

 private:
  friend class Database;
  Statement(const Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);
  const Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace loomview::store::sqlite
