// Why dcov's Gram tiles lose speed per thread when many cores run them.
//   tarnwick_dcov_threads [thread counts, default 1 4 12 and all cores]
//
// Three loops, each run on T threads at once (every thread its own copy of
// the work, started together), reported as products per cycle and thread
// at the nominal clock of /proc/cpuinfo (the scale benchmark's floor is
// 16) and as the ratio of T threads' per-thread rate to one thread's:
//   - registers: the AVX-512 Gram tile's instruction mix (eight running
//     sums of eight lanes, each advanced by a broadcast times a vector)
//     with every operand in a register: no memory at all.  What it loses
//     with T is the cores' clock.
//   - tile in L2: the engine's own band pass (dcov::gram_band_pass, one
//     128 x 128 tile: centring and Gram kernel) at n = 100, where the
//     tile's values and row means (256 variables x 16 n bytes, 400 KB) stay
//     in the core's L2: all threads on the same tile.
//   - tile at n = 500: the same tile, whose values and row means take 2 MB
//     and are streamed again for every row of cells, so 32/t = 0.25 bytes
//     per product come from beyond L2 (t = 128), laid out as the pass's
//     threads take them: "band", every thread on the same 128 rows and its
//     own 128 columns (the threads together read (128 + 128 T) variables,
//     16 MB at T = 15); "apart", every thread on rows and columns of its
//     own (256 T variables, 30 MB at T = 15: about the L3); "same", all on
//     one tile (256 variables).
// Each figure is the threads' median CPU time over `rounds` rounds (time the
// threads lost to other work on a shared machine does not count), with the
// best round's and the elapsed time's beside it; each tile's rate is also
// given as a share of the loop of registers run just before it in every
// round, which the moving clock of a shared machine leaves alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dcov_centred_sums.h"
#include "pair_statistics.h"
#include "vector_target.h"

#if TARNWICK_HAVE_AVX512
#include <immintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double nominal_hz() {
    FILE *f = fopen("/proc/cpuinfo", "r");
    double mhz = 0;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "cpu MHz", 7) == 0) {
            const char *colon = strchr(line, ':');
            if (colon) mhz = atof(colon + 1);
            break;
        }
    if (f) fclose(f);
    return mhz > 0 ? mhz * 1e6 : 2.0e9;
}

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs work(thread) on `threads` threads started together; the median of
// the threads' own CPU seconds (time they were preempted by other work on a
// shared machine does not count) and the round's elapsed seconds.
struct Round {
    double cpu, elapsed;
};
Round run_together(int threads, const std::function<void(int)> &work) {
    std::vector<std::thread> pool;
    std::vector<double> cpu(static_cast<size_t>(threads));
    std::atomic<int> ready(0);
    std::atomic<bool> go(false);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const double start = thread_cpu_seconds();
            work(t);
            cpu[static_cast<size_t>(t)] = thread_cpu_seconds() - start;
        });
    while (ready.load() < threads) {
    }
    const auto start = Clock::now();
    go.store(true);
    for (auto &th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(cpu.begin(), cpu.end());
    return Round{cpu[cpu.size() / 2], elapsed};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

#if TARNWICK_HAVE_AVX512
// Eight running sums of eight lanes, each advanced per step by a broadcast
// times a vector, as the AVX-512 tile does per cell, two steps per turn.
// The empty asm tells the compiler b0 and b1 change, so nothing is hoisted.
__attribute__((target("avx512f"), noinline)) double register_loop(long turns) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0,
            s7 = s0;
    __m512d a0 = _mm512_set1_pd(1e-9), a1 = _mm512_set1_pd(2e-9), a2 = _mm512_set1_pd(3e-9),
            a3 = _mm512_set1_pd(4e-9), a4 = _mm512_set1_pd(5e-9), a5 = _mm512_set1_pd(6e-9),
            a6 = _mm512_set1_pd(7e-9), a7 = _mm512_set1_pd(8e-9);
    __m512d b0 = _mm512_set1_pd(1.0), b1 = _mm512_set1_pd(-1.0);
    for (long i = 0; i < turns; ++i) {
        __asm__ volatile("" : "+v"(b0), "+v"(b1));
        s0 = _mm512_add_pd(s0, _mm512_mul_pd(a0, b0));
        s1 = _mm512_add_pd(s1, _mm512_mul_pd(a1, b0));
        s2 = _mm512_add_pd(s2, _mm512_mul_pd(a2, b0));
        s3 = _mm512_add_pd(s3, _mm512_mul_pd(a3, b0));
        s4 = _mm512_add_pd(s4, _mm512_mul_pd(a4, b0));
        s5 = _mm512_add_pd(s5, _mm512_mul_pd(a5, b0));
        s6 = _mm512_add_pd(s6, _mm512_mul_pd(a6, b0));
        s7 = _mm512_add_pd(s7, _mm512_mul_pd(a7, b0));
        s0 = _mm512_add_pd(s0, _mm512_mul_pd(a0, b1));
        s1 = _mm512_add_pd(s1, _mm512_mul_pd(a1, b1));
        s2 = _mm512_add_pd(s2, _mm512_mul_pd(a2, b1));
        s3 = _mm512_add_pd(s3, _mm512_mul_pd(a3, b1));
        s4 = _mm512_add_pd(s4, _mm512_mul_pd(a4, b1));
        s5 = _mm512_add_pd(s5, _mm512_mul_pd(a5, b1));
        s6 = _mm512_add_pd(s6, _mm512_mul_pd(a6, b1));
        s7 = _mm512_add_pd(s7, _mm512_mul_pd(a7, b1));
    }
    const __m512d s = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s0, s1), _mm512_add_pd(s2, s3)),
                                    _mm512_add_pd(_mm512_add_pd(s4, s5), _mm512_add_pd(s6, s7)));
    return _mm512_reduce_add_pd(s);
}
constexpr double kRegisterProductsPerTurn = 2 * 8 * 8;
#endif

// One sample's dcov preparation (panels of values and row means).
struct Sample {
    int n, p;
    tarnwick::PreparedStatistic prepared;
};

void prepare(Sample *s, int n, int p) {
    std::mt19937_64 rng(20261226);
    std::normal_distribution<double> normal;
    std::vector<double> block(static_cast<size_t>(n) * static_cast<size_t>(p));
    for (double &e : block) e = normal(rng);
    s->n = n;
    s->p = p;
    if (!tarnwick::statistic_prepare_values(tarnwick::Statistic::dcov, block.data(), n, p,
                                            &s->prepared))
        std::abort();
}

constexpr int kTile = 128;

// Each thread's buffers for one 128 x 128 tile pass.
struct TileBuffers {
    std::vector<double> chunk, gram;
    TileBuffers()
        : chunk(static_cast<size_t>(2 * kTile / 8 + 16) * 4 * tarnwick::dcov::kChunkCells + 8),
          gram(static_cast<size_t>(kTile) * kTile) {}
};

// The sums of the pairs of rows [row0, row0 + 128) and columns
// [col0, col0 + 128) over every cell (col0 + 128 <= row0; both multiples of
// 8): the products it makes.
double tile_pass(const Sample &s, int row0, int col0, TileBuffers *b) {
    const int cells = s.n * (s.n - 1) / 2;
    const int panel_from = col0 / 4, panel_to = (col0 + kTile) / 4;
    tarnwick::dcov::gram_band_pass(s.prepared.panels, cells, 1, row0 / 8, (row0 + kTile) / 8,
                                   b->gram.size(), b->chunk.data(), b->gram.data(),
                                   s.prepared.target, nullptr, panel_from, panel_to, 4 * (panel_to - panel_from));
    return static_cast<double>(kTile) * kTile * cells;
}

struct Row {
    std::string loop;
    int threads;
    double per_cycle;
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> counts;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int a = 1; a < argc; ++a) counts.push_back(atoi(argv[a]));
    if (counts.empty()) counts = {1, 4, 12, cores};
    const double hz = nominal_hz();
    const int rounds = 5;
    std::vector<Row> rows;
    // cycles: a thread's products over the clock, divided by its seconds
    // (the median and the least of the rounds' CPU seconds, and the median
    // round's elapsed seconds).
    auto report = [&](const std::string &loop, int threads, double cycles,
                      const std::vector<double> &cpu, const std::vector<double> &elapsed) {
        const double per_cycle = cycles / median(cpu);
        rows.push_back(Row{loop, threads, per_cycle});
        double one = per_cycle;
        for (const Row &r : rows)
            if (r.loop == loop && r.threads == 1) one = r.per_cycle;
        printf("%-22s %3d threads  %6.2f products/cycle/thread (%5.1f%% of 1 thread's), best "
               "%6.2f, by elapsed time %6.2f\n",
               loop.c_str(), threads, per_cycle, 100 * per_cycle / one, cycles / least(cpu),
               cycles / median(elapsed));
        fflush(stdout);
    };
    printf("nominal clock %.3f GHz, %d cores\n", hz / 1e9, cores);

#if TARNWICK_HAVE_AVX512
    if (__builtin_cpu_supports("avx512f")) {
        const long turns = 100000000;
        for (int t : counts) {
            std::vector<double> cpu, elapsed;
            for (int k = 0; k < rounds; ++k) {
                std::vector<double> sink(static_cast<size_t>(t));
                const Round r = run_together(t, [&](int w) { sink[static_cast<size_t>(w)] = register_loop(turns); });
                cpu.push_back(r.cpu);
                elapsed.push_back(r.elapsed);
            }
            report("registers", t, kRegisterProductsPerTurn * turns / hz, cpu, elapsed);
        }
    }
#endif

    Sample small, large;
    prepare(&small, 100, 4096);
    prepare(&large, 500, 4096);
    struct Layout {
        const char *name;
        const Sample *sample;
        int repeats;
        // Thread w's tile: rows and columns.
        std::function<std::pair<int, int>(int)> tile;
    };
    const int p = 4096;
    const std::vector<Layout> layouts = {
        {"tile n=100 (L2), same", &small, 40, [](int) { return std::make_pair(p - kTile, 0); }},
        {"tile n=500, same", &large, 2, [](int) { return std::make_pair(p - kTile, 0); }},
        {"tile n=500, band", &large, 2, [](int w) { return std::make_pair(p - kTile, kTile * w); }},
        {"tile n=500, apart", &large, 2,
         [](int w) { return std::make_pair(p - kTile * (w + 1), kTile * w); }},
    };
    for (const Layout &layout : layouts)
        for (int t : counts) {
            if (t * kTile * 2 > p) continue;
            std::vector<TileBuffers> buffers(static_cast<size_t>(t));
            std::vector<double> cpu, elapsed, against;
            double products = 0;
            for (int k = 0; k < rounds; ++k) {
#if TARNWICK_HAVE_AVX512
                // The loop of registers just before, on as many threads: the
                // clock moves on a shared machine, and the ratio of the two
                // rates from the same moment does not.
                double registers = 0;
                if (__builtin_cpu_supports("avx512f")) {
                    const long turns = 20000000;
                    std::vector<double> sink(static_cast<size_t>(t));
                    registers = kRegisterProductsPerTurn * turns /
                                run_together(t, [&](int w) { sink[static_cast<size_t>(w)] = register_loop(turns); }).cpu;
                }
#endif
                const Round r = run_together(t, [&](int w) {
                    const auto at = layout.tile(w);
                    double made = 0;
                    for (int rep = 0; rep < layout.repeats; ++rep)
                        made += tile_pass(*layout.sample, at.first, at.second, &buffers[static_cast<size_t>(w)]);
                    if (w == 0) products = made;
                });
                cpu.push_back(r.cpu);
                elapsed.push_back(r.elapsed);
#if TARNWICK_HAVE_AVX512
                if (registers > 0) against.push_back(products / r.cpu / registers);
#endif
            }
            report(layout.name, t, products / hz, cpu, elapsed);
            if (!against.empty())
                printf("%-22s %3d threads  %5.1f%% of the loop of registers in the same rounds (median)\n",
                       layout.name, t, 100 * median(against));
        }
    tarnwick::statistic_release(&small.prepared);
    tarnwick::statistic_release(&large.prepared);
    return 0;
}
