// The all-pairs routines on each vector target this processor runs, forced
// through the drivers' target argument: the median time of each target, its
// ratio to the AVX2 target's, and whether every target gave the same bits.
//   tarnwick_bench_targets [repetitions [routine]]
// The aggregates run the engine as pearson_l2 and its kin do (prepare, values
// of blocks of rows, fold in pair order), with the target named.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "distance_covariance.h"
#include "engine_aggregates.h"
#include "joint_scan.h"
#include "pair_statistics.h"
#include "vector_target.h"

namespace {

using tarnwick::Target;

// Fills an n by p observation-major block, value t of variable v at t * p + v. The generator
// starts from the given seed, so each target and each run of the same build sees the same numbers.
std::vector<double> normal_block(int n, int p, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(static_cast<size_t>(n) * static_cast<size_t>(p));
    for (double &e : v) e = normal(rng);
    return v;
}

// Column ranks 1..n of an observation-major block of distinct values.
std::vector<double> ranks_of(const std::vector<double> &block, int n, int p) {
    // Sorts the observation indices of one column at a time, then inverts that permutation. A
    // column {2.5, -1.0, 0.3} gives order {1, 2, 0} and so ranks {3, 1, 2}.
    std::vector<double> out(block.size());
    std::vector<int> order(static_cast<size_t>(n));
    for (int v = 0; v < p; ++v) {
        // The previous column left its own permutation here, so the identity is restored before
        // sorting.
        for (int t = 0; t < n; ++t) order[static_cast<size_t>(t)] = t;
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return block[static_cast<size_t>(a) * p + v] < block[static_cast<size_t>(b) * p + v];
        });
        for (int r = 0; r < n; ++r)
            out[static_cast<size_t>(order[static_cast<size_t>(r)]) * p + v] = r + 1.0;
    }
    return out;
}

// One benchmark row. The closure owns copies of its input, so it can be rerun after cases() has
// returned, and its result vector is what main compares byte by byte between targets.
struct Case {
    std::string routine, size;
    // Runs the routine once on `target`, returning its results.
    std::function<std::vector<double>(Target)> run;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    // Size 0 is short and wide (n=100, p=1000), size 1 is square (n=500, p=500). The seed differs
    // too, so the two blocks share no data.
    for (int size : {0, 1}) {
        const int n = size ? 500 : 100, p = size ? 500 : 1000;
        auto x = normal_block(n, p, 1 + static_cast<unsigned>(size));
        out.push_back({"dcov_l2", "n=" + std::to_string(n) + ",p=" + std::to_string(p),
                       [=](Target t) {
                           double s = 0.0, v = 0.0;
                           // The band is a multiple of eight rows, capped at p when the problem is
                           // smaller than that.
                           const int band = 8 * tarnwick::dcov::band_blocks(p);
                           tarnwick::dcov_l2_blocked(x.data(), n, p, std::min(band, p), t, &s, &v);
                           return std::vector<double>{s, v};
                       }});
    }
    // An aggregate as its exported routine computes it.
    const auto aggregate = [&out](const char *routine, tarnwick::Statistic statistic,
                                  std::vector<double> block, int n, int p) {
        // The block is captured by value because the caller's copy ends with its loop iteration.
        out.push_back({routine, "n=" + std::to_string(n) + ",p=" + std::to_string(p),
                       [=](Target t) {
                           return std::vector<double>{aggregate_sum(statistic, block, n, p, t)};
                       }});
    };
    // The blocks take 3.2 MB and 24 MB as doubles, both below the 48 MB case that follows.
    for (int size : {0, 1}) {
        const int n = size ? 2000 : 400, p = size ? 1500 : 1000;
        auto x = normal_block(n, p, 3);
        aggregate("pearson_l2", tarnwick::Statistic::pearson, x, n, p);
        // The rank-difference formula does not rank its input, so the block is turned into column
        // ranks first, outside the timed call.
        aggregate("spearman_l2", tarnwick::Statistic::spearman, ranks_of(x, n, p), n, p);
    }
    // Panels of 48 MB, past the third-level cache (32 MB here).
    aggregate("pearson_l2", tarnwick::Statistic::pearson, normal_block(2000, 3000, 6), 2000, 3000);
    aggregate("kendall_l2", tarnwick::Statistic::kendall, normal_block(500, 400, 4), 500, 400);
    {
        const int n = 100, p = 300, m = 1;
        auto x = normal_block(n, p, 5);
        auto y = ranks_of(x, n, p);
        out.push_back({"mutual_m", "n=100,p=300,m=1", [=](Target t) {
                           std::vector<double> r(8);
                           int pairs = 0;
                           // The plan is built as usual and then its target is overwritten, which
                           // is what forces the routine onto the target being measured.
                           tarnwick::ScanPlan plan = tarnwick::scan_plan(p, m);
                           plan.target = t;
                           tarnwick::mutual_m_planned(x.data(), m, y.data(), n, p, plan, &r[0],
                                                      &r[1], &r[2], &r[3], &r[4], &r[5], &r[6],
                                                      &r[7], &pairs);
                           // The pair count joins the eight statistics as a ninth double, so a
                           // target that counts differently also fails the bit comparison.
                           r.push_back(pairs);
                           return r;
                       }});
    }
    return out;
}

// Takes its argument by value, so sorting leaves the caller's order alone. An even count gives the
// upper middle value: {1, 2, 3, 4} yields 3. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    // atoi turns text that is not a number into 0. The floor of one run keeps median from indexing
    // an empty vector.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Targets stay in enumeration order, which fixes both the printed columns and which two the
    // last ratio compares.
    std::vector<Target> targets;
    for (int t = 0; t < tarnwick::kTargetCount; ++t)
        if (tarnwick::target_supported(static_cast<Target>(t))) targets.push_back(static_cast<Target>(t));
    std::printf("%-12s %-18s", "routine", "size");
    for (Target t : targets) std::printf(" %12s", (std::string(tarnwick::target_name(t)) + "_ms").c_str());
    std::printf(" %14s %s\n", "last/previous", "same_bits");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Case &c : cases()) {
        if (!only.empty() && c.routine != only) continue;
        std::vector<double> medians;
        std::vector<std::vector<double>> results;
        for (Target t : targets) {
            // This untimed run brings data and code into the caches before the clock starts, and
            // its output serves for the comparison, so the timed results can be dropped.
            results.push_back(c.run(t));  // warm-up and the bits
            std::vector<double> times;
            for (int r = 0; r < repetitions; ++r) {
                const auto start = std::chrono::steady_clock::now();
                c.run(t);
                const auto end = std::chrono::steady_clock::now();
                times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            }
            medians.push_back(median(times));
        }
        // Compares bytes, not values: +0 and -0 count as different, while NaNs with identical bits
        // count as equal. The first target is the reference.
        bool same = true;
        for (const auto &r : results)
            same = same && r.size() == results[0].size() &&
                   std::memcmp(r.data(), results[0].data(), r.size() * sizeof(double)) == 0;
        std::printf("%-12s %-18s", c.routine.c_str(), c.size.c_str());
        for (double m : medians) std::printf(" %12.1f", m);
        // Medians of {12, 6, 4} ms print 1.50x, the last target against the one before it. With a
        // single target there is nothing to compare and 1.00x is printed.
        const size_t k = medians.size();
        std::printf(" %13.2fx %s\n", k >= 2 ? medians[k - 2] / medians[k - 1] : 1.0,
                    same ? "yes" : "NO");
        // Shows each finished row at once even when the output goes to a pipe, since later cases
        // may take long.
        std::fflush(stdout);
    }
    return 0;
}
