// A squared-coefficient aggregate (pearson_l2 and its kin) on a named
// vector target, as its exported routine computes it: prepare, values of
// blocks of rows, fold in pair order.  For the benchmarks that force a
// target (tarnwick_bench_targets, tarnwick_scan_ratio).
#ifndef TARNWICK_BENCH_ENGINE_AGGREGATES_H
#define TARNWICK_BENCH_ENGINE_AGGREGATES_H

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "correlation_kernels.h"
#include "pair_statistics.h"
#include "vector_target.h"

inline double aggregate_sum(tarnwick::Statistic statistic, const std::vector<double> &block,
                            int n, int p, tarnwick::Target target) {
    using namespace tarnwick;
    // Blocks of 6 rows, or of the kernels' wide calls for Pearson and
    // Spearman panels too large for the cache, as the aggregates take them.
    const bool panels = statistic == Statistic::pearson || statistic == Statistic::spearman;
    const int kRows = panels ? std::max(6, correlation_rows_per_call(n, p)) : 6;
    PreparedStatistic prepared;
    StatisticWorkspace workspace;
    double sum = 0.0;
    if (!statistic_prepare(statistic, block.data(), n, p, &prepared, target)) std::abort();
    std::vector<double> values(static_cast<size_t>(kRows) * static_cast<size_t>(p));
    if (!workspace_acquire(&prepared, kRows, &workspace)) std::abort();
    for (int i_begin = 1; i_begin < p; i_begin += kRows) {
        const PairBlock rows{i_begin, std::min(i_begin + kRows, p), 1};
        statistic_values(&prepared, rows, &workspace, values.data(), nullptr);
        fold_sum(values.data(), pair_count(rows), true, &sum);
    }
    workspace_release(&workspace);
    statistic_release(&prepared);
    return sum;
}

#endif
