// mutual_m against the straightforward scan: the target size and a sweep in
// n, p and the separation m.  The second block holds the column ranks of the
// first, as the package's tests pass it.
#include <string>
#include <vector>

#include "bench_support.h"
#include "oracle.h"
#include "tarnwick.h"

namespace {

using bench_support::column_ranks;
using bench_support::normal_values;
using bench_support::register_pair;

std::vector<double> scan_outputs(const oracle::Scan &s) {
    return {s.dcov_sum,    s.variance_term, s.pearson_sum, s.kendall_sum,
            s.spearman_sum, s.pearson_max,  s.kendall_max, s.spearman_max,
            static_cast<double>(s.pairs_scanned)};
}

void register_mutual_m(int n, int p, int m, bool oracle_too_slow) {
    const auto x = normal_values(static_cast<std::size_t>(n) * p, 21);
    const auto y = column_ranks(x, n, p);
    register_pair(
        "mutual_m", "n=" + std::to_string(n) + ",p=" + std::to_string(p) + ",m=" + std::to_string(m),
        [=] {
            oracle::Scan s{};
            mutual_m(x.data(), &m, y.data(), &n, &p, &s.dcov_sum, &s.variance_term,
                     &s.pearson_sum, &s.kendall_sum, &s.spearman_sum, &s.pearson_max,
                     &s.kendall_max, &s.spearman_max, &s.pairs_scanned);
            return scan_outputs(s);
        },
        [=] {
            oracle::Scan s{};
            oracle::mutual_m(x.data(), m, y.data(), n, p, s);
            return scan_outputs(s);
        },
        oracle_too_slow);
}

const bool registered = [] {
    register_mutual_m(100, 60, 1, false);
    register_mutual_m(100, 60, 20, false);
    register_mutual_m(30, 60, 1, false);
    register_mutual_m(400, 60, 1, true);
    register_mutual_m(100, 200, 1, true);
    register_mutual_m(50, 1000, 1, true);  // two bands of pair sums
    return true;
}();

}  // namespace
