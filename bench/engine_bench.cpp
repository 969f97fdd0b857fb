// The engine side by side with SQLite's C API and with a plain std::vector loop (the
// floor), on the same rows: N rows of id:I, name:S, score:D where the name of row i is
// "n" followed by (i * 7919) mod N and its score is (i mod 1000) / 1000.
//
// Workloads, each at every N and in memory and on disk (SQLite on disk with
// synchronous=FULL, so a commit waits for the platter as ours does):
//   insert  insert N rows into an empty view (on disk: and commit)
//   sum     sum the id column (on disk: reopen the datafile first)
//   find    find 10000 ids by key and read their score (ours: Locate on the id-ordered
//           view; SQLite: a unique index on id)
//   select  the rows with score between 0.5 and 0.6, summing their ids
//   sort    order on name without regard to case, reading every row's id in that order
//   update  change one score (on disk: and commit), against one UPDATE in its own
//           transaction
//   bytes   bytes on disk after the insert workload
//
// And in memory only, on a table g of N rows (k:I = i mod 1000, m:I = i mod 7, name:S as
// above) and a table d of 1000 rows (k:I = j, label:S = "d" followed by j):
//   counts  rows per k (ours: Counts; SQLite: GROUP BY k with COUNT(*)), reading every
//           cell of the result
//   join    g joined with d on k (ours: Join; SQLite: the inner join), building the
//           result and reading every cell of it (k, name, label)
//   unique  the distinct (k, m) pairs of g (ours: Unique of the projection; SQLite:
//           SELECT DISTINCT), reading every cell
//
// Before timing, every reading workload runs once on every system, and the program stops
// unless all give the same answers.  Every benchmark runs kRuns repetitions, interleaved
// at random with those of the other benchmarks; the closing table gives each system's
// median, the peer's median and peer / ours (above 1: faster, or smaller, here).
//
// Flags besides Google Benchmark's: --dv_sizes=200000,1000000 (row counts; the
// environment variable DV_BENCH_SIZES gives the default) and --dv_dir=DIR (where
// datafiles go; a fresh directory under $TMPDIR, removed at the end, by default).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dv7.h"
#include "sqlite_peer.h"

namespace {

const int kRuns = 5;
const int kFindCount = 10000;
const double kScoreLow = 0.5;
const double kScoreHigh = 0.6;
const char* const kLayout = "t[id:I,name:S,score:D]";

std::vector<int> g_sizes = {200000, 1000000};
std::string g_dir;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "engine_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- the rows

// The rows every system stores.  Names are made once per N so that no system pays for
// formatting them.
struct Dataset {
  explicit Dataset(int count) : n(count), names(count) {
    for (int i = 0; i < n; ++i)
      names[i] = "n" + std::to_string(static_cast<long long>(i) * 7919 % n);
  }
  static double Score(int i) { return (i % 1000) / 1000.0; }

  int n;
  std::vector<std::string> names;
};

const Dataset& Rows(int n) {
  static std::map<int, std::unique_ptr<Dataset>> cache;
  std::unique_ptr<Dataset>& slot = cache[n];
  if (!slot) slot.reset(new Dataset(n));
  return *slot;
}

// kFindCount distinct ids spread over 0..n-1: 104729 is prime and n's only prime
// factors are 2 and 5 for every size used, so j -> j * 104729 mod n is one to one.
const std::vector<int>& FindKeys(int n) {
  static std::map<int, std::vector<int>> cache;
  std::vector<int>& keys = cache[n];
  if (keys.empty()) {
    int count = std::min(kFindCount, n);
    for (int j = 0; j < count; ++j) keys.push_back(static_cast<int>(j * 104729LL % n));
  }
  return keys;
}

std::string PathFor(const char* what, int n) {
  return g_dir + "/" + what + "-" + std::to_string(n);
}

long long FileBytes(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) Die("cannot copy " + from + ": " + error.message());
}

// A checksum of a sequence of ids that depends on their order, so that two systems'
// sorts can be compared without keeping either.
class OrderHash {
 public:
  void Add(long long id) { value_ = value_ * 1000003u + static_cast<unsigned long long>(id); }
  unsigned long long value() const { return value_; }

 private:
  unsigned long long value_ = 0;
};

// ---------------------------------------------------------------- std::vector: the floor

struct VecRow {
  int id;
  std::string name;
  double score;
};

std::vector<VecRow> VecFill(const Dataset& rows) {
  std::vector<VecRow> table;
  for (int i = 0; i < rows.n; ++i) table.push_back(VecRow{i, rows.names[i], Dataset::Score(i)});
  return table;
}

std::vector<VecRow>& VecTable(int n) {
  static std::map<int, std::vector<VecRow>> cache;
  std::vector<VecRow>& table = cache[n];
  if (table.empty()) table = VecFill(Rows(n));
  return table;
}

void VecInsert(benchmark::State& state) {
  const Dataset& rows = Rows(state.range(0));
  for (auto _ : state) {
    std::vector<VecRow> table = VecFill(rows);
    benchmark::DoNotOptimize(table.data());
  }
}

long long VecSumOf(const std::vector<VecRow>& table) {
  long long sum = 0;
  for (const VecRow& row : table) sum += row.id;
  return sum;
}

double VecFindOf(const std::vector<VecRow>& table, const std::vector<int>& keys) {
  double sum = 0;
  for (int key : keys) {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const VecRow& row, int k) { return row.id < k; });
    if (it != table.end() && it->id == key) sum += it->score;
  }
  return sum;
}

long long VecSelectOf(const std::vector<VecRow>& table) {
  std::vector<int> hits;
  for (int i = 0; i < static_cast<int>(table.size()); ++i)
    if (table[i].score >= kScoreLow && table[i].score <= kScoreHigh) hits.push_back(i);
  long long sum = 0;
  for (int i : hits) sum += table[i].id;
  return sum;
}

unsigned long long VecSortOf(const std::vector<VecRow>& table) {
  std::vector<int> order(table.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&table](int a, int b) {
    return strcasecmp(table[a].name.c_str(), table[b].name.c_str()) < 0;
  });
  OrderHash hash;
  for (int i : order) hash.Add(table[i].id);
  return hash.value();
}

void VecSum(benchmark::State& state) {
  const std::vector<VecRow>& table = VecTable(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(VecSumOf(table));
}

void VecFind(benchmark::State& state) {
  const std::vector<VecRow>& table = VecTable(state.range(0));
  const std::vector<int>& keys = FindKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(VecFindOf(table, keys));
}

void VecSelect(benchmark::State& state) {
  const std::vector<VecRow>& table = VecTable(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(VecSelectOf(table));
}

void VecSort(benchmark::State& state) {
  const std::vector<VecRow>& table = VecTable(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(VecSortOf(table));
}

void VecUpdate(benchmark::State& state) {
  std::vector<VecRow>& table = VecTable(state.range(0));
  int row = static_cast<int>(table.size()) / 2;
  int flip = 0;
  for (auto _ : state) {
    table[row].score = (flip++ & 1) ? 0.25 : 0.75;
    benchmark::DoNotOptimize(table[row].score);
  }
  table[row].score = Dataset::Score(row);
}

// ---------------------------------------------------------------- SQLite

void SqlFill(SqlDb& db, const Dataset& rows) {
  db.Exec("CREATE TABLE t(id INTEGER, name TEXT, score REAL)");
  db.Exec("BEGIN");
  {
    SqlStmt insert(db, "INSERT INTO t VALUES(?1, ?2, ?3)");
    for (int i = 0; i < rows.n; ++i) {
      sqlite3_bind_int(insert.handle(), 1, i);
      sqlite3_bind_text(insert.handle(), 2, rows.names[i].data(),
                        static_cast<int>(rows.names[i].size()), SQLITE_STATIC);
      sqlite3_bind_double(insert.handle(), 3, Dataset::Score(i));
      insert.Step();
      insert.Reset();
    }
  }
  db.Exec("COMMIT");
}

const char* const kSqlIndex = "CREATE UNIQUE INDEX t_id ON t(id)";

// The in-memory database of n rows, with the unique index on id.
SqlDb& SqlMemTable(int n) {
  static std::map<int, std::unique_ptr<SqlDb>> cache;
  std::unique_ptr<SqlDb>& slot = cache[n];
  if (!slot) {
    slot.reset(new SqlDb(":memory:"));
    SqlFill(*slot, Rows(n));
    slot->Exec(kSqlIndex);
  }
  return *slot;
}

// The database file of n rows, with the unique index on id.
const std::string& SqlDiskFile(int n) {
  static std::map<int, std::string> cache;
  std::string& path = cache[n];
  if (path.empty()) {
    path = PathFor("fixture.sqlite", n);
    SqlDb db(path);
    SqlFill(db, Rows(n));
    db.Exec(kSqlIndex);
  }
  return path;
}

void SqlInsert(benchmark::State& state, bool disk) {
  const Dataset& rows = Rows(state.range(0));
  std::string path = disk ? PathFor("insert.sqlite", rows.n) : ":memory:";
  for (auto _ : state) {
    state.PauseTiming();
    if (disk) std::remove(path.c_str());
    state.ResumeTiming();
    SqlDb db(path);
    SqlFill(db, rows);
  }
  if (disk) state.counters["bytes"] = static_cast<double>(FileBytes(path));
}

long long SqlSumOf(SqlDb& db) {
  SqlStmt sum(db, "SELECT sum(id) FROM t");
  sum.Step();
  return sqlite3_column_int64(sum.handle(), 0);
}

void SqlSum(benchmark::State& state, bool disk) {
  int n = state.range(0);
  if (disk) {
    const std::string& path = SqlDiskFile(n);
    for (auto _ : state) {
      SqlDb db(path);
      benchmark::DoNotOptimize(SqlSumOf(db));
    }
  } else {
    SqlDb& db = SqlMemTable(n);
    for (auto _ : state) benchmark::DoNotOptimize(SqlSumOf(db));
  }
}

// Runs body(db) on the in-memory database or on a connection to the database file.
// Bodies read inside one transaction per iteration (SqlRead), as an application that
// reads many rows would: without it each statement takes and drops the file lock and
// checks the file for changes by others.
template <typename Body>
void SqlWith(benchmark::State& state, bool disk, Body body) {
  int n = state.range(0);
  if (disk) {
    SqlDb db(SqlDiskFile(n));
    body(db);
  } else {
    body(SqlMemTable(n));
  }
}

// One read transaction for its lifetime.
class SqlRead {
 public:
  explicit SqlRead(SqlDb& db) : db_(db) { db_.Exec("BEGIN"); }
  ~SqlRead() { db_.Exec("COMMIT"); }

 private:
  SqlDb& db_;
};

// The statements of the three reading workloads, prepared once per connection.
struct SqlReaders {
  explicit SqlReaders(SqlDb& connection)
      : db(connection),
        find(db, "SELECT score FROM t WHERE id = ?1"),
        select(db, "SELECT id FROM t WHERE score BETWEEN ?1 AND ?2"),
        sort(db, "SELECT id FROM t ORDER BY name COLLATE NOCASE") {}

  double FindOf(const std::vector<int>& keys) {
    SqlRead transaction(db);
    double sum = 0;
    for (int key : keys) {
      sqlite3_bind_int(find.handle(), 1, key);
      if (find.Step()) sum += sqlite3_column_double(find.handle(), 0);
      find.Reset();
    }
    return sum;
  }

  long long SelectOf() {
    SqlRead transaction(db);
    sqlite3_bind_double(select.handle(), 1, kScoreLow);
    sqlite3_bind_double(select.handle(), 2, kScoreHigh);
    long long sum = 0;
    while (select.Step()) sum += sqlite3_column_int(select.handle(), 0);
    select.Reset();
    return sum;
  }

  unsigned long long SortOf() {
    SqlRead transaction(db);
    OrderHash hash;
    while (sort.Step()) hash.Add(sqlite3_column_int(sort.handle(), 0));
    sort.Reset();
    return hash.value();
  }

  SqlDb& db;
  SqlStmt find, select, sort;
};

void SqlFind(benchmark::State& state, bool disk) {
  const std::vector<int>& keys = FindKeys(state.range(0));
  SqlWith(state, disk, [&](SqlDb& db) {
    SqlReaders readers(db);
    for (auto _ : state) benchmark::DoNotOptimize(readers.FindOf(keys));
  });
}

void SqlSelect(benchmark::State& state, bool disk) {
  SqlWith(state, disk, [&](SqlDb& db) {
    SqlReaders readers(db);
    for (auto _ : state) benchmark::DoNotOptimize(readers.SelectOf());
  });
}

void SqlSort(benchmark::State& state, bool disk) {
  SqlWith(state, disk, [&](SqlDb& db) {
    SqlReaders readers(db);
    for (auto _ : state) benchmark::DoNotOptimize(readers.SortOf());
  });
}

void SqlUpdate(benchmark::State& state, bool disk) {
  int n = state.range(0);
  int row = n / 2;
  auto run = [&](SqlDb& db) {
    // Without BEGIN the one statement is its own transaction, committed (and on disk
    // synced) before the step returns.
    SqlStmt update(db, "UPDATE t SET score = ?1 WHERE id = ?2");
    int flip = 0;
    for (auto _ : state) {
      sqlite3_bind_double(update.handle(), 1, (flip++ & 1) ? 0.25 : 0.75);
      sqlite3_bind_int(update.handle(), 2, row);
      update.Step();
      update.Reset();
    }
    sqlite3_bind_double(update.handle(), 1, Dataset::Score(row));
    sqlite3_bind_int(update.handle(), 2, row);
    update.Step();
  };
  if (disk) {
    // A copy, so that the file the other workloads read stays as it was built.
    std::string path = PathFor("update.sqlite", n);
    CopyFile(SqlDiskFile(n), path);
    SqlDb db(path);
    run(db);
  } else {
    run(SqlMemTable(n));
  }
}

// ---------------------------------------------------------------- this engine

// The three columns.  Made on first use, not at static initialization, since the
// property registry they register with is itself a static of the engine.
struct Columns {
  c7_IntProp id{"id"};
  c7_StringProp name{"name"};
  c7_DoubleProp score{"score"};
};

const Columns& Col() {
  static const Columns columns;
  return columns;
}

// Appends the rows to view the way an application would: one row value, filled and added.
void Dv7Fill(c7_View& view, const Dataset& rows) {
  const Columns& col = Col();
  c7_Row row;
  for (int i = 0; i < rows.n; ++i) {
    col.id(row) = i;
    col.name(row) = rows.names[i].c_str();
    col.score(row) = Dataset::Score(i);
    view.Add(row);
  }
}

// The in-memory storage of n rows.
c7_Storage& Dv7MemStorage(int n) {
  static std::map<int, std::unique_ptr<c7_Storage>> cache;
  std::unique_ptr<c7_Storage>& slot = cache[n];
  if (!slot) {
    slot.reset(new c7_Storage());
    c7_View view = slot->GetAs(kLayout);
    Dv7Fill(view, Rows(n));
  }
  return *slot;
}

// Writes a datafile of the rows to path; false when the commit fails.
bool Dv7WriteFile(const std::string& path, const Dataset& rows) {
  c7_Storage storage(path.c_str(), 1);
  c7_View view = storage.GetAs(kLayout);
  Dv7Fill(view, rows);
  return storage.Commit();
}

const std::string& Dv7DiskFile(int n) {
  static std::map<int, std::string> cache;
  std::string& path = cache[n];
  if (path.empty()) {
    path = PathFor("fixture.dv7", n);
    std::remove(path.c_str());
    if (!Dv7WriteFile(path, Rows(n))) Die("commit of " + path + " failed");
  }
  return path;
}

void Dv7Insert(benchmark::State& state, bool disk) {
  const Dataset& rows = Rows(state.range(0));
  std::string path = PathFor("insert.dv7", rows.n);
  for (auto _ : state) {
    if (disk) {
      state.PauseTiming();
      std::remove(path.c_str());
      state.ResumeTiming();
      if (!Dv7WriteFile(path, rows)) {
        state.SkipWithError("commit failed");
        break;
      }
    } else {
      c7_Storage storage;
      c7_View view = storage.GetAs(kLayout);
      Dv7Fill(view, rows);
      benchmark::DoNotOptimize(view.GetSize());
    }
  }
  if (disk) state.counters["bytes"] = static_cast<double>(FileBytes(path));
}

long long Dv7SumOf(const c7_View& view) {
  const Columns& col = Col();
  long long sum = 0;
  int count = view.GetSize();
  for (int i = 0; i < count; ++i) sum += col.id(view[i]);
  return sum;
}

void Dv7Sum(benchmark::State& state, bool disk) {
  int n = state.range(0);
  if (disk) {
    const std::string& path = Dv7DiskFile(n);
    for (auto _ : state) {
      c7_Storage storage(path.c_str(), 0);
      c7_View view = storage.View("t");
      benchmark::DoNotOptimize(Dv7SumOf(view));
    }
  } else {
    c7_View view = Dv7MemStorage(n).View("t");
    for (auto _ : state) benchmark::DoNotOptimize(Dv7SumOf(view));
  }
}

// Runs body(storage) on the in-memory storage or on the datafile opened in mode.
template <typename Body>
void Dv7With(benchmark::State& state, bool disk, int mode, Body body) {
  int n = state.range(0);
  if (disk) {
    c7_Storage storage(Dv7DiskFile(n).c_str(), mode);
    body(storage);
  } else {
    body(Dv7MemStorage(n));
  }
}

double Dv7FindOf(const c7_View& view, const std::vector<int>& keys) {
  const Columns& col = Col();
  c7_Row key;
  double sum = 0;
  for (int k : keys) {
    col.id(key) = k;
    int pos;
    if (view.Locate(key, &pos) > 0) sum += col.score(view[pos]);
  }
  return sum;
}

long long Dv7SelectOf(const c7_View& view) {
  const Columns& col = Col();
  c7_Row low, high;
  col.score(low) = kScoreLow;
  col.score(high) = kScoreHigh;
  return Dv7SumOf(view.SelectRange(low, high));
}

unsigned long long Dv7SortOf(const c7_View& view) {
  const Columns& col = Col();
  c7_View sorted = view.SortOn(c7_View(col.name));
  OrderHash hash;
  int count = sorted.GetSize();
  for (int i = 0; i < count; ++i) hash.Add(col.id(sorted[i]));
  return hash.value();
}

void Dv7Find(benchmark::State& state, bool disk) {
  const std::vector<int>& keys = FindKeys(state.range(0));
  Dv7With(state, disk, 0, [&](c7_Storage& storage) {
    c7_View view = storage.View("t");
    for (auto _ : state) benchmark::DoNotOptimize(Dv7FindOf(view, keys));
  });
}

void Dv7Select(benchmark::State& state, bool disk) {
  Dv7With(state, disk, 0, [&](c7_Storage& storage) {
    c7_View view = storage.View("t");
    for (auto _ : state) benchmark::DoNotOptimize(Dv7SelectOf(view));
  });
}

void Dv7Sort(benchmark::State& state, bool disk) {
  Dv7With(state, disk, 0, [&](c7_Storage& storage) {
    c7_View view = storage.View("t");
    for (auto _ : state) benchmark::DoNotOptimize(Dv7SortOf(view));
  });
}

void Dv7Update(benchmark::State& state, bool disk) {
  const Columns& col = Col();
  int n = state.range(0);
  int row = n / 2;
  auto run = [&](c7_Storage& storage) {
    c7_View view = storage.View("t");
    int flip = 0;
    for (auto _ : state) {
      col.score(view[row]) = (flip++ & 1) ? 0.25 : 0.75;
      if (disk && !storage.Commit()) {
        state.SkipWithError("commit failed");
        break;
      }
    }
    col.score(view[row]) = Dataset::Score(row);
  };
  if (disk) {
    // A copy, so that the file the other workloads read stays as it was built.
    std::string path = PathFor("update.dv7", n);
    CopyFile(Dv7DiskFile(n), path);
    c7_Storage storage(path.c_str(), 1);
    run(storage);
  } else {
    run(Dv7MemStorage(n));
  }
}

// ---------------------------------------------------------------- grouping and joins

const int kGroupKeys = 1000;
const int kGroupSecond = 7;

// Order-independent digests of the three grouping workloads' results, so that systems
// that return rows in different orders can still be checked against each other.
struct GroupAnswers {
  long long counts;
  long long join;
  long long unique;
  bool operator==(const GroupAnswers& o) const {
    return counts == o.counts && join == o.join && unique == o.unique;
  }
};

long long CountsDigest(long long k, long long count) { return k * 1000003 + count; }
long long JoinDigest(long long k, size_t name, size_t label) {
  return k + 31 * static_cast<long long>(name) + 1009 * static_cast<long long>(label);
}
long long UniqueDigest(long long k, long long m) { return k * 7919 + m + 1; }

SqlDb& SqlGroupTables(int n) {
  static std::map<int, std::unique_ptr<SqlDb>> cache;
  std::unique_ptr<SqlDb>& slot = cache[n];
  if (!slot) {
    const Dataset& rows = Rows(n);
    slot.reset(new SqlDb(":memory:"));
    SqlDb& db = *slot;
    db.Exec("CREATE TABLE g(k INTEGER, m INTEGER, name TEXT)");
    db.Exec("CREATE TABLE d(k INTEGER, label TEXT)");
    db.Exec("BEGIN");
    {
      SqlStmt insert(db, "INSERT INTO g VALUES(?1, ?2, ?3)");
      for (int i = 0; i < n; ++i) {
        sqlite3_bind_int(insert.handle(), 1, i % kGroupKeys);
        sqlite3_bind_int(insert.handle(), 2, i % kGroupSecond);
        sqlite3_bind_text(insert.handle(), 3, rows.names[i].data(),
                          static_cast<int>(rows.names[i].size()), SQLITE_STATIC);
        insert.Step();
        insert.Reset();
      }
      SqlStmt label(db, "INSERT INTO d VALUES(?1, 'd' || ?1)");
      for (int j = 0; j < kGroupKeys; ++j) {
        sqlite3_bind_int(label.handle(), 1, j);
        label.Step();
        label.Reset();
      }
    }
    db.Exec("COMMIT");
  }
  return *slot;
}

struct SqlGroupReaders {
  explicit SqlGroupReaders(SqlDb& connection)
      : db(connection),
        counts(db, "SELECT k, COUNT(*) FROM g GROUP BY k"),
        join(db, "SELECT g.k, g.name, d.label FROM g JOIN d ON g.k = d.k"),
        unique(db, "SELECT DISTINCT k, m FROM g") {}

  long long CountsOf() {
    SqlRead transaction(db);
    long long digest = 0;
    while (counts.Step())
      digest += CountsDigest(sqlite3_column_int(counts.handle(), 0),
                             sqlite3_column_int(counts.handle(), 1));
    counts.Reset();
    return digest;
  }

  long long JoinOf() {
    SqlRead transaction(db);
    long long digest = 0;
    while (join.Step()) {
      const unsigned char* name = sqlite3_column_text(join.handle(), 1);
      const unsigned char* label = sqlite3_column_text(join.handle(), 2);
      digest += JoinDigest(sqlite3_column_int(join.handle(), 0),
                           std::strlen(reinterpret_cast<const char*>(name)),
                           std::strlen(reinterpret_cast<const char*>(label)));
    }
    join.Reset();
    return digest;
  }

  long long UniqueOf() {
    SqlRead transaction(db);
    long long digest = 0;
    while (unique.Step())
      digest += UniqueDigest(sqlite3_column_int(unique.handle(), 0),
                             sqlite3_column_int(unique.handle(), 1));
    unique.Reset();
    return digest;
  }

  SqlDb& db;
  SqlStmt counts, join, unique;
};

struct GroupColumns {
  c7_IntProp k{"k"};
  c7_IntProp m{"m"};
  c7_StringProp name{"name"};
  c7_StringProp label{"label"};
  c7_IntProp count{"count"};
};

const GroupColumns& GCol() {
  static const GroupColumns columns;
  return columns;
}

c7_Storage& Dv7GroupStorage(int n) {
  static std::map<int, std::unique_ptr<c7_Storage>> cache;
  std::unique_ptr<c7_Storage>& slot = cache[n];
  if (!slot) {
    const Dataset& rows = Rows(n);
    const GroupColumns& col = GCol();
    slot.reset(new c7_Storage());
    c7_View g = slot->GetAs("g[k:I,m:I,name:S]");
    c7_Row row;
    for (int i = 0; i < n; ++i) {
      col.k(row) = i % kGroupKeys;
      col.m(row) = i % kGroupSecond;
      col.name(row) = rows.names[i].c_str();
      g.Add(row);
    }
    c7_View d = slot->GetAs("d[k:I,label:S]");
    c7_Row entry;
    for (int j = 0; j < kGroupKeys; ++j) {
      col.k(entry) = j;
      col.label(entry) = ("d" + std::to_string(j)).c_str();
      d.Add(entry);
    }
  }
  return *slot;
}

long long Dv7CountsOf(const c7_View& g) {
  const GroupColumns& col = GCol();
  c7_View counts = g.Counts(c7_View(col.k), col.count);
  long long digest = 0;
  int rows = counts.GetSize();
  for (int i = 0; i < rows; ++i) digest += CountsDigest(col.k(counts[i]), col.count(counts[i]));
  return digest;
}

long long Dv7JoinOf(const c7_View& g, const c7_View& d) {
  const GroupColumns& col = GCol();
  c7_View joined = g.Join(c7_View(col.k), d);
  long long digest = 0;
  int rows = joined.GetSize();
  for (int i = 0; i < rows; ++i) {
    c7_RowRef row = joined[i];
    digest += JoinDigest(col.k(row), std::strlen(col.name(row)), std::strlen(col.label(row)));
  }
  return digest;
}

long long Dv7UniqueOf(const c7_View& g) {
  const GroupColumns& col = GCol();
  c7_View unique = g.Project((col.k, col.m)).Unique();
  long long digest = 0;
  int rows = unique.GetSize();
  for (int i = 0; i < rows; ++i) digest += UniqueDigest(col.k(unique[i]), col.m(unique[i]));
  return digest;
}

// Every grouping workload once on both systems at n rows; ends the program when they
// disagree.
void CheckGroupAnswers(int n) {
  c7_Storage& storage = Dv7GroupStorage(n);
  c7_View g = storage.View("g"), d = storage.View("d");
  GroupAnswers ours{Dv7CountsOf(g), Dv7JoinOf(g, d), Dv7UniqueOf(g)};
  SqlGroupReaders readers(SqlGroupTables(n));
  GroupAnswers theirs{readers.CountsOf(), readers.JoinOf(), readers.UniqueOf()};
  if (!(ours == theirs))
    Die("dv7 and sqlite disagree on grouping at " + std::to_string(n) + " rows");
}

void Dv7Counts(benchmark::State& state) {
  c7_View g = Dv7GroupStorage(state.range(0)).View("g");
  for (auto _ : state) benchmark::DoNotOptimize(Dv7CountsOf(g));
}

void Dv7JoinBench(benchmark::State& state) {
  c7_Storage& storage = Dv7GroupStorage(state.range(0));
  c7_View g = storage.View("g"), d = storage.View("d");
  for (auto _ : state) benchmark::DoNotOptimize(Dv7JoinOf(g, d));
}

void Dv7Unique(benchmark::State& state) {
  c7_View g = Dv7GroupStorage(state.range(0)).View("g");
  for (auto _ : state) benchmark::DoNotOptimize(Dv7UniqueOf(g));
}

void SqlCounts(benchmark::State& state) {
  SqlGroupReaders readers(SqlGroupTables(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readers.CountsOf());
}

void SqlJoinBench(benchmark::State& state) {
  SqlGroupReaders readers(SqlGroupTables(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readers.JoinOf());
}

void SqlUnique(benchmark::State& state) {
  SqlGroupReaders readers(SqlGroupTables(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readers.UniqueOf());
}

// ---------------------------------------------------------------- same answers

// What the reading workloads answer; every system must give the same, or the figures
// would compare different work.
struct Answers {
  long long sum;
  double find;
  long long select;
  unsigned long long order;

  bool operator==(const Answers& o) const {
    return sum == o.sum && find == o.find && select == o.select && order == o.order;
  }
};

Answers SqlAnswers(SqlDb& db, const std::vector<int>& keys) {
  SqlReaders readers(db);
  return Answers{SqlSumOf(db), readers.FindOf(keys), readers.SelectOf(), readers.SortOf()};
}

Answers Dv7Answers(const c7_View& view, const std::vector<int>& keys) {
  return Answers{Dv7SumOf(view), Dv7FindOf(view, keys), Dv7SelectOf(view), Dv7SortOf(view)};
}

// Runs every reading workload once on every system at n rows and ends the program when
// any two disagree.
void CheckAnswers(int n) {
  const std::vector<int>& keys = FindKeys(n);
  const std::vector<VecRow>& table = VecTable(n);
  Answers floor{VecSumOf(table), VecFindOf(table, keys), VecSelectOf(table), VecSortOf(table)};
  SqlDb sqlDisk(SqlDiskFile(n));
  c7_Storage dvDisk(Dv7DiskFile(n).c_str(), 0);
  struct Named {
    const char* name;
    Answers answers;
  } results[] = {
      {"sqlite in memory", SqlAnswers(SqlMemTable(n), keys)},
      {"sqlite on disk", SqlAnswers(sqlDisk, keys)},
      {"dv7 in memory", Dv7Answers(Dv7MemStorage(n).View("t"), keys)},
      {"dv7 on disk", Dv7Answers(dvDisk.View("t"), keys)},
  };
  for (const Named& result : results)
    if (!(result.answers == floor))
      Die(std::string(result.name) + " and std::vector disagree at " + std::to_string(n) +
          " rows");
}

// ---------------------------------------------------------------- registration

struct Entry {
  const char* workload;
  const char* system;
  void (*run)(benchmark::State&, bool disk);
};

void VecAdapter(benchmark::State& state, void (*run)(benchmark::State&)) { run(state); }

const Entry kEntries[] = {
    {"insert", "dv7", Dv7Insert}, {"insert", "sqlite", SqlInsert},
    {"sum", "dv7", Dv7Sum},       {"sum", "sqlite", SqlSum},
    {"find", "dv7", Dv7Find},     {"find", "sqlite", SqlFind},
    {"select", "dv7", Dv7Select}, {"select", "sqlite", SqlSelect},
    {"sort", "dv7", Dv7Sort},     {"sort", "sqlite", SqlSort},
    {"update", "dv7", Dv7Update}, {"update", "sqlite", SqlUpdate},
};

// In memory only: their tables are built for them, not kept on disk.
struct GroupEntry {
  const char* workload;
  const char* system;
  void (*run)(benchmark::State&);
};

const GroupEntry kGroupEntries[] = {
    {"counts", "dv7", Dv7Counts},  {"counts", "sqlite", SqlCounts},
    {"join", "dv7", Dv7JoinBench}, {"join", "sqlite", SqlJoinBench},
    {"unique", "dv7", Dv7Unique},  {"unique", "sqlite", SqlUnique},
};

struct VecEntry {
  const char* workload;
  void (*run)(benchmark::State&);
};

const VecEntry kVecEntries[] = {
    {"insert", VecInsert}, {"sum", VecSum},   {"find", VecFind},
    {"select", VecSelect}, {"sort", VecSort}, {"update", VecUpdate},
};

void Configure(benchmark::internal::Benchmark* b) {
  for (int n : g_sizes) b->Arg(n);
  b->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseRealTime()->MinTime(0.1)->Unit(
      benchmark::kMillisecond);
}

// Names are workload/mode/system, so that the table can pair each peer with ours.
void RegisterAll() {
  for (const char* mode : {"mem", "disk"}) {
    bool disk = std::strcmp(mode, "disk") == 0;
    for (const Entry& e : kEntries) {
      std::string name = std::string(e.workload) + "/" + mode + "/" + e.system;
      Configure(benchmark::RegisterBenchmark(name.c_str(), e.run, disk));
      if (!disk && std::strcmp(e.system, "sqlite") == 0) {
        for (const VecEntry& v : kVecEntries)
          if (std::strcmp(v.workload, e.workload) == 0) {
            std::string vname = std::string(v.workload) + "/mem/vector";
            Configure(benchmark::RegisterBenchmark(vname.c_str(), VecAdapter, v.run));
          }
      }
    }
  }
  for (const GroupEntry& e : kGroupEntries) {
    std::string name = std::string(e.workload) + "/mem/" + e.system;
    Configure(benchmark::RegisterBenchmark(name.c_str(), e.run));
  }
}

// ---------------------------------------------------------------- the side-by-side table

// Shows Google Benchmark's usual lines, keeps every median, and closes with the table of
// ours against each peer.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;  // workload/mode/system
      size_t cut = name.rfind('/');
      Key key{name.substr(0, cut), std::stoi(run.run_name.args)};
      if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
      Group& group = groups_[key];
      std::string system = name.substr(cut + 1);
      group.seconds[system] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto bytes = run.counters.find("bytes");
      if (bytes != run.counters.end()) group.bytes[system] = bytes->second.value;
    }
  }

  void Finalize() override {
    // Repetitions arrive interleaved: list the groups in a fixed order instead.
    std::stable_sort(order_.begin(), order_.end(), [](const Key& a, const Key& b) {
      return Rank(a) != Rank(b) ? Rank(a) < Rank(b) : a.n < b.n;
    });
    std::FILE* out = stdout;
    std::fprintf(out, "\nMedians of %d runs; ratio = peer / dv7 (above 1: dv7 is faster)\n",
                 kRuns);
    std::fprintf(out, "%-14s %8s %12s  %-7s %12s %9s\n", "workload/mode", "N", "dv7", "peer",
                 "peer time", "ratio");
    for (const Key& key : order_) PrintGroup(out, key, groups_[key].seconds, false);
    std::fprintf(
        out, "\nBytes on disk after insert; ratio = peer / dv7 (above 1: dv7 is smaller)\n");
    for (const Key& key : order_)
      if (!groups_[key].bytes.empty()) PrintGroup(out, key, groups_[key].bytes, true);
    std::fflush(out);
  }

 private:
  struct Key {
    std::string workload;  // workload/mode
    int n;
    bool operator==(const Key& o) const { return workload == o.workload && n == o.n; }
    bool operator<(const Key& o) const {
      return workload != o.workload ? workload < o.workload : n < o.n;
    }
  };
  struct Group {
    std::map<std::string, double> seconds;
    std::map<std::string, double> bytes;
  };

  // Memory before disk, then the workloads in the order they are listed.
  static int Rank(const Key& key) {
    size_t cut = key.workload.find('/');
    std::string workload = key.workload.substr(0, cut);
    int rank = key.workload.compare(cut + 1, std::string::npos, "disk") == 0 ? 100 : 0;
    for (const VecEntry& v : kVecEntries) {
      if (workload == v.workload) return rank;
      ++rank;
    }
    for (const GroupEntry& g : kGroupEntries) {
      if (workload == g.workload) break;
      ++rank;
    }
    return rank;
  }

  static std::string Show(double value, bool bytes) {
    char text[32];
    if (bytes)
      std::snprintf(text, sizeof text, "%.0f", value);
    else if (value >= 1)
      std::snprintf(text, sizeof text, "%.3f s", value);
    else if (value >= 1e-3)
      std::snprintf(text, sizeof text, "%.3f ms", value * 1e3);
    else
      std::snprintf(text, sizeof text, "%.3f us", value * 1e6);
    return text;
  }

  static void PrintGroup(std::FILE* out, const Key& key,
                         const std::map<std::string, double>& values, bool bytes) {
    auto ours = values.find("dv7");
    std::string mine = ours == values.end() ? "-" : Show(ours->second, bytes);
    for (const auto& peer : values) {
      if (peer.first == "dv7") continue;
      std::string ratio = "-";
      if (ours != values.end() && ours->second > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", peer.second / ours->second);
        ratio = text;
      }
      std::fprintf(out, "%-14s %8d %12s  %-7s %12s %9s\n", key.workload.c_str(), key.n,
                   mine.c_str(), peer.first.c_str(), Show(peer.second, bytes).c_str(),
                   ratio.c_str());
    }
  }

  std::vector<Key> order_;
  std::map<Key, Group> groups_;
};

// A list of row counts such as "200000,1000000" (commas or blanks between them).
std::vector<int> ParseSizes(const char* text) {
  std::vector<int> sizes;
  for (const char* p = text; *p;) {
    if (*p == ',' || *p == ' ') {
      ++p;
      continue;
    }
    char* end;
    long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0 || n > 100000000) Die(std::string("bad row counts: ") + text);
    sizes.push_back(static_cast<int>(n));
    p = end;
  }
  if (sizes.empty()) Die(std::string("bad row counts: ") + text);
  return sizes;
}

// Takes the flags of this program out of argv, leaving Google Benchmark's.
void ParseOwnFlags(int* argc, char** argv) {
  const char* env = std::getenv("DV_BENCH_SIZES");
  if (env && *env) g_sizes = ParseSizes(env);
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--dv_sizes=", 11) == 0) {
      g_sizes = ParseSizes(arg + 11);
    } else if (std::strncmp(arg, "--dv_dir=", 9) == 0) {
      g_dir = arg + 9;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  ParseOwnFlags(&argc, argv);
  bool ownDir = g_dir.empty();
  if (ownDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dv7bench.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) Die("cannot make a temporary directory");
    g_dir = buffer.data();
  }
  for (int n : g_sizes) {
    CheckAnswers(n);
    CheckGroupAnswers(n);
  }
  RegisterAll();
  // Repetitions of all benchmarks run in random interleaved order unless asked
  // otherwise, so that a change in the machine's load while the program runs spreads
  // over every system instead of falling on whichever ran at that moment.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (char* arg : args)
    given = given || std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
  if (!given) args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (ownDir) std::filesystem::remove_all(g_dir);
  return 0;
}
