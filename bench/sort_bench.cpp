// Sorted views against comparison sorts of the same rows: N rows of
// id:I, name:S where id is a permutation of 0..N-1 ((i * 104729) mod N) and name is "n"
// followed by (i * 7919) mod N, so neither column is in order and no two rows tie.
//
// Workloads, at every N:
//   sort/int, sort/str   build a sorted view on id, on name (SortOn): "dv7" is the whole
//                        view (projection, merge sort on the first column's keys, maps);
//                        "merge" is the merge sort on row numbers alone, through the
//                        view's LessThan, which reads both values at every comparison
//                        (the path taken when a column has no keys); "stable_sort" is
//                        std::stable_sort of the same row numbers with that comparison
//   repair               change one id to a random value, with a sorted view on id
//                        present ("dv7": the write and the repair; the row moves N/3
//                        places on average) and without one ("write": the write alone)
//   repair-stay          the same with a change of a third column, extra:I, which
//                        leaves the order as it is (the repair compares the row with
//                        its two neighbours)
//   append               append one row with a random id to a table of N rows with a
//                        sorted view on id and a filter on the upper half of the ids
//                        ("dv7"), and without them ("write")
//
// Every benchmark runs kRuns repetitions, interleaved at random with those of the
// others; the closing table gives medians and peer / dv7 (above 1: dv7 is faster).
// --dv_sizes=200000 (or DV_BENCH_SIZES) sets N.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dv7.h"
#include "engine/derived.h"

namespace {

const int kRuns = 5;
std::vector<int> g_sizes = {200000};

// Made on first use: the property registry must exist before the first property does.
const c7_IntProp& Id() {
  static const c7_IntProp prop("id");
  return prop;
}
const c7_StringProp& Name() {
  static const c7_StringProp prop("name");
  return prop;
}
const c7_IntProp& Extra() {
  static const c7_IntProp prop("extra");
  return prop;
}

// One in-memory table per N and use (sorting reads it, repairs write it), filled once.
c7_View& Table(int n, bool forWrites = false) {
  static std::map<int, std::unique_ptr<c7_View>> cache[2];
  std::unique_ptr<c7_View>& slot = cache[forWrites][n];
  if (!slot) {
    slot.reset(new c7_View((c7_View(Id()), Name())));
    slot->SetSize(n);
    for (int i = 0; i < n; ++i) {
      c7_RowRef row = (*slot)[i];
      Id()(row) = (int)((long long)i * 104729 % n);
      Name()(row) = ("n" + std::to_string((long long)i * 7919 % n)).c_str();
    }
    if (forWrites) slot->AddProperty(Extra());
  }
  return *slot;
}

const c7_Property& Key(bool strings) {
  return strings ? (const c7_Property&)Name() : (const c7_Property&)Id();
}

void Dv7Sort(benchmark::State& state, bool strings) {
  c7_View& table = Table((int)state.range(0));
  c7_View key(Key(strings));
  for (auto _ : state) {
    c7_View sorted = table.SortOn(key);
    benchmark::DoNotOptimize(sorted.GetSize());
  }
}

// The comparison: the LessThan of a sorted view built on the same projection.
void RowSort(benchmark::State& state, bool strings, bool stable) {
  int n = (int)state.range(0);
  c7_View sorted = Table(n).SortOn(c7_View(Key(strings)));
  c7_SortSeq* seq = (c7_SortSeq*)sorted._seq;
  seq->PrepareSortInfo();
  std::vector<int> rows((size_t)n);
  for (auto _ : state) {
    std::iota(rows.begin(), rows.end(), 0);
    if (stable)
      std::stable_sort(rows.begin(), rows.end(),
                       [seq](int a, int b) { return seq->LessThan(a, b); });
    else
      seq->MergeSort(rows.data(), n);
    benchmark::DoNotOptimize(rows.data());
  }
  seq->ReleaseSortInfo();
  // Both orders must agree, or the comparison is not the same.
  std::vector<int> check((size_t)n);
  for (int i = 0; i < n; ++i) check[(size_t)i] = sorted._seq->RemapIndex(i, Table(n)._seq);
  if (check != rows) state.SkipWithError("the sorted orders differ");
}

// keyChange: the id changes (the row moves); else the extra column, which decides no
// order.
void Repair(benchmark::State& state, bool withSortedView, bool keyChange) {
  int n = (int)state.range(0);
  c7_View& table = Table(n, true);
  c7_View sorted;
  if (withSortedView) sorted = table.SortOn(c7_View(Id()));
  // Kept across runs, so that a later run does not write the values an earlier one did.
  static unsigned step = 0;
  static unsigned long long random = 88172645463325252ull;
  for (auto _ : state) {
    // A row and a new id drawn at random: on average the row moves N/3 places.
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    int row = (int)(step * 7919u % (unsigned)n);
    int id = (int)(random % (unsigned)n);
    if (keyChange)
      Id()(table[row]) = id;
    else
      Extra()(table[row]) = (int)step;
    ++step;
  }
  if (withSortedView) {
    for (int i = 1; i < sorted.GetSize(); ++i)
      if ((int)Id()(sorted[i - 1]) > (int)Id()(sorted[i])) {
        state.SkipWithError("the repaired view is out of order");
        break;
      }
  }
}

// Appends one row with a random id, with a sorted view on id and a filter on the upper
// half of the ids present, or without them.
void Append(benchmark::State& state, bool withViews) {
  int n = (int)state.range(0);
  c7_View table = (c7_View(Id()), Name());
  table.SetSize(n);
  for (int i = 0; i < n; ++i) Id()(table[i]) = (int)((long long)i * 104729 % n);
  c7_View sorted, upper;
  if (withViews) {
    sorted = table.SortOn(c7_View(Id()));
    upper = table.SelectRange(Id()[n / 2], c7_Row());
  }
  unsigned long long random = 88172645463325252ull;
  c7_Row row;
  for (auto _ : state) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    Id()(row) = (int)(random % (unsigned)n);
    table.Add(row);
  }
  if (withViews && sorted.GetSize() != table.GetSize())
    state.SkipWithError("the sorted view lost rows");
}

void SortIntDv7(benchmark::State& s) { Dv7Sort(s, false); }
void SortIntMerge(benchmark::State& s) { RowSort(s, false, false); }
void SortIntStable(benchmark::State& s) { RowSort(s, false, true); }
void SortStrDv7(benchmark::State& s) { Dv7Sort(s, true); }
void SortStrMerge(benchmark::State& s) { RowSort(s, true, false); }
void SortStrStable(benchmark::State& s) { RowSort(s, true, true); }
void RepairDv7(benchmark::State& s) { Repair(s, true, true); }
void RepairWrite(benchmark::State& s) { Repair(s, false, true); }
void StayDv7(benchmark::State& s) { Repair(s, true, false); }
void StayWrite(benchmark::State& s) { Repair(s, false, false); }
void AppendDv7(benchmark::State& s) { Append(s, true); }
void AppendWrite(benchmark::State& s) { Append(s, false); }

struct Entry {
  const char* name;  // workload/system
  void (*run)(benchmark::State&);
  bool fast;  // microseconds per iteration rather than milliseconds
};

const Entry kEntries[] = {
    {"sort/int/dv7", SortIntDv7, false},
    {"sort/int/merge", SortIntMerge, false},
    {"sort/int/stable_sort", SortIntStable, false},
    {"sort/str/dv7", SortStrDv7, false},
    {"sort/str/merge", SortStrMerge, false},
    {"sort/str/stable_sort", SortStrStable, false},
    {"repair/dv7", RepairDv7, true},
    {"repair/write", RepairWrite, true},
    {"repair-stay/dv7", StayDv7, true},
    {"repair-stay/write", StayWrite, true},
    {"append/dv7", AppendDv7, true},
    {"append/write", AppendWrite, true},
};

void RegisterAll() {
  for (const Entry& e : kEntries) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(e.name, e.run);
    for (int n : g_sizes) b->Arg(n);
    b->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
        e.fast ? benchmark::kMicrosecond : benchmark::kMillisecond);
    if (!e.fast) b->MinTime(0.5);
  }
}

// Google Benchmark's usual lines, then each workload's dv7 median against its peers.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" ||
          run.error_occurred)
        continue;
      std::string name = run.run_name.function_name;
      size_t cut = name.rfind('/');
      std::string key = name.substr(0, cut) + " N=" + run.run_name.args;
      seconds_[key][name.substr(cut + 1)] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void Finalize() override {
    std::printf("\nMedians of %d runs; ratio = peer / dv7 (above 1: dv7 is faster)\n", kRuns);
    std::printf("%-20s %12s  %-12s %12s %8s\n", "workload", "dv7", "peer", "peer time",
                "ratio");
    // Repetitions arrive interleaved: the table follows the order of registration.
    std::vector<std::string> order;
    for (const Entry& e : kEntries) {
      std::string name = e.name;
      for (int n : g_sizes) {
        std::string key = name.substr(0, name.rfind('/')) + " N=" + std::to_string(n);
        if (seconds_.count(key) != 0 &&
            std::find(order.begin(), order.end(), key) == order.end())
          order.push_back(key);
      }
    }
    for (const std::string& key : order) {
      std::map<std::string, double>& group = seconds_[key];
      auto ours = group.find("dv7");
      for (const auto& peer : group) {
        if (peer.first == "dv7") continue;
        std::string ratio = "-";
        if (ours != group.end() && ours->second > 0) {
          char text[32];
          std::snprintf(text, sizeof text, "%.2f", peer.second / ours->second);
          ratio = text;
        }
        std::printf("%-20s %12s  %-12s %12s %8s\n", key.c_str(),
                    ours == group.end() ? "-" : Show(ours->second).c_str(), peer.first.c_str(),
                    Show(peer.second).c_str(), ratio.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  static std::string Show(double seconds) {
    char text[32];
    if (seconds >= 1e-3)
      std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else
      std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    return text;
  }

  std::map<std::string, std::map<std::string, double>> seconds_;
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
    if (end == p || n <= 0 || n > 100000000) {
      std::fprintf(stderr, "sort_bench: bad row counts: %s\n", text);
      std::exit(1);
    }
    sizes.push_back((int)n);
    p = end;
  }
  return sizes;
}

void ParseOwnFlags(int* argc, char** argv) {
  const char* env = std::getenv("DV_BENCH_SIZES");
  if (env && *env) g_sizes = ParseSizes(env);
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--dv_sizes=", 11) == 0)
      g_sizes = ParseSizes(argv[i] + 11);
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  ParseOwnFlags(&argc, argv);
  RegisterAll();
  // Repetitions run interleaved at random unless asked otherwise, so that a change in the
  // machine's load spreads over every workload instead of falling on one.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (char* arg : args)
    given = given || std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
  if (!given) args.insert(args.begin() + 1, interleave);
  argc = (int)args.size();
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
