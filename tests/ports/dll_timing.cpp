// Times the all-pairs routines of Tarnwick.dll, loaded from the path given
// (default: beside this program), so that two builds of the DLL can be
// compared on one machine under Wine:
//   dll_timing.exe [path\to\Tarnwick.dll [rounds]]
// Prints one line per routine and size: the median, lowest and highest
// wall time of the rounds in milliseconds.  Not a test; run by hand.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// GetProcAddress returns an address without a type, so these signatures must match the DLL's by
// hand; no compiler compares them. Sizes go by pointer too.
typedef void (*Aggregate)(const double *, const int *, const int *, double *);
typedef void (*DcovSum)(const double *, const int *, const int *, double *, double *);
typedef void (*Scan)(const double *, const int *, const double *, const int *, const int *,
                     double *, double *, double *, double *, double *, double *, double *,
                     double *, int *);

// Uniform values in [0, 1) that depend on the seed alone, so two builds of the DLL are timed on
// the same data.
std::vector<double> sample(int n, int p, std::uint64_t seed) {
    std::vector<double> block(static_cast<size_t>(n) * static_cast<size_t>(p));
    for (double &value : block) {
        // Unsigned overflow is defined to wrap, which makes this a linear congruential step modulo
        // 2^64.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the upper 53 bits, which a double holds exactly; the scaling then can't
        // round up to 1.
        value = static_cast<double>(seed >> 11) * 0x1p-53;
    }
    return block;
}

template <class Call>
void time_rounds(const char *name, int n, int p, int rounds, Call call) {
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
        // The steady clock never goes back, so a change of the system time can't spoil a round.
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // After the sort the middle element is the median: ms[5] of 11 rounds. For an even number it
    // is the upper of the two middle ones.
    std::printf("%-12s n=%-4d p=%-4d median %9.3f ms  (min %9.3f, max %9.3f, %d rounds)\n", name,
                n, p, ms[ms.size() / 2], ms.front(), ms.back(), rounds);
}

// A missing name ends the process here, so callers use the result without a null check. The step
// through void * avoids compiler warnings about casts between unlike function types.
template <class F>
F routine(HMODULE dll, const char *name) {
    FARPROC address = GetProcAddress(dll, name);
    if (address == nullptr) {
        std::fprintf(stderr, "%s not exported\n", name);
        std::exit(1);
    }
    return reinterpret_cast<F>(reinterpret_cast<void *>(address));
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "Tarnwick.dll";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
    HMODULE dll = LoadLibraryA(path);
    if (dll == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return 1;
    }
    // All routines are looked up before the first round, so a missing export stops the run before
    // anything is timed.
    const struct {
        const char *name;
        Aggregate call;
    } aggregates[] = {{"pearson_l2", routine<Aggregate>(dll, "pearson_l2")},
                      {"spearman_l2", routine<Aggregate>(dll, "spearman_l2")},
                      {"kendall_l2", routine<Aggregate>(dll, "kendall_l2")}};
    const DcovSum dcov_l2 = routine<DcovSum>(dll, "dcov_l2");
    const Scan mutual_m = routine<Scan>(dll, "mutual_m");

    // Each pair is n, p. Both have 300 variables, so the two lines of a routine show how its time
    // changes with n alone.
    const int sizes[][2] = {{100, 300}, {400, 300}};
    for (const auto &size : sizes) {
        const int n = size[0], p = size[1];
        const std::vector<double> x = sample(n, p, 1), y = sample(n, p, 2);
        double out = 0, second = 0;
        for (const auto &aggregate : aggregates)
            time_rounds(aggregate.name, n, p, rounds,
                        [&] { aggregate.call(x.data(), &n, &p, &out); });
        time_rounds("dcov_l2", n, p, rounds, [&] { dcov_l2(x.data(), &n, &p, &out, &second); });
        const int m = 1;
        double cells[8];
        int pairs = 0;
        time_rounds("mutual_m", n, p, rounds, [&] {
            // Clearing the cells inside the timed call gives each round the same starting values;
            // the cost of eight stores is negligible here.
            for (double &cell : cells) cell = 0;
            mutual_m(x.data(), &m, y.data(), &n, &p, &cells[0], &cells[1], &cells[2], &cells[3],
                     &cells[4], &cells[5], &cells[6], &cells[7], &pairs);
        });
    }
    return 0;
}
