// Kernels of the correlation statistics: see correlation_kernels.h.
//
// Vectors are those of the target (vector_target.h): two doubles on the
// baseline, four on AVX2.  Lane-wise add, subtract, multiply and compare
// round exactly as the scalar operations do; contraction to fused
// multiply-add is off for every compile and no target enables "fma".
#include "kernels/correlation_kernels.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "kernels/bit_exact.h"
#include "kernels/vector_target.h"

namespace tarnwick {
namespace {

constexpr size_t kWidth = static_cast<size_t>(kPanelWidth);

// Bytes of column panels per chunk of block_sums: room in a shared
// third-level cache for a chunk per thread.
constexpr size_t kColumnChunkBytes = size_t{2} << 20;


TARNWICK_INLINE size_t cell_index(int v, int t, int n) {
    const size_t uv = static_cast<size_t>(v);
    return ((uv / kWidth) * static_cast<size_t>(n) + static_cast<size_t>(t)) * kWidth +
           uv % kWidth;
}

// ---- Lane-interleaved cross sums --------------------------------------
//
// One call computes the sums of I rows (i) against the kWidth variables of
// one panel (j).  Each of the I*kWidth cells is its own accumulator: it
// starts at +0 and adds its terms for t = 0, 1, ..., n-1 in that order, which
// is the order of the single-pair routines; the cells merely share the
// loads and fill the adders' pipelines.  The scalar operand of `xi * v` is
// converted to a vector by duplication (not by arithmetic), so every lane
// sees exactly xi.
// With P > 1 the call takes P neighbouring panels (at j_panel + q n kWidth),
// out holding row k's sums of panel q at out + (k P + q) kWidth.
template <typename V, int I, int P, bool kSquaredDifference>
TARNWICK_INLINE void panel_sums(const double *const *i_column, const double *j_panel, int n,
                                double *out) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int LP = kPanelWidth / L;  // vectors per panel
    constexpr int J = P * LP;
    const size_t panel_stride = static_cast<size_t>(n) * kWidth;
    V acc[I][J];
#pragma GCC unroll 16
    for (int k = 0; k < I; ++k)
#pragma GCC unroll 8
        for (int jj = 0; jj < J; ++jj) acc[k][jj] = V{};
    for (int t = 0; t < n; ++t) {
        const size_t at = static_cast<size_t>(t) * kWidth;
        V vj[J];
#pragma GCC unroll 8
        for (int jj = 0; jj < J; ++jj)
            memcpy(&vj[jj],
                   j_panel + static_cast<size_t>(jj / LP) * panel_stride + at +
                       static_cast<size_t>((jj % LP) * L),
                   sizeof(V));
#pragma GCC unroll 16
        for (int k = 0; k < I; ++k) {
            const double xi = i_column[k][at];
#pragma GCC unroll 8
            for (int jj = 0; jj < J; ++jj) {
                if (kSquaredDifference) {
                    const V d = xi - vj[jj];
                    acc[k][jj] = acc[k][jj] + d * d;
                } else {
                    acc[k][jj] = acc[k][jj] + xi * vj[jj];
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int k = 0; k < I; ++k)
#pragma GCC unroll 8
        for (int jj = 0; jj < J; ++jj)
            memcpy(out + static_cast<size_t>(k * P) * kWidth + static_cast<size_t>(jj * L),
                   &acc[k][jj], sizeof(V));
}

// What a pair's sum becomes: Pearson's (S / root_i) / root_j, the first
// argument's root dividing first, or Spearman's 1 - ((6 S) / N) / (N N - 1)
// with N = n as a double.  The same operations lane by lane as one by one.
struct Finish {
    const double *roots;  // Pearson: every variable's root of its sum of squares
    double n;             // Spearman: N
};

// In place (no vector passes by value: with and without AVX such a call has
// different conventions, and this is compiled both ways).
template <bool kSquaredDifference, typename V>
TARNWICK_INLINE void finish_sum(V &value, double root_i, const V &root_j, double big_n) {
    if (kSquaredDifference) {
        V q = (6.0 * value) / big_n;
        q = q / (big_n * big_n - 1.0);
        value = 1.0 - q;
    } else {
        value = (value / root_i) / root_j;
    }
}

// Panels per chunk of columns: about kColumnChunkBytes of them, a whole
// number of P-panel calls, at least one.
TARNWICK_INLINE int column_chunk_panels(int n, int P) {
    const size_t panel_bytes = static_cast<size_t>(n) * kWidth * sizeof(double);
    const size_t calls = kColumnChunkBytes / panel_bytes / static_cast<size_t>(P);
    return calls < 1 ? P : calls > (1u << 20) ? (1 << 20) * P : static_cast<int>(calls) * P;
}

// Coefficients of rows i_first .. i_first + i_count - 1 against rows
// 0 .. j_end - 1 into r (row k at r + k * stride), P panels of columns per
// call while P remain, then one.  A last block of fewer than I rows repeats
// its last row in the unused places and discards their sums.  The columns
// come in chunks of about kColumnChunkBytes, every group of I rows taking a
// chunk before the next: with many rows per call (correlation_rows_per_call)
// a chunk is read from memory once and from cache by the other groups.
// Each pair's sum is one panel_sums call whatever the order.
template <typename V, int I, int P, bool kSquaredDifference>
TARNWICK_INLINE void block_sums(const VariablePanels *panels, int i_first, int i_count,
                                int j_end, double *r, int stride, Finish finish) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    const int n = panels->n;
    const int panel_count = (j_end + kPanelWidth - 1) / kPanelWidth;
    double out[I * P * kPanelWidth];
    const int chunk = column_chunk_panels(n, P);
    for (int chunk_begin = 0; chunk_begin < panel_count; chunk_begin += chunk) {
      const int chunk_end = std::min(panel_count, chunk_begin + chunk);
      for (int k0 = 0; k0 < i_count; k0 += I) {
        const double *i_column[I];
        for (int k = 0; k < I; ++k) {
            const int row = i_first + std::min(k0 + k, i_count - 1);
            i_column[k] = panels->cells + cell_index(row, 0, n);
        }
        const int rows_here = std::min(I, i_count - k0);
        for (int jp = chunk_begin; jp < chunk_end;) {
            const double *j_panel =
                panels->cells + static_cast<size_t>(jp) * static_cast<size_t>(n) * kWidth;
            int taken = P;
            if (jp + P <= chunk_end) {
                panel_sums<V, I, P, kSquaredDifference>(i_column, j_panel, n, out);
            } else {
                panel_sums<V, I, 1, kSquaredDifference>(i_column, j_panel, n, out);
                taken = 1;
            }
            for (int q = 0; q < taken; ++q) {
                const int j0 = (jp + q) * kPanelWidth;
                const int lanes = std::min(kPanelWidth, j_end - j0);
                for (int k = 0; k < rows_here; ++k) {
                    const double root_i =
                        kSquaredDifference ? 1.0 : finish.roots[i_first + k0 + k];
                    const double *sums = out + (k * taken + q) * kPanelWidth;
                    double *row = r + static_cast<size_t>(k0 + k) * static_cast<size_t>(stride) +
                                  static_cast<size_t>(j0);
                    if (lanes == kPanelWidth) {
                        for (int l = 0; l < kPanelWidth; l += L) {
                            V value, root_j = V{};
                            memcpy(&value, sums + l, sizeof(V));
                            if (!kSquaredDifference) memcpy(&root_j, finish.roots + j0 + l, sizeof(V));
                            finish_sum<kSquaredDifference>(value, root_i, root_j, finish.n);
                            memcpy(row + l, &value, sizeof(V));
                        }
                    } else {
                        for (int l = 0; l < lanes; ++l) {
                            double value = sums[l];
                            const double root_j = kSquaredDifference ? 0.0 : finish.roots[j0 + l];
                            finish_sum<kSquaredDifference>(value, root_i, root_j, finish.n);
                            row[l] = value;
                        }
                    }
                }
            }
            jp += taken;
        }
      }
    }
}

// The traits' rows of vectors: 3 rows x 4 two-double vectors or 6 rows x 2
// four-double vectors, 12 accumulators either way, enough in flight to cover
// the add latency on both adders; with AVX-512's 32 registers, 6 rows x 4
// panels of one eight-double vector, 24 accumulators, which also spreads
// each row's load of its value over four panels (6 rows: the engine's
// blocks are multiples of 6).
#define TARNWICK_BLOCK_SUMS(NAME, ATTRIBUTE, TRAITS)                                           \
    ATTRIBUTE void block_sums_##NAME(const VariablePanels *panels, int i_first, int i_count,    \
                                     int j_end, double *r, int stride, bool squared_difference, \
                                     Finish finish) {                                          \
        if (squared_difference)                                                                 \
            block_sums<TRAITS::wide, TRAITS::rows, TRAITS::column_panels, true>(               \
                panels, i_first, i_count, j_end, r, stride, finish);                            \
        else                                                                                    \
            block_sums<TRAITS::wide, TRAITS::rows, TRAITS::column_panels, false>(              \
                panels, i_first, i_count, j_end, r, stride, finish);                            \
    }
TARNWICK_FOR_EACH_TARGET(TARNWICK_BLOCK_SUMS)
#undef TARNWICK_BLOCK_SUMS

void block_sums_dispatch(const VariablePanels *panels, int i_first, int i_count, int j_end,
                         double *r, int stride, bool squared_difference, Finish finish,
                         Target target) {
    if (i_count <= 0 || j_end <= 0) return;
    TARNWICK_DISPATCH(target, block_sums_,
                      (panels, i_first, i_count, j_end, r, stride, squared_difference, finish));
}

// Copies the block into panels, subtracting each variable's value `shift`
// (its mean, or nothing).  Padding lanes are +0.
void copy_into_panels(const double *block, int n, int p, const double *shift, double *cells) {
    const size_t total = panel_cells(n, p);
    for (size_t c = 0; c < total; ++c) cells[c] = 0.0;
    const double *observation = block;
    for (int t = 0; t < n; ++t) {
        for (int v = 0; v < p; ++v)
            cells[cell_index(v, t, n)] = shift ? observation[v] - shift[v] : observation[v];
        observation += p;
    }
}

}  // namespace

// ---- Pearson ----------------------------------------------------------

int correlation_rows_per_call(int n, int p) {
    // Panels past a quarter of a 32 MB third-level cache come from memory
    // for each call: calls of 96 rows (16 groups of 6) read each chunk of
    // them once.  Measured at n = 2000: p = 1500 and 3000 gain 1.3x and
    // 1.9x on one thread; at n = 400, p = 1000 (3.2 MB) nothing changes.
    const double bytes = static_cast<double>(panel_cells(n, p)) * sizeof(double);
    return bytes > 8.0 * (1 << 20) ? kWideRowsPerCall : kNarrowRowsPerCall;
}

size_t panel_cells(int n, int p) {
    const size_t panels = (static_cast<size_t>(p) + kWidth - 1) / kWidth;
    return panels * static_cast<size_t>(n) * kWidth;
}

void fill_deviations(const double *block, int n, int p, double *mean, double *cells,
                     double *root_sum_of_squares) {
    const size_t up = static_cast<size_t>(p);
    double *sums = root_sum_of_squares;
    // Each variable's sum is its own accumulator, advanced in t order as in
    // pearson's first pass; then mean = sum / n.
    for (size_t v = 0; v < up; ++v) sums[v] = 0.0;
    const double *observation = block;
    for (int t = 0; t < n; ++t) {
        for (size_t v = 0; v < up; ++v) sums[v] = sums[v] + observation[v];
        observation += p;
    }
    for (size_t v = 0; v < up; ++v) mean[v] = sums[v] / static_cast<double>(n);
    copy_into_panels(block, n, p, mean, cells);
    // Sum of squared deviations in t order: pearson's Sxx for each variable,
    // the eight of a panel side by side.
    for (int v0 = 0; v0 < p; v0 += kPanelWidth) {
        double s[kPanelWidth] = {};
        const double *d = cells + cell_index(v0, 0, n);
        for (int t = 0; t < n; ++t)
            for (size_t l = 0; l < kWidth; ++l) {
                const double e = d[static_cast<size_t>(t) * kWidth + l];
                s[l] = s[l] + e * e;
            }
        for (int l = 0; l < kPanelWidth && v0 + l < p; ++l)
            root_sum_of_squares[v0 + l] = sqrt(s[l]);
    }
}

void fill_values(const double *block, int n, int p, double *cells) {
    copy_into_panels(block, n, p, nullptr, cells);
}

void pearson_rows(const PearsonPrepared *prepared, int i_first, int i_count, int j_end,
                  double *r, int stride, Target target) {
    block_sums_dispatch(&prepared->deviations, i_first, i_count, j_end, r, stride, false,
                        Finish{prepared->root_sum_of_squares, 0.0}, target);
}

// ---- Spearman ---------------------------------------------------------

double spearman_from_sum(double sum_of_squared_differences, int n) {
    double value = sum_of_squared_differences;
    finish_sum<true>(value, 1.0, 0.0, static_cast<double>(n));
    return value;
}

void spearman_rows(const VariablePanels *values, int i_first, int i_count, int j_end, double *r,
                   int stride, Target target) {
    block_sums_dispatch(values, i_first, i_count, j_end, r, stride, true,
                        Finish{nullptr, static_cast<double>(values->n)}, target);
}

}  // namespace tarnwick
