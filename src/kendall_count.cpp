// Kendall scores: direct enumeration (vectorised), the merge-sort count, and
// the per-variable preparations of the all-pairs forms.  See
// correlation_kernels.h.
//
// Direct enumeration counts a pair of observations (a, b) as +1 when
//   P = (x[a] - x[b]) * (y[a] - y[b])
// satisfies P >= 0 (ties, -0 and a product that underflows to zero
// included) and as -1 otherwise (a NaN product included).
//
// When the sort-based count agrees.  Call a variable *countable* when every
// value satisfies |v| <= 2^1022 (so it is finite, not NaN).  For two
// countable variables every difference is finite: |x[a] - x[b]| <= 2^1023,
// which is representable, and rounding a representable bound cannot exceed
// it.  A difference of two finite doubles is zero exactly when they are
// equal (gradual underflow: distinct doubles differ by at least 2^-1074).
// Then:
//   - dx or dy zero: P = (+-0) * finite = +-0, so P >= 0 and the pair is +1;
//     this is a tie, in x, in y or in both.
//   - dx, dy of one sign: the exact product is positive; rounded it is
//     positive or +0 (or +Inf), and P >= 0 holds: +1.
//   - dx, dy of opposite signs: the exact product is negative; rounded it is
//     negative (or -Inf), hence -1, unless it underflows to -0, which would
//     count +1.
// So, without underflow, the pair is -1 exactly when x and y are strictly
// discordant, and the score is n(n-1)/2 - 2 D with D the number of strictly
// discordant pairs.  Underflow is excluded by the smallest gaps: let gx be
// the smallest non-zero |fl(x[a] - x[b])|.  Rounding is monotone, so for
// sorted values u < v < w, fl(w - u) >= fl(v - u): gx is attained by two
// neighbours in sorted order and is found in one pass over the sorted values.
// Every non-zero |dx| >= gx and |dy| >= gy, so |dx dy| >= gx gy exactly and,
// by monotone rounding, |fl(dx dy)| >= fl(gx gy).  Hence fl(gx * gy) > 0
// rules out every product underflowing to zero.  (A constant variable has no
// non-zero difference; its gap is +Inf.)  Pairs outside this bound, or with
// a variable that is not countable, are enumerated directly.
//
// Counting D: sort the observations by x and, among equal x, by y.  A pair
// tied in x then has y in non-decreasing order, so the strict inversions of
// the y sequence are exactly the pairs with x[a] < x[b] and y[a] > y[b]:
// D.  A merge sort counts strict inversions (equal elements are taken from
// the left run and add nothing).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bit_exact.h"
#include "correlation_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_X86 1
#if !defined(_WIN32)
#define TARNWICK_AVX2 1
#endif
#endif

#define TARNWICK_INLINE inline __attribute__((always_inline))

namespace tarnwick {
namespace {

typedef double double2 __attribute__((vector_size(16)));
typedef long long int2x64 __attribute__((vector_size(16)));
#if TARNWICK_AVX2
typedef double double4 __attribute__((vector_size(32)));
typedef long long int4x64 __attribute__((vector_size(32)));
#endif

constexpr double kCountableBound = 0x1p1022;

int64_t pair_count(int n) {
    const int64_t m = n;
    return m * (m - 1) / 2;
}

bool is_countable(const double *x, int n) {
    for (int t = 0; t < n; ++t)
        if (!(fabs(x[t]) <= kCountableBound)) return false;
    return true;
}

// ---- Direct enumeration --------------------------------------------------
//
// Counts the pairs with P >= 0; lanes hold separate integer counts (a true
// comparison is -1 in its lane).  The score is 2 C - n(n-1)/2, exact.
template <typename V, typename M>
TARNWICK_INLINE int64_t concordant_or_tied(const double *x, const double *y, int n) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    M count0 = M{}, count1 = M{};
    int64_t tail = 0;
    for (int i = 1; i < n; ++i) {
        const double xi = x[i], yi = y[i];
        int j = 0;
        for (; j + 2 * L <= i; j += 2 * L) {
            V xa, ya, xb, yb;
            memcpy(&xa, x + j, sizeof(V));
            memcpy(&ya, y + j, sizeof(V));
            memcpy(&xb, x + j + L, sizeof(V));
            memcpy(&yb, y + j + L, sizeof(V));
            const V pa = (xi - xa) * (yi - ya);
            const V pb = (xi - xb) * (yi - yb);
            count0 += reinterpret_cast<M>(pa >= 0.0);
            count1 += reinterpret_cast<M>(pb >= 0.0);
        }
        for (; j < i; ++j) {
            const double product = (xi - x[j]) * (yi - y[j]);
            if (product >= 0.0) ++tail;
        }
    }
    int64_t c = tail;
    for (int l = 0; l < L; ++l) c -= count0[l] + count1[l];
    return c;
}

int64_t concordant_or_tied_generic(const double *x, const double *y, int n) {
    return concordant_or_tied<double2, int2x64>(x, y, n);
}

#if TARNWICK_AVX2
__attribute__((target("avx2"))) int64_t concordant_or_tied_avx2(const double *x,
                                                                const double *y, int n) {
    return concordant_or_tied<double4, int4x64>(x, y, n);
}
#endif

// ---- Sorting --------------------------------------------------------------

// A key whose unsigned order is the order of the values, -0 and +0 equal.
TARNWICK_INLINE uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    const uint64_t sign = uint64_t{1} << 63;
    return (b & sign) ? ~b : (b | sign);
}

struct Keyed {
    uint64_t key;
    uint32_t index;
};

constexpr int kDigitBits = 11;
constexpr int kDigits = 6;  // 66 >= 64 bits
constexpr uint32_t kBuckets = 1u << kDigitBits;

// Stable LSD radix sort of items[0..n) by key, using spare[0..n) and the
// kDigits * kBuckets counts; returns whichever of the two arrays holds the
// result.  Digits on which all keys agree are skipped.
Keyed *radix_sort(Keyed *items, Keyed *spare, uint32_t *counts, int n) {
    memset(counts, 0, sizeof(uint32_t) * kBuckets * kDigits);
    for (int t = 0; t < n; ++t) {
        const uint64_t k = items[t].key;
        for (int d = 0; d < kDigits; ++d)
            ++counts[static_cast<uint32_t>(d) * kBuckets +
                     static_cast<uint32_t>((k >> (d * kDigitBits)) & (kBuckets - 1))];
    }
    const uint32_t un = static_cast<uint32_t>(n);
    for (int d = 0; d < kDigits; ++d) {
        uint32_t *c = counts + static_cast<uint32_t>(d) * kBuckets;
        const uint32_t first = static_cast<uint32_t>((items[0].key >> (d * kDigitBits)) &
                                                     (kBuckets - 1));
        if (c[first] == un) continue;
        uint32_t offset = 0;
        for (uint32_t b = 0; b < kBuckets; ++b) {
            const uint32_t here = c[b];
            c[b] = offset;
            offset += here;
        }
        for (int t = 0; t < n; ++t) {
            const uint32_t b =
                static_cast<uint32_t>((items[t].key >> (d * kDigitBits)) & (kBuckets - 1));
            spare[c[b]++] = items[t];
        }
        std::swap(items, spare);
    }
    return items;
}

// Smallest non-zero difference of neighbours in sorted order (+Inf when all
// values are equal): the gap of the bound above.
double smallest_gap_sorted(const double *x, const Keyed *sorted, int n) {
    double gap = INFINITY;
    for (int k = 1; k < n; ++k)
        if (sorted[k].key != sorted[k - 1].key) {
            const double d = x[sorted[k].index] - x[sorted[k - 1].index];
            if (d < gap) gap = d;
        }
    return gap;
}

// ---- Strict inversions by merge sort -----------------------------------

// Insertion sort of short runs counts each element's moves past strictly
// greater ones; the merges then count, for each element taken from the
// right run, the elements of the left run that are strictly greater.
uint64_t strict_inversions(uint32_t *a, uint32_t *spare, int n) {
    constexpr int kRun = 16;
    uint64_t inversions = 0;
    for (int lo = 0; lo < n; lo += kRun) {
        const int hi = std::min(n, lo + kRun);
        for (int i = lo + 1; i < hi; ++i) {
            const uint32_t v = a[i];
            int j = i;
            while (j > lo && a[j - 1] > v) {
                a[j] = a[j - 1];
                --j;
            }
            inversions += static_cast<uint64_t>(i - j);
            a[j] = v;
        }
    }
    uint32_t *src = a, *dst = spare;
    for (int width = kRun; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            const int mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            int l = lo, r = mid, k = lo;
            while (l < mid && r < hi) {
                const uint32_t vl = src[l], vr = src[r];
                const bool right = vr < vl;
                dst[k++] = right ? vr : vl;
                inversions += right ? static_cast<uint64_t>(mid - l) : 0;
                l += right ? 0 : 1;
                r += right ? 1 : 0;
            }
            while (l < mid) dst[k++] = src[l++];
            while (r < hi) dst[k++] = src[r++];
        }
        std::swap(src, dst);
    }
    return inversions;
}

int64_t score_from_discordant(int n, uint64_t discordant) {
    return pair_count(n) - 2 * static_cast<int64_t>(discordant);
}

// ---- Pair bits ------------------------------------------------------------
//
// For observation pair (k, l), l < k, the "greater" bit says x[k] > x[l]
// and the "less" bit x[k] < x[l] (compared by dense rank).  Row k holds its
// k pairs in ceil(k/64) words; unused bits are 0 in both, like a tie.  A pair
// is strictly discordant when one variable has "greater" and the other
// "less".
size_t pair_bit_words(int n) {
    size_t words = 0;
    for (int k = 1; k < n; ++k) words += (static_cast<size_t>(k) + 63) / 64;
    return words;
}

void fill_pair_bits(const uint32_t *rank, int n, uint64_t *greater, uint64_t *less) {
    size_t w = 0;
    for (int k = 1; k < n; ++k) {
        const uint32_t rk = rank[k];
        for (int l0 = 0; l0 < k; l0 += 64) {
            const int l1 = std::min(k, l0 + 64);
            uint64_t g = 0, s = 0;
            for (int l = l0; l < l1; ++l) {
                g |= static_cast<uint64_t>(rank[l] < rk) << (l - l0);
                s |= static_cast<uint64_t>(rank[l] > rk) << (l - l0);
            }
            greater[w] = g;
            less[w] = s;
            ++w;
        }
    }
}

TARNWICK_INLINE uint64_t discordant_bits(const uint64_t *gi, const uint64_t *si,
                                         const uint64_t *gj, const uint64_t *sj, size_t words) {
    uint64_t c0 = 0, c1 = 0;
    size_t w = 0;
    for (; w + 2 <= words; w += 2) {
        c0 += static_cast<uint64_t>(__builtin_popcountll((gi[w] & sj[w]) | (si[w] & gj[w])));
        c1 += static_cast<uint64_t>(
            __builtin_popcountll((gi[w + 1] & sj[w + 1]) | (si[w + 1] & gj[w + 1])));
    }
    if (w < words)
        c0 += static_cast<uint64_t>(__builtin_popcountll((gi[w] & sj[w]) | (si[w] & gj[w])));
    return c0 + c1;
}

uint64_t discordant_bits_generic(const uint64_t *gi, const uint64_t *si, const uint64_t *gj,
                                 const uint64_t *sj, size_t words) {
    return discordant_bits(gi, si, gj, sj, words);
}

#if TARNWICK_X86
__attribute__((target("popcnt"))) uint64_t discordant_bits_popcnt(const uint64_t *gi,
                                                                  const uint64_t *si,
                                                                  const uint64_t *gj,
                                                                  const uint64_t *sj,
                                                                  size_t words) {
    return discordant_bits(gi, si, gj, sj, words);
}
#endif

// Working-set cap of the pair bits, all variables together.
constexpr size_t kPairBitsBytesCap = size_t{48} << 20;

}  // namespace

// ---- Public kernels -------------------------------------------------------

double kendall_from_score(int64_t score, int n) {
    return ((2.0 * static_cast<double>(score)) / static_cast<double>(n)) /
           static_cast<double>(n - 1);
}

int64_t kendall_score_direct(const double *x, const double *y, int n, VectorUnit unit) {
    if (n < 2) return 0;
    int64_t c;
    (void)unit;
#if TARNWICK_AVX2
    if (unit == VectorUnit::best && __builtin_cpu_supports("avx2"))
        c = concordant_or_tied_avx2(x, y, n);
    else
#endif
        c = concordant_or_tied_generic(x, y, n);
    return 2 * c - pair_count(n);
}

bool kendall_score_mergesort(const double *x, const double *y, int n, int64_t *score) {
    if (n < 2 || n > kKendallExactScoreLimit) return false;
    if (!is_countable(x, n) || !is_countable(y, n)) return false;
    const size_t un = static_cast<size_t>(n);
    Keyed *items = static_cast<Keyed *>(malloc(2 * un * sizeof(Keyed)));
    uint32_t *ints = static_cast<uint32_t *>(
        malloc((3 * un + kBuckets * kDigits) * sizeof(uint32_t)));
    if (items == nullptr || ints == nullptr) {
        free(items);
        free(ints);
        return false;
    }
    uint32_t *rank_y = ints, *sequence = ints + un, *spare = ints + 2 * un;
    uint32_t *counts = ints + 3 * un;
    // y order and y's dense ranks.
    for (size_t t = 0; t < un; ++t) items[t] = Keyed{order_key(y[t]), static_cast<uint32_t>(t)};
    Keyed *by_y = radix_sort(items, items + un, counts, n);
    const double gap_y = smallest_gap_sorted(y, by_y, n);
    uint32_t rank = 0;
    for (int k = 0; k < n; ++k) {
        if (k > 0 && by_y[k].key != by_y[k - 1].key) ++rank;
        rank_y[by_y[k].index] = rank;
    }
    // A stable sort by x of the y order: observations by x, then by y.
    Keyed *other = by_y == items ? items + un : items;
    for (int k = 0; k < n; ++k) {
        const uint32_t t = by_y[k].index;
        other[k] = Keyed{order_key(x[t]), t};
    }
    Keyed *by_xy = radix_sort(other, by_y, counts, n);
    const double gap_x = smallest_gap_sorted(x, by_xy, n);
    const bool agrees = gap_x * gap_y > 0.0;
    if (agrees) {
        for (int k = 0; k < n; ++k) sequence[k] = rank_y[by_xy[k].index];
        *score = score_from_discordant(n, strict_inversions(sequence, spare, n));
    }
    free(items);
    free(ints);
    return agrees;
}

void kendall_release(KendallPrepared *prepared) {
    free(prepared->countable);
    free(prepared->smallest_gap);
    free(prepared->order);
    free(prepared->rank);
    free(prepared->has_ties);
    free(prepared->bits);
    free(prepared->scratch);
    prepared->countable = nullptr;
    prepared->smallest_gap = nullptr;
    prepared->order = nullptr;
    prepared->rank = nullptr;
    prepared->has_ties = nullptr;
    prepared->bits = nullptr;
    prepared->scratch = nullptr;
}

bool kendall_prepare(const double *const *rows, int n, int p, KendallMethod method,
                     KendallPrepared *prepared, VectorUnit unit) {
    memset(prepared, 0, sizeof *prepared);
    prepared->unit = unit;
    prepared->rows = rows;
    prepared->n = n;
    prepared->p = p;
    if (n < 2 || n > kKendallExactScoreLimit || p < 1) return false;
    const size_t un = static_cast<size_t>(n), up = static_cast<size_t>(p);
    const size_t words = pair_bit_words(n);
    if (method == KendallMethod::automatic) {
        // Pair bits cost about n^2/32 cycles per variable to build and n^2/128
        // per pair; a merge-sort count costs about 8 n log2 n per pair.
        const double dn = static_cast<double>(n), dp = static_cast<double>(p);
        const double pairs = dp * (dp - 1.0) / 2.0;
        const double bits_cost = dp * dn * dn / 32.0 + pairs * dn * dn / 128.0;
        const double sort_cost = dp * 40.0 * dn + pairs * 8.0 * dn * log2(dn);
        const bool fits = words <= kPairBitsBytesCap / (16 * up);
        method = fits && bits_cost < sort_cost ? KendallMethod::pair_bits
                                               : KendallMethod::mergesort;
    }
    prepared->method = method;
    prepared->countable = static_cast<unsigned char *>(malloc(up));
    prepared->has_ties = static_cast<unsigned char *>(malloc(up));
    prepared->smallest_gap = static_cast<double *>(malloc(up * sizeof(double)));
    prepared->rank = static_cast<uint32_t *>(malloc(up * un * sizeof(uint32_t)));
    prepared->scratch = static_cast<uint32_t *>(malloc(2 * un * sizeof(uint32_t)));
    Keyed *items = static_cast<Keyed *>(malloc(2 * un * sizeof(Keyed)));
    uint32_t *counts = static_cast<uint32_t *>(malloc(kBuckets * kDigits * sizeof(uint32_t)));
    bool ok = prepared->countable && prepared->has_ties && prepared->smallest_gap &&
              prepared->rank && prepared->scratch && items && counts;
    if (ok && method == KendallMethod::mergesort) {
        prepared->order = static_cast<uint32_t *>(malloc(up * un * sizeof(uint32_t)));
        ok = prepared->order != nullptr;
    }
    if (ok && method == KendallMethod::pair_bits) {
        prepared->words_per_variable = words;
        prepared->bits = static_cast<uint64_t *>(malloc(up * 2 * words * sizeof(uint64_t)));
        ok = prepared->bits != nullptr;
    }
    if (!ok) {
        free(items);
        free(counts);
        kendall_release(prepared);
        return false;
    }
    for (int v = 0; v < p; ++v) {
        const double *x = rows[v];
        const size_t uv = static_cast<size_t>(v);
        prepared->countable[v] = is_countable(x, n) ? 1 : 0;
        prepared->has_ties[v] = 0;
        prepared->smallest_gap[v] = 0.0;
        if (!prepared->countable[v]) continue;
        for (size_t t = 0; t < un; ++t) items[t] = Keyed{order_key(x[t]), static_cast<uint32_t>(t)};
        const Keyed *sorted = radix_sort(items, items + un, counts, n);
        prepared->smallest_gap[v] = smallest_gap_sorted(x, sorted, n);
        uint32_t *rank = prepared->rank + uv * un;
        uint32_t r = 0;
        for (int k = 0; k < n; ++k) {
            if (k > 0 && sorted[k].key != sorted[k - 1].key) ++r;
            rank[sorted[k].index] = r;
        }
        prepared->has_ties[v] = r + 1 < static_cast<uint32_t>(n) ? 1 : 0;
        if (method == KendallMethod::mergesort) {
            uint32_t *order = prepared->order + uv * un;
            for (int k = 0; k < n; ++k) order[k] = sorted[k].index;
        } else {
            uint64_t *greater = prepared->bits + uv * 2 * words;
            fill_pair_bits(rank, n, greater, greater + words);
        }
    }
    free(items);
    free(counts);
    return true;
}

void kendall_row(KendallPrepared *prepared, int i, int j_end, double *tau) {
    const int n = prepared->n;
    const size_t un = static_cast<size_t>(n), ui = static_cast<size_t>(i);
#if TARNWICK_X86
    const bool popcnt =
        prepared->unit == VectorUnit::best && __builtin_cpu_supports("popcnt");
#endif
    for (int j = 0; j < j_end; ++j) {
        const size_t uj = static_cast<size_t>(j);
        const bool fast = prepared->countable[i] && prepared->countable[j] &&
                          prepared->smallest_gap[i] * prepared->smallest_gap[j] > 0.0;
        int64_t score;
        if (!fast) {
            score = kendall_score_direct(prepared->rows[i], prepared->rows[j], n, prepared->unit);
        } else if (prepared->method == KendallMethod::pair_bits) {
            const size_t words = prepared->words_per_variable;
            const uint64_t *gi = prepared->bits + ui * 2 * words, *si = gi + words;
            const uint64_t *gj = prepared->bits + uj * 2 * words, *sj = gj + words;
            uint64_t discordant;
#if TARNWICK_X86
            if (popcnt)
                discordant = discordant_bits_popcnt(gi, si, gj, sj, words);
            else
#endif
                discordant = discordant_bits_generic(gi, si, gj, sj, words);
            score = score_from_discordant(n, discordant);
        } else {
            // Row j's ranks in row i's order; within a tie of row i, put them
            // in rising order, so that only strictly discordant pairs invert.
            const uint32_t *order = prepared->order + ui * un;
            const uint32_t *rank_i = prepared->rank + ui * un;
            const uint32_t *rank_j = prepared->rank + uj * un;
            uint32_t *sequence = prepared->scratch, *spare = prepared->scratch + un;
            for (int k = 0; k < n; ++k) sequence[k] = rank_j[order[k]];
            if (prepared->has_ties[i]) {
                int start = 0;
                for (int k = 1; k <= n; ++k)
                    if (k == n || rank_i[order[k]] != rank_i[order[start]]) {
                        if (k - start > 1) std::sort(sequence + start, sequence + k);
                        start = k;
                    }
            }
            score = score_from_discordant(n, strict_inversions(sequence, spare, n));
        }
        tau[j] = kendall_from_score(score, n);
    }
}

}  // namespace tarnwick
