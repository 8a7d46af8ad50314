// Kernels for the sums of products of U-centred distance entries.
//
// Each kernel body is written once, on 4-lane vectors of the GNU vector
// extension (gcc and clang lower them to SSE2, AVX or NEON as the target
// allows), and compiled twice: for the baseline target and, on x86-64, with
// AVX2 enabled, chosen at run time.  Never with FMA: every product is rounded
// before it is added.  A lane computes exactly what the scalar expression
// computes, so both forms give the same bits.
//
// Where a lane holds one running sum, it adds its terms in cell order; no sum
// is ever split or reassociated.
#include "kernels/dcov_centred_sums.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kernels/bit_exact.h"

// No function here takes or returns a 32-byte vector by value: with and
// without AVX such a function has different calling conventions (gcc's
// -Wpsabi notes), and every kernel is compiled both ways.  The one-line vector
// operations are macros; the larger pieces take vectors by reference and
// write their result through one.

#if TARNWICK_HAVE_AVX2
#include <immintrin.h>
#endif

namespace tarnwick {
namespace dcov {
namespace {

// The same vectors at any double's alignment, allowed to alias doubles.
typedef double double4_unaligned __attribute__((vector_size(32), aligned(8), may_alias));
typedef double double8_unaligned __attribute__((vector_size(64), aligned(8), may_alias));

constexpr long long kMagnitudeBits = 0x7fffffffffffffffLL;
typedef long long int8x64 __attribute__((vector_size(64)));

#define load4(p) (*reinterpret_cast<const double4_unaligned *>(p))
#define store4(p, v) (*reinterpret_cast<double4_unaligned *>(p) = (v))
#define load8(p) (*reinterpret_cast<const double8_unaligned *>(p))
#define store8(p, v) (*reinterpret_cast<double8_unaligned *>(p) = (v))
// x is evaluated four times: pass a plain value.
#define splat(x) (double4{(x), (x), (x), (x)})
// fabs lane by lane: clears the sign bit, as fabs does.
#define vabs(v) \
    ((double4)((int4x64)(v) & int4x64{kMagnitudeBits, kMagnitudeBits, kMagnitudeBits, kMagnitudeBits}))
#define vabs8(v)                                                                                \
    ((double8)((int8x64)(v) & int8x64{kMagnitudeBits, kMagnitudeBits, kMagnitudeBits, kMagnitudeBits, \
                                      kMagnitudeBits, kMagnitudeBits, kMagnitudeBits, kMagnitudeBits}))

TARNWICK_INLINE int min_int(int a, int b) { return a < b ? a : b; }

// The defined distance: sqrt of the rounded square of the difference.
TARNWICK_INLINE double distance(double a, double b) {
    const double d = a - b;
    return sqrt(d * d);
}

// Distances of observation k to observations l..l+3.  Plain variables take
// fabs of the difference, which equals the defined distance for them
// (distances_are_plain); the others take the defined form lane by lane.
template <bool Plain>
TARNWICK_INLINE void distances4(double4 &d, const double *x, const double4 &xk, int k, int l) {
    if (Plain) {
        d = vabs(xk - load4(x + l));
        return;
    }
    d = double4{distance(x[k], x[l]), distance(x[k], x[l + 1]), distance(x[k], x[l + 2]),
            distance(x[k], x[l + 3])};
}

// ---------------------------------------------------------------------------
// Row sums.  r_i adds |x_i - x_j| for j = 0..n-1 in order, from +0.  Lanes are
// rows: 24 rows advance together, each lane its own row's running sum.  The
// diagonal term |x_i - x_i| is +0 for the finite values of a plain variable,
// and adding +0 to a sum of non-negative terms started at +0 changes nothing,
// so the diagonal needs no special case.
TARNWICK_INLINE void row_sums_plain_body(const double *x, int n, const double *padded,
                                     double *sums) {
    for (int i0 = 0; i0 < n; i0 += 24) {
        const double *xi = padded + i0;
        const double4 x0 = load4(xi), x1 = load4(xi + 4), x2 = load4(xi + 8);
        const double4 x3 = load4(xi + 12), x4 = load4(xi + 16), x5 = load4(xi + 20);
        double4 s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {};
        for (int j = 0; j < n; ++j) {
            const double4 xj = splat(x[j]);
            s0 = s0 + vabs(x0 - xj);
            s1 = s1 + vabs(x1 - xj);
            s2 = s2 + vabs(x2 - xj);
            s3 = s3 + vabs(x3 - xj);
            s4 = s4 + vabs(x4 - xj);
            s5 = s5 + vabs(x5 - xj);
        }
        double out[24];
        store4(out, s0);
        store4(out + 4, s1);
        store4(out + 8, s2);
        store4(out + 12, s3);
        store4(out + 16, s4);
        store4(out + 20, s5);
        const int rows = min_int(24, n - i0);
        for (int r = 0; r < rows; ++r) sums[i0 + r] = out[r];
    }
}

// Any variable: the defined distance, the diagonal skipped (it is 0 in the
// matrix form; here x_i - x_i may be NaN).
void row_sums_general(const double *x, int n, double *sums) {
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int j = 0; j < n; ++j)
            if (j != i) s = s + distance(x[i], x[j]);
        sums[i] = s;
    }
}

// ---------------------------------------------------------------------------
// Two variables (dCOV_new, dCOV_new_m).  Cells are taken four at a time along
// l; the centred entries and products are formed lane by lane, then each
// running sum takes the four products in l order.  The sums are bound by the
// latency of their own additions; the lane work runs beside them.
template <bool Plain>
TARNWICK_INLINE void centred4(double4 &e, const Centring &c, const double4 &xk, const double4 &mk, const double4 &g,
                          int k, int l) {
    double4 d;
    distances4<Plain>(d, c.x, xk, k, l);
    e = ((d - load4(c.row_means + l)) - mk) + g;
}

TARNWICK_INLINE double centred1(const Centring &c, int k, int l) {
    return ((distance(c.x[k], c.x[l]) - c.row_means[l]) - c.row_means[k]) + c.grand_mean;
}

template <bool Plain>
TARNWICK_INLINE void sums_of_two_body(const Centring &a, const Centring &b, int n, double *out) {
    double s_ab = 0.0, s_aa = 0.0, s_bb = 0.0;
    const double4 ga = splat(a.grand_mean), gb = splat(b.grand_mean);
    for (int k = 1; k < n; ++k) {
        const double4 xk = splat(a.x[k]), mk = splat(a.row_means[k]);
        const double4 yk = splat(b.x[k]), nk = splat(b.row_means[k]);
        int l = 0;
        for (; l + 4 <= k; l += 4) {
            double4 ea, eb;
            centred4<Plain>(ea, a, xk, mk, ga, k, l);
            centred4<Plain>(eb, b, yk, nk, gb, k, l);
            const double4 pab = ea * eb, paa = ea * ea, pbb = eb * eb;
            for (int t = 0; t < 4; ++t) {
                s_ab = s_ab + pab[t];
                s_aa = s_aa + paa[t];
                s_bb = s_bb + pbb[t];
            }
        }
        for (; l < k; ++l) {
            const double ea = centred1(a, k, l), eb = centred1(b, k, l);
            s_ab = s_ab + ea * eb;
            s_aa = s_aa + ea * ea;
            s_bb = s_bb + eb * eb;
        }
    }
    out[0] = s_ab;
    out[1] = s_aa;
    out[2] = s_bb;
}

// Each cell's product goes into its accumulator cell (independent cells, so
// four at a time) and into the one running sum, in cell order.
template <bool Plain>
TARNWICK_INLINE double accumulate_two_body(const Centring &a, const Centring &b, int n,
                                       double *cells) {
    double s_ab = 0.0;
    const double4 ga = splat(a.grand_mean), gb = splat(b.grand_mean);
    double *row = cells;  // cell (k, 0) of packed index k(k-1)/2
    for (int k = 1; k < n; ++k) {
        const double4 xk = splat(a.x[k]), mk = splat(a.row_means[k]);
        const double4 yk = splat(b.x[k]), nk = splat(b.row_means[k]);
        int l = 0;
        for (; l + 4 <= k; l += 4) {
            double4 ea, eb;
            centred4<Plain>(ea, a, xk, mk, ga, k, l);
            centred4<Plain>(eb, b, yk, nk, gb, k, l);
            const double4 product = ea * eb;
            store4(row + l, load4(row + l) + product);
            for (int t = 0; t < 4; ++t) s_ab = s_ab + product[t];
        }
        for (; l < k; ++l) {
            const double product = centred1(a, k, l) * centred1(b, k, l);
            row[l] = row[l] + product;
            s_ab = s_ab + product;
        }
        row += k;
    }
    return s_ab;
}

// ---------------------------------------------------------------------------
// Many variables.  A chunk of cells is centred for four variables at a time
// (lanes are the variables of a panel), then the Gram kernel advances the
// running sums S_ij of 8 x 4 pairs per chunk cell: 32 independent sums, each
// one lane of one register, each adding its products in cell order.
//
// The chunk's values and means of a panel are two runs of about 8 KB (at
// n = 500) in arrays far larger than the caches, so the first lines of each
// run miss; ahead_values and ahead_means, when given, are the next panel's,
// whose lines at the same cells are fetched while this panel is centred.
// Cell c's four entries go to out + Stride c: Stride 4 packs a panel's cells,
// Stride 8 leaves room for a second panel's beside them.
template <bool Plain, int Stride>
TARNWICK_INLINE void centre_panel_body(const double *values, const double *means, const double *g4,
                                   CellCursor cursor, int count, double *out,
                                   const double *ahead_values, const double *ahead_means) {
    const double4 g = load4(g4);
    int k = cursor.k, l = cursor.l, c = 0;
    while (c < count) {
        const int segment = min_int(k - l, count - c);
        const double4 xk = load4(values + 4 * k), mk = load4(means + 4 * k);
        int t = 0;
        if (Plain) {
            // Two cells (k, j), (k, j + 1) of the panel lie side by side: one
            // eight-lane vector each for the values, the means and the
            // entries, the same operations lane by lane.
            const double8 xk2 = __builtin_shufflevector(xk, xk, 0, 1, 2, 3, 0, 1, 2, 3);
            const double8 mk2 = __builtin_shufflevector(mk, mk, 0, 1, 2, 3, 0, 1, 2, 3);
            const double8 g2 = __builtin_shufflevector(g, g, 0, 1, 2, 3, 0, 1, 2, 3);
            for (; t + 2 <= segment; t += 2) {
                const int j = l + t;
                if (ahead_values) {
                    __builtin_prefetch(ahead_values + 4 * j);
                    __builtin_prefetch(ahead_means + 4 * j);
                }
                const double8 d = vabs8(xk2 - load8(values + 4 * j));
                const double8 e = ((d - load8(means + 4 * j)) - mk2) + g2;
                if (Stride == 4) {
                    store8(out + 4 * (c + t), e);
                } else {
                    store4(out + Stride * (c + t), __builtin_shufflevector(e, e, 0, 1, 2, 3));
                    store4(out + Stride * (c + t + 1), __builtin_shufflevector(e, e, 4, 5, 6, 7));
                }
            }
        }
        for (; t < segment; ++t) {
            const int j = l + t;
            double4 d = {};
            if (Plain) {
                d = vabs(xk - load4(values + 4 * j));
            } else {
                for (int w = 0; w < 4; ++w) d[w] = distance(values[4 * k + w], values[4 * j + w]);
            }
            store4(out + Stride * (c + t), ((d - load4(means + 4 * j)) - mk) + g);
        }
        c += segment;
        l += segment;
        if (l == k) {
            ++k;
            l = 0;
        }
    }
}

// Panels [panel_begin, panel_end) into chunk panels 0, 1, ...  With Stride
// 8 (panel_begin even) two neighbouring panels share the room of two chunk
// panels, cell by cell: panel q's cell c at pair (q - panel_begin) / 2,
// doubles 8 c + 4 ((q - panel_begin) % 2) .. + 3, so that a cell's eight
// entries of the pair are one eight-lane vector.
template <int Stride = 4>
TARNWICK_INLINE void centre_panel_range_body(const Panels &panels, int panel_begin, int panel_end,
                                         CellCursor cursor, int count, double *chunk) {
    for (int q = panel_begin; q < panel_end; ++q) {
        const size_t base = static_cast<size_t>(q) * static_cast<size_t>(panels.n) * 4;
        const size_t at = static_cast<size_t>(q - panel_begin);
        double *out = Stride == 4 ? chunk + at * kChunkCells * 4
                                  : chunk + at / 2 * 2 * kChunkCells * 4 + 4 * (at % 2);
        const size_t next = base + static_cast<size_t>(panels.n) * 4;
        const bool ahead = q + 1 < panel_end;
        if (panels.plain[q])
            centre_panel_body<true, Stride>(panels.values + base, panels.row_means + base,
                                    panels.grand_mean + 4 * q, cursor, count, out,
                                    ahead ? panels.values + next : nullptr,
                                    ahead ? panels.row_means + next : nullptr);
        else
            centre_panel_body<false, Stride>(panels.values + base, panels.row_means + base,
                                     panels.grand_mean + 4 * q, cursor, count, out, nullptr,
                                     nullptr);
    }
}

// S[r][w] is the running sum of pair (i0 + r, j0 + w); over the chunk each
// takes A_{i0+r}[c] * A_{j0+w}[c] for c = 0..count-1 in order.
//
// The kernel broadcasts eight values per cell that lie side by side in
// memory.  Left to itself gcc loads them as vectors and permutes lanes, and
// the permutes, not the arithmetic, then bound the kernel; a broadcast from
// memory costs only a load.  So gcc's AVX2 tile says so with the intrinsic,
// which may only appear in a function compiled for AVX2: the loop is written
// once as a macro and each tile is a function of its own target, taking only
// pointers.  clang keeps the broadcasts as written.
#define DCOV_GRAM_TILE(NAME, ATTRIBUTE, BROADCAST)                                            \
    ATTRIBUTE void NAME(const double *i_low, const double *i_high, const double *j_panel,     \
                        int count, double *gram, int stride) {                                \
        double4 s0 = load4(gram), s1 = load4(gram + stride), s2 = load4(gram + 2 * stride);       \
        double4 s3 = load4(gram + 3 * stride), s4 = load4(gram + 4 * stride);                     \
        double4 s5 = load4(gram + 5 * stride), s6 = load4(gram + 6 * stride);                     \
        double4 s7 = load4(gram + 7 * stride);                                                    \
        _Pragma("GCC unroll 2") for (int c = 0; c < count; ++c) {                             \
            const double4 b = load4(j_panel + 4 * c);                                             \
            const double *a = i_low + 4 * c;                                                  \
            const double *e = i_high + 4 * c;                                                 \
            s0 = s0 + BROADCAST(a + 0) * b;                                                   \
            s1 = s1 + BROADCAST(a + 1) * b;                                                   \
            s2 = s2 + BROADCAST(a + 2) * b;                                                   \
            s3 = s3 + BROADCAST(a + 3) * b;                                                   \
            s4 = s4 + BROADCAST(e + 0) * b;                                                   \
            s5 = s5 + BROADCAST(e + 1) * b;                                                   \
            s6 = s6 + BROADCAST(e + 2) * b;                                                   \
            s7 = s7 + BROADCAST(e + 3) * b;                                                   \
        }                                                                                     \
        store4(gram, s0);                                                                     \
        store4(gram + stride, s1);                                                            \
        store4(gram + 2 * stride, s2);                                                        \
        store4(gram + 3 * stride, s3);                                                        \
        store4(gram + 4 * stride, s4);                                                        \
        store4(gram + 5 * stride, s5);                                                        \
        store4(gram + 6 * stride, s6);                                                        \
        store4(gram + 7 * stride, s7);                                                        \
    }

// With thirty-two registers of eight lanes, one tile is the 8 x 8 pairs of
// the block's rows against two neighbouring column panels (q, q + 1), whose
// entries the chunk holds cell by cell side by side (centre_panel_range_body
// with Stride 8; the rows' likewise, i_high = i_low + 4): lanes 0-3 of s_r
// are pairs (i0 + r, 4q + w), lanes 4-7 pairs (i0 + r, 4q + 4 + w), and
// those eight sums are contiguous in the band's row.  A cell's column
// entries are one load, where two panels a chunk panel apart took two loads
// and a lane insert among the multiplies and adds.  Each lane is still one
// pair's sum in cell order.
#define DCOV_GRAM_TILE8(NAME, ATTRIBUTE)                                                      \
    ATTRIBUTE void NAME(const double *i_low, const double *i_high, const double *j_panel,     \
                        int count, double *gram, int stride) {                                \
        __m512d s0 = _mm512_loadu_pd(gram), s1 = _mm512_loadu_pd(gram + stride);              \
        __m512d s2 = _mm512_loadu_pd(gram + 2 * stride), s3 = _mm512_loadu_pd(gram + 3 * stride); \
        __m512d s4 = _mm512_loadu_pd(gram + 4 * stride), s5 = _mm512_loadu_pd(gram + 5 * stride); \
        __m512d s6 = _mm512_loadu_pd(gram + 6 * stride), s7 = _mm512_loadu_pd(gram + 7 * stride); \
        _Pragma("GCC unroll 2") for (int c = 0; c < count; ++c) {                             \
            const __m512d b = _mm512_loadu_pd(j_panel + 8 * c);                              \
            const double *a = i_low + 8 * c;                                                  \
            const double *e = i_high + 8 * c;                                                 \
            s0 = _mm512_add_pd(s0, _mm512_mul_pd(_mm512_set1_pd(a[0]), b));                   \
            s1 = _mm512_add_pd(s1, _mm512_mul_pd(_mm512_set1_pd(a[1]), b));                   \
            s2 = _mm512_add_pd(s2, _mm512_mul_pd(_mm512_set1_pd(a[2]), b));                   \
            s3 = _mm512_add_pd(s3, _mm512_mul_pd(_mm512_set1_pd(a[3]), b));                   \
            s4 = _mm512_add_pd(s4, _mm512_mul_pd(_mm512_set1_pd(e[0]), b));                   \
            s5 = _mm512_add_pd(s5, _mm512_mul_pd(_mm512_set1_pd(e[1]), b));                   \
            s6 = _mm512_add_pd(s6, _mm512_mul_pd(_mm512_set1_pd(e[2]), b));                   \
            s7 = _mm512_add_pd(s7, _mm512_mul_pd(_mm512_set1_pd(e[3]), b));                   \
        }                                                                                     \
        _mm512_storeu_pd(gram, s0);                                                           \
        _mm512_storeu_pd(gram + stride, s1);                                                  \
        _mm512_storeu_pd(gram + 2 * stride, s2);                                              \
        _mm512_storeu_pd(gram + 3 * stride, s3);                                              \
        _mm512_storeu_pd(gram + 4 * stride, s4);                                              \
        _mm512_storeu_pd(gram + 5 * stride, s5);                                              \
        _mm512_storeu_pd(gram + 6 * stride, s6);                                              \
        _mm512_storeu_pd(gram + 7 * stride, s7);                                              \
    }

// Two such tiles side by side: the 8 x 16 pairs of the block's rows against
// the column panels q .. q + 3, whose two chunk pairs of panels are
// j_panel and j_next.  Sixteen running sums in registers take two column
// loads and eight broadcasts per cell for sixteen products, where the 8 x 8
// tile takes one and eight for eight: about half the loads per product, and
// a tenth more products per cycle in a standalone loop.  Each lane is still
// one pair's sum in cell order.
#define DCOV_GRAM_TILE16(NAME, ATTRIBUTE)                                                     \
    ATTRIBUTE void NAME(const double *i_low, const double *i_high, const double *j_panel,     \
                        const double *j_next, int count, double *gram, int stride) {          \
        __m512d s[16];                                                                        \
        _Pragma("GCC unroll 8") for (int r = 0; r < 8; ++r) {                                 \
            s[2 * r] = _mm512_loadu_pd(gram + r * stride);                                    \
            s[2 * r + 1] = _mm512_loadu_pd(gram + r * stride + 8);                            \
        }                                                                                     \
        for (int c = 0; c < count; ++c) {                                                     \
            const __m512d b = _mm512_loadu_pd(j_panel + 8 * c);                               \
            const __m512d d = _mm512_loadu_pd(j_next + 8 * c);                                \
            const double *a = i_low + 8 * c;                                                  \
            const double *e = i_high + 8 * c;                                                 \
            _Pragma("GCC unroll 8") for (int r = 0; r < 8; ++r) {                             \
                const __m512d x = _mm512_set1_pd(r < 4 ? a[r] : e[r - 4]);                    \
                s[2 * r] = _mm512_add_pd(s[2 * r], _mm512_mul_pd(x, b));                      \
                s[2 * r + 1] = _mm512_add_pd(s[2 * r + 1], _mm512_mul_pd(x, d));              \
            }                                                                                 \
        }                                                                                     \
        _Pragma("GCC unroll 8") for (int r = 0; r < 8; ++r) {                                 \
            _mm512_storeu_pd(gram + r * stride, s[2 * r]);                                    \
            _mm512_storeu_pd(gram + r * stride + 8, s[2 * r + 1]);                            \
        }                                                                                     \
    }

// Each target's tile (DCOV_TILE_<name>) and the column panels one tile
// covers (DCOV_TILE_PANELS_<name>); a wide tile of twice as many panels
// (DCOV_WIDE_TILE_<name>) where the registers hold its sums, or none.
#define DCOV_BROADCAST_baseline(p) splat(*(p))
#if defined(__clang__)
#define DCOV_BROADCAST_avx2(p) splat(*(p))
#else
#define DCOV_BROADCAST_avx2(p) ((double4)_mm256_broadcast_sd(p))
#endif
#define DCOV_TILE_baseline(NAME, ATTRIBUTE) DCOV_GRAM_TILE(NAME, ATTRIBUTE, DCOV_BROADCAST_baseline)
#define DCOV_TILE_avx2(NAME, ATTRIBUTE) DCOV_GRAM_TILE(NAME, ATTRIBUTE, DCOV_BROADCAST_avx2)
#define DCOV_TILE_avx512(NAME, ATTRIBUTE) DCOV_GRAM_TILE8(NAME, ATTRIBUTE)
#define DCOV_TILE_PANELS_baseline 1
#define DCOV_TILE_PANELS_avx2 1
#define DCOV_TILE_PANELS_avx512 2
// The doubles from one cell's entries of a chunk panel to the next cell's.
#define DCOV_CELL_STRIDE_baseline 4
#define DCOV_CELL_STRIDE_avx2 4
#define DCOV_CELL_STRIDE_avx512 8
#define DCOV_WIDE_TILE_DEFINE_baseline(NAME, ATTRIBUTE)
#define DCOV_WIDE_TILE_DEFINE_avx2(NAME, ATTRIBUTE)
#define DCOV_WIDE_TILE_DEFINE_avx512(NAME, ATTRIBUTE) DCOV_GRAM_TILE16(NAME, ATTRIBUTE)
#define DCOV_WIDE_TILE_baseline nullptr
#define DCOV_WIDE_TILE_avx2 nullptr
#define DCOV_WIDE_TILE_avx512 gram_wide_tile_avx512
#define DCOV_TILE_OF_TARGET(NAME, ATTRIBUTE, TRAITS)    \
    DCOV_TILE_##NAME(gram_tile_##NAME, ATTRIBUTE)       \
    DCOV_WIDE_TILE_DEFINE_##NAME(gram_wide_tile_##NAME, ATTRIBUTE)
TARNWICK_FOR_EACH_TARGET(DCOV_TILE_OF_TARGET)
#undef DCOV_TILE_OF_TARGET

// Column panels per group of advance_band_chunk: 16 panels of a chunk take
// 120 KB.
constexpr int kGramColumnPanels = 16;

typedef void GramTile(const double *, const double *, const double *, int, double *, int);
typedef void GramWideTile(const double *, const double *, const double *, const double *, int,
                          double *, int);

// One chunk of cells for a band: the band's own panels [2 block_begin,
// 2 block_end) are centred first, to the front of `chunk`; the column panels
// [panel_from, panel_to) before the band are centred kGramColumnPanels at a
// time behind them, and every block of the band takes each group while it is
// in the second-level cache.  panel_from is even, so every group starts at
// an even panel.  The sum of pair (i, j) is band_gram[(i - 8 block_begin)
// stride + j - origin].
// No entry of a chunk larger than the band and one group is ever stored, so
// the pass reads and writes far less memory than centring the whole chunk.
// Each tile is advanced once per chunk: the sums keep their cell order.
// Stride is the target's layout of the chunk (centre_panel_range_body): 8
// keeps each pair of panels cell by cell side by side, for its tile's loads.
// Wide, when given, covers 2 TilePanels panels at once; it is taken where
// the group holds them all and its second half has a pair the pass keeps,
// the narrow tile elsewhere.
template <GramTile *Tile, GramWideTile *Wide, int TilePanels, int Stride>
TARNWICK_INLINE void advance_band_chunk_body(const Panels &panels, CellCursor cursor, int count,
                                         int min_gap, int block_begin, int block_end,
                                         int panel_from, int panel_to, int stride,
                                         int origin, double *chunk, double *band_gram) {
    const size_t panel_size = static_cast<size_t>(kChunkCells) * 4;
    const int band_first = 2 * block_begin, band_end = 2 * block_end;
    const int columns_end = min_int(panel_to, band_end);
    centre_panel_range_body<Stride>(panels, band_first, band_end, cursor, count, chunk);
    double *group = chunk + static_cast<size_t>(band_end - band_first) * panel_size;
    for (int q_first = panel_from; q_first < columns_end;) {
        int q_last = min_int(q_first + kGramColumnPanels, columns_end);
        const double *columns;  // chunk panel of column panel q_first
        if (q_first >= band_first) {
            columns = chunk + static_cast<size_t>(q_first - band_first) * panel_size;
        } else {
            q_last = min_int(q_last, band_first);
            centre_panel_range_body<Stride>(panels, q_first, q_last, cursor, count, group);
            columns = group;
        }
        for (int block = block_begin; block < block_end; ++block) {
            const int i_first = 8 * block;
            const int i_last = min_int(i_first + 7, panels.p - 1);
            const double *i_low = chunk + static_cast<size_t>(2 * (block - block_begin)) * panel_size;
            const double *i_high = i_low + (Stride == 4 ? panel_size : 4);
            double *rows = band_gram + static_cast<size_t>(i_first - 8 * block_begin) *
                                           static_cast<size_t>(stride);
            // Groups start at even panels, so a two-panel tile stays inside
            // its group; the pairs it adds past i - min_gap are never read.
            for (int q = q_first; q < q_last && 4 * q <= i_last - min_gap;) {
                const double *j_panel = columns + static_cast<size_t>(q - q_first) * panel_size;
                if (Wide != nullptr && q + 2 * TilePanels <= q_last &&
                    4 * (q + TilePanels) <= i_last - min_gap) {
                    Wide(i_low, i_high, j_panel,
                         j_panel + static_cast<size_t>(TilePanels) * panel_size, count,
                         rows + (4 * q - origin), stride);
                    q += 2 * TilePanels;
                } else {
                    Tile(i_low, i_high, j_panel, count, rows + (4 * q - origin), stride);
                    q += TilePanels;
                }
            }
        }
        q_first = q_last;
    }
}

// One variable, lanes along l.
template <bool Plain>
TARNWICK_INLINE void centre_row_body(const double *x, const double *m, double grand_mean,
                                 CellCursor cursor, int count, double *out) {
    const double4 g = splat(grand_mean);
    int k = cursor.k, l = cursor.l, c = 0;
    while (c < count) {
        const int segment = min_int(k - l, count - c);
        const double4 xk = splat(x[k]), mk = splat(m[k]);
        int t = 0;
        for (; t + 4 <= segment; t += 4) {
            double4 d;
            distances4<Plain>(d, x, xk, k, l + t);
            store4(out + c + t, ((d - load4(m + l + t)) - mk) + g);
        }
        for (; t < segment; ++t)
            out[c + t] = ((distance(x[k], x[l + t]) - m[l + t]) - m[k]) + grand_mean;
        c += segment;
        l += segment;
        if (l == k) {
            ++k;
            l = 0;
        }
    }
}

// Lanes are cells: six vectors of L cells (24 or 48) advance together over
// the scanned pairs in pair order, each lane its own cell's running sum, from
// +0.  V is double4 or double8.
template <typename V>
TARNWICK_INLINE void cell_group_sums(const double *rows, int row_stride, int p, int min_gap,
                                     double *cells) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    V s[6] = {};
    for (int i = min_gap; i < p; ++i) {
        const double *ri = rows + static_cast<size_t>(i) * static_cast<size_t>(row_stride);
        V a[6];
#pragma GCC unroll 6
        for (size_t k = 0; k < 6; ++k) memcpy(&a[k], ri + k * L, sizeof(V));
        const double *rj = rows;
        for (int j = 0; j <= i - min_gap; ++j, rj += row_stride) {
#pragma GCC unroll 6
            for (size_t k = 0; k < 6; ++k) {
                V b;
                memcpy(&b, rj + k * L, sizeof(V));
                s[k] = s[k] + a[k] * b;
            }
        }
    }
#pragma GCC unroll 6
    for (size_t k = 0; k < 6; ++k) memcpy(cells + k * L, &s[k], sizeof(V));
}

// Groups of 24 cells; count is rounded up to 24.
TARNWICK_INLINE void accumulate_cells_body(const double *rows, int row_stride, int p, int count,
                                           int min_gap, double *cells) {
    for (int c0 = 0; c0 < count; c0 += 24)
        cell_group_sums<double4>(rows + c0, row_stride, p, min_gap, cells + c0);
}

// Groups of 48 cells on eight lanes; a last group of 24 (count is rounded up
// to 24, not 48) takes four.
TARNWICK_INLINE void accumulate_cells8_body(const double *rows, int row_stride, int p, int count,
                                            int min_gap, double *cells) {
    const int rounded = (count + 23) / 24 * 24;
    int c0 = 0;
    for (; c0 + 48 <= rounded; c0 += 48)
        cell_group_sums<double8>(rows + c0, row_stride, p, min_gap, cells + c0);
    if (c0 < rounded) cell_group_sums<double4>(rows + c0, row_stride, p, min_gap, cells + c0);
}

// Each lane of `sums` is one variable's running sum of its squared centred
// entries, advanced over the chunk's cells in order; panels are independent,
// so two run side by side (the panel count is even).
TARNWICK_INLINE void advance_square_sums_body(const double *chunk, int panel_end, int count,
                                          double *sums) {
    const size_t panel_size = static_cast<size_t>(kChunkCells) * 4;
    for (int q = 0; q < panel_end; q += 2) {
        const double *e0 = chunk + static_cast<size_t>(q) * panel_size;
        const double *e1 = e0 + panel_size;
        double4 s0 = load4(sums + 4 * q), s1 = load4(sums + 4 * q + 4);
        for (int c = 0; c < count; ++c) {
            const double4 a = load4(e0 + 4 * c), b = load4(e1 + 4 * c);
            s0 = s0 + a * a;
            s1 = s1 + b * b;
        }
        store4(sums + 4 * q, s0);
        store4(sums + 4 * q + 4, s1);
    }
}

// ---------------------------------------------------------------------------
// Each kernel compiled once per target (vector_target.h), with everything it
// calls inlined into it.
#define DCOV_KERNELS(SUFFIX, ATTRIBUTE)                                                     \
    ATTRIBUTE void centre_panel_range_##SUFFIX(const Panels &panels, int panel_begin,      \
                                               int panel_end, CellCursor cursor, int count, \
                                               double *chunk) {                             \
        centre_panel_range_body(panels, panel_begin, panel_end, cursor, count, chunk);      \
    }                                                                                       \
    ATTRIBUTE void row_sums_plain_##SUFFIX(const double *x, int n, const double *padded,     \
                                           double *sums) {                                  \
        row_sums_plain_body(x, n, padded, sums);                                            \
    }                                                                                       \
    ATTRIBUTE void sums_of_two_##SUFFIX(const Centring &a, const Centring &b, int n,        \
                                        bool plain, double *out) {                          \
        if (plain)                                                                          \
            sums_of_two_body<true>(a, b, n, out);                                           \
        else                                                                                \
            sums_of_two_body<false>(a, b, n, out);                                          \
    }                                                                                       \
    ATTRIBUTE double accumulate_two_##SUFFIX(const Centring &a, const Centring &b, int n,   \
                                             bool plain, double *cells) {                   \
        return plain ? accumulate_two_body<true>(a, b, n, cells)                            \
                     : accumulate_two_body<false>(a, b, n, cells);                          \
    }                                                                                       \
    ATTRIBUTE void advance_band_chunk_##SUFFIX(const Panels &panels, CellCursor cursor,     \
                                               int count, int min_gap, int block_begin,     \
                                               int block_end, int panel_from, int panel_to, \
                                               int stride, int origin, double *chunk,       \
                                               double *band_gram) {                         \
        advance_band_chunk_body<gram_tile_##SUFFIX, DCOV_WIDE_TILE_##SUFFIX,                 \
                                DCOV_TILE_PANELS_##SUFFIX,                                  \
                                DCOV_CELL_STRIDE_##SUFFIX>(                                 \
            panels, cursor, count, min_gap, block_begin, block_end, panel_from, panel_to,   \
            stride, origin, chunk, band_gram);                                              \
    }                                                                                       \
    ATTRIBUTE void centre_chunk_row_##SUFFIX(const double *x, const double *m, double g,    \
                                             bool plain, CellCursor cursor, int count,      \
                                             double *out) {                                 \
        if (plain)                                                                          \
            centre_row_body<true>(x, m, g, cursor, count, out);                             \
        else                                                                                \
            centre_row_body<false>(x, m, g, cursor, count, out);                            \
    }                                                                                       \
    ATTRIBUTE void advance_square_sums_##SUFFIX(const double *chunk, int panel_end,       \
                                                int count, double *sums) {                  \
        advance_square_sums_body(chunk, panel_end, count, sums);                            \
    }                                                                                       \
    ATTRIBUTE void accumulate_cells_##SUFFIX(const double *rows, int row_stride, int p,     \
                                             int count, int min_gap, double *cells) {       \
        DCOV_CELLS_##SUFFIX(rows, row_stride, p, count, min_gap, cells);                    \
    }

// Each target's cell sums: four lanes, or eight where the registers have them.
#define DCOV_CELLS_baseline accumulate_cells_body
#define DCOV_CELLS_avx2 accumulate_cells_body
#define DCOV_CELLS_avx512 accumulate_cells8_body

#define DCOV_KERNELS_OF_TARGET(SUFFIX, TARGET_ATTRIBUTE, TRAITS) \
    DCOV_KERNELS(SUFFIX, TARGET_ATTRIBUTE __attribute__((flatten)))
TARNWICK_FOR_EACH_TARGET(DCOV_KERNELS_OF_TARGET)
#undef DCOV_KERNELS_OF_TARGET
#undef DCOV_KERNELS

}  // namespace

int row_scratch_size(int n) { return (n + 23) / 24 * 24; }

// Every value is 0 or has 2^-459 <= |x| <= 2^510, and is finite.  Then every
// value is a whole multiple of 2^-511 (a double of magnitude >= 2^-459 is a
// multiple of its ulp, >= 2^-511), so a difference d is 0 or has
// 2^-511 <= |d| <= 2^511 after rounding.  On that range d * d is a normal
// double, and sqrt of the rounded square of a binary double is |d| exactly;
// for d = +-0 both give +0.  Outside it (a subnormal or infinite square, NaN,
// infinities) only the defined form is used.
bool distances_are_plain(const double *x, int n) {
    for (int i = 0; i < n; ++i) {
        const double a = fabs(x[i]);
        if (!(a == 0.0 || (a >= 0x1p-459 && a <= 0x1p510))) return false;
    }
    return true;
}

double row_means(const double *x, int n, bool plain, double *means, double *scratch,
                 Target target) {
    if (plain) {
        const int padded = row_scratch_size(n);
        for (int i = 0; i < n; ++i) scratch[i] = x[i];
        for (int i = n; i < padded; ++i) scratch[i] = 0.0;
        TARNWICK_DISPATCH(target, row_sums_plain_, (x, n, scratch, means));
    } else {
        row_sums_general(x, n, means);
    }
    // T adds the row sums in row order; each mean divides its own row sum.
    const double n_minus_2 = static_cast<double>(n - 2);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        total = total + means[i];
        means[i] = means[i] / n_minus_2;
    }
    return total / static_cast<double>((n - 1) * (n - 2));
}

void sums_of_two(Centring a, Centring b, int n, bool plain, double *s_ab, double *s_aa,
                 double *s_bb, Target target) {
    double out[3];
    TARNWICK_DISPATCH(target, sums_of_two_, (a, b, n, plain, out));
    *s_ab = out[0];
    *s_aa = out[1];
    *s_bb = out[2];
}

double accumulate_two(Centring a, Centring b, int n, bool plain, double *pair_accumulator,
                      Target target) {
    return TARNWICK_DISPATCH(target, accumulate_two_, (a, b, n, plain, pair_accumulator));
}

int panel_count(int p) { return (p + 7) / 8 * 2; }

void fill_panel_range(const double *const *rows, int panel_begin, int panel_end, Target target,
                      VariableCentring *each, Panels *panels, double *means, double *scratch) {
    const int n = panels->n;
    for (int q = panel_begin; q < panel_end; ++q) panels->plain[q] = 1;
    const int v_end = min_int(4 * panel_end, panels->p);
    for (int v = 4 * panel_begin; v < v_end; ++v) {
        const bool plain = distances_are_plain(rows[v], n);
        double *m = each ? each->row_means + static_cast<size_t>(v) * static_cast<size_t>(n) : means;
        const double g = row_means(rows[v], n, plain, m, scratch, target);
        if (each) {
            each->grand_mean[v] = g;
            each->plain[v] = plain ? 1 : 0;
        }
        const int q = v / 4, w = v % 4;
        if (!plain) panels->plain[q] = 0;
        panels->grand_mean[4 * q + w] = g;
        double *values = panels->values + static_cast<size_t>(q) * static_cast<size_t>(n) * 4 + w;
        double *panel_means =
            panels->row_means + static_cast<size_t>(q) * static_cast<size_t>(n) * 4 + w;
        for (int t = 0; t < n; ++t) {
            values[4 * t] = rows[v][t];
            panel_means[4 * t] = m[t];
        }
    }
}

CellCursor advance(CellCursor cursor, int count) {
    // Rows k hold k cells; move whole rows while they fit.
    int l = cursor.l + count, k = cursor.k;
    while (l >= k) {
        l -= k;
        ++k;
    }
    return CellCursor{k, l};
}

void centre_chunk_panel_range(const Panels &panels, int panel_begin, int panel_end,
                              CellCursor cursor, int count, double *chunk, Target target) {
    TARNWICK_DISPATCH(target, centre_panel_range_,
                      (panels, panel_begin, panel_end, cursor, count, chunk));
}

void gram_band_pass(const Panels &panels, int cells, int min_gap, int block_begin,
                    int block_end, size_t band_size, double *chunk, double *band_gram,
                    Target target, ChunkStop *stop, int panel_from, int panel_to,
                    int gram_stride) {
    if (panel_from < 0) panel_from = 0;
    panel_from &= ~1;
    if (panel_to > 2 * block_end) panel_to = 2 * block_end;
    panel_to += panel_to & 1;
    const int stride = gram_stride > 0 ? gram_stride : panels.panels * 4;
    const int origin = gram_stride > 0 ? 4 * panel_from : 0;
    // Only the columns of panels [panel_from, panel_to) of each row are
    // advanced, so only they start from +0.
    const size_t row_size = static_cast<size_t>(stride);
    if (panel_to > panel_from)
        for (size_t row = 0; (row + 1) * row_size <= band_size; ++row)
            memset(band_gram + row * row_size + static_cast<size_t>(4 * panel_from - origin), 0,
                   sizeof(double) * 4 * static_cast<size_t>(panel_to - panel_from));
    // Chunk panels are whole cache lines (kChunkCells * 4 doubles), so every
    // tile's column vector and every centred store falls inside one line.
    static_assert(kChunkCells * 4 * sizeof(double) % 64 == 0, "chunk panels of whole lines");
    const uintptr_t at = reinterpret_cast<uintptr_t>(chunk);
    chunk += ((64 - at % 64) % 64) / sizeof(double);
    CellCursor cursor{1, 0};
    // Asked between chunks: a chunk of a 64-row band over 20000 columns is
    // about 10 ms of one core, of a narrow band a microsecond or more, and a
    // question costs nanoseconds.
    for (int first = 0; first < cells; first += kChunkCells) {
        if (first > 0 && chunk_stop(stop, static_cast<double>(first) / static_cast<double>(cells)))
            return;
        const int count = cells - first < kChunkCells ? cells - first : kChunkCells;
        TARNWICK_DISPATCH(target, advance_band_chunk_,
                          (panels, cursor, count, min_gap, block_begin, block_end, panel_from,
                           panel_to, stride, origin, chunk, band_gram));
        cursor = advance(cursor, count);
    }
}

size_t gram_chunk_size(const Panels &panels) {
    return static_cast<size_t>(panels.panels) * 4 * kChunkCells + 8;
}

int band_blocks(int p) {
    // A band's sums take about 4 MB, and a band is never below 64 variables,
    // so that re-centring a chunk per band stays a small share of the work.
    const int stride = panel_count(p) * 4;
    const int rows = (1 << 19) / (stride > 0 ? stride : 1);
    const int blocks = rows / 8;
    return blocks < 8 ? 8 : blocks;
}

void centre_chunk_row(const double *x, const double *row_means, double grand_mean, bool plain,
                      CellCursor cursor, int count, double *out, Target target) {
    TARNWICK_DISPATCH(target, centre_chunk_row_,
                      (x, row_means, grand_mean, plain, cursor, count, out));
}

void advance_square_sums(const double *chunk, int panel_end, int count, double *sums,
                         Target target) {
    TARNWICK_DISPATCH(target, advance_square_sums_, (chunk, panel_end, count, sums));
}

void accumulate_cells(const double *rows, int row_stride, int p, int count, int min_gap,
                      double *cells, Target target) {
    TARNWICK_DISPATCH(target, accumulate_cells_, (rows, row_stride, p, count, min_gap, cells));
}

}  // namespace dcov
}  // namespace tarnwick
