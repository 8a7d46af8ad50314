// Differential fuzz target: decodes an input into sizes, values and the
// caller's output cells, runs every routine of the library and of the
// straightforward form (tests/native/oracle.h) on them, and aborts on the
// first result whose bits differ (any NaN equals any NaN), on a call that does
// not release every block it requested, or on a stray write into a cell the
// routine must leave alone.  Built with libFuzzer and the sanitizers it also
// catches over-reads, leaks and undefined behaviour; built with an ordinary
// compiler (tarnwick_fuzz_replay) it replays the committed corpus.
//
// Input layout: eight header bytes, then a stream of value tokens.  Once the
// input is used up, values come from a small generator seeded by the header,
// so a short input still reaches large sizes with ordinary data.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "aggregate_members.h"
#include "oracle.h"
#include "recording_host.h"
#include "tarnwick.h"

namespace {

using Vector = std::vector<double>;

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return bits_of(a) == bits_of(b);
}

struct Shape {
    int n, p, m, nc, q;
};

Shape shape;

[[noreturn]] void fail(const char *routine, const char *what, long index, double got,
                       double want) {
    std::fprintf(stderr,
                 "tarnwick fuzz: %s: %s [%ld]: library %.17g (0x%016llx), oracle %.17g "
                 "(0x%016llx); n=%d p=%d m=%d nc=%d q=%d\n",
                 routine, what, index, got, static_cast<unsigned long long>(bits_of(got)), want,
                 static_cast<unsigned long long>(bits_of(want)), shape.n, shape.p, shape.m,
                 shape.nc, shape.q);
    std::abort();
}

void check(const char *routine, const char *what, long index, double got, double want) {
    if (!same_bits(got, want)) fail(routine, what, index, got, want);
}

void check_all(const char *routine, const char *what, const Vector &got, const Vector &want) {
    for (std::size_t i = 0; i < want.size(); ++i)
        check(routine, what, static_cast<long>(i), got[i], want[i]);
}

// Runs one library call with the allocation log on and insists that it
// released every block it requested, each once.
template <class Call>
void hosted(const char *routine, Call call) {
    const long before = host::outstanding_blocks();
    host::start_recording();
    call();
    if (!host::releases_match_requests(host::recorded_events()) ||
        host::outstanding_blocks() != before) {
        std::fprintf(stderr, "tarnwick fuzz: %s: blocks requested and not released\n", routine);
        std::abort();
    }
}

class Decoder {
   public:
    Decoder(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() {
        if (position_ < size_) return data_[position_++];
        return static_cast<std::uint8_t>(next_filler() >> 56);
    }

    void seed_filler(std::uint64_t seed) { filler_ = seed * 0x9e3779b97f4a7c15ULL + 1; }

    // One value: a token while the input lasts, an ordinary value after.
    double value() {
        const double v = position_ < size_ ? token() : filler_value();
        decoded_.push_back(v);
        return v;
    }

    Vector values(long count) {
        Vector v(static_cast<std::size_t>(count > 0 ? count : 0));
        for (double &e : v) e = value();
        return v;
    }

   private:
    // Token: a selector byte, low three bits the kind, high five an argument.
    double token() {
        static const double specials[32] = {
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            0.0,
            -0.0,
            std::numeric_limits<double>::denorm_min(),
            -2.2250738585072009e-308,  // largest subnormal, negated
            std::numeric_limits<double>::min(),
            std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(),
            1.3407807929942596e154,  // its square is the largest finite double
            1.4916681462400413e-154,  // its square is about the smallest normal
            0.1,
            1.0 / 3.0,
            9007199254740992.0,  // 2^53
            0x1p1022,
            0x1.fffffffffffffp1021,  // just below 2^1022
            -0x1p1022,
            0x1p-537,  // products of two such differences underflow to zero
            0x1p-538,
            0x1.0000000000001p-537,
            0x1.0000000000001p0,  // 1 + 2^-52
            0x1.fffffffffffffp-1,  // 1 - 2^-53
            1.4821969375237396e-323,  // three times the smallest subnormal
            0.5,
            2.0,
            3.0,
            1e-300,
            1e300,
            -0.1,
            -1e-310,
        };
        const std::uint8_t selector = byte();
        const int argument = selector >> 3;
        switch (selector & 7) {
            case 0: {  // any bit pattern
                std::uint64_t b = 0;
                for (int k = 0; k < 8; ++k) b = (b << 8) | byte();
                double v;
                std::memcpy(&v, &b, sizeof v);
                return v;
            }
            case 1: return argument - 8;  // small integers: ties
            case 2: return specials[argument];
            case 3: {  // huge: squares and products overflow
                const double mantissa = 1.0 + byte() / 256.0;
                const int exponent = 480 + (byte() * 543) / 255;
                return std::ldexp(argument & 1 ? -mantissa : mantissa, exponent);
            }
            case 4: {  // tiny: squares underflow, down to subnormals and zero
                const double mantissa = 1.0 + byte() / 256.0;
                const int exponent = -480 - (byte() * 600) / 255;
                return std::ldexp(argument & 1 ? -mantissa : mantissa, exponent);
            }
            case 5: return decoded_.empty() ? 0.0 : decoded_.back();
            case 6: {
                const auto raw = static_cast<std::int16_t>((byte() << 8) | byte());
                return std::ldexp(static_cast<double>(raw), -(argument % 16));
            }
            default: {  // an earlier value again
                const std::size_t back = static_cast<std::size_t>(argument) + 1;
                return decoded_.size() >= back ? decoded_[decoded_.size() - back] : argument;
            }
        }
    }

    std::uint64_t next_filler() {
        filler_ ^= filler_ << 13;
        filler_ ^= filler_ >> 7;
        filler_ ^= filler_ << 17;
        return filler_;
    }

    double filler_value() {
        const std::uint64_t r = next_filler();
        if (r & 1) return static_cast<double>((r >> 8) % 6);  // ties
        return static_cast<double>(static_cast<std::int32_t>(r >> 32)) / 1048576.0;
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint64_t filler_ = 1;
    Vector decoded_;
};

// Ranks 1..n of each variable of an observation-major block, ties broken by
// position, NaN ranked last.
Vector column_ranks(const Vector &block, int n, int p) {
    Vector ranks(block.size());
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int v = 0; v < p; ++v) {
        for (int t = 0; t < n; ++t) order[static_cast<std::size_t>(t)] = t;
        auto key = [&](int t) { return block[static_cast<std::size_t>(t * p + v)]; };
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            const double ka = key(a), kb = key(b);
            if (std::isnan(ka) || std::isnan(kb)) return !std::isnan(ka) && std::isnan(kb);
            return ka < kb;
        });
        for (int r = 0; r < n; ++r)
            ranks[static_cast<std::size_t>(order[static_cast<std::size_t>(r)] * p + v)] = r + 1;
    }
    return ranks;
}

// Exact-size rows, so that AddressSanitizer sees a read or write past any of
// them.
struct Rows {
    std::vector<Vector> storage;
    std::vector<double *> pointers;
    Rows(int rows, int columns, double first) {
        for (int i = 0; i < rows; ++i) {
            Vector row(static_cast<std::size_t>(columns));
            for (int j = 0; j < columns; ++j) row[static_cast<std::size_t>(j)] = first + i * columns + j;
            storage.push_back(std::move(row));
        }
        for (Vector &row : storage) pointers.push_back(row.data());
    }
    double **cells() { return pointers.data(); }
};

void fuzz_coefficients(const Vector &x, const Vector &y, int n) {
    for (int swap = 0; swap < 2; ++swap) {
        const double *a = swap ? y.data() : x.data();
        const double *b = swap ? x.data() : y.data();
        check("pearson", "result", swap, pearson(a, b, &n), oracle::pearson(a, b, n));
        check("spearman", "result", swap, spearman(a, b, &n), oracle::spearman(a, b, n));
        check("kendall", "result", swap, kendall(a, b, &n), oracle::kendall(a, b, n));
    }
}

void fuzz_two_variable_dcov(const Vector &x, const Vector &y, int n, double first, double second,
                            Vector accumulator) {
    double dcov = first, product = second;
    hosted("dCOV_new", [&] { dCOV_new(x.data(), y.data(), &n, &dcov, &product); });
    const oracle::Dcov want = oracle::dcov_new(x.data(), y.data(), n);
    check("dCOV_new", "dcov", 0, dcov, want.dcov);
    check("dCOV_new", "variance product", 0, product, want.variance_product);

    // Twice onto one accumulator, the second time with the variables exchanged.
    Vector expected = accumulator;
    for (int swap = 0; swap < 2; ++swap) {
        const double *a = swap ? y.data() : x.data();
        const double *b = swap ? x.data() : y.data();
        double got = first;
        hosted("dCOV_new_m", [&] { dCOV_new_m(a, b, &n, &got, accumulator.data()); });
        check("dCOV_new_m", "dcov", swap, got, oracle::dcov_new_m(a, b, n, expected.data()));
        check_all("dCOV_new_m", "accumulator", accumulator, expected);
    }
}

void fuzz_aggregates(const Vector &block, int n, int p, double caller) {
    for (const testing_support::AggregateMember &member : testing_support::aggregate_members()) {
        double out = caller;
        hosted(member.name, [&] { member.routine(block.data(), &n, &p, &out); });
        const double want = member.expected(block.data(), n, p);
        check(member.name, "out", 0, out, want);
    }
}

void fuzz_dcov_l2(const Vector &block, int n, int p, double first, double second) {
    double dcov_sum = first, product_sum = second;
    hosted("dcov_l2", [&] { dcov_l2(block.data(), &n, &p, &dcov_sum, &product_sum); });
    double want_dcov = first, want_product = second;
    oracle::dcov_l2(block.data(), n, p, &want_dcov, &want_product);
    check("dcov_l2", "dcov sum", 0, dcov_sum, want_dcov);
    check("dcov_l2", "variance product sum", 0, product_sum, want_product);
}

void fuzz_mutual_m(const Vector &x_block, const Vector &y_block, int n, int p, int m,
                   const oracle::Scan &caller) {
    oracle::Scan got = caller;
    hosted("mutual_m", [&] {
        mutual_m(x_block.data(), &m, y_block.data(), &n, &p, &got.dcov_sum, &got.variance_term,
                 &got.pearson_sum, &got.kendall_sum, &got.spearman_sum, &got.pearson_max,
                 &got.kendall_max, &got.spearman_max, &got.pairs_scanned);
    });
    oracle::Scan want = caller;
    oracle::mutual_m(x_block.data(), m, y_block.data(), n, p, want);
    check("mutual_m", "dcov sum", 0, got.dcov_sum, want.dcov_sum);
    check("mutual_m", "variance term", 0, got.variance_term, want.variance_term);
    check("mutual_m", "pearson sum", 0, got.pearson_sum, want.pearson_sum);
    check("mutual_m", "kendall sum", 0, got.kendall_sum, want.kendall_sum);
    check("mutual_m", "spearman sum", 0, got.spearman_sum, want.spearman_sum);
    check("mutual_m", "pearson max", 0, got.pearson_max, want.pearson_max);
    check("mutual_m", "kendall max", 0, got.kendall_max, want.kendall_max);
    check("mutual_m", "spearman max", 0, got.spearman_max, want.spearman_max);
    check("mutual_m", "pairs scanned", 0, got.pairs_scanned, want.pairs_scanned);
}

// The distance routine on points of q coordinates, then U-centring of either
// that distance matrix or an arbitrary (non-symmetric) one.  Every cell of
// both destinations starts distinct, so a stray or missing write shows.
void fuzz_matrices(Decoder &in, const Vector &x, int n, int q, bool arbitrary_d) {
    const Vector points = in.values(static_cast<long>(n) * q);
    Rows d(n, n, 0.5);
    hosted("Euclidean_distance", [&] { Euclidean_distance(points.data(), d.cells(), n, q); });
    oracle::Matrix want_d = Rows(n, n, 0.5).storage;
    oracle::euclidean_distance(points.data(), want_d, n, q);
    for (int i = 0; i < n; ++i) check_all("Euclidean_distance", "row", d.storage[static_cast<std::size_t>(i)], want_d[static_cast<std::size_t>(i)]);

    oracle::Matrix source(static_cast<std::size_t>(n), Vector(static_cast<std::size_t>(n), 0.0));
    if (arbitrary_d) {
        for (Vector &row : source) row = in.values(n);
    } else {
        oracle::euclidean_distance(x.data(), source, n, 1);
    }
    Rows library_d(n, n, 0.0);
    for (int i = 0; i < n; ++i) library_d.storage[static_cast<std::size_t>(i)] = source[static_cast<std::size_t>(i)];
    for (int i = 0; i < n; ++i) library_d.pointers[static_cast<std::size_t>(i)] = library_d.storage[static_cast<std::size_t>(i)].data();
    Rows a(n, n, -3.25);
    double g = 0;
    hosted("Akl", [&] { g = Akl(library_d.cells(), a.cells(), n); });
    oracle::Matrix want_a = Rows(n, n, -3.25).storage;
    check("Akl", "grand-mean term", 0, g, oracle::akl(source, want_a, n));
    for (int i = 0; i < n; ++i) check_all("Akl", "row", a.storage[static_cast<std::size_t>(i)], want_a[static_cast<std::size_t>(i)]);
    for (int i = 0; i < n; ++i) check_all("Akl", "input row", library_d.storage[static_cast<std::size_t>(i)], source[static_cast<std::size_t>(i)]);
}

void fuzz_storage(const Vector &block, int n, int p, int extra_rows, int extra_columns) {
    Rows rows(p + extra_rows, n + extra_columns, -100.0);
    oracle::Matrix want = rows.storage;
    for (int t = 0; t < n; ++t)
        for (int v = 0; v < p; ++v)
            want[static_cast<std::size_t>(v)][static_cast<std::size_t>(t)] = block[static_cast<std::size_t>(t * p + v)];
    transform(block.data(), rows.cells(), n, p);
    for (std::size_t v = 0; v < want.size(); ++v) check_all("transform", "row", rows.storage[v], want[v]);

    hosted("alloc_matrix", [&] {
        double **m = alloc_matrix(p, n);
        int **mi = alloc_int_matrix(p, n);
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < n; ++j) {
                check("alloc_matrix", "fresh cell", i * n + j, m[i][j], 0.0);
                if (mi[i][j] != 0) fail("alloc_int_matrix", "fresh cell", i * n + j, mi[i][j], 0);
                m[i][j] = 1.0;
                mi[i][j] = 1;
            }
        free_matrix(m, p);
        free_int_matrix(mi, p);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Decoder in(data, size);
    const std::uint8_t header[8] = {in.byte(), in.byte(), in.byte(), in.byte(),
                                    in.byte(), in.byte(), in.byte(), in.byte()};
    in.seed_filler((static_cast<std::uint64_t>(header[0]) << 40) ^ (static_cast<std::uint64_t>(header[1]) << 32) ^
                   (static_cast<std::uint64_t>(header[2]) << 24) ^ (static_cast<std::uint64_t>(header[3]) << 16) ^
                   (static_cast<std::uint64_t>(header[4]) << 8) ^ header[5] ^
                   (static_cast<std::uint64_t>(header[6]) << 48) ^ (static_cast<std::uint64_t>(header[7]) << 56) ^ size);
    const int n = header[0] % 34;
    const int p = header[1] % 12;
    const int m = header[2] % 16 - 3;
    // The coefficient vectors: the block's n, a negative count (read nothing),
    // a longer vector than the block's rows, or one long enough for the
    // sort-based Kendall count (from 256 observations on).
    int nc = n;
    if (header[3] < 24)
        nc = -1 - header[3] % 3;
    else if (header[3] >= 240)
        nc = 250 + (header[3] - 240) * 2;
    else if (header[3] >= 128)
        nc = (header[3] - 127) * 3 / 4;
    const int q = header[4] % 5 - 1;
    const bool arbitrary_d = (header[4] >> 3) & 1;
    const int extra_rows = (header[4] >> 4) & 3, extra_columns = header[4] >> 6;
    // A scale 2^e on every decoded sample value (ranks excepted) carries a
    // whole sample, ties and order kept, to where squares of its differences
    // underflow or overflow.
    const int exponent = header[6] < 160 ? 0 : -1100 + (header[7] * 2130) / 255;
    auto scaled = [exponent](Vector v) {
        if (exponent != 0)
            for (double &e : v) e = std::ldexp(e, exponent);
        return v;
    };
    shape = {n, p, m, nc, q};

    const Vector x_block = scaled(in.values(static_cast<long>(n) * p));
    Vector y_block;
    switch (header[5] & 3) {
        case 0: y_block = scaled(in.values(static_cast<long>(n) * p)); break;
        case 1: y_block = column_ranks(x_block, n, p); break;
        case 2: y_block = x_block; break;
        default: y_block = column_ranks(in.values(static_cast<long>(n) * p), n, p); break;
    }
    const long length = nc > 0 ? nc : 0;
    Vector x = in.values(length), y;
    switch ((header[5] >> 2) & 3) {
        case 0: x = scaled(x); y = scaled(in.values(length)); break;
        case 1: x = column_ranks(x, static_cast<int>(length), 1); y = column_ranks(in.values(length), static_cast<int>(length), 1); break;
        case 2: x = scaled(x); y = x; break;
        default:
            std::fill(x.begin(), x.end(), x.empty() ? 0.0 : x[0]);
            x = scaled(x);
            y = scaled(in.values(length));
            break;
    }

    fuzz_coefficients(x, y, nc);
    if (nc >= 0) {
        // The oracle builds four nd x nd matrices: a prefix of x and y will do.
        const int nd = std::min(nc, 64);
        const double first = in.value(), second = in.value();
        fuzz_two_variable_dcov(Vector(x.begin(), x.begin() + nd), Vector(y.begin(), y.begin() + nd),
                               nd, first, second, in.values(static_cast<long>(nd) * (nd - 1) / 2));
    }
    fuzz_aggregates(x_block, n, p, in.value());
    {
        const double first = in.value(), second = in.value();
        fuzz_dcov_l2(x_block, n, p, first, second);
    }
    {
        oracle::Scan caller{};
        caller.dcov_sum = in.value();
        caller.variance_term = in.value();
        caller.pearson_sum = in.value();
        caller.kendall_sum = in.value();
        caller.spearman_sum = in.value();
        caller.pearson_max = in.value();
        caller.kendall_max = in.value();
        caller.spearman_max = in.value();
        caller.pairs_scanned = static_cast<int>(in.byte()) - 128;
        fuzz_mutual_m(x_block, y_block, n, p, m, caller);
    }
    fuzz_matrices(in, x, std::min(std::max(nc, 0), 48), q, arbitrary_d);
    fuzz_storage(x_block, n, p, extra_rows, extra_columns);
    return 0;
}
