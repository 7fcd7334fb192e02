// A connection to a PostgreSQL server, over libpq; the rest of the server
// sees only these types. Every call that talks to the server is bounded:
// connecting by connect_timeout, a lost peer by TCP keep-alives and the
// user timeout, a statement by statement_timeout (the URL may override each).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrn::secd {

// The rows of one query result, as texts (NULL reads as nullopt).
struct PgRows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The text of a cell, "" for NULL.
  const std::string& Text(size_t row, size_t column) const;
};

// True for "postgresql://..." and "postgres://..." texts.
bool IsDatabaseUrl(std::string_view text);

// "postgresql://user:secret@host/db" without the password, for messages.
std::string RedactUrl(std::string_view url);

// A PostgreSQL array literal of texts ({"a","b\"c"}), for a parameter that
// the statement reads as text[].
std::string ArrayLiteral(const std::vector<std::string>& items);

class PgConnection {
 public:
  PgConnection();
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Opens the connection (closing any before). False with *error.
  bool Connect(const std::string& url, std::string* error);
  void Close();
  // Whether the connection is open and usable.
  bool Good() const;

  // Runs one or more statements without parameters or results.
  bool Exec(const std::string& sql, std::string* error);
  // Runs one statement with text parameters ($1, $2, ...; nullopt is NULL).
  // *rows (may be null) receives the result rows.
  bool Query(const std::string& sql, const std::vector<std::optional<std::string>>& params,
             PgRows* rows, std::string* error);

  // The socket to wait on for notifications, -1 when not connected.
  int Socket() const;
  // Reads what arrived on the socket and returns the channels notified since
  // the last call. False when the connection broke.
  bool TakeNotifications(std::vector<std::string>* channels);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `body` between BEGIN (with `begin` options, e.g. "ISOLATION LEVEL
// REPEATABLE READ READ ONLY") and COMMIT; rolls back when body or COMMIT
// fails.
template <typename Body>
bool InTransaction(PgConnection& db, const std::string& begin, std::string* error, Body body) {
  if (!db.Exec("BEGIN " + begin, error)) return false;
  if (!body() || !db.Exec("COMMIT", error)) {
    std::string ignored;
    db.Exec("ROLLBACK", &ignored);
    return false;
  }
  return true;
}

}  // namespace qrn::secd
