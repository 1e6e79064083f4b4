// Paired timing of the objects against a direct library loop.
//
// Each round runs both once, the order swapped every round, and keeps the
// ratio ours / direct of that round. Neighbouring runs share the machine's
// load, so the median of these ratios holds still where the medians of two
// separately timed benchmarks drift apart on a shared machine.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace zelbench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds per pair: ZEL_BENCH_ROUNDS, or 15.
inline int Rounds() {
  const char* s = std::getenv("ZEL_BENCH_ROUNDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 15;
}

// Reports ratio (median of the rounds' ratios), ratio_fastest (fastest ours
// over fastest direct), and the median times of each side in ms.
inline void SideBySide(benchmark::State& state, const std::function<bool()>& direct,
                       const std::function<bool()>& ours) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> d, o, r;
  auto time = [](const std::function<bool()>& f, double* ms) {
    const auto start = Clock::now();
    const bool ok = f();
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return ok;
  };
  std::size_t round = 0;
  for (auto _ : state) {
    double td = 0, to = 0;
    const bool ok =
        round++ % 2 ? time(ours, &to) && time(direct, &td) : time(direct, &td) && time(ours, &to);
    if (!ok) {
      state.SkipWithError("a run failed");
      return;
    }
    d.push_back(td);
    o.push_back(to);
    r.push_back(to / td);
  }
  state.counters["ratio"] = Median(r);
  state.counters["ratio_fastest"] =
      *std::min_element(o.begin(), o.end()) / *std::min_element(d.begin(), d.end());
  state.counters["direct_ms"] = Median(d);
  state.counters["ours_ms"] = Median(o);
}

}  // namespace zelbench

using zelbench::SideBySide;

// Registers a paired benchmark with the fixed number of rounds.
#define ZEL_SIDE_BY_SIDE(name, direct, ours)        \
  BENCHMARK_CAPTURE(SideBySide, name, direct, ours) \
      ->Iterations(zelbench::Rounds())              \
      ->Unit(benchmark::kMillisecond)
