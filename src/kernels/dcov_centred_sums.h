// Sums of products of U-centred distance entries, formed without a matrix.
//
// For one variable x of n values, with row sums r_i of its distance matrix
// (column order, from +0), row means m[i] = r_i / (n - 2) and grand-mean term
// G = T / ((n - 1)(n - 2)), T the sum of the r_i in row order, the centred
// entry of observations k > l is
//
//   A_kl = ((d_kl - m[l]) - m[k]) + G,   d_kl = sqrt((x[k] - x[l])^2).
//
// The cells (k, l), l < k, are visited in packed order c = k(k-1)/2 + l.  A
// sum S over cells adds its products in that order from +0; the kernels below
// run many such sums at once (one per lane or register), never splitting one.
//
// Everything here is internal to the distance-covariance routines and the
// joint scan.  Every buffer is the caller's: nothing here allocates.
#ifndef TARNWICK_DCOV_CENTRED_SUMS_H
#define TARNWICK_DCOV_CENTRED_SUMS_H

#include <stddef.h>

#include "kernels/chunk_stop.h"
#include "kernels/vector_target.h"

namespace tarnwick {
namespace dcov {

// Cells per chunk of the many-variable kernels.  A multiple of 24 (the
// cell-accumulator block), small enough that the two panels of an 8-variable
// block stay in the first-level cache while the Gram kernel runs.
constexpr int kChunkCells = 240;

// Number of doubles of the padded copy that row_means needs.
int row_scratch_size(int n);

// Whether fabs(x[k] - x[l]) equals sqrt((x[k] - x[l])^2) for every k, l.
bool distances_are_plain(const double *x, int n);

// Fills row_means[0..n-1] and returns G.  Requires n >= 1; scratch holds
// row_scratch_size(n) doubles.
double row_means(const double *x, int n, bool plain, double *row_means, double *scratch,
                 Target target);

// One variable's preparation, as the two-variable kernels take it.
struct Centring {
    const double *x;
    const double *row_means;
    double grand_mean;
};

// S_AB, S_AA, S_BB over all cells (dCOV_new).  n >= 2.
void sums_of_two(Centring a, Centring b, int n, bool plain, double *s_ab, double *s_aa,
                 double *s_bb, Target target);

// Adds each cell's product A_kl B_kl into pair_accumulator and returns S_AB
// (dCOV_new_m).  n >= 2.
double accumulate_two(Centring a, Centring b, int n, bool plain, double *pair_accumulator,
                      Target target);

// Many variables at once.  Variables are grouped in panels of four, each panel
// interleaved observation by observation ([panel][t][lane]); the panel count
// is even so that blocks of eight variables are two whole panels.  Lanes past
// p hold zeros.
struct Panels {
    int n, p, panels;
    double *values;      // panels * n * 4
    double *row_means;   // panels * n * 4
    double *grand_mean;  // panels * 4
    int *plain;          // panels: 1 when every variable of the panel is plain
};

int panel_count(int p);

// Optional per-variable outputs of fill_panel_range: row means as p rows of n,
// grand-mean terms and plain flags (p each).
struct VariableCentring {
    double *row_means;
    double *grand_mean;
    int *plain;
};

// Row means, grand-mean terms and the panel copy of the variable rows (n >= 1
// values each) of panels [panel_begin, panel_end), variables
// 4 panel_begin .. 4 panel_end - 1 below p, into the four arrays of `panels`
// (panels->n, p and panels set; zero-filled, panel_count(p) * 4 lanes of n,
// of 1 and panel_count(p) flags) and, when `each` is given, per variable.
// means (n) and scratch (row_scratch_size(n)) are scratch.  Disjoint ranges
// may be filled in any order, or at once by several threads, each with its
// own means and scratch.
void fill_panel_range(const double *const *rows, int panel_begin, int panel_end, Target target,
                      VariableCentring *each, Panels *panels, double *means, double *scratch);

// Position in packed cell order: the cell (k, l).
struct CellCursor {
    int k, l;
};

// Centred entries of cells [cursor, cursor + count) of panels
// [panel_begin, panel_end), written to chunk as [panel - panel_begin]
// [kChunkCells][lane].  count <= kChunkCells.
void centre_chunk_panel_range(const Panels &panels, int panel_begin, int panel_end,
                              CellCursor cursor, int count, double *chunk, Target target);

// The pairs (i, j), j <= i, are taken in bands of rows i: blocks of eight
// variables [block_begin, block_end), i in [8 block_begin, 8 block_end).  A
// band needs the centred entries of panels [0, 2 block_end) only.
//
// One band's sums over all `cells` cells, for the columns j of panels
// [panel_from, panel_to) (all by default; panel_from even, so j from a
// multiple of 8): those columns of band_gram's rows (band_size doubles) are
// cleared, then band_gram[(i - 8 block_begin) * stride + j] is advanced by
// the products of the cells, in cell order, for every tile of (i, j) in the
// band (8 x 4, or 8 x 8 on targets with eight-lane vectors) that holds a pair
// with i - j >= min_gap (0 takes the diagonal too).  Only those pairs are
// defined; other entries of band_gram depend on the target.  Each pair's sum
// is the same whichever columns a pass takes.
// stride = panels * 4; band_gram holds 8 (block_end - block_begin) rows;
// chunk is scratch of gram_chunk_size(panels) doubles.  `stop` is asked
// between chunks of cells (chunk_stop.h); when it says stop the pass returns
// with band_gram partial.
// With gram_stride > 0 band_gram holds only the columns taken: the sum of
// (i, j) is band_gram[(i - 8 block_begin) * gram_stride + j - 4 p0], p0 the
// even panel at or below panel_from; gram_stride covers the panels from p0
// to panel_to rounded up to even.
void gram_band_pass(const Panels &panels, int cells, int min_gap, int block_begin,
                    int block_end, size_t band_size, double *chunk, double *band_gram,
                    Target target, ChunkStop *stop = nullptr, int panel_from = 0,
                    int panel_to = 1 << 30, int gram_stride = 0);

// Doubles of gram_band_pass's scratch chunk: the centred entries of a chunk
// of cells of every panel, and room to start them at a 64-byte boundary
// (the tiles' vector loads are then never split across cache lines).
size_t gram_chunk_size(const Panels &panels);

// Blocks of eight variables per band of pair sums for p variables (dcov_l2
// takes 8 band_blocks(p) rows at a time): one band for p up to 720, and
// bands of sums of about 4 MB (never under 64 rows) beyond.
int band_blocks(int p);

// Advances sums[4 q + w] (variable 4 q + w) by the squares of its centred
// entries in the chunk, in cell order, for panels [0, panel_end).
void advance_square_sums(const double *chunk, int panel_end, int count, double *sums,
                         Target target);

// Centred entries of cells [cursor, cursor + count) of variable v alone, into
// out[0..count-1]; the many-variable form's values lane by lane.
void centre_chunk_row(const double *x, const double *row_means, double grand_mean, bool plain,
                      CellCursor cursor, int count, double *out, Target target);

// cells[c] = sum over the pairs (i, j), j < i, i - j >= min_gap (>= 1), in
// pair order, of rows[i][c] * rows[j][c], from +0; rows are consecutive
// blocks of row_stride doubles, and c runs over count rounded up to 24
// (row_stride must allow it).
void accumulate_cells(const double *rows, int row_stride, int p, int count, int min_gap,
                      double *cells, Target target);

CellCursor advance(CellCursor cursor, int count);

// D = n (n - 3) / 2: the product of n and n - 3 formed in double, truncated
// to a 32-bit integer and halved in integer arithmetic.
inline double unbiased_divisor(int n) {
    const double product = static_cast<double>(n) * static_cast<double>(n - 3);
    return static_cast<double>(static_cast<int>(product) / 2);
}

}  // namespace dcov
}  // namespace tarnwick

#endif
