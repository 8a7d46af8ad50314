// Row-pointer matrices: an outer array of r row pointers, each row its own
// zero-filled allocation from the host.  Neither dimension is recorded; the
// owner hands r back on release.
#include "routines/tarnwick.h"

#include "routines/host_allocator.h"

namespace {

// Counts reach the allocator as given, converted from 32-bit signed values to
// size_t; a negative count is the caller's fault and the host's to handle.
template <typename Cell>
Cell **alloc_rows(int r, int c) {
    Cell **matrix = static_cast<Cell **>(
        R_chk_calloc(static_cast<size_t>(r), sizeof(Cell *)));
    for (int k = 0; k < r; ++k)
        matrix[k] = static_cast<Cell *>(
            R_chk_calloc(static_cast<size_t>(c), sizeof(Cell)));
    return matrix;
}

template <typename Cell>
void free_rows(Cell **matrix, int r) {
    for (int k = 0; k < r; ++k) {
        R_chk_free(matrix[k]);
        matrix[k] = nullptr;
    }
    R_chk_free(matrix);
}

}  // namespace

extern "C" {

double **alloc_matrix(int r, int c) { return alloc_rows<double>(r, c); }

int **alloc_int_matrix(int r, int c) { return alloc_rows<int>(r, c); }

void free_matrix(double **matrix, int r) { free_rows(matrix, r); }

void free_int_matrix(int **matrix, int r) { free_rows(matrix, r); }

// Reads the block once, front to back; the source position advances by p per
// observation, so no 32-bit product t*p is ever formed.
void transform(const double *block, double **rows, int n, int p) {
    if (n <= 0 || p <= 0) return;
    const double *observation = block;
    for (int t = 0; t < n; ++t) {
        for (int v = 0; v < p; ++v) rows[v][t] = observation[v];
        observation += p;
    }
}

}  // extern "C"
