// Correlation statistics: the library against the straightforward form, at
// the target sizes and a sweep in n and p that shows how the cost grows.
#include <string>
#include <vector>

#include "bench_support.h"
#include "oracle.h"
#include "tarnwick.h"

namespace {

using bench_support::column_ranks;
using bench_support::normal_values;
using bench_support::register_pair;

using Aggregate = void (*)(const double *, const int *, const int *, double *);

std::string size_name(int n, int p) {
    return "n=" + std::to_string(n) + ",p=" + std::to_string(p);
}

// Both closures capture by value, so each owns a copy of the block and stays valid after this
// function returns, when the benchmarks run.
void register_aggregate(const char *routine, Aggregate fn, oracle::Statistic statistic,
                        bool is_max, int n, int p, bool ranks) {
    // The seed depends on the shape alone: at n=400, p=300 it is 12700, so pearson_l2 and
    // pearson_max start from the same values there.
    auto block = normal_values(static_cast<size_t>(n) * static_cast<size_t>(p),
                               static_cast<unsigned>(n * 31 + p));
    // The ranks replace the values before either closure copies the block, so library and oracle
    // read the same ranks.
    if (ranks) block = column_ranks(block, n, p);
    register_pair(
        routine, size_name(n, p),
        [=]() {
            double out = 0.0;
            fn(block.data(), &n, &p, &out);
            return std::vector<double>{out};
        },
        [=]() {
            // The oracle has one entry for maxima and one for sums, so is_max must agree with the
            // routine passed as fn or the bit check compares different quantities.
            return std::vector<double>{is_max ? oracle::max(block.data(), n, p, statistic)
                                              : oracle::l2(block.data(), n, p, statistic)};
        });
}

// Two different seeds give x and y different samples; with one seed they would be identical.
void register_kendall(int n) {
    const auto x = normal_values(static_cast<size_t>(n), 1u);
    const auto y = normal_values(static_cast<size_t>(n), 2u);
    register_pair(
        "kendall", "n=" + std::to_string(n),
        [=]() { return std::vector<double>{kendall(x.data(), y.data(), &n)}; },
        [=]() { return std::vector<double>{oracle::kendall(x.data(), y.data(), n)}; });
}

// Returns a value only so that a namespace-scope constant can be initialised from the call.
int register_all() {
    for (int n : {1000, 5000, 20000}) register_kendall(n);

    using S = oracle::Statistic;
    register_aggregate("pearson_l2", pearson_l2, S::pearson, false, 400, 300, false);
    register_aggregate("pearson_l2", pearson_l2, S::pearson, false, 100, 100, false);
    register_aggregate("pearson_l2", pearson_l2, S::pearson, false, 1000, 100, false);
    register_aggregate("pearson_max", pearson_max, S::pearson, true, 400, 300, false);
    register_aggregate("spearman_l2", spearman_l2, S::spearman, false, 400, 300, true);
    register_aggregate("spearman_l2", spearman_l2, S::spearman, false, 100, 100, true);
    register_aggregate("spearman_max", spearman_max, S::spearman, true, 400, 300, true);
    register_aggregate("kendall_l2", kendall_l2, S::kendall, false, 300, 60, false);
    register_aggregate("kendall_l2", kendall_l2, S::kendall, false, 100, 60, false);
    register_aggregate("kendall_l2", kendall_l2, S::kendall, false, 1000, 20, false);
    register_aggregate("kendall_max", kendall_max, S::kendall, true, 300, 60, false);
    return 0;
}

// Initialising this constant registers the cases during static initialisation, with no call from
// elsewhere.
const int registered = register_all();

}  // namespace
