// sqlite_peer.h -- the SQLite side of the benchmarks: one connection and one prepared
// statement, each ending the program on any failure, since a figure measured after a
// failed statement would be meaningless.  Included by every *_bench.cpp that runs SQLite.

#ifndef DV7_BENCH_SQLITE_PEER_H
#define DV7_BENCH_SQLITE_PEER_H

#include <errno.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sqlpeer {

// Reports why, after the program's name, and ends the program.
[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

}  // namespace sqlpeer

class SqlDb {
 public:
  // path ":memory:" opens an in-memory database; others are opened with synchronous=FULL,
  // so that commits wait for the disk as the engine's do.
  explicit SqlDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) sqlpeer::Fail("sqlite3_open " + path);
    if (path != ":memory:") Exec("PRAGMA synchronous=FULL");
  }
  // Opens path with sqlite3_open_v2's flags, as SQLite's defaults leave it.
  SqlDb(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      sqlpeer::Fail("sqlite3_open " + path);
  }
  ~SqlDb() { sqlite3_close(db_); }
  SqlDb(const SqlDb&) = delete;
  SqlDb& operator=(const SqlDb&) = delete;

  void Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      sqlpeer::Fail(std::string(sql) + ": " + text);
    }
  }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized when it goes.
class SqlStmt {
 public:
  SqlStmt(const SqlDb& db, const char* sql) : db_(db.handle()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      sqlpeer::Fail(std::string(sql) + ": " + sqlite3_errmsg(db_));
  }
  ~SqlStmt() { sqlite3_finalize(stmt_); }
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;

  // One step; true while it yields a row.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) sqlpeer::Fail(std::string("sqlite3_step: ") + sqlite3_errmsg(db_));
    return false;
  }
  void Reset() { sqlite3_reset(stmt_); }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

#endif  // DV7_BENCH_SQLITE_PEER_H
