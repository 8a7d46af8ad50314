// Peak memory and time of dCOV_new at one large n, or of mutual_m or dcov_l2
// at a large p, for the record: the straightforward form would hold four
// n x n matrices (69 GB at n = 46341).
//   tarnwick_dcov_memory dCOV_new <n>
//   tarnwick_dcov_memory mutual_m <n> <p>
//   tarnwick_dcov_memory dcov_l2 <n> <p>
// Prints the wall time, the process's peak resident set before and after the
// call, and the result.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tarnwick.h"

namespace {

long peak_rss_kb() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s dCOV_new|mutual_m|dcov_l2 <n> [p]\n", argv[0]);
        return 2;
    }
    const bool scan = std::strcmp(argv[1], "mutual_m") == 0;
    const bool all_pairs = std::strcmp(argv[1], "dcov_l2") == 0;
    int n = std::atoi(argv[2]);
    int p = argc > 3 ? std::atoi(argv[3]) : 2;
    std::mt19937_64 rng(46341);
    std::normal_distribution<double> normal;
    std::vector<double> x(static_cast<size_t>(n) * static_cast<size_t>(p)), y(x.size());
    for (double &e : x) e = normal(rng);
    for (double &e : y) e = normal(rng);
    const long before = peak_rss_kb();
    const auto start = std::chrono::steady_clock::now();
    double out[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int count = 0;
    const int m = 1;
    if (scan)
        mutual_m(x.data(), &m, y.data(), &n, &p, &out[0], &out[1], &out[2], &out[3], &out[4],
                 &out[5], &out[6], &out[7], &count);
    else if (all_pairs)
        dcov_l2(x.data(), &n, &p, &out[0], &out[1]);
    else
        dCOV_new(x.data(), y.data(), &n, &out[0], &out[1]);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peak_rss_kb();
    std::printf("%s n=%d p=%d: %.3f s, peak RSS %.1f MB before the call, %.1f MB after "
                "(inputs %.1f MB); dcov %.17g, second output %.17g\n",
                argv[1], n, scan || all_pairs ? p : 2, seconds, before / 1024.0, after / 1024.0,
                2.0 * static_cast<double>(x.size()) * 8 / 1048576.0, out[0], out[1]);
    return 0;
}
