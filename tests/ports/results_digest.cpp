// Prints the bits of every routine's results on fixed inputs, one line per
// result, so that two builds can be compared by their output: a cross-built
// one (the Windows DLLs under Wine, arm64 Linux under QEMU) against the
// x86-64 Linux build.
//
// The inputs are made from integers with exact operations only (no libm
// calls, whose last bits differ between C libraries), so every platform feeds
// the routines the same doubles.
//
// On Windows the program also loads Tarnwick.dll, looks up all twenty
// exported names, and requires the DLL's results to equal those of the same
// sources linked into this program; the lines printed are the DLL's.
#include "tarnwick.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// One table of entry points lets the same cases run on the linked-in sources and on the DLL. The
// member names must equal the exported names, because TARNWICK_LOOK_UP uses one token for both.
// The compiler checks these types only where linked_in is initialised from tarnwick.h; the
// addresses from the DLL are cast to them unchecked.
struct Routines {
    double **(*alloc_matrix)(int, int);
    int **(*alloc_int_matrix)(int, int);
    void (*free_matrix)(double **, int);
    void (*free_int_matrix)(int **, int);
    void (*transform)(const double *, double **, int, int);
    double (*pearson)(const double *, const double *, const int *);
    double (*spearman)(const double *, const double *, const int *);
    double (*kendall)(const double *, const double *, const int *);
    void (*pearson_l2)(const double *, const int *, const int *, double *);
    void (*pearson_max)(const double *, const int *, const int *, double *);
    void (*spearman_l2)(const double *, const int *, const int *, double *);
    void (*spearman_max)(const double *, const int *, const int *, double *);
    void (*kendall_l2)(const double *, const int *, const int *, double *);
    void (*kendall_max)(const double *, const int *, const int *, double *);
    void (*Euclidean_distance)(const double *, double **, int, int);
    double (*Akl)(double **, double **, int);
    void (*dCOV_new)(const double *, const double *, const int *, double *, double *);
    void (*dCOV_new_m)(const double *, const double *, const int *, double *, double *);
    void (*dcov_l2)(const double *, const int *, const int *, double *, double *);
    void (*mutual_m)(const double *, const int *, const double *, const int *, const int *,
                     double *, double *, double *, double *, double *, double *, double *,
                     double *, int *);
};

// The initialisers are matched by position. Many neighbours share a type, so swapping pearson_l2
// and pearson_max, say, would compile and print results under the wrong names.
const Routines linked_in = {alloc_matrix, alloc_int_matrix, free_matrix, free_int_matrix,
                            transform,    pearson,          spearman,    kendall,
                            pearson_l2,   pearson_max,      spearman_l2, spearman_max,
                            kendall_l2,   kendall_max,      Euclidean_distance,
                            Akl,          dCOV_new,         dCOV_new_m,  dcov_l2,
                            mutual_m};

// splitmix64: the same stream on every platform.
struct Stream {
    std::uint64_t state;
    // The state moves by a fixed odd step and the mixing works on a copy, so each output depends
    // only on the seed and the number of draws before it. Overflow wraps modulo 2^64, as the
    // algorithm needs.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to bound - 1; bound must be positive, since zero would divide by zero. The modulo
    // favours some values very slightly, which does not matter for inputs that need only be
    // repeatable.
    int below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }
    // A multiple of 2^-53 in [0, 1): exact.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double sign() { return (next() & 1) ? 1.0 : -1.0; }
};

// The order matters three times: it indexes kind_names, it enters each case's seed, and results_of
// loops from normal to constant. A new kind inserted in the middle changes the inputs of those
// after it.
enum Kind { normal, ranks, ties, special, huge, tiny, constant };
const char *const kind_names[] = {"normal", "ranks", "ties", "special", "huge", "tiny", "constant"};

double special_value(Stream &stream) {
    // The hexadecimal literals are exact: 0x1p-1074 is the smallest subnormal and 0x1p-1022 the
    // smallest normal magnitude.
    static const double values[] = {NAN,     INFINITY, -INFINITY, 0.0,     -0.0,
                                    0x1p-1074, -0x1p-1022, 1e300,  -1.5e154, 1e-300,
                                    1.0,     -1.0};
    return values[stream.below(sizeof values / sizeof values[0])];
}

// count values of one kind; ranks are a permutation of 1..count.
std::vector<double> values_of(Kind kind, int count, Stream &stream) {
    std::vector<double> v(static_cast<size_t>(count));
    switch (kind) {
        case normal:
            // Values in [-2, 2). They are multiples of 2^-51, so neither the scaling nor the
            // subtraction rounds.
            for (double &e : v) e = 4.0 * stream.unit() - 2.0;
            break;
        case ranks:
            for (int i = 0; i < count; ++i) v[i] = i + 1;
            // A Fisher-Yates shuffle written out, because std::shuffle may use its generator
            // differently in each standard library and would then give other permutations.
            for (int i = count - 1; i > 0; --i) std::swap(v[i], v[stream.below(i + 1)]);
            break;
        case ties:
            for (double &e : v) e = stream.below(4);
            break;
        case special:
            // About one value in four is special. The condition is evaluated before either branch,
            // so the order of the draws is fixed.
            for (double &e : v)
                e = stream.below(4) == 0 ? special_value(stream) : 4.0 * stream.unit() - 2.0;
            break;
        case huge:
        case tiny:
            // One draw per statement: the order in which the operands of one
            // expression are evaluated differs between compilers.
            for (double &e : v) {
                const double significand = stream.unit() + 0.5;
                // Exponents run from 500 to 1019 for huge and from -520 down to -1069 for tiny.
                // With a significand between 0.5 and 1.5 the largest value stays below 2^1020 and
                // so finite, and the smallest is 2^-1070, subnormal but not zero.
                const int exponent = kind == huge ? 500 + stream.below(520) : -520 - stream.below(550);
                e = std::ldexp(significand, exponent) * stream.sign();
            }
            break;
        case constant:
            // 0.1 has no exact double, so sums of it can round and a computed mean need not equal
            // the value itself.
            for (double &e : v) e = 0.1;
            break;
    }
    return v;
}

// Any NaN prints as "nan": its sign and payload are not part of the result.
std::string bits(double v) {
    if (std::isnan(v)) return "nan";
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(b));
    return text;
}

// FNV-1a over the bytes of each cell's bits, every NaN taken as one value.
std::string digest_of(const double *cells, long count) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (long c = 0; c < count; ++c) {
        // The preset pattern stands for any NaN; only other values overwrite it with their own
        // bits.
        std::uint64_t b = 0x7ff8000000000000ULL;
        if (!std::isnan(cells[c])) std::memcpy(&b, &cells[c], sizeof b);
        // Bytes are taken from the low end by shifting the integer, not by reading memory, so the
        // digest does not depend on the machine's byte order.
        for (int byte = 0; byte < 8; ++byte, b >>= 8) h = (h ^ (b & 0xff)) * 0x100000001b3ULL;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%ld cells fnv %016llx", count,
                  static_cast<unsigned long long>(h));
    return text;
}

// Collects the output. The prefix names the current case and must be set before its first add,
// since each line copies it at that moment.
struct Lines {
    std::string prefix;
    std::vector<std::string> lines;
    void add(const char *label, const std::string &value) {
        lines.push_back(prefix + label + " " + value);
    }
    // A number goes through bits(), so a difference in the last place changes the line.
    void add(const char *label, double value) { add(label, bits(value)); }
};

// The rows are separate pointers and may lie anywhere in memory, so they are first copied into one
// run, row after row. A matrix of no columns gives a digest of 0 cells.
std::string matrix_digest(double **m, int rows, int columns) {
    std::vector<double> cells;
    for (int r = 0; r < rows; ++r) cells.insert(cells.end(), m[r], m[r] + columns);
    return digest_of(cells.data(), static_cast<long>(cells.size()));
}

void one_case(const Routines &lib, Kind kind, int n, int p, Lines &out) {
    // The seed comes from the case alone, so adding or removing shapes leaves the other inputs as
    // they were, and both libraries get the same data. For ties (2) with n = 3 and p = 5 the part
    // added is 20000 + 300 + 5 = 20305.
    Stream stream{0x5eed0000ULL + static_cast<std::uint64_t>(kind * 10000 + n * 100 + p)};
    // The kind covers the whole block, not each variable: for ranks, x is one permutation of
    // 1..n*p. All four samples come from one stream, so their order here is part of the inputs.
    const std::vector<double> x = values_of(kind, n * p, stream);
    const std::vector<double> y = values_of(kind == ranks ? ranks : kind, n * p, stream);
    const std::vector<double> u = values_of(kind, n, stream);
    const std::vector<double> w = values_of(kind, n, stream);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s n=%d p=%d ", kind_names[kind], n, p);
    out.prefix = prefix;

    // One variable makes no pair of columns, so these shapes run the two-sample routines on u and
    // w instead and return before the block routines.
    if (p == 1) {
        out.add("pearson", lib.pearson(u.data(), w.data(), &n));
        out.add("spearman", lib.spearman(u.data(), w.data(), &n));
        out.add("kendall", lib.kendall(u.data(), w.data(), &n));

        // The outputs start at values of their own, so a routine that leaves one unwritten shows
        // it in the printed line.
        double dcov = -3.0, variance_product = -3.0;
        lib.dCOV_new(u.data(), w.data(), &n, &dcov, &variance_product);
        out.add("dCOV_new.dcov", dcov);
        out.add("dCOV_new.variance_product", variance_product);

        // n = 4 has 6 pairs and gets 7 cells. The digest includes the extra cell, so a write just
        // past the last pair changes it. Starting from 0.25 instead of 0 shows whether the routine
        // adds to the cells or replaces them.
        const long pairs = n > 1 ? static_cast<long>(n) * (n - 1) / 2 : 0;
        std::vector<double> accumulator(static_cast<size_t>(pairs) + 1, 0.25);
        lib.dCOV_new_m(u.data(), w.data(), &n, &dcov, accumulator.data());
        out.add("dCOV_new_m.dcov", dcov);
        out.add("dCOV_new_m.accumulator", digest_of(accumulator.data(), pairs + 1));

        // No matrices are made for an empty sample; such a case prints only the lines above.
        if (n > 0) {
            double **d = lib.alloc_matrix(n, n);
            double **a = lib.alloc_matrix(n, n);
            lib.Euclidean_distance(u.data(), d, n, 1);
            // Akl reads the distances that the call before it stored in d, so the order is fixed.
            // Both matrices are digested only afterwards, so the line for d would also show a
            // change that Akl made to it.
            out.add("Akl", lib.Akl(d, a, n));
            out.add("Euclidean_distance.q1", matrix_digest(d, n, n));
            out.add("Akl.centred", matrix_digest(a, n, n));
            // Matrices go back to the library that allocated them, since a DLL may have a heap of
            // its own.
            lib.free_matrix(a, n);
            lib.free_matrix(d, n);
        }
        return;
    }

    // The block as points of p coordinates.
    if (n > 0 && p > 0) {
        double **d = lib.alloc_matrix(n, n);
        lib.Euclidean_distance(x.data(), d, n, p);
        out.add("Euclidean_distance", matrix_digest(d, n, n));
        lib.free_matrix(d, n);
    }
    if (p > 0) {
        // p rows of n values, the reverse of the parameter order n, p that transform takes. n may
        // be 0 here.
        double **rows = lib.alloc_matrix(p, n);
        lib.transform(x.data(), rows, n, p);
        out.add("transform", matrix_digest(rows, p, n));
        lib.free_matrix(rows, p);
        int **counts = lib.alloc_int_matrix(p, n);
        // The fresh matrix is read without being written to, so the count shows whether the
        // allocator hands out zeroed cells.
        long nonzero = 0;
        for (int r = 0; r < p; ++r)
            for (int c = 0; c < n; ++c) nonzero += counts[r][c] != 0;
        out.add("alloc_int_matrix.nonzero", std::to_string(nonzero));
        lib.free_int_matrix(counts, p);
    }

    // The six share a signature and run in one loop; the names below must keep the same order.
    void (*const aggregates[])(const double *, const int *, const int *, double *) = {
        lib.pearson_l2, lib.pearson_max, lib.spearman_l2,
        lib.spearman_max, lib.kendall_l2, lib.kendall_max};
    const char *const aggregate_names[] = {"pearson_l2",   "pearson_max", "spearman_l2",
                                           "spearman_max", "kendall_l2",  "kendall_max"};
    for (int r = 0; r < 6; ++r) {
        // The start value lies outside the range of a correlation, so the line for n = 0 or p = 0
        // shows whether the routine wrote a result at all.
        double result = -7.0;
        aggregates[r](x.data(), &n, &p, &result);
        out.add(aggregate_names[r], result);
    }

    // The start values are neither zero nor equal, so adding to them, overwriting them and mixing
    // up the two outputs give different lines.
    double dcov_sum = 1.5, variance_product_sum = 2.5;
    lib.dcov_l2(x.data(), &n, &p, &dcov_sum, &variance_product_sum);
    out.add("dcov_l2.dcov_sum", dcov_sum);
    out.add("dcov_l2.variance_product_sum", variance_product_sum);

    for (int m : {1, 2}) {
        double cells[8] = {0.5, 0.125, 0.0, 1.0, 0.0, 0.0, -1.0, 0.0};
        int pairs_scanned = -5;
        lib.mutual_m(x.data(), &m, y.data(), &n, &p, &cells[0], &cells[1], &cells[2], &cells[3],
                     &cells[4], &cells[5], &cells[6], &cells[7], &pairs_scanned);
        // The names follow the order in which the cells are passed above.
        const char *const names[] = {"dcov_sum",    "variance_term", "pearson_sum",
                                     "kendall_sum", "spearman_sum",  "pearson_max",
                                     "kendall_max", "spearman_max"};
        for (int c = 0; c < 8; ++c) {
            const std::string label = "mutual_m.m" + std::to_string(m) + "." + names[c];
            out.add(label.c_str(), cells[c]);
        }
        out.add(("mutual_m.m" + std::to_string(m) + ".pairs_scanned").c_str(),
                std::to_string(pairs_scanned));
    }
}

std::vector<std::string> results_of(const Routines &lib) {
    struct Shape {
        int n, p;
    };
    // The grid gives 7 * 4 = 28 shapes, among them empty samples and blocks of no variables. With
    // the four below that is 32 shapes, or 224 cases over the seven kinds.
    std::vector<Shape> shapes;
    for (int n : {0, 1, 2, 3, 4, 7, 20})
        for (int p : {0, 1, 2, 5}) shapes.push_back({n, p});
    // Past the switch points of the fast paths: more variables than one block
    // of rows, Kendall counts by sorting, and by radix sorting.
    for (Shape shape : {Shape{40, 14}, Shape{300, 1}, Shape{300, 3}, Shape{1030, 1}})
        shapes.push_back(shape);
    Lines out;
    // The number and order of the lines depend on the shapes alone, never on the results, so line
    // k means the same thing for any library.
    for (int kind = normal; kind <= constant; ++kind)
        for (Shape shape : shapes) one_case(lib, static_cast<Kind>(kind), shape.n, shape.p, out);
    return out.lines;
}

#ifdef _WIN32
// The slot's own type supplies the cast, so it must be right for that name. A missing export is
// reported and leaves the slot unchanged.
template <typename Function>
bool look_up(HMODULE dll, const char *name, Function &slot) {
    FARPROC address = GetProcAddress(dll, name);
    if (address == nullptr) {
        std::fprintf(stderr, "Tarnwick.dll does not export %s\n", name);
        return false;
    }
    slot = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return true;
}

bool load_dll(Routines &lib) {
    // The DLL is never unloaded, because the pointers stored in lib are valid only while it stays
    // loaded.
    HMODULE dll = LoadLibraryA("Tarnwick.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "cannot load Tarnwick.dll (error %lu)\n", GetLastError());
        return false;
    }
    bool found = true;
// look_up stands left of &&, so it runs even after a failure and one run reports all missing
// names, not just the first.
#define TARNWICK_LOOK_UP(name) found = look_up(dll, #name, lib.name) && found
    TARNWICK_LOOK_UP(alloc_matrix);
    TARNWICK_LOOK_UP(alloc_int_matrix);
    TARNWICK_LOOK_UP(free_matrix);
    TARNWICK_LOOK_UP(free_int_matrix);
    TARNWICK_LOOK_UP(transform);
    TARNWICK_LOOK_UP(pearson);
    TARNWICK_LOOK_UP(spearman);
    TARNWICK_LOOK_UP(kendall);
    TARNWICK_LOOK_UP(pearson_l2);
    TARNWICK_LOOK_UP(pearson_max);
    TARNWICK_LOOK_UP(spearman_l2);
    TARNWICK_LOOK_UP(spearman_max);
    TARNWICK_LOOK_UP(kendall_l2);
    TARNWICK_LOOK_UP(kendall_max);
    TARNWICK_LOOK_UP(Euclidean_distance);
    TARNWICK_LOOK_UP(Akl);
    TARNWICK_LOOK_UP(dCOV_new);
    TARNWICK_LOOK_UP(dCOV_new_m);
    TARNWICK_LOOK_UP(dcov_l2);
    TARNWICK_LOOK_UP(mutual_m);
#undef TARNWICK_LOOK_UP
    return found;
}
#endif

}  // namespace

int main() {
    std::vector<std::string> lines = results_of(linked_in);
#ifdef _WIN32
    Routines dll{};
    if (!load_dll(dll)) return 1;
    const std::vector<std::string> from_dll = results_of(dll);
    int differences = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        // Comparing the text is enough, as each line holds the bits of a result or a digest of
        // them; NaNs match whatever their payload.
        if (from_dll[k] == lines[k]) continue;
        // Only the first 20 differences are printed, but all are counted for the total below.
        if (++differences <= 20)
            std::fprintf(stderr, "DLL: %s\nlinked in: %s\n", from_dll[k].c_str(), lines[k].c_str());
    }
    if (differences) {
        std::fprintf(stderr, "%d results of Tarnwick.dll differ from the linked-in sources\n",
                     differences);
        return 1;
    }
    lines = from_dll;
#endif
    // Standard output carries nothing but result lines, and only after the DLL has passed on
    // Windows; messages go to stderr. The outputs of two builds can thus be compared directly.
    for (const std::string &line : lines) std::printf("%s\n", line.c_str());
    return 0;
}
