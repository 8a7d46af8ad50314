/*
 * Builds rank blocks for the benchmarks and turns two evaluations of one routine into a pair of
 * timed cases. The two cases share one bit-comparison verdict, worked out ahead of the timed loop.
 * The evaluations are copied into the registered closures and run later, so they must not refer to
 * locals of their caller.
 */
#include "bench_support.h"

#include <algorithm>
#include <memory>
#include <numeric>

namespace bench_support {

std::vector<double> column_ranks(const std::vector<double> &block, int n, int p) {
    std::vector<double> ranks(block.size());
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int v = 0; v < p; ++v) {
        // Sorts row indices, not values: a column 0.5, -1.2, 0.3 gives order 1, 2, 0 and so ranks
        // 3, 1, 2.
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return block[static_cast<std::size_t>(a) * p + v] <
                   block[static_cast<std::size_t>(b) * p + v];
        });
        for (int r = 0; r < n; ++r)
            ranks[static_cast<std::size_t>(order[static_cast<std::size_t>(r)]) * p + v] = r + 1;
    }
    return ranks;
}

void register_pair(const std::string &routine, const std::string &size, Evaluation library,
                   Evaluation oracle, bool oracle_too_slow) {
    // The verdict is computed once, lazily, by whichever side runs first.
    auto verdict = std::make_shared<int>(-1);
    // The capture copies the pointer, not the integer, so both cases see one verdict; -1 means not
    // yet compared.
    auto check = [=]() {
        if (*verdict < 0) *verdict = same_bits(library(), oracle()) ? 1 : 0;
        return static_cast<double>(*verdict);
    };
    benchmark::RegisterBenchmark((routine + "/" + size + "/library").c_str(),
                                 [=](benchmark::State &state) {
                                     state.counters["same_bits"] = check();
                                     for (auto _ : state) benchmark::DoNotOptimize(library());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    auto oracle_case = benchmark::RegisterBenchmark(
        (routine + "/" + size + "/oracle").c_str(), [=](benchmark::State &state) {
            state.counters["same_bits"] = check();
            for (auto _ : state) benchmark::DoNotOptimize(oracle());
        });
    oracle_case->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
    // Fixes one evaluation per repetition; the oracle case sets no MinTime, which would conflict
    // with a fixed count.
    if (oracle_too_slow) oracle_case->Iterations(1);
}

}  // namespace bench_support
