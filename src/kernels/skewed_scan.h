// The joint scan's distance-covariance products, each formed once and added
// both to its pair's running sum (over cells, in cell order) and to its
// cell's running sum (over the scanned pairs, in pair order), one group of
// cells at a time.
//
// A group is skewed_group_cells(target) = K consecutive cells, G vectors of
// L lanes, cell k in lane k / G of vector k % G.  In step s of row i, the
// lane of cell k multiplies A_i at cell k by A_j with j = s - k: every cell
// sees its pairs (i, 0), (i, 1), ... in pair order, so the cell sums stay in
// registers and advance in their order, while pair j meets the group's cells
// 0, 1, 2, ... in steps j, j+1, j+2, ...: its running sum moves on one cell
// per step, entering at cell 0 from memory and leaving cell K - 1, finished
// for the group, back to memory.  Moving on is passing to the next vector in
// the same lane, and once in G steps one lane up: the pair sums' chains of
// additions meet a lane move only every G-th step.  The skewed copy holds
// A_{s-k} at step s, cell k, so that a step loads its operands in one sweep.
// When every value of the group is finite, a row's last K - 1 steps are also
// the next row's first: the cells that have met its last pair begin the
// next row while the others finish it, so rows pay no filling and draining.
//
// Internal to the joint scan; every buffer is the caller's.
#ifndef TARNWICK_SKEWED_SCAN_H
#define TARNWICK_SKEWED_SCAN_H

#include <stddef.h>

#include "kernels/vector_target.h"

namespace tarnwick {
namespace dcov {

// Cells per group on `target`: 32 with eight-lane vectors, 16 with four,
// 8 with two.
int skewed_group_cells(Target target);
constexpr int kMaxSkewedGroupCells = 32;

// Where cell k (< K) of the group is stored in a_rows' and skew's rows of K
// doubles.
int skewed_slot(int cell, Target target);

// The skewed copy of a group's entries (a_rows as for skewed_group): writes
// skew's lanes that hold a value, A_{s-k} at cell k of step s for
// 0 <= s - k < p - min_gap, and no other (they stay as the caller left
// them, +0 for skewed_group).
void skewed_copy(const double *a_rows, int p, int min_gap, double *skew, Target target);

// One group over the rows i = min_gap .. p - 1 (min_gap >= 1), K =
// skewed_group_cells(target):
//   a_rows[v K + skewed_slot(k)]: A_v at the group's cell k (v < p);
//   skew[s K + skewed_slot(k)]: A_{s-k} at cell k when 0 <= s - k <
//     p - min_gap, +0 otherwise, for s < p - min_gap + K - 1;
//   pair_sums: every scanned pair's running sum in pair order, advanced by
//     the group's cells in order;
//   cells[k] (K, in cell order): the group's cell sums over the scanned
//     pairs in pair order, from +0.
// Lanes of cells past the sample hold +0 in a_rows and skew.
void skewed_group(const double *a_rows, const double *skew, int p, int min_gap,
                  double *pair_sums, double *cells, Target target);

}  // namespace dcov
}  // namespace tarnwick

#endif
