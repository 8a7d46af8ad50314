// Shared pieces of the native benchmarks.  Each case is registered twice, as
// "<routine>/<size>/library" and "<routine>/<size>/oracle"; bench/report.R
// pairs the two and prints their ratio.  Before timing, a case checks that
// both give the same bits and records the verdict as the counter "same_bits".
#ifndef TARNWICK_BENCH_SUPPORT_H
#define TARNWICK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace bench_support {

inline std::vector<double> normal_values(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(count);
    for (double &e : v) e = normal(rng);
    return v;
}

// Column ranks 1..n of an observation-major block (values assumed distinct).
std::vector<double> column_ranks(const std::vector<double> &block, int n, int p);

inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Registers one library/oracle pair.  `library` and `oracle` run one
// evaluation and return the results they computed, for the bit check.
using Evaluation = std::function<std::vector<double>()>;
void register_pair(const std::string &routine, const std::string &size, Evaluation library,
                   Evaluation oracle, bool oracle_too_slow = false);

}  // namespace bench_support

#endif
