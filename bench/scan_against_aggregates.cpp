// mutual_m against the four aggregates it subsumes, in one process on the
// same blocks, for the record (run by hand, not by make bench):
//   tarnwick_scan_ratio [n] [p] [repeats] [target]   (default 100 1000 5)
// With a target (baseline, avx2, avx512) every call is forced onto it
// through the drivers' target argument, as tarnwick_bench_targets does;
// without, the exported routines choose the best.
// Times, medians of the repeats (the calls interleaved): mutual_m (m = 1,
// the second block the column ranks of the first); dcov_l2, pearson_l2,
// spearman_l2 and kendall_l2, whose sums mutual_m's must equal bit for bit
// (checked).  The ratio is that of the medians.  The clock is estimated from
// a chain of dependent integer additions (one cycle each on x86), to give
// products per cycle: dcov_l2 forms n(n-1)/2 products per pair of
// variables, mutual_m's distance part (its time less that of the three
// coefficient aggregates) the same products with two additions each.
// glibc is told to keep freed memory (no mmap'd blocks, no trimming): with
// its defaults, what one call freed decided whether the next call's large
// arrays came from fresh pages (dcov_l2 at n = 30, p = 500 took 1.5x the
// time after the fused scan had run as after the band plan).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "distance_covariance.h"
#include "engine_aggregates.h"
#include "joint_scan.h"
#include "tarnwick.h"
#include "vector_target.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Cycles per second from a chain of dependent additions: integer ones on
// x86 (one cycle each), double ones elsewhere (taken as 3 cycles each).
double estimated_ghz() {
    const long count = 100000000;
    double best = 1e9;
    long sink = 0;
    for (int r = 0; r < 3; ++r) {
        long x = r;
        const double t0 = now();
#if defined(__x86_64__)
        for (long k = 0; k < count; k += 8)
            __asm__ volatile(
                "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
                "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
                : "+r"(x)
                : "r"(k));
        const double cycles_per_step = 1.0;
#else
        volatile double step_source = 1e-300;
        const double step = step_source;
        double s = 0.0;
        for (long k = 0; k < count; ++k) s = s + step;
        x += static_cast<long>(s);
        const double cycles_per_step = 3.0;
#endif
        best = std::min(best, (now() - t0) / cycles_per_step);
        sink += x;
    }
    volatile long keep = sink;
    (void)keep;
    return static_cast<double>(count) / best / 1e9;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const size_t h = times.size() / 2;
    return times.size() % 2 ? times[h] : 0.5 * (times[h - 1] + times[h]);
}

}  // namespace

int main(int argc, char **argv) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    int n = argc > 1 ? std::atoi(argv[1]) : 100;
    int p = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    const bool forced = argc > 4;
    tarnwick::Target target = tarnwick::best_target();
    if (forced) {
        int t = 0;
        while (t < tarnwick::kTargetCount && std::string(argv[4]) != tarnwick::kTargetNames[t]) ++t;
        if (t == tarnwick::kTargetCount || !tarnwick::target_supported(static_cast<tarnwick::Target>(t))) {
            std::fprintf(stderr, "target %s: unknown, or not run by this processor\n", argv[4]);
            return 2;
        }
        target = static_cast<tarnwick::Target>(t);
    }
    std::mt19937_64 rng(21);
    std::normal_distribution<double> normal;
    std::vector<double> x(static_cast<size_t>(n) * p), y(x.size());
    for (double &e : x) e = normal(rng);
    std::vector<int> order(static_cast<size_t>(n));
    for (int v = 0; v < p; ++v) {
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return x[static_cast<size_t>(a) * p + v] < x[static_cast<size_t>(b) * p + v];
        });
        for (int r = 0; r < n; ++r) y[static_cast<size_t>(order[r]) * p + v] = r + 1;
    }
    const int m = 1;
    std::vector<double> scan_times, dcov_times, coefficients_times;
    bool same = true;
    for (int r = 0; r < repeats; ++r) {
        double c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int pairs = 0;
        double d[2] = {0, 0}, pearson_sum, spearman_sum, kendall_sum;
        const double t0 = now();
        if (forced) {
            tarnwick::ScanPlan plan = tarnwick::scan_plan(p, m);
            plan.target = target;
            tarnwick::mutual_m_planned(x.data(), m, y.data(), n, p, plan, &c[0], &c[1], &c[2],
                                       &c[3], &c[4], &c[5], &c[6], &c[7], &pairs);
        } else {
            mutual_m(x.data(), &m, y.data(), &n, &p, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5],
                     &c[6], &c[7], &pairs);
        }
        const double t1 = now();
        if (forced) {
            const int band = 8 * tarnwick::dcov::band_blocks(p);
            tarnwick::dcov_l2_blocked(x.data(), n, p, band < p ? band : (p > 1 ? p : 1), target,
                                      &d[0], &d[1]);
        } else {
            dcov_l2(x.data(), &n, &p, &d[0], &d[1]);
        }
        const double t2 = now();
        if (forced) {
            pearson_sum = aggregate_sum(tarnwick::Statistic::pearson, x, n, p, target);
            spearman_sum = aggregate_sum(tarnwick::Statistic::spearman, y, n, p, target);
            kendall_sum = aggregate_sum(tarnwick::Statistic::kendall, y, n, p, target);
        } else {
            pearson_l2(x.data(), &n, &p, &pearson_sum);
            spearman_l2(y.data(), &n, &p, &spearman_sum);
            kendall_l2(y.data(), &n, &p, &kendall_sum);
        }
        const double t3 = now();
        scan_times.push_back(t1 - t0);
        dcov_times.push_back(t2 - t1);
        coefficients_times.push_back(t3 - t2);
        same = same && c[0] == d[0] && c[2] == pearson_sum && c[3] == kendall_sum &&
               c[4] == spearman_sum;
    }
    const double scan_time = median(scan_times), dcov_time = median(dcov_times),
                 coefficients_time = median(coefficients_times);
    const double ghz = estimated_ghz();
    const double products = 0.5 * n * (n - 1.0) * 0.5 * p * (p - 1.0);
    const double scan_distance = scan_time - coefficients_time;
    std::printf("%s ", forced ? tarnwick::target_name(target) : "best");
    std::printf("n=%d p=%d: mutual_m %.4f s; dcov_l2 %.4f s + pearson/spearman/kendall_l2 %.4f s "
                "= %.4f s; ratio %.2f; sums %s\n",
                n, p, scan_time, dcov_time, coefficients_time, dcov_time + coefficients_time,
                scan_time / (dcov_time + coefficients_time), same ? "equal" : "DIFFER");
    std::printf("clock about %.2f GHz: dcov_l2 %.2f products/cycle; mutual_m's distance part "
                "%.4f s, %.2f products/cycle (%.2f x dcov_l2's time)\n",
                ghz, products / dcov_time / 1e9 / ghz, scan_distance,
                products / scan_distance / 1e9 / ghz, scan_distance / dcov_time);
    return same ? 0 : 1;
}
