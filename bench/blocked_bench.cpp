// Blocked views side by side with a flat view of the same rows and with SQLite's C API,
// on N rows of id:I, name:S, score:D (the name of row i is "n" followed by
// (i * 7919) mod N, its score (i mod 1000) / 1000), as in engine_bench.
//
// Workloads:
//   insert/mem   insert kInserts rows, each at a random position of the current table
//                (the same positions for both of ours), into a table of N rows.  SQLite
//                keeps rows in order the way it can: a WITHOUT ROWID table clustered on a
//                REAL ordering key ord (row i has ord = i), each new row given an ord at a
//                uniformly random place between existing ones, all inserts in one
//                transaction.  So every system puts each row at a random place of an
//                ordered table; SQLite is not asked to find "the p-th row" (which would
//                cost it a scan), nor ours to find a key.  After each timed iteration the
//                inserted rows are removed again, untimed.
//   update/disk  change one score of the middle row and commit, repeatedly, in a
//                datafile of N rows; SQLite: one UPDATE ... WHERE rowid = ? in its own
//                transaction, synchronous=FULL, so every commit waits for the disk.
//
// Before timing, each workload runs once on every system and the program stops unless
// they agree (our two views hold the same ids in the same order; SQLite the same number
// of rows and the same sum of ids).  Repetitions are interleaved at random; the closing
// table gives medians and peer / blocked (above 1: the blocked view is faster).
//
// Flags besides Google Benchmark's: --dv_sizes=1000000 (row counts; DV_BENCH_SIZES gives
// the default) and --dv_dir=DIR (where datafiles go; by default a fresh directory under
// $TMPDIR, removed at the end).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
const int kInserts = 10000;
const char* const kFlatLayout = "t[id:I,name:S,score:D]";
const char* const kBlocksLayout = "b[_B[id:I,name:S,score:D]]";

std::vector<int> g_sizes = {1000000};
std::string g_dir;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "blocked_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string Name(int i, int n) {
  return "n" + std::to_string(static_cast<long long>(i) * 7919 % n);
}
double Score(int i) { return (i % 1000) / 1000.0; }

// The insert positions: position k is uniform in 0 .. n + k (the size before insert k),
// and the fraction that makes SQLite's ord key of insert k unique.
struct Inserts {
  std::vector<int> positions;  // for ours
  std::vector<double> keys;    // for SQLite: a random place among ord 0 .. n - 1
};

const Inserts& InsertsFor(int n) {
  static std::map<int, Inserts> cache;
  Inserts& in = cache[n];
  if (in.positions.empty()) {
    std::mt19937 random(20261222);
    for (int k = 0; k < kInserts; ++k) {
      in.positions.push_back(static_cast<int>(random() % static_cast<unsigned>(n + k + 1)));
      // Below 2^14 inserts, (k + 1) / 2^15 is exact, distinct and below 0.5: no two
      // keys collide, and each lies between ord r - 1 and r.
      in.keys.push_back(static_cast<double>(random() % static_cast<unsigned>(n)) - 0.5 +
                        (k + 1) / 32768.0);
    }
  }
  return in;
}

// ---------------------------------------------------------------- SQLite

// The ordered table of the insert workload.
SqlDb& SqlOrdered(int n) {
  static std::map<int, std::unique_ptr<SqlDb>> cache;
  std::unique_ptr<SqlDb>& db = cache[n];
  if (!db) {
    db.reset(new SqlDb(":memory:"));
    db->Exec(
        "CREATE TABLE t(ord REAL PRIMARY KEY, id INTEGER, name TEXT, score REAL) "
        "WITHOUT ROWID");
    db->Exec("BEGIN");
    SqlStmt insert(*db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
    for (int i = 0; i < n; ++i) {
      std::string name = Name(i, n);
      sqlite3_bind_double(insert.handle(), 1, i);
      sqlite3_bind_int(insert.handle(), 2, i);
      sqlite3_bind_text(insert.handle(), 3, name.data(), (int)name.size(), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert.handle(), 4, Score(i));
      insert.Step();
      insert.Reset();
    }
    db->Exec("COMMIT");
  }
  return *db;
}

void SqlInsertRows(SqlDb& db, int n) {
  const Inserts& in = InsertsFor(n);
  db.Exec("BEGIN");
  {
    SqlStmt insert(db, "INSERT INTO t VALUES(?1, ?2, 'new', 0.5)");
    for (int k = 0; k < kInserts; ++k) {
      sqlite3_bind_double(insert.handle(), 1, in.keys[k]);
      sqlite3_bind_int(insert.handle(), 2, n + k);
      insert.Step();
      insert.Reset();
    }
  }
  db.Exec("COMMIT");
}

// The inserted rows are the ones with ids from n on.
void SqlRemoveInserted(SqlDb& db, int n) {
  db.Exec(("DELETE FROM t WHERE id >= " + std::to_string(n)).c_str());
}

void SqlInsert(benchmark::State& state) {
  int n = state.range(0);
  SqlDb& db = SqlOrdered(n);
  for (auto _ : state) {
    SqlInsertRows(db, n);
    state.PauseTiming();
    SqlRemoveInserted(db, n);
    state.ResumeTiming();
  }
}

// The datafile of the update workload.
std::string SqlUpdateFile(int n) {
  std::string path = g_dir + "/update-" + std::to_string(n) + ".sqlite";
  std::remove(path.c_str());
  SqlDb db(path);
  db.Exec("CREATE TABLE t(id INTEGER, name TEXT, score REAL)");
  db.Exec("BEGIN");
  {
    SqlStmt insert(db, "INSERT INTO t VALUES(?1, ?2, ?3)");
    for (int i = 0; i < n; ++i) {
      std::string name = Name(i, n);
      sqlite3_bind_int(insert.handle(), 1, i);
      sqlite3_bind_text(insert.handle(), 2, name.data(), (int)name.size(), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert.handle(), 3, Score(i));
      insert.Step();
      insert.Reset();
    }
  }
  db.Exec("COMMIT");
  return path;
}

void SqlUpdate(benchmark::State& state) {
  int n = state.range(0);
  static std::map<int, std::string> files;
  if (files[n].empty()) files[n] = SqlUpdateFile(n);
  SqlDb db(files[n]);
  // Without BEGIN the statement is its own transaction, synced before the step returns.
  SqlStmt update(db, "UPDATE t SET score = ?1 WHERE rowid = ?2");
  int flip = 0;
  for (auto _ : state) {
    sqlite3_bind_double(update.handle(), 1, (flip++ & 1) ? 0.25 : 0.75);
    sqlite3_bind_int(update.handle(), 2, n / 2 + 1);  // rowids count from 1
    update.Step();
    update.Reset();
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

void Fill(c7_View& view, int n) {
  const Columns& col = Col();
  c7_Row row;
  for (int i = 0; i < n; ++i) {
    std::string name = Name(i, n);
    col.id(row) = i;
    col.name(row) = name.c_str();
    col.score(row) = Score(i);
    view.Add(row);
  }
}

// The table of the insert workload in an in-memory storage: flat, or as a blocked view.
c7_View& Dv7Table(int n, bool blocked) {
  static std::map<std::pair<int, bool>, std::pair<c7_Storage, c7_View>> cache;
  auto found = cache.find({n, blocked});
  if (found == cache.end()) {
    c7_Storage storage;
    c7_View view =
        blocked ? storage.GetAs(kBlocksLayout).Blocked() : storage.GetAs(kFlatLayout);
    Fill(view, n);
    found = cache.emplace(std::make_pair(n, blocked), std::make_pair(storage, view)).first;
  }
  return found->second.second;
}

void Dv7InsertRows(c7_View& view, int n) {
  const Columns& col = Col();
  const Inserts& in = InsertsFor(n);
  c7_Row row;
  col.name(row) = "new";
  col.score(row) = 0.5;
  for (int k = 0; k < kInserts; ++k) {
    col.id(row) = n + k;
    view.InsertAt(in.positions[k], row);
  }
}

// Takes the inserted rows out again, last first, which restores the table exactly.
void Dv7RemoveInserted(c7_View& view, int n) {
  const Inserts& in = InsertsFor(n);
  for (int k = kInserts - 1; k >= 0; --k) view.RemoveAt(in.positions[k]);
}

void Dv7Insert(benchmark::State& state, bool blocked) {
  int n = state.range(0);
  c7_View& view = Dv7Table(n, blocked);
  for (auto _ : state) {
    Dv7InsertRows(view, n);
    state.PauseTiming();
    Dv7RemoveInserted(view, n);
    state.ResumeTiming();
  }
}

std::string Dv7UpdateFile(int n, bool blocked) {
  std::string path =
      g_dir + "/update-" + std::to_string(n) + (blocked ? "-blocked" : "-flat") + ".dv7";
  std::remove(path.c_str());
  c7_Storage storage(path.c_str(), 1);
  c7_View view = blocked ? storage.GetAs(kBlocksLayout).Blocked() : storage.GetAs(kFlatLayout);
  Fill(view, n);
  if (!storage.Commit()) Die("commit of " + path);
  return path;
}

void Dv7Update(benchmark::State& state, bool blocked) {
  int n = state.range(0);
  static std::map<std::pair<int, bool>, std::string> files;
  std::string& path = files[{n, blocked}];
  if (path.empty()) path = Dv7UpdateFile(n, blocked);
  c7_Storage storage(path.c_str(), 1);
  c7_View stored = storage.View(blocked ? "b" : "t");
  c7_View view = blocked ? stored.Blocked() : stored;
  const Columns& col = Col();
  int flip = 0;
  for (auto _ : state) {
    col.score(view[n / 2]) = (flip++ & 1) ? 0.25 : 0.75;
    if (!storage.Commit()) {
      state.SkipWithError("commit failed");
      break;
    }
  }
}

// ---------------------------------------------------------------- answers

unsigned long long OrderOf(const c7_View& view) {
  const Columns& col = Col();
  unsigned long long hash = 0;
  for (int i = 0; i < view.GetSize(); ++i)
    hash = hash * 1000003u + (unsigned)(int)col.id(view[i]);
  return hash;
}

void CheckAnswers(int n) {
  c7_View& flat = Dv7Table(n, false);
  c7_View& blocked = Dv7Table(n, true);
  if (OrderOf(flat) != OrderOf(blocked)) Die("the filled tables differ");
  Dv7InsertRows(flat, n);
  Dv7InsertRows(blocked, n);
  if (flat.GetSize() != n + kInserts || OrderOf(flat) != OrderOf(blocked))
    Die("blocked and flat views differ after the inserts");
  long long sum = 0;
  for (int i = 0; i < blocked.GetSize(); ++i) sum += Col().id(blocked[i]);
  Dv7RemoveInserted(flat, n);
  Dv7RemoveInserted(blocked, n);
  if (flat.GetSize() != n || OrderOf(flat) != OrderOf(blocked)) Die("removal differs");

  SqlDb& db = SqlOrdered(n);
  SqlInsertRows(db, n);
  SqlStmt count(db, "SELECT COUNT(*), SUM(id) FROM t");
  if (!count.Step() || sqlite3_column_int(count.handle(), 0) != n + kInserts ||
      sqlite3_column_int64(count.handle(), 1) != sum)
    Die("SQLite's table differs after the inserts");
  count.Reset();
  SqlRemoveInserted(db, n);
  if (!count.Step() || sqlite3_column_int(count.handle(), 0) != n) Die("SQLite's removal");
}

// ---------------------------------------------------------------- registration and table

struct Entry {
  const char* workload;
  const char* system;
  void (*run)(benchmark::State&);
};

const Entry kEntries[] = {
    {"insert/mem", "blocked", [](benchmark::State& s) { Dv7Insert(s, true); }},
    {"insert/mem", "flat", [](benchmark::State& s) { Dv7Insert(s, false); }},
    {"insert/mem", "sqlite", SqlInsert},
    {"update/disk", "blocked", [](benchmark::State& s) { Dv7Update(s, true); }},
    {"update/disk", "flat", [](benchmark::State& s) { Dv7Update(s, false); }},
    {"update/disk", "sqlite", SqlUpdate},
};

class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;  // workload/mode/system
      size_t cut = name.rfind('/');
      std::string key = name.substr(0, cut) + " " + run.run_name.args;
      medians_[key][name.substr(cut + 1)] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void Finalize() override {
    std::printf("\nMedians of %d runs; ratio = peer / blocked (above 1: blocked is faster)\n",
                kRuns);
    std::printf("%-20s %12s  %-7s %12s %9s\n", "workload/mode N", "blocked", "peer",
                "peer time", "ratio");
    for (const auto& group : medians_) {
      auto ours = group.second.find("blocked");
      if (ours == group.second.end()) continue;
      for (const auto& peer : group.second) {
        if (peer.first == "blocked") continue;
        std::printf("%-20s %10.3f ms  %-7s %9.3f ms %9.2f\n", group.first.c_str(),
                    ours->second * 1e3, peer.first.c_str(), peer.second * 1e3,
                    peer.second / ours->second);
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::map<std::string, double>> medians_;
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
    if (end == p || n < 2 || n > 100000000) Die(std::string("bad row counts: ") + text);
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
    if (std::strncmp(arg, "--dv_sizes=", 11) == 0)
      g_sizes = ParseSizes(arg + 11);
    else if (std::strncmp(arg, "--dv_dir=", 9) == 0)
      g_dir = arg + 9;
    else
      argv[kept++] = argv[i];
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
  for (int n : g_sizes) CheckAnswers(n);
  for (const Entry& e : kEntries) {
    std::string name = std::string(e.workload) + "/" + e.system;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), e.run);
    for (int n : g_sizes) b->Arg(n);
    b->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    // One timed iteration of the insert workload is already 10000 inserts.
    if (std::strncmp(e.workload, "insert", 6) == 0) b->Iterations(1);
  }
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
