// Sorting realistic names and opening files that hold strings, side by side with SQLite's
// C API on the same rows.
//
// Rows: id:I, name:S, where id is the row number and name is a string of random letters
// (a fixed generator, so every run and every system sees the same names) in one of four
// kinds: "mixed10" and "mixed30" (upper and lower case, 10 or 30 letters), "lower10" and
// "lower30" (lower case only).
//
// Workloads:
//   sort/KIND   in memory: order on name without regard to case and read every row's id
//               in that order.  Ours: SortOn(name) (ties on name fall to id, then to the
//               row); SQLite: SELECT id ... ORDER BY name COLLATE NOCASE, id.  The
//               counter "peak_mb" is the memory the workload added at its peak (the
//               process's resident high-water mark during one untimed run, less the
//               resident size before it).
//   open/str    open a datafile (on disk) of id:I, name:S (mixed10), score:D and read the
//               name of the middle row: the cost of opening a file with a string column
//               up to its first value.  SQLite: open, prepare and step a SELECT of that
//               row's name by rowid, close.
//   open/str0   the same, reading the name of the first row instead.
//   open/strN   the same, reading the name of the last row.
//   open/int    the same for a file of id:I, score:D alone, reading the middle id.
//
// Before timing, the sorts of both systems must give the same order and the opens the
// same value, or the program stops.  Every benchmark runs kRuns repetitions interleaved at
// random with the others; the closing table gives medians and peer / dv7 (above 1: dv7
// is faster or smaller).
//
// Flags: --dv_sizes=100000,1000000 for the sorts (or DV_BENCH_SIZES), --dv_open_sizes=
// 1000000,5000000 for the opens (or DV_OPEN_SIZES), --dv_kinds=mixed10,lower30 (or
// DV_NAME_KINDS; all four by default), --dv_dir=DIR for the files (a fresh directory
// under $TMPDIR by default, removed at the end).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dv7.h"
#include "sqlite_peer.h"

namespace {

const int kRuns = 5;

std::vector<int> g_sizes = {100000, 1000000};
std::vector<int> g_openSizes = {1000000, 5000000};
std::vector<std::string> g_kinds = {"mixed10", "lower10", "mixed30", "lower30"};
std::string g_dir;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "names_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- the names

struct Kind {
  bool mixed;
  int length;
};

Kind ParseKind(const std::string& kind) {
  if (kind == "mixed10") return Kind{true, 10};
  if (kind == "lower10") return Kind{false, 10};
  if (kind == "mixed30") return Kind{true, 30};
  if (kind == "lower30") return Kind{false, 30};
  Die("unknown kind of names: " + kind);
}

// Row i's name of the given kind, written to out (length + 1 bytes with the zero).
void NameOf(const Kind& kind, long long i, char* out) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned long long state = 0x9E3779B97F4A7C15ull * (unsigned long long)(i + 1);
  for (int k = 0; k < kind.length; ++k) {
    // splitmix64: every letter from fresh bits
    state += 0x9E3779B97F4A7C15ull;
    unsigned long long z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[k] = kLetters[z % (kind.mixed ? 52 : 26)];
  }
  out[kind.length] = 0;
}

class OrderHash {
 public:
  void Add(long long id) { value_ = value_ * 1000003u + static_cast<unsigned long long>(id); }
  unsigned long long value() const { return value_; }

 private:
  unsigned long long value_ = 0;
};

// ---------------------------------------------------------------- memory

// Resident kilobytes of this process: the current size, or the high-water mark.
long ResidentKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  return -1;
}

// Megabytes that run() adds to the resident size at its peak.
template <typename Run>
double PeakMegabytes(Run run) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // resets the high-water mark to the current size
  }
  long before = ResidentKb("VmRSS:");
  run();
  long peak = ResidentKb("VmHWM:");
  if (before < 0 || peak < 0) return -1;
  return (peak - before) / 1024.0;
}

// ---------------------------------------------------------------- SQLite

SqlDb& SqlNames(const std::string& kindName, int n) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<SqlDb>> cache;
  std::unique_ptr<SqlDb>& slot = cache[{kindName, n}];
  if (!slot) {
    Kind kind = ParseKind(kindName);
    slot.reset(new SqlDb(":memory:"));
    slot->Exec("CREATE TABLE t(id INTEGER, name TEXT)");
    slot->Exec("BEGIN");
    {
      SqlStmt insert(*slot, "INSERT INTO t VALUES(?1, ?2)");
      char name[64];
      for (int i = 0; i < n; ++i) {
        NameOf(kind, i, name);
        sqlite3_bind_int(insert.handle(), 1, i);
        sqlite3_bind_text(insert.handle(), 2, name, kind.length, SQLITE_TRANSIENT);
        insert.Step();
        insert.Reset();
      }
    }
    slot->Exec("COMMIT");
  }
  return *slot;
}

unsigned long long SqlSortOf(SqlDb& db) {
  SqlStmt query(db, "SELECT id FROM t ORDER BY name COLLATE NOCASE, id");
  OrderHash hash;
  while (query.Step()) hash.Add(sqlite3_column_int(query.handle(), 0));
  return hash.value();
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

c7_Storage& Dv7Names(const std::string& kindName, int n) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<c7_Storage>> cache;
  std::unique_ptr<c7_Storage>& slot = cache[{kindName, n}];
  if (!slot) {
    Kind kind = ParseKind(kindName);
    slot.reset(new c7_Storage());
    c7_View view = slot->GetAs("t[id:I,name:S]");
    const Columns& col = Col();
    c7_Row row;
    char name[64];
    for (int i = 0; i < n; ++i) {
      NameOf(kind, i, name);
      col.id(row) = i;
      col.name(row) = name;
      view.Add(row);
    }
  }
  return *slot;
}

unsigned long long Dv7SortOf(const c7_View& view) {
  const Columns& col = Col();
  c7_View sorted = view.SortOn(c7_View(col.name));
  OrderHash hash;
  int count = sorted.GetSize();
  for (int i = 0; i < count; ++i) hash.Add(col.id(sorted[i]));
  return hash.value();
}

void Dv7Sort(benchmark::State& state, std::string kind) {
  c7_View view = Dv7Names(kind, (int)state.range(0)).View("t");
  for (auto _ : state) benchmark::DoNotOptimize(Dv7SortOf(view));
  state.counters["peak_mb"] = PeakMegabytes([&] { benchmark::DoNotOptimize(Dv7SortOf(view)); });
}

void SqlSort(benchmark::State& state, std::string kind) {
  SqlDb& db = SqlNames(kind, (int)state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(SqlSortOf(db));
  state.counters["peak_mb"] = PeakMegabytes([&] { benchmark::DoNotOptimize(SqlSortOf(db)); });
}

// ---------------------------------------------------------------- opening files

std::string OpenPath(const char* system, bool strings, int n) {
  return g_dir + "/open-" + system + (strings ? "-str-" : "-int-") + std::to_string(n);
}

const char* Layout(bool strings) {
  return strings ? "t[id:I,name:S,score:D]" : "t[id:I,score:D]";
}

const std::string& Dv7OpenFile(bool strings, int n) {
  static std::map<std::pair<bool, int>, std::string> cache;
  std::string& path = cache[{strings, n}];
  if (path.empty()) {
    path = OpenPath("dv7", strings, n);
    std::remove(path.c_str());
    c7_Storage storage(path.c_str(), 1);
    c7_View view = storage.GetAs(Layout(strings));
    const Columns& col = Col();
    Kind kind = ParseKind("mixed10");
    c7_Row row;
    char name[64];
    for (int i = 0; i < n; ++i) {
      col.id(row) = i;
      if (strings) {
        NameOf(kind, i, name);
        col.name(row) = name;
      }
      col.score(row) = (i % 1000) / 1000.0;
      view.Add(row);
    }
    if (!storage.Commit()) Die("commit of " + path + " failed");
  }
  return path;
}

const std::string& SqlOpenFile(bool strings, int n) {
  static std::map<std::pair<bool, int>, std::string> cache;
  std::string& path = cache[{strings, n}];
  if (path.empty()) {
    path = OpenPath("sqlite", strings, n);
    std::remove(path.c_str());
    SqlDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(strings ? "CREATE TABLE t(id INTEGER, name TEXT, score REAL)"
                    : "CREATE TABLE t(id INTEGER, score REAL)");
    db.Exec("BEGIN");
    {
      SqlStmt insert(
          db, strings ? "INSERT INTO t VALUES(?1, ?2, ?3)" : "INSERT INTO t VALUES(?1, ?3)");
      Kind kind = ParseKind("mixed10");
      char name[64];
      for (int i = 0; i < n; ++i) {
        sqlite3_bind_int(insert.handle(), 1, i);
        if (strings) {
          NameOf(kind, i, name);
          sqlite3_bind_text(insert.handle(), 2, name, kind.length, SQLITE_TRANSIENT);
        }
        sqlite3_bind_double(insert.handle(), 3, (i % 1000) / 1000.0);
        insert.Step();
        insert.Reset();
      }
    }
    db.Exec("COMMIT");
  }
  return path;
}

// Row row's name (or id, as text) after opening the file.
std::string Dv7OpenRead(bool strings, int n, int row) {
  c7_Storage storage(Dv7OpenFile(strings, n).c_str(), 0);
  c7_View view = storage.View("t");
  const Columns& col = Col();
  if (strings) return (const char*)col.name(view[row]);
  return std::to_string((int)col.id(view[row]));
}

std::string SqlOpenRead(bool strings, int n, int row) {
  SqlDb db(SqlOpenFile(strings, n), SQLITE_OPEN_READONLY);
  SqlStmt query(db, strings ? "SELECT name FROM t WHERE rowid = ?1"
                            : "SELECT id FROM t WHERE rowid = ?1");
  sqlite3_bind_int(query.handle(), 1, row + 1);  // rowids count from 1
  if (!query.Step()) return "";
  return (const char*)sqlite3_column_text(query.handle(), 0);
}

// What: 0 a file with strings, its middle row; 1 the same, its first row; 2 a file
// without strings, its middle row; 3 a file with strings, its last row.
int OpenRow(int what, int n) { return what == 1 ? 0 : what == 3 ? n - 1 : n / 2; }

void Dv7Open(benchmark::State& state, int what) {
  int n = (int)state.range(0);
  int row = OpenRow(what, n);
  for (auto _ : state) benchmark::DoNotOptimize(Dv7OpenRead(what != 2, n, row));
}

void SqlOpen(benchmark::State& state, int what) {
  int n = (int)state.range(0);
  int row = OpenRow(what, n);
  for (auto _ : state) benchmark::DoNotOptimize(SqlOpenRead(what != 2, n, row));
}

// ---------------------------------------------------------------- checks and table

void CheckAnswers() {
  for (const std::string& kind : g_kinds)
    for (int n : g_sizes) {
      unsigned long long ours = Dv7SortOf(Dv7Names(kind, n).View("t"));
      if (ours != SqlSortOf(SqlNames(kind, n)))
        Die("sort orders differ: " + kind + " at " + std::to_string(n));
    }
  for (bool strings : {true, false})
    for (int n : g_openSizes)
      for (int row : {0, n / 2, n - 1})
        if (Dv7OpenRead(strings, n, row) != SqlOpenRead(strings, n, row))
          Die("the opened files give different values at " + std::to_string(n));
}

class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;  // workload/kind/system
      size_t cut = name.rfind('/');
      Key key{name.substr(0, cut), std::stoi(run.run_name.args)};
      if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
      std::string system = name.substr(cut + 1);
      Group& group = groups_[key];
      group.seconds[system] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto peak = run.counters.find("peak_mb");
      if (peak != run.counters.end()) group.peak[system] = peak->second.value;
    }
  }

  void Finalize() override {
    std::sort(order_.begin(), order_.end());
    std::FILE* out = stdout;
    std::fprintf(out, "\nMedians of %d runs; ratio = SQLite / dv7 (above 1: dv7 is faster)\n",
                 kRuns);
    std::fprintf(out, "%-14s %9s %12s %12s %7s %9s %9s\n", "workload", "N", "dv7", "SQLite",
                 "ratio", "dv7 MB", "SQLite MB");
    for (const Key& key : order_) {
      Group& g = groups_[key];
      auto ours = g.seconds.find("dv7");
      auto peer = g.seconds.find("sqlite");
      if (ours == g.seconds.end() || peer == g.seconds.end()) continue;
      std::string mine = Show(ours->second), theirs = Show(peer->second);
      std::string ourPeak = g.peak.count("dv7") ? Megabytes(g.peak["dv7"]) : "";
      std::string peerPeak = g.peak.count("sqlite") ? Megabytes(g.peak["sqlite"]) : "";
      std::fprintf(out, "%-14s %9d %12s %12s %7.2f %9s %9s\n", key.workload.c_str(), key.n,
                   mine.c_str(), theirs.c_str(), peer->second / ours->second, ourPeak.c_str(),
                   peerPeak.c_str());
    }
    std::fflush(out);
  }

 private:
  struct Key {
    std::string workload;
    int n;
    bool operator==(const Key& o) const { return workload == o.workload && n == o.n; }
    bool operator<(const Key& o) const {
      return workload != o.workload ? workload < o.workload : n < o.n;
    }
  };
  struct Group {
    std::map<std::string, double> seconds;
    std::map<std::string, double> peak;
  };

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
  static std::string Megabytes(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
  }

  std::vector<Key> order_;
  std::map<Key, Group> groups_;
};

void Configure(benchmark::internal::Benchmark* b, const std::vector<int>& sizes,
               benchmark::TimeUnit unit) {
  for (int n : sizes) b->Arg(n);
  b->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseRealTime()->MinTime(0.1)->Unit(unit);
}

void RegisterAll() {
  for (const std::string& kind : g_kinds) {
    Configure(benchmark::RegisterBenchmark(("sort/" + kind + "/dv7").c_str(), Dv7Sort, kind),
              g_sizes, benchmark::kMillisecond);
    Configure(benchmark::RegisterBenchmark(("sort/" + kind + "/sqlite").c_str(), SqlSort, kind),
              g_sizes, benchmark::kMillisecond);
  }
  const char* const opens[] = {"open/str/", "open/str0/", "open/int/", "open/strN/"};
  for (int what = 0; what < 4; ++what) {
    std::string name = opens[what];
    Configure(benchmark::RegisterBenchmark((name + "dv7").c_str(), Dv7Open, what), g_openSizes,
              benchmark::kMicrosecond);
    Configure(benchmark::RegisterBenchmark((name + "sqlite").c_str(), SqlOpen, what),
              g_openSizes, benchmark::kMicrosecond);
  }
}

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

std::vector<std::string> ParseKinds(const char* text) {
  std::vector<std::string> kinds;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == ' ' || *p == 0) {
      if (!current.empty()) {
        ParseKind(current);  // stops on an unknown kind
        kinds.push_back(current);
      }
      current.clear();
      if (*p == 0) break;
    } else {
      current += *p;
    }
  }
  return kinds;
}

void ParseOwnFlags(int* argc, char** argv) {
  const char* env = std::getenv("DV_BENCH_SIZES");
  if (env && *env) g_sizes = ParseSizes(env);
  env = std::getenv("DV_OPEN_SIZES");
  if (env && *env) g_openSizes = ParseSizes(env);
  env = std::getenv("DV_NAME_KINDS");
  if (env && *env) g_kinds = ParseKinds(env);
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--dv_sizes=", 11) == 0)
      g_sizes = ParseSizes(arg + 11);
    else if (std::strncmp(arg, "--dv_open_sizes=", 16) == 0)
      g_openSizes = ParseSizes(arg + 16);
    else if (std::strncmp(arg, "--dv_kinds=", 11) == 0)
      g_kinds = ParseKinds(arg + 11);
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
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dv7names.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) Die("cannot make a temporary directory");
    g_dir = buffer.data();
  }
  CheckAnswers();
  RegisterAll();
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
