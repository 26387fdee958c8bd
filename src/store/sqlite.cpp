/*
 * Wraps a SQLite connection and its prepared statements in move-only owners and turns failing
 * result codes into thrown Error values. A Database opens the connection and hands out Statements,
 * which keep a pointer back to it so that a failed bind or step can fetch the connection's message
 * through Database::error. A statement is bound, stepped, and read by column while step has
 * returned true; reset readies it for new binds. The back pointer is to the Database object, not
 * to the SQLite handle, so that object must stay at its address while its statements are in use.
 */
#include "store/sqlite.h"

#include "common/unicode_text.h"

#include <sqlite3.h>

#include <utility>

namespace loomview::store::sqlite {
namespace {

// Extended result codes keep the primary code in the low byte, so the mask lets the variants count
// as busy too: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, which is SQLITE_BUSY.
SqliteErrorKind kind_of(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? SqliteErrorKind::busy : SqliteErrorKind::other;
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

Database Database::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can leave a handle even when opening fails, and that handle has the more exact
    // message. The text is copied before the close below, which frees the handle's own buffer.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(kind_of(rc), std::move(text));
  }
  // From here on the connection returns extended codes, which is why kind_of has to mask them.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // If statements of the old connection are still alive, sqlite3_close_v2 puts off the real
    // close until the last of them is finalized.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Closing with an open transaction rolls it back.
Database::~Database() { sqlite3_close_v2(db_); }

// Call this before anything else runs on the connection, since the next call may replace the
// message. With a handle present, rc decides only the kind.
Error Database::error(int rc) const {
  const char* text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error(kind_of(rc), text);
}

void Database::busy_timeout(int milliseconds) {
  if (const int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) throw error(rc);
}

void Database::exec(const char* sql) {
  if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) throw error(rc);
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw error(rc);
  }
  return Statement(this, stmt);
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw db_->error(rc);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's text may
  // go away before step.
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw db_->error(rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result of sqlite3_reset repeats the error of the last step, which step has already thrown,
  // so it is not checked. A reset alone keeps the bound values, hence the separate clearing;
  // parameters left unbound afterwards read as NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : std::to_string(column);
}

Error Statement::conversion_error(int column, std::string_view what) const {
  return Error(SqliteErrorKind::conversion, std::string(what) + " in column " + column_name(column));
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type has to be asked for before the text is fetched, because sqlite3_column_text may
  // convert the value and the reported type is undefined after a conversion.
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    throw conversion_error(column, "Invalid column type " + std::string(type_name(type)) + ", expected text");
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text, so that it is the length of the UTF-8 form just fetched. Using it,
  // and not a search for a zero byte, keeps texts with embedded zeros whole.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  std::string text(data != nullptr ? data : "", size);
  if (!text::is_valid_utf8(text)) throw conversion_error(column, "Invalid UTF-8 text");
  return text;
}

std::string Statement::column_text(int column) const {
  auto text = column_optional_text(column);
  if (!text) throw conversion_error(column, "Invalid column type null, expected text");
  return std::move(*text);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::nullopt;
  // Without this check SQLite would convert silently: the text '12x' would read as 12 and the real
  // 3.7 as 3.
  if (type != SQLITE_INTEGER) {
    throw conversion_error(column, "Invalid column type " + std::string(type_name(type)) + ", expected integer");
  }
  return sqlite3_column_int64(stmt_, column);
}

std::int64_t Statement::column_int64(int column) const {
  auto v = column_optional_int64(column);
  if (!v) throw conversion_error(column, "Invalid column type null, expected integer");
  return *v;
}

}  // namespace loomview::store::sqlite
