// The fused scan's group loop alone against the stream it cannot beat, on
// one core (run by hand, not by make bench):
//   tarnwick_skewed_floor [p] [repeats] [target]   (default 1000 21, the best target)
// Times, medians of the repeats (interleaved): dcov::skewed_group over p
// variables (min_gap 1) of one group of random finite entries, and a loop of
// the same shape with one multiply and one addition a product (the group's
// skewed copy read step by step, row after row, into accumulators held in
// registers): each product of either loads one double of a working set of
// K x p doubles, which no register can keep.  Products per second of both;
// the stream's bytes per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "skewed_scan.h"
#include "vector_target.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Row i reads steps 0 .. i - 1 of the skewed copy, as the group loop does,
// with the row's K values held in G vectors.
template <typename V, int G>
TARNWICK_INLINE double stream_body(const double *a_rows, const double *skew, int p) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    V c[G];
    for (int b = 0; b < G; ++b) c[b] = V{};
    for (int i = 1; i < p; ++i) {
        V a[G];
        for (int b = 0; b < G; ++b) std::memcpy(&a[b], a_rows + static_cast<size_t>(i) * K + b * L, sizeof(V));
        for (int s = 0; s < i; ++s) {
            const double *row = skew + static_cast<size_t>(s) * K;
#pragma GCC unroll 8
            for (int b = 0; b < G; ++b) {
                V x;
                std::memcpy(&x, row + b * L, sizeof(V));
                c[b] = c[b] + a[b] * x;
            }
        }
    }
    double total = 0.0;
    for (int b = 0; b < G; ++b)
        for (int l = 0; l < L; ++l) total = total + c[b][l];
    return total;
}

#define STREAM_OF_TARGET(NAME, ATTRIBUTE, TRAITS)                                           \
    ATTRIBUTE __attribute__((noinline)) double stream_##NAME(const double *a_rows,          \
                                                             const double *skew, int p) {   \
        return stream_body<TRAITS::wide, 4>(a_rows, skew, p);                              \
    }
TARNWICK_FOR_EACH_TARGET(STREAM_OF_TARGET)
#undef STREAM_OF_TARGET

}  // namespace

int main(int argc, char **argv) {
    using tarnwick::Target;
    const int p = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 21;
    Target target = tarnwick::best_target();
    if (argc > 3) {
        int t = 0;
        while (t < tarnwick::kTargetCount && std::string(argv[3]) != tarnwick::kTargetNames[t]) ++t;
        if (t == tarnwick::kTargetCount || !tarnwick::target_supported(static_cast<Target>(t))) {
            std::fprintf(stderr, "target %s: unknown, or not run by this processor\n", argv[3]);
            return 2;
        }
        target = static_cast<Target>(t);
    }
    const int K = tarnwick::dcov::skewed_group_cells(target), min_gap = 1;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> a(static_cast<size_t>(p) * K), skew(static_cast<size_t>(p - min_gap + K - 1) * K, 0.0);
    for (double &e : a) e = normal(rng);
    for (int u = 0; u < p - min_gap; ++u)
        for (int k = 0; k < K; ++k) {
            const int slot = tarnwick::dcov::skewed_slot(k, target);
            skew[static_cast<size_t>(u + k) * K + slot] = a[static_cast<size_t>(u) * K + slot];
        }
    const size_t pairs = static_cast<size_t>(p - min_gap) * static_cast<size_t>(p - min_gap + 1) / 2;
    std::vector<double> sums(pairs), cells(static_cast<size_t>(K)), group_times, stream_times;
    double sink = 0.0;
    for (int r = 0; r < repeats; ++r) {
        std::fill(sums.begin(), sums.end(), 0.0);
        const double t0 = now();
        tarnwick::dcov::skewed_group(a.data(), skew.data(), p, min_gap, sums.data(), cells.data(), target);
        const double t1 = now();
        sink += TARNWICK_DISPATCH(target, stream_, (a.data(), skew.data(), p));
        const double t2 = now();
        group_times.push_back(t1 - t0);
        stream_times.push_back(t2 - t1);
    }
    const double products = static_cast<double>(pairs) * K;
    const double group = median(group_times), stream = median(stream_times);
    std::printf("%s p=%d K=%d: group loop %.3f ms, %.1f G products/s; stream %.3f ms, %.1f G "
                "products/s, %.0f GB/s (%g)\n",
                tarnwick::target_name(target), p, K, group * 1e3, products / group / 1e9,
                stream * 1e3, products / stream / 1e9, 8 * products / stream / 1e9, sink + cells[0]);
    return 0;
}
