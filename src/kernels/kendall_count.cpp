// Kendall scores: direct enumeration (vectorised), the merge-sort count, and
// the per-variable state of the all-pairs forms, in memory the caller gives.
// See kendall_count.h.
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
#include <string.h>

#include <algorithm>

#include "kernels/bit_exact.h"
#include "kernels/kendall_count.h"
#include "kernels/pair_counts.h"
#include "kernels/vector_target.h"

#if TARNWICK_HAVE_AVX512
#include <immintrin.h>
#endif

namespace tarnwick {
namespace {

constexpr double kCountableBound = 0x1p1022;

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

#define TARNWICK_CONCORDANT_OR_TIED(NAME, ATTRIBUTE, TRAITS)                                \
    ATTRIBUTE int64_t concordant_or_tied_##NAME(const double *x, const double *y, int n) {   \
        return concordant_or_tied<TRAITS::wide, TRAITS::wide_mask>(x, y, n);                 \
    }
TARNWICK_FOR_EACH_TARGET(TARNWICK_CONCORDANT_OR_TIED)
#undef TARNWICK_CONCORDANT_OR_TIED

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

// Below this size the radix sort's counting passes dominate; sort by
// comparison (key, then index: the same order as the stable sort).
Keyed *sort_by_key(Keyed *items, Keyed *spare, uint32_t *counts, int n) {
    if (n >= 1024) return radix_sort(items, spare, counts, n);
    std::sort(items, items + n, [](const Keyed &a, const Keyed &b) {
        return a.key < b.key || (a.key == b.key && a.index < b.index);
    });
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

// Merges the sorted runs src[0, half) and src[half, 2 half) into dst and
// returns the number of pairs (a in the left run, b in the right) with
// a > b.  Each right element b is charged the number of left elements
// strictly greater than it, whichever end emits it:
//   - from the front, b is emitted while the left elements from l on are
//     all > b (a tie takes the left element first), so it is charged half - l;
//   - from the back, b is emitted after exactly the left elements > b have
//     been emitted from the back (a tie takes the right element first).
// Two independent chains (front and back) run together, and with equal runs
// neither end can pass the other's data: after s steps from the front,
// l + (r - half) = s < half, so both reads stay inside their runs; likewise
// from the back.  No bounds checks and no data-dependent branches.
TARNWICK_INLINE uint64_t parity_merge(const uint32_t *src, uint32_t *dst, int half) {
    const uint32_t *l = src, *r = src + half;
    const uint32_t *lb = src + half - 1, *rb = src + 2 * half - 1;
    const uint32_t *const left_end = src + half;
    uint32_t *front = dst, *back = dst + 2 * half - 1;
    uint64_t from_front = 0, from_back = 0;
    // Selections by masks, not branches: the comparisons are unpredictable.
    for (int s = 0; s < half; ++s) {
        const uint32_t vl = *l, vr = *r;
        const uint32_t right = vr < vl ? 1u : 0u, right_mask = 0u - right;
        *front++ = (vr & right_mask) | (vl & ~right_mask);
        from_front += static_cast<uint64_t>(left_end - l) & (uint64_t{0} - right);
        r += right;
        l += 1u - right;
        const uint32_t wl = *lb, wr = *rb;
        const uint32_t left = wl > wr ? 1u : 0u, left_mask = 0u - left;
        *back-- = (wl & left_mask) | (wr & ~left_mask);
        from_back += static_cast<uint64_t>(left_end - 1 - lb) & (uint64_t{0} - (1u - left));
        lb -= left;
        rb -= 1u - left;
    }
    return from_front + from_back;
}

// The general merge of runs src[lo, mid) and src[mid, hi), for the last,
// shorter run of a level.
uint64_t tail_merge(const uint32_t *src, uint32_t *dst, int lo, int mid, int hi) {
    uint64_t inversions = 0;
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
    return inversions;
}

// Insertion sort of short runs counts each element's moves past strictly
// greater ones; the merges then count, for each element of a right run, the
// elements of its left run that are strictly greater.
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
        int lo = 0;
        for (; lo + 2 * width <= n; lo += 2 * width)
            inversions += parity_merge(src + lo, dst + lo, width);
        if (lo < n) inversions += tail_merge(src, dst, lo, std::min(n, lo + width), n);
        std::swap(src, dst);
    }
    return inversions;
}

int64_t score_from_discordant(int n, uint64_t discordant) {
    return observation_pairs(n) - 2 * static_cast<int64_t>(discordant);
}

// ---- Pair bits ------------------------------------------------------------
//
// For observation pair (k, l), l < k, the "greater" bit says x[k] > x[l]
// and the "less" bit x[k] < x[l].  Row k holds its
// k pairs in ceil(k/64) words; unused bits are 0 in both, like a tie.  A pair
// is strictly discordant when one variable has "greater" and the other
// "less".
size_t pair_bit_words(int n) {
    size_t words = 0;
    for (int k = 1; k < n; ++k) words += (static_cast<size_t>(k) + 63) / 64;
    return words;
}

// Words before row k (k >= 1): the sum of ceil(m/64) for m = 1 .. k-1, that
// is 64 (1 + ... + q) + (q + 1) r with k - 1 = 64 q + r.
size_t pair_bit_row_offset(int k) {
    const size_t q = static_cast<size_t>(k - 1) / 64, r = static_cast<size_t>(k - 1) % 64;
    return 64 * (q * (q + 1) / 2) + (q + 1) * r;
}

// Row k of a set of observations: its first k bits.
TARNWICK_INLINE void copy_row(const uint64_t *set, bool complement, int k, uint64_t *row) {
    const size_t words = (static_cast<size_t>(k) + 63) / 64;
    const uint64_t flip = complement ? ~uint64_t{0} : 0;
    for (size_t w = 0; w < words; ++w) row[w] = set[w] ^ flip;
    const unsigned used = static_cast<unsigned>(k) % 64;
    if (used) row[words - 1] &= (uint64_t{1} << used) - 1;
}

// Walks the observations in value order with the set `seen` of those
// already passed: before a group of equal values, `seen` holds exactly the
// observations with smaller values (the "greater" bits of each member's
// row); after adding the group, its complement holds those with larger
// values (the "less" bits).  O(n^2 / 64) word operations.
void fill_pair_bits(const Keyed *sorted, int n, uint64_t *greater, uint64_t *less,
                    uint64_t *seen) {
    memset(seen, 0, ((static_cast<size_t>(n) + 63) / 64) * sizeof(uint64_t));
    int start = 0;
    while (start < n) {
        int end = start + 1;
        while (end < n && sorted[end].key == sorted[start].key) ++end;
        for (int g = start; g < end; ++g) {
            const int k = static_cast<int>(sorted[g].index);
            if (k > 0) copy_row(seen, false, k, greater + pair_bit_row_offset(k));
        }
        for (int g = start; g < end; ++g) {
            const uint32_t k = sorted[g].index;
            seen[k / 64] |= uint64_t{1} << (k % 64);
        }
        for (int g = start; g < end; ++g) {
            const int k = static_cast<int>(sorted[g].index);
            if (k > 0) copy_row(seen, true, k, less + pair_bit_row_offset(k));
        }
        start = end;
    }
}

// The strictly discordant observation pairs D of two variables' pair bits
// or, with kScore, the concordant less the discordant ones, C - D (in 64-bit
// two's complement): C counts the pairs whose "greater" (or "less") bits
// agree.
template <bool kScore>
TARNWICK_INLINE uint64_t pair_bit_count(const uint64_t *gi, const uint64_t *si,
                                        const uint64_t *gj, const uint64_t *sj, size_t words) {
    uint64_t c0 = 0, c1 = 0, s0 = 0, s1 = 0;
    size_t w = 0;
    for (; w + 2 <= words; w += 2) {
        c0 += static_cast<uint64_t>(__builtin_popcountll((gi[w] & sj[w]) | (si[w] & gj[w])));
        c1 += static_cast<uint64_t>(
            __builtin_popcountll((gi[w + 1] & sj[w + 1]) | (si[w + 1] & gj[w + 1])));
        if (kScore) {
            s0 += static_cast<uint64_t>(__builtin_popcountll((gi[w] & gj[w]) | (si[w] & sj[w])));
            s1 += static_cast<uint64_t>(
                __builtin_popcountll((gi[w + 1] & gj[w + 1]) | (si[w + 1] & sj[w + 1])));
        }
    }
    if (w < words) {
        c0 += static_cast<uint64_t>(__builtin_popcountll((gi[w] & sj[w]) | (si[w] & gj[w])));
        if (kScore)
            s0 += static_cast<uint64_t>(__builtin_popcountll((gi[w] & gj[w]) | (si[w] & sj[w])));
    }
    return kScore ? (s0 + s1) - (c0 + c1) : c0 + c1;
}

// The AVX2 target has the popcnt instruction; the baseline counts bits in
// portable code.
#define TARNWICK_DISCORDANT_BITS(NAME, ATTRIBUTE, TRAITS)                                     \
    ATTRIBUTE uint64_t discordant_bits_##NAME(const uint64_t *gi, const uint64_t *si,         \
                                              const uint64_t *gj, const uint64_t *sj,         \
                                              size_t words) {                                 \
        return pair_bit_count<false>(gi, si, gj, sj, words);                                  \
    }                                                                                         \
    ATTRIBUTE uint64_t score_bits_##NAME(const uint64_t *gi, const uint64_t *si,              \
                                         const uint64_t *gj, const uint64_t *sj,              \
                                         size_t words) {                                      \
        return pair_bit_count<true>(gi, si, gj, sj, words);                                   \
    }
TARNWICK_FOR_EACH_TARGET(TARNWICK_DISCORDANT_BITS)
#undef TARNWICK_DISCORDANT_BITS

#if TARNWICK_HAVE_AVX512
// The avx512 target's count where the processor also has VPOPCNTDQ: eight
// words' bits counted per instruction, two vectors of counts in flight.
// Integer counts, so the grouping leaves the total exact.
template <bool kScore>
__attribute__((target("avx2,popcnt,avx512f,avx512dq,avx512bw,avx512vl,avx512vpopcntdq")))
uint64_t pair_bit_count_vpopcnt(const uint64_t *gi, const uint64_t *si, const uint64_t *gj,
                                const uint64_t *sj, size_t words) {
    __m512i c0 = _mm512_setzero_si512(), c1 = _mm512_setzero_si512();
    __m512i s0 = _mm512_setzero_si512(), s1 = _mm512_setzero_si512();
    size_t w = 0;
    for (; w + 16 <= words; w += 16) {
        const __m512i gi0 = _mm512_loadu_si512(gi + w), gi1 = _mm512_loadu_si512(gi + w + 8);
        const __m512i si0 = _mm512_loadu_si512(si + w), si1 = _mm512_loadu_si512(si + w + 8);
        const __m512i gj0 = _mm512_loadu_si512(gj + w), gj1 = _mm512_loadu_si512(gj + w + 8);
        const __m512i sj0 = _mm512_loadu_si512(sj + w), sj1 = _mm512_loadu_si512(sj + w + 8);
        const __m512i a = _mm512_or_si512(_mm512_and_si512(gi0, sj0), _mm512_and_si512(si0, gj0));
        const __m512i b = _mm512_or_si512(_mm512_and_si512(gi1, sj1), _mm512_and_si512(si1, gj1));
        c0 = _mm512_add_epi64(c0, _mm512_popcnt_epi64(a));
        c1 = _mm512_add_epi64(c1, _mm512_popcnt_epi64(b));
        if (kScore) {
            const __m512i e =
                _mm512_or_si512(_mm512_and_si512(gi0, gj0), _mm512_and_si512(si0, sj0));
            const __m512i f =
                _mm512_or_si512(_mm512_and_si512(gi1, gj1), _mm512_and_si512(si1, sj1));
            s0 = _mm512_add_epi64(s0, _mm512_popcnt_epi64(e));
            s1 = _mm512_add_epi64(s1, _mm512_popcnt_epi64(f));
        }
    }
    uint64_t lanes[8], same[8];
    _mm512_storeu_si512(lanes, _mm512_add_epi64(c0, c1));
    _mm512_storeu_si512(same, _mm512_add_epi64(s0, s1));
    uint64_t total = 0;
    for (int l = 0; l < 8; ++l) total += kScore ? same[l] - lanes[l] : lanes[l];
    return total + pair_bit_count<kScore>(gi + w, si + w, gj + w, sj + w, words - w);
}
#endif

// The pair-bit count of `target` (C - D with `score`, else D): on avx512,
// VPOPCNTDQ where present (asked per call).
typedef uint64_t DiscordantBits(const uint64_t *, const uint64_t *, const uint64_t *,
                                const uint64_t *, size_t);
DiscordantBits *discordant_bits_of(Target target, bool score = false) {
#if TARNWICK_HAVE_AVX512
    if (target == Target::avx512 && __builtin_cpu_supports("avx512vpopcntdq"))
        return score ? pair_bit_count_vpopcnt<true> : pair_bit_count_vpopcnt<false>;
#endif
#define TARNWICK_DISCORDANT_BITS_OF(NAME, ATTRIBUTE, TRAITS) \
    if (target == Target::NAME) return score ? score_bits_##NAME : discordant_bits_##NAME;
    TARNWICK_FOR_EACH_TARGET(TARNWICK_DISCORDANT_BITS_OF)
#undef TARNWICK_DISCORDANT_BITS_OF
    return score ? score_bits_baseline : discordant_bits_baseline;
}

// Cap of the pair bits, all variables together: beyond it (or when the
// allocation fails) the merge-sort count is used.  The bits are read in tiles
// that stay in cache (kendall_block), so their total need not.
constexpr size_t kPairBitsBytesCap = sizeof(void *) >= 8 ? size_t{4} << 30 : size_t{256} << 20;

// Tiles of kendall_block: rows of a block in groups of kTileRows, words in
// chunks of kTileWords.  One chunk of a group's bits (kTileRows * 2 *
// kTileWords words, 256 KB) stays in the second-level cache while every
// column's chunk (8 KB) passes it once.
constexpr int kTileRows = kKendallGroupRows;
constexpr size_t kTileWords = 512;

// Whether the pair (i, j) is counted from its pair bits (see the bound above).
TARNWICK_INLINE bool counted_by_bits(const KendallPrepared *prepared, int i, int j) {
    return prepared->countable[i] && prepared->countable[j] &&
           prepared->smallest_gap[i] * prepared->smallest_gap[j] > 0.0;
}

}  // namespace

// ---- Public kernels -------------------------------------------------------

double kendall_from_score(int64_t score, int n) {
    return ((2.0 * static_cast<double>(score)) / static_cast<double>(n)) /
           static_cast<double>(n - 1);
}

int64_t kendall_score_direct(const double *x, const double *y, int n, Target target) {
    if (n < 2) return 0;
    const int64_t c = TARNWICK_DISPATCH(target, concordant_or_tied_, (x, y, n));
    return 2 * c - observation_pairs(n);
}

size_t kendall_sort_scratch_bytes(int n) {
    const size_t un = static_cast<size_t>(n > 0 ? n : 0);
    return 2 * un * sizeof(Keyed) + (3 * un + kBuckets * kDigits) * sizeof(uint32_t);
}

bool kendall_score_sorted(const double *x, const double *y, int n, void *scratch,
                          int64_t *score) {
    if (n < 2 || n > kKendallExactScoreLimit) return false;
    if (!is_countable(x, n) || !is_countable(y, n)) return false;
    const size_t un = static_cast<size_t>(n);
    Keyed *items = static_cast<Keyed *>(scratch);
    uint32_t *ints = reinterpret_cast<uint32_t *>(items + 2 * un);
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
    return agrees;
}

KendallMethod kendall_method_for(int n, int p, KendallMethod method) {
    if (method != KendallMethod::automatic) return method;
    // Pair bits cost about n^2/64 cycles per variable to build and n^2/128
    // per pair; a merge-sort count costs about 8 n log2 n per pair.
    const double dn = static_cast<double>(n), dp = static_cast<double>(p);
    const double pairs = dp * (dp - 1.0) / 2.0;
    const double bits_cost = dp * dn * dn / 64.0 + pairs * dn * dn / 128.0;
    const double sort_cost = dp * 40.0 * dn + pairs * 8.0 * dn * log2(dn);
    const bool fits =
        kendall_pair_bit_words(n) <= kPairBitsBytesCap / (16 * static_cast<size_t>(p));
    return fits && bits_cost < sort_cost ? KendallMethod::pair_bits : KendallMethod::mergesort;
}

size_t kendall_pair_bit_words(int n) { return pair_bit_words(n); }

size_t kendall_variable_scratch_bytes(int n) {
    const size_t un = static_cast<size_t>(n > 0 ? n : 0);
    return 2 * un * sizeof(Keyed) + kBuckets * kDigits * sizeof(uint32_t) +
           ((un + 63) / 64) * sizeof(uint64_t);
}

void kendall_prepare_variable(KendallPrepared *prepared, int v, void *scratch) {
    const int n = prepared->n;
    const size_t un = static_cast<size_t>(n), uv = static_cast<size_t>(v);
    Keyed *items = static_cast<Keyed *>(scratch);
    uint32_t *counts = reinterpret_cast<uint32_t *>(items + 2 * un);
    uint64_t *seen = reinterpret_cast<uint64_t *>(counts + kBuckets * kDigits);
    const double *x = prepared->rows[v];
    prepared->countable[v] = is_countable(x, n) ? 1 : 0;
    prepared->has_ties[v] = 0;
    prepared->smallest_gap[v] = 0.0;
    if (!prepared->countable[v]) return;
    for (size_t t = 0; t < un; ++t) items[t] = Keyed{order_key(x[t]), static_cast<uint32_t>(t)};
    const Keyed *sorted = sort_by_key(items, items + un, counts, n);
    prepared->smallest_gap[v] = smallest_gap_sorted(x, sorted, n);
    uint32_t *rank = prepared->rank + uv * un;
    uint32_t r = 0;
    for (int k = 0; k < n; ++k) {
        if (k > 0 && sorted[k].key != sorted[k - 1].key) ++r;
        rank[sorted[k].index] = r;
    }
    prepared->has_ties[v] = r + 1 < static_cast<uint32_t>(n) ? 1 : 0;
    if (prepared->method == KendallMethod::mergesort) {
        uint32_t *order = prepared->order + uv * un;
        for (int k = 0; k < n; ++k) order[k] = sorted[k].index;
    } else {
        const size_t words = prepared->words_per_variable;
        uint64_t *greater = prepared->bits + uv * 2 * words;
        fill_pair_bits(sorted, n, greater, greater + words, seen);
    }
}

uint64_t kendall_strict_inversions(uint32_t *a, uint32_t *spare, int n) {
    return strict_inversions(a, spare, n);
}

size_t kendall_scratch_words(int n) { return 2 * static_cast<size_t>(n > 0 ? n : 0); }

void kendall_row(const KendallPrepared *prepared, int i, int j_end, double *tau,
                 uint32_t *scratch) {
    const int n = prepared->n;
    const size_t un = static_cast<size_t>(n), ui = static_cast<size_t>(i);
    DiscordantBits *const count_discordant = discordant_bits_of(prepared->target);
    for (int j = 0; j < j_end; ++j) {
        const size_t uj = static_cast<size_t>(j);
        int64_t score;
        if (!counted_by_bits(prepared, i, j)) {
            score = kendall_score_direct(prepared->rows[i], prepared->rows[j], n, prepared->target);
        } else if (prepared->method == KendallMethod::pair_bits) {
            const size_t words = prepared->words_per_variable;
            const uint64_t *gi = prepared->bits + ui * 2 * words, *si = gi + words;
            const uint64_t *gj = prepared->bits + uj * 2 * words, *sj = gj + words;
            const uint64_t discordant = count_discordant(gi, si, gj, sj, words);
            score = score_from_discordant(n, discordant);
        } else {
            // Row j's ranks in row i's order; within a tie of row i, put them
            // in rising order, so that only strictly discordant pairs invert.
            const uint32_t *order = prepared->order + ui * un;
            const uint32_t *rank_i = prepared->rank + ui * un;
            const uint32_t *rank_j = prepared->rank + uj * un;
            uint32_t *sequence = scratch, *spare = scratch + un;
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

void kendall_count_group(const KendallPrepared *prepared, int g_first, int g_end, int min_gap,
                         const int64_t *tied_pairs, double *tau) {
    // Each pair's count is kept as an integer in its own cell of tau.  A
    // count is a sum of whole numbers, so taking the words chunk by chunk
    // gives the count of taking them at once.
    const size_t words = prepared->words_per_variable;
    DiscordantBits *const count_discordant = discordant_bits_of(prepared->target);
    DiscordantBits *const count_score = discordant_bits_of(prepared->target, true);
    size_t cells = 0;
    for (int i = g_first; i < g_end; ++i)
        if (i - min_gap + 1 > 0) cells += static_cast<size_t>(i - min_gap + 1);
    const uint64_t zero = 0;
    for (size_t c = 0; c < cells; ++c) memcpy(tau + c, &zero, sizeof zero);
    for (size_t w0 = 0; w0 < words; w0 += kTileWords) {
        const size_t chunk = words - w0 < kTileWords ? words - w0 : kTileWords;
        for (int j = 0; j <= g_end - 1 - min_gap; ++j) {
            const uint64_t *gj = prepared->bits + static_cast<size_t>(j) * 2 * words + w0;
            double *row = tau;  // row i's cells
            for (int i = g_first; i < g_end; ++i) {
                const int columns = i - min_gap + 1;
                if (columns <= 0) continue;
                const bool counted = tied_pairs ? prepared->countable[i] && prepared->countable[j]
                                                : counted_by_bits(prepared, i, j);
                if (j < columns && counted) {
                    const uint64_t *gi = prepared->bits + static_cast<size_t>(i) * 2 * words + w0;
                    DiscordantBits *const count =
                        tied_pairs && tied_pairs[i] > 0 && tied_pairs[j] > 0 ? count_score
                                                                              : count_discordant;
                    uint64_t sum;
                    memcpy(&sum, row + j, sizeof sum);
                    sum += count(gi, gi + words, gj, gj + words, chunk);
                    memcpy(row + j, &sum, sizeof sum);
                }
                row += columns;
            }
        }
    }
}

void kendall_block(const KendallPrepared *prepared, int i_first, int i_end, int min_gap,
                   double *tau, uint32_t *scratch, ChunkStop *stop) {
    const double rows = i_end > i_first ? static_cast<double>(i_end - i_first) : 1.0;
    if (prepared->method != KendallMethod::pair_bits) {
        for (int i = i_first; i < i_end; ++i) {
            const int columns = i - min_gap + 1;
            if (columns <= 0) continue;
            if (i > i_first && chunk_stop(stop, (i - i_first) / rows)) return;
            kendall_row(prepared, i, columns, tau, scratch);
            tau += columns;
        }
        return;
    }
    const int n = prepared->n;
    for (int g_first = i_first; g_first < i_end; g_first += kTileRows) {
        const int g_end = g_first + kTileRows < i_end ? g_first + kTileRows : i_end;
        if (g_first > i_first && chunk_stop(stop, (g_first - i_first) / rows)) return;
        kendall_count_group(prepared, g_first, g_end, min_gap, nullptr, tau);
        // The coefficients, each cell read as its count before it is
        // written; pairs outside the bound by direct enumeration.
        for (int i = g_first; i < g_end; ++i) {
            const int columns = i - min_gap + 1;
            for (int j = 0; j < columns; ++j) {
                int64_t score;
                if (counted_by_bits(prepared, i, j)) {
                    uint64_t count;
                    memcpy(&count, tau + j, sizeof count);
                    score = score_from_discordant(n, count);
                } else {
                    score = kendall_score_direct(prepared->rows[i], prepared->rows[j], n,
                                                 prepared->target);
                }
                tau[j] = kendall_from_score(score, n);
            }
            if (columns > 0) tau += columns;
        }
    }
}

}  // namespace tarnwick
