#pragma once
// What every benchmark here reports the same way: min / median / max of a figure over the measured
// rounds, the machine's load average when the run began and when it ended, and one table row per
// figure ("| benchmark | figure | min | median | max | goal |"), which bench/run_all.sh collects.
//
// Rounds alternate their order: the program goes first in odd rounds, the bare baseline first in
// even ones, so neither always meets a warmer or a busier machine.
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace lh::bench {

// Rounds are numbered from 1.
inline bool program_first(int round) {
  return round % 2 == 1;
}

// The measured rounds: `preset`, or LH_BENCH_ROUNDS when set (a quick look while developing).
inline int rounds(int preset) {
  const char* text = std::getenv("LH_BENCH_ROUNDS");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : preset;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double at(double q) const {
    if (values.empty()) return 0;
    auto v = values;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  double min() const { return at(0); }
  double median() const { return at(0.5); }
  double max() const { return at(1); }
};

// First touch: a user's single upload writes its buffers into memory the process touches for the
// first time, while a benchmark's later iterations reuse what the allocator kept of the earlier
// ones. A benchmark runs itself again with the allocator told to map every block of 128 KiB or
// more afresh (and to give it back on free), so that each iteration pays the first touch.
inline constexpr const char* kFirstTouchFlag = "LH_BENCH_FIRST_TOUCH";
inline bool first_touch() {
  return std::getenv(kFirstTouchFlag) != nullptr;
}
inline const char* memory_regime() {
  return first_touch() ? "first touch (fresh memory every iteration)"
                       : "warm (memory reused between iterations)";
}
// In the warm run: runs this program again, first touch, with `args` (its arguments as given,
// before the benchmark library took its own); the copy's exit code.
inline int run_first_touch_copy(const std::vector<std::string>& args) {
  if (first_touch()) return 0;
  std::string command = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 ";
  command += std::string(kFirstTouchFlag) + "=1 /proc/" + std::to_string(getpid()) + "/exe";
  for (const auto& a : args) command += " '" + a + "'";
  std::fflush(stdout);
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The three load averages of /proc/loadavg, as the kernel writes them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Remembers the load when made; `line()` gives it beside the load now.
struct LoadWatch {
  std::string at_start = load_average();
  std::string line() const {
    return "load average (1 5 15 min) at start " + at_start + ", at end " + load_average();
  }
};

// Prints a table of figures under a title, and the load.
class Report {
 public:
  explicit Report(std::string bench) : bench_(std::move(bench)) {}
  // `goal` is free text ("<= 1.30", "first-touch >= 150", or "" for a figure without one).
  void row(const std::string& figure, const Figures& f, const std::string& goal = "",
           const char* format = "%.2f") {
    rows_.push_back(
        {figure, cell(format, f.min()), cell(format, f.median()), cell(format, f.max()), goal});
  }
  // Three values of the figure's own choosing, which its name says ("p50 / p99 / max").
  void row3(const std::string& figure, double a, double b, double c, const std::string& goal = "",
            const char* format = "%.2f") {
    rows_.push_back({figure, cell(format, a), cell(format, b), cell(format, c), goal});
  }
  void note(std::string text) { notes_.push_back(std::move(text)); }
  void print(const LoadWatch& load) const {
    std::printf("\n%s\n", bench_.c_str());
    for (const auto& n : notes_) std::printf("  %s\n", n.c_str());
    std::printf("  %s\n", load.line().c_str());
    for (const auto& r : rows_)
      std::printf("| %s | %s | %s | %s | %s | %s |\n", bench_.c_str(), r.figure.c_str(),
                  r.min.c_str(), r.median.c_str(), r.max.c_str(), r.goal.c_str());
    std::printf("| %s | load at start / end | %s | | %s | |\n", bench_.c_str(),
                load.at_start.c_str(), load_average().c_str());
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string figure, min, median, max, goal;
  };
  static std::string cell(const char* format, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
  }
  std::string bench_;
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

}  // namespace lh::bench
