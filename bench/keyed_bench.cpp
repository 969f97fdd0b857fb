// Keyed views side by side with SQLite's C API on the same rows: N rows of id:I, name:S,
// score:D where the name of row i is "n" followed by (i * 7919) mod N and its score is
// (i mod 1000) / 1000 (SQLite on disk with synchronous=FULL, as in engine_bench).
//
// Workloads, at every N:
//   build     ours: hash the table on id (a new viewer over an empty map view; on disk the
//             map is a stored view, committed); SQLite: CREATE UNIQUE INDEX on id
//   find      10000 lookups by id reading the found row's score: ours through the hashed
//             view (on disk over the stored map), SQLite's indexed SELECTs
//   reopen    on disk only: open the datafile, hash it with its stored map (which is
//             checked, not rebuilt) and look up one id; SQLite: open the database and
//             run one indexed SELECT
//   insert    N rows inserted in a random order of their ids: ours into an ordered view
//             (keyed on id) of an empty table, SQLite into a table with a unique index on
//             id, in one transaction (on disk: and commit)
//   check     in memory only: what reopening costs ours, the check of a stored map that
//             fits its data, against rebuilding the same map (the peer "rebuild")
//
// Before timing, the find and reopen workloads run once on every system and the program
// stops unless all give the same answers; so does a short insert (its first 20000 keys)
// whose rows are then compared in key order.  Every benchmark runs kRuns repetitions (the
// ordered insert at 1000000 rows and more, --dv_slow_runs, 3 by default: each of its runs
// takes many minutes, since every insert into a plain table moves the rows after it),
// interleaved at random with the others'; the closing table gives each system's median,
// the peer's median and peer / ours (above 1: faster here).
//
// Flags besides Google Benchmark's: --dv_sizes=200000,1000000 (DV_BENCH_SIZES gives the
// default), --dv_slow_runs=N and --dv_dir=DIR (where files go; a fresh directory under
// $TMPDIR by default).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dv7.h"
#include "sqlite_peer.h"

namespace {

const int kRuns = 5;
const int kSlowInsertRows = 1000000;
const int kFindCount = 10000;
const int kCheckedInserts = 20000;
const char* const kLayout = "t[id:I,name:S,score:D]";
const char* const kMapLayout = "map[_H:I,_R:I]";

std::vector<int> g_sizes = {200000, 1000000};
int g_slowRuns = 3;
std::string g_dir;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "keyed_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- the rows

struct Dataset {
  explicit Dataset(int count) : n(count), names(count), shuffled(count) {
    for (int i = 0; i < n; ++i) {
      names[i] = "n" + std::to_string(static_cast<long long>(i) * 7919 % n);
      shuffled[i] = i;
    }
    std::mt19937 random(12345);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
  }
  static double Score(int i) { return (i % 1000) / 1000.0; }

  int n;
  std::vector<std::string> names;
  std::vector<int> shuffled;  // the ids in the order the insert workload adds them
};

const Dataset& Rows(int n) {
  static std::map<int, std::unique_ptr<Dataset>> cache;
  std::unique_ptr<Dataset>& slot = cache[n];
  if (!slot) slot.reset(new Dataset(n));
  return *slot;
}

// kFindCount distinct ids spread over 0..n-1 (104729 is prime and shares no factor with
// the sizes used, so j -> j * 104729 mod n is one to one), and one id past the end, so
// that absent keys are looked up too.
const std::vector<int>& FindKeys(int n) {
  static std::map<int, std::vector<int>> cache;
  std::vector<int>& keys = cache[n];
  if (keys.empty()) {
    int count = std::min(kFindCount - 1, n);
    for (int j = 0; j < count; ++j) keys.push_back(static_cast<int>(j * 104729LL % n));
    keys.push_back(n);
  }
  return keys;
}

int ReopenKey(int n) { return n / 3; }

std::string PathFor(const char* what, int n) {
  return g_dir + "/" + what + "-" + std::to_string(n);
}

void CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) Die("cannot copy " + from + ": " + error.message());
}

// A checksum of a sequence of (id, score) pairs that depends on their order.
class OrderHash {
 public:
  void Add(long long id, double score) {
    value_ = value_ * 1000003u + static_cast<unsigned long long>(id);
    value_ = value_ * 1000003u + static_cast<unsigned long long>(score * 1000);
  }
  unsigned long long value() const { return value_; }

 private:
  unsigned long long value_ = 0;
};

// ---------------------------------------------------------------- SQLite

const char* const kSqlTable = "CREATE TABLE t(id INTEGER, name TEXT, score REAL)";
const char* const kSqlIndex = "CREATE UNIQUE INDEX t_id ON t(id)";

// Inserts the rows of the given ids, in that order, in one transaction.
void SqlInsertIds(SqlDb& db, const Dataset& rows, const int* ids, int count) {
  db.Exec("BEGIN");
  {
    SqlStmt insert(db, "INSERT INTO t VALUES(?1, ?2, ?3)");
    for (int k = 0; k < count; ++k) {
      int i = ids[k];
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

void SqlFill(SqlDb& db, const Dataset& rows) {
  std::vector<int> ids(rows.n);
  for (int i = 0; i < rows.n; ++i) ids[i] = i;
  db.Exec(kSqlTable);
  SqlInsertIds(db, rows, ids.data(), rows.n);
}

// The in-memory table of n rows, without an index (the build workload adds and drops it).
SqlDb& SqlMemPlain(int n) {
  static std::map<int, std::unique_ptr<SqlDb>> cache;
  std::unique_ptr<SqlDb>& slot = cache[n];
  if (!slot) {
    slot.reset(new SqlDb(":memory:"));
    SqlFill(*slot, Rows(n));
  }
  return *slot;
}

SqlDb& SqlMemIndexed(int n) {
  static std::map<int, std::unique_ptr<SqlDb>> cache;
  std::unique_ptr<SqlDb>& slot = cache[n];
  if (!slot) {
    slot.reset(new SqlDb(":memory:"));
    SqlFill(*slot, Rows(n));
    slot->Exec(kSqlIndex);
  }
  return *slot;
}

// The database file of n rows, with (indexed) or without the unique index on id.
const std::string& SqlDiskFile(int n, bool indexed) {
  static std::map<std::pair<int, bool>, std::string> cache;
  std::string& path = cache[{n, indexed}];
  if (path.empty()) {
    path = PathFor(indexed ? "indexed.sqlite" : "plain.sqlite", n);
    std::remove(path.c_str());
    SqlDb db(path);
    SqlFill(db, Rows(n));
    if (indexed) db.Exec(kSqlIndex);
  }
  return path;
}

void SqlBuild(benchmark::State& state, bool disk) {
  int n = state.range(0);
  if (disk) {
    std::string path = PathFor("build.sqlite", n);
    for (auto _ : state) {
      state.PauseTiming();
      CopyFile(SqlDiskFile(n, false), path);
      state.ResumeTiming();
      SqlDb db(path);
      db.Exec(kSqlIndex);
    }
  } else {
    SqlDb& db = SqlMemPlain(n);
    for (auto _ : state) {
      db.Exec(kSqlIndex);
      state.PauseTiming();
      db.Exec("DROP INDEX t_id");
      state.ResumeTiming();
    }
  }
}

// The id lookups, prepared once per connection, read inside one transaction per round as
// an application reading many rows would.
struct SqlFinder {
  explicit SqlFinder(SqlDb& connection)
      : db(connection), find(db, "SELECT score FROM t WHERE id = ?1") {}

  double FindOf(const std::vector<int>& keys) {
    db.Exec("BEGIN");
    double sum = 0;
    for (int key : keys) {
      sqlite3_bind_int(find.handle(), 1, key);
      if (find.Step()) sum += sqlite3_column_double(find.handle(), 0);
      find.Reset();
    }
    db.Exec("COMMIT");
    return sum;
  }

  SqlDb& db;
  SqlStmt find;
};

void SqlFind(benchmark::State& state, bool disk) {
  int n = state.range(0);
  const std::vector<int>& keys = FindKeys(n);
  std::unique_ptr<SqlDb> own;
  if (disk) own.reset(new SqlDb(SqlDiskFile(n, true)));
  SqlFinder finder(disk ? *own : SqlMemIndexed(n));
  for (auto _ : state) benchmark::DoNotOptimize(finder.FindOf(keys));
}

double SqlReopenOf(const std::string& path, int key) {
  SqlDb db(path);
  SqlStmt find(db, "SELECT score FROM t WHERE id = ?1");
  sqlite3_bind_int(find.handle(), 1, key);
  return find.Step() ? sqlite3_column_double(find.handle(), 0) : -1;
}

void SqlReopen(benchmark::State& state, bool) {
  int n = state.range(0);
  const std::string& path = SqlDiskFile(n, true);
  for (auto _ : state) benchmark::DoNotOptimize(SqlReopenOf(path, ReopenKey(n)));
}

void SqlInsertShuffled(SqlDb& db, const Dataset& rows, int count) {
  db.Exec(kSqlTable);
  db.Exec(kSqlIndex);
  SqlInsertIds(db, rows, rows.shuffled.data(), count);
}

void SqlInsert(benchmark::State& state, bool disk) {
  const Dataset& rows = Rows(state.range(0));
  std::string path = disk ? PathFor("insert.sqlite", rows.n) : ":memory:";
  for (auto _ : state) {
    state.PauseTiming();
    if (disk) std::remove(path.c_str());
    state.ResumeTiming();
    SqlDb db(path);
    SqlInsertShuffled(db, rows, rows.n);
  }
}

// ---------------------------------------------------------------- this engine

struct Columns {
  c7_IntProp id{"id"};
  c7_StringProp name{"name"};
  c7_DoubleProp score{"score"};
};

const Columns& Col() {
  static const Columns columns;
  return columns;
}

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

// The in-memory storage of n rows, its map view holding the table of the hash on id.
c7_Storage& Dv7MemStorage(int n) {
  static std::map<int, std::unique_ptr<c7_Storage>> cache;
  std::unique_ptr<c7_Storage>& slot = cache[n];
  if (!slot) {
    slot.reset(new c7_Storage());
    c7_View view = slot->GetAs(kLayout);
    Dv7Fill(view, Rows(n));
    view.Hash(slot->GetAs(kMapLayout), 1);
  }
  return *slot;
}

// The datafile of n rows, with (hashed) or without its stored map.
const std::string& Dv7DiskFile(int n, bool hashed) {
  static std::map<std::pair<int, bool>, std::string> cache;
  std::string& path = cache[{n, hashed}];
  if (path.empty()) {
    path = PathFor(hashed ? "hashed.dv7" : "plain.dv7", n);
    std::remove(path.c_str());
    c7_Storage storage(path.c_str(), 1);
    c7_View view = storage.GetAs(kLayout);
    Dv7Fill(view, Rows(n));
    if (hashed) view.Hash(storage.GetAs(kMapLayout), 1);
    if (!storage.Commit()) Die("commit of " + path + " failed");
  }
  return path;
}

void Dv7Build(benchmark::State& state, bool disk) {
  int n = state.range(0);
  if (disk) {
    std::string path = PathFor("build.dv7", n);
    for (auto _ : state) {
      state.PauseTiming();
      CopyFile(Dv7DiskFile(n, false), path);
      state.ResumeTiming();
      c7_Storage storage(path.c_str(), 1);
      c7_View hashed = c7_View(storage.View("t")).Hash(storage.GetAs(kMapLayout), 1);
      benchmark::DoNotOptimize(hashed.GetSize());
      if (!storage.Commit()) {
        state.SkipWithError("commit failed");
        break;
      }
    }
  } else {
    c7_View view = Dv7MemStorage(n).View("t");
    for (auto _ : state) {
      c7_View map;
      c7_View hashed = view.Hash(map, 1);
      benchmark::DoNotOptimize(hashed.GetSize());
    }
  }
}

double Dv7FindOf(const c7_View& hashed, const std::vector<int>& keys) {
  const Columns& col = Col();
  c7_Row key;
  double sum = 0;
  for (int k : keys) {
    col.id(key) = k;
    int row = hashed.Find(key);
    if (row >= 0) sum += col.score(hashed[row]);
  }
  return sum;
}

void Dv7Find(benchmark::State& state, bool disk) {
  int n = state.range(0);
  const std::vector<int>& keys = FindKeys(n);
  std::unique_ptr<c7_Storage> own;
  if (disk) own.reset(new c7_Storage(Dv7DiskFile(n, true).c_str(), 0));
  c7_Storage& storage = disk ? *own : Dv7MemStorage(n);
  c7_View hashed = c7_View(storage.View("t")).Hash(storage.View("map"), 1);
  for (auto _ : state) benchmark::DoNotOptimize(Dv7FindOf(hashed, keys));
}

double Dv7ReopenOf(const std::string& path, int key) {
  const Columns& col = Col();
  c7_Storage storage(path.c_str(), 0);
  c7_View hashed = c7_View(storage.View("t")).Hash(storage.View("map"), 1);
  c7_Row probe;
  col.id(probe) = key;
  int row = hashed.Find(probe);
  return row >= 0 ? static_cast<double>(col.score(hashed[row])) : -1;
}

void Dv7Reopen(benchmark::State& state, bool) {
  int n = state.range(0);
  const std::string& path = Dv7DiskFile(n, true);
  for (auto _ : state) benchmark::DoNotOptimize(Dv7ReopenOf(path, ReopenKey(n)));
}

// Adds the first count rows of the shuffled order through an ordered view of view.
void Dv7InsertShuffled(c7_View& view, const Dataset& rows, int count) {
  const Columns& col = Col();
  c7_View ordered = view.Ordered(1);
  c7_Row row;
  for (int k = 0; k < count; ++k) {
    int i = rows.shuffled[k];
    col.id(row) = i;
    col.name(row) = rows.names[i].c_str();
    col.score(row) = Dataset::Score(i);
    ordered.Add(row);
  }
}

void Dv7Insert(benchmark::State& state, bool disk) {
  const Dataset& rows = Rows(state.range(0));
  std::string path = PathFor("insert.dv7", rows.n);
  for (auto _ : state) {
    if (disk) {
      state.PauseTiming();
      std::remove(path.c_str());
      state.ResumeTiming();
      c7_Storage storage(path.c_str(), 1);
      c7_View view = storage.GetAs(kLayout);
      Dv7InsertShuffled(view, rows, rows.n);
      if (!storage.Commit()) {
        state.SkipWithError("commit failed");
        break;
      }
    } else {
      c7_Storage storage;
      c7_View view = storage.GetAs(kLayout);
      Dv7InsertShuffled(view, rows, rows.n);
      benchmark::DoNotOptimize(view.GetSize());
    }
  }
}

// The same inserts through an ordered view stacked on a blocked view, which keeps the table
// as blocks of at most a few thousand rows: an insert moves the rows of one block only.
const char* const kBlocksLayout = "b[_B[id:I,name:S,score:D]]";

void Dv7InsertBlocked(benchmark::State& state, bool disk) {
  const Dataset& rows = Rows(state.range(0));
  std::string path = PathFor("insertblocked.dv7", rows.n);
  for (auto _ : state) {
    if (disk) {
      state.PauseTiming();
      std::remove(path.c_str());
      state.ResumeTiming();
      c7_Storage storage(path.c_str(), 1);
      c7_View blocked = storage.GetAs(kBlocksLayout).Blocked();
      Dv7InsertShuffled(blocked, rows, rows.n);
      if (!storage.Commit()) {
        state.SkipWithError("commit failed");
        break;
      }
    } else {
      c7_Storage storage;
      c7_View blocked = storage.GetAs(kBlocksLayout).Blocked();
      Dv7InsertShuffled(blocked, rows, rows.n);
      benchmark::DoNotOptimize(blocked.GetSize());
    }
  }
}

// The viewer over the stored, fitting map: its construction checks the map.
void Dv7Check(benchmark::State& state, bool) {
  c7_Storage& storage = Dv7MemStorage(state.range(0));
  c7_View view = storage.View("t"), map = storage.View("map");
  for (auto _ : state) {
    c7_View hashed = view.Hash(map, 1);
    benchmark::DoNotOptimize(hashed.GetSize());
  }
}

// ---------------------------------------------------------------- same answers

// The find and reopen answers of every system, and the rows of a short shuffled insert
// in key order; the program ends when any two systems disagree.
void CheckAnswers(int n) {
  const std::vector<int>& keys = FindKeys(n);
  double expected = 0;
  for (int k : keys)
    if (k < n) expected += Dataset::Score(k);
  c7_Storage& mem = Dv7MemStorage(n);
  c7_Storage disk(Dv7DiskFile(n, true).c_str(), 0);
  SqlDb sqlDisk(SqlDiskFile(n, true));
  c7_View fresh;
  struct Named {
    const char* name;
    double answer;
  } finds[] = {
      {"dv7 in memory", Dv7FindOf(c7_View(mem.View("t")).Hash(mem.View("map"), 1), keys)},
      {"dv7 rebuilt", Dv7FindOf(c7_View(mem.View("t")).Hash(fresh, 1), keys)},
      {"dv7 on disk", Dv7FindOf(c7_View(disk.View("t")).Hash(disk.View("map"), 1), keys)},
      {"sqlite in memory", SqlFinder(SqlMemIndexed(n)).FindOf(keys)},
      {"sqlite on disk", SqlFinder(sqlDisk).FindOf(keys)},
  };
  for (const Named& f : finds)
    if (f.answer != expected)
      Die(std::string(f.name) + " finds wrongly at " + std::to_string(n));
  double ours = Dv7ReopenOf(Dv7DiskFile(n, true), ReopenKey(n));
  double theirs = SqlReopenOf(SqlDiskFile(n, true), ReopenKey(n));
  if (ours != theirs || ours != Dataset::Score(ReopenKey(n)))
    Die("reopen answers differ at " + std::to_string(n));

  const Dataset& rows = Rows(n);
  int count = std::min(kCheckedInserts, n);
  c7_Storage storage;
  c7_View view = storage.GetAs(kLayout);
  Dv7InsertShuffled(view, rows, count);
  const Columns& col = Col();
  OrderHash mine;
  for (int i = 0; i < view.GetSize(); ++i) mine.Add(col.id(view[i]), col.score(view[i]));
  SqlDb db(":memory:");
  SqlInsertShuffled(db, rows, count);
  OrderHash peer;
  SqlStmt all(db, "SELECT id, score FROM t ORDER BY id");
  int seen = 0;
  while (all.Step()) {
    peer.Add(sqlite3_column_int(all.handle(), 0), sqlite3_column_double(all.handle(), 1));
    ++seen;
  }
  if (view.GetSize() != count || seen != count || mine.value() != peer.value())
    Die("ordered insert and sqlite disagree at " + std::to_string(n));

  c7_Storage blockedStorage;
  c7_View blocked = blockedStorage.GetAs(kBlocksLayout).Blocked();
  Dv7InsertShuffled(blocked, rows, count);
  OrderHash stacked;
  for (int i = 0; i < blocked.GetSize(); ++i)
    stacked.Add(col.id(blocked[i]), col.score(blocked[i]));
  if (blocked.GetSize() != count || stacked.value() != peer.value())
    Die("ordered insert on a blocked view and sqlite disagree at " + std::to_string(n));
}

// ---------------------------------------------------------------- registration

struct Entry {
  const char* workload;
  const char* mode;  // "mem", "disk"
  const char* system;
  void (*run)(benchmark::State&, bool disk);
};

void Dv7Rebuild(benchmark::State& state, bool) { Dv7Build(state, false); }

const Entry kEntries[] = {
    {"build", "mem", "dv7", Dv7Build},
    {"build", "mem", "sqlite", SqlBuild},
    {"build", "disk", "dv7", Dv7Build},
    {"build", "disk", "sqlite", SqlBuild},
    {"find", "mem", "dv7", Dv7Find},
    {"find", "mem", "sqlite", SqlFind},
    {"find", "disk", "dv7", Dv7Find},
    {"find", "disk", "sqlite", SqlFind},
    {"reopen", "disk", "dv7", Dv7Reopen},
    {"reopen", "disk", "sqlite", SqlReopen},
    {"insert", "mem", "dv7", Dv7Insert},
    {"insert", "mem", "sqlite", SqlInsert},
    {"insert", "disk", "dv7", Dv7Insert},
    {"insert", "disk", "sqlite", SqlInsert},
    {"check", "mem", "dv7", Dv7Check},
    {"check", "mem", "rebuild", Dv7Rebuild},
    {"blockins", "mem", "dv7", Dv7InsertBlocked},
    {"blockins", "mem", "sqlite", SqlInsert},
    {"blockins", "disk", "dv7", Dv7InsertBlocked},
    {"blockins", "disk", "sqlite", SqlInsert},
};

const char* const kOrder[] = {"build", "find", "reopen", "insert", "blockins", "check"};

void RegisterAll() {
  for (const Entry& e : kEntries) {
    bool disk = std::strcmp(e.mode, "disk") == 0;
    bool insert = std::strcmp(e.workload, "insert") == 0;
    for (int n : g_sizes) {
      std::string name = std::string(e.workload) + "/" + e.mode + "/" + e.system;
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark(name.c_str(), e.run, disk);
      b->Arg(n)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
      b->Repetitions(insert && n >= kSlowInsertRows ? g_slowRuns : kRuns)->MinTime(0.1);
    }
  }
}

// ---------------------------------------------------------------- the side-by-side table

class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      // One repetition gives no aggregates: its one run is its median.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;  // workload/mode/system
      size_t cut = name.rfind('/');
      Key key{name.substr(0, cut), std::stoi(run.run_name.args)};
      groups_[key][name.substr(cut + 1)] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void Finalize() override {
    std::vector<Key> order;
    for (const auto& group : groups_) order.push_back(group.first);
    std::stable_sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
      return Rank(a) != Rank(b) ? Rank(a) < Rank(b) : a.n < b.n;
    });
    std::FILE* out = stdout;
    std::fprintf(out, "\nMedians; ratio = peer / dv7 (above 1: dv7 is faster)\n");
    std::fprintf(out, "%-14s %8s %12s  %-8s %12s %9s\n", "workload/mode", "N", "dv7", "peer",
                 "peer time", "ratio");
    for (const Key& key : order) {
      const std::map<std::string, double>& values = groups_[key];
      auto ours = values.find("dv7");
      for (const auto& peer : values) {
        if (peer.first == "dv7") continue;
        std::string ratio = "-";
        if (ours != values.end() && ours->second > 0) {
          char text[32];
          std::snprintf(text, sizeof text, "%.2f", peer.second / ours->second);
          ratio = text;
        }
        std::fprintf(out, "%-14s %8d %12s  %-8s %12s %9s\n", key.workload.c_str(), key.n,
                     ours == values.end() ? "-" : Show(ours->second).c_str(),
                     peer.first.c_str(), Show(peer.second).c_str(), ratio.c_str());
      }
    }
    std::fflush(out);
  }

 private:
  struct Key {
    std::string workload;  // workload/mode
    int n;
    bool operator<(const Key& o) const {
      return workload != o.workload ? workload < o.workload : n < o.n;
    }
  };

  // The workloads in kOrder's order, memory before disk within each.
  static int Rank(const Key& key) {
    size_t cut = key.workload.find('/');
    std::string workload = key.workload.substr(0, cut);
    int rank = 0;
    for (const char* w : kOrder) {
      if (workload == w) break;
      rank += 2;
    }
    return rank + (key.workload.compare(cut + 1, std::string::npos, "disk") == 0 ? 1 : 0);
  }

  static std::string Show(double value) {
    char text[32];
    if (value >= 1)
      std::snprintf(text, sizeof text, "%.3f s", value);
    else if (value >= 1e-3)
      std::snprintf(text, sizeof text, "%.3f ms", value * 1e3);
    else
      std::snprintf(text, sizeof text, "%.3f us", value * 1e6);
    return text;
  }

  std::map<Key, std::map<std::string, double>> groups_;
};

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

void ParseOwnFlags(int* argc, char** argv) {
  const char* env = std::getenv("DV_BENCH_SIZES");
  if (env && *env) g_sizes = ParseSizes(env);
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--dv_sizes=", 11) == 0) {
      g_sizes = ParseSizes(arg + 11);
    } else if (std::strncmp(arg, "--dv_slow_runs=", 15) == 0) {
      g_slowRuns = std::max(1, std::atoi(arg + 15));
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
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dv7keyed.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) Die("cannot make a temporary directory");
    g_dir = buffer.data();
  }
  for (int n : g_sizes) CheckAnswers(n);
  RegisterAll();
  // Interleaved at random unless asked otherwise, so that a change in the machine's load
  // spreads over every system instead of falling on whichever ran at that moment.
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
