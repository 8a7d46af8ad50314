// Per-variable preparation of each statistic: see statistic_preparation.h.
#include "engine/statistic_preparation.h"

#include <stdlib.h>
#include <string.h>

#include "kernels/bit_exact.h"

namespace tarnwick {

// Allocates and fills the memory that the Pearson, Spearman, Kendall and distance-covariance
// kernels read, and frees it again. Each preparation clears its pointers before it can fail, so
// the matching release can free a half-built object. Kendall and distance covariance are split
// into an allocating step, which must come first, and a filling step over a range of variables or
// panels that takes its own scratch. The whole-range forms chain the two and release everything if
// the second fails; a caller of the pieces does that itself.
bool pearson_prepare(const double *block, int n, int p, PearsonPrepared *prepared) {
    memset(prepared, 0, sizeof *prepared);
    prepared->deviations.n = n;
    prepared->deviations.p = p;
    if (n < 1 || p < 1) return false;
    const size_t up = static_cast<size_t>(p);
    // The fill writes every cell, padding lanes included.
    prepared->deviations.cells = static_cast<double *>(malloc(panel_cells(n, p) * sizeof(double)));
    prepared->root_sum_of_squares = heap_array<double>(up);
    double *mean = heap_array<double>(up);
    const bool ok = prepared->deviations.cells && prepared->root_sum_of_squares && mean;
    if (ok)
        fill_deviations(block, n, p, mean, prepared->deviations.cells,
                        prepared->root_sum_of_squares);
    else
        pearson_release(prepared);
    // The means serve only the fill, so they go on both paths; free ignores null if their own
    // allocation failed.
    free(mean);
    return ok;
}

// Setting the pointers back to null makes a second release harmless.
void pearson_release(PearsonPrepared *prepared) {
    free(prepared->deviations.cells);
    free(prepared->root_sum_of_squares);
    prepared->deviations.cells = nullptr;
    prepared->root_sum_of_squares = nullptr;
}

bool spearman_prepare(const double *block, int n, int p, VariablePanels *values) {
    // Cleared ahead of the size check, so spearman_release is valid after either failure below.
    values->cells = nullptr;
    values->n = n;
    values->p = p;
    if (n < 1 || p < 1) return false;
    values->cells = static_cast<double *>(malloc(panel_cells(n, p) * sizeof(double)));
    if (values->cells == nullptr) return false;
    fill_values(block, n, p, values->cells);
    return true;
}

void spearman_release(VariablePanels *values) {
    free(values->cells);
    values->cells = nullptr;
}

void kendall_release(KendallPrepared *prepared) {
    free(prepared->countable);
    free(prepared->smallest_gap);
    free(prepared->order);
    free(prepared->rank);
    free(prepared->has_ties);
    free(prepared->bits);
    prepared->countable = nullptr;
    prepared->smallest_gap = nullptr;
    prepared->order = nullptr;
    prepared->rank = nullptr;
    prepared->has_ties = nullptr;
    prepared->bits = nullptr;
}

bool kendall_prepare_begin(const double *const *rows, int n, int p, KendallMethod method,
                           KendallPrepared *prepared, Target target) {
    memset(prepared, 0, sizeof *prepared);
    prepared->target = target;
    prepared->rows = rows;
    prepared->n = n;
    prepared->p = p;
    if (n < 2 || n > kKendallExactScoreLimit || p < 1) return false;
    const size_t un = static_cast<size_t>(n), up = static_cast<size_t>(p);
    // The struct keeps the method picked for this n and p, while `method` remains the caller's
    // request; the fallback below needs both.
    prepared->method = kendall_method_for(n, p, method);
    prepared->countable = heap_array<unsigned char>(up);
    prepared->has_ties = heap_array<unsigned char>(up);
    prepared->smallest_gap = heap_array<double>(up);
    prepared->rank = heap_array<uint32_t>(up * un);
    bool ok = prepared->countable && prepared->has_ties && prepared->smallest_gap &&
              prepared->rank;
    if (ok && prepared->method == KendallMethod::pair_bits) {
        prepared->words_per_variable = kendall_pair_bit_words(n);
        // Two sets of words per variable: p = 3 with 10 words per variable takes 3 * 2 * 10 = 60
        // words.
        prepared->bits = heap_array<uint64_t>(up * 2 * prepared->words_per_variable);
        // Bits that do not fit in memory: the merge-sort count, when chosen
        // automatically (it gives the same values).
        if (prepared->bits == nullptr && method == KendallMethod::automatic)
            prepared->method = KendallMethod::mergesort;
        else
            ok = prepared->bits != nullptr;
    }
    // Tests the stored method, not the request, so an automatic run that has just lost its pair
    // bits also gets its order array here. Pair bits asked for by name fail instead, with ok
    // already false.
    if (ok && prepared->method == KendallMethod::mergesort) {
        prepared->order = heap_array<uint32_t>(up * un);
        ok = prepared->order != nullptr;
    }
    if (!ok) kendall_release(prepared);
    return ok;
}

// Scratch belongs to the call, so ranges running at once do not share it. On failure the prepared
// arrays stay, since other ranges may still be writing to them.
bool kendall_prepare_variables(KendallPrepared *prepared, int v_begin, int v_end) {
    void *scratch = malloc(kendall_variable_scratch_bytes(prepared->n));
    if (scratch == nullptr) return false;
    for (int v = v_begin; v < v_end; ++v) kendall_prepare_variable(prepared, v, scratch);
    free(scratch);
    return true;
}

bool kendall_prepare(const double *const *rows, int n, int p, KendallMethod method,
                     KendallPrepared *prepared, Target target) {
    if (!kendall_prepare_begin(rows, n, p, method, prepared, target)) return false;
    if (kendall_prepare_variables(prepared, 0, p)) return true;
    // Needed only for a failed second step: kendall_prepare_begin releases its own memory when it
    // fails.
    kendall_release(prepared);
    return false;
}

bool dcov_allocate_panels(int n, int p, dcov::Panels *panels) {
    memset(panels, 0, sizeof *panels);
    panels->n = n;
    panels->p = p;
    panels->panels = dcov::panel_count(p);
    // Four lanes per panel: 3 panels give 12 lanes, so with n = 10 the values and row means take
    // 120 doubles each, the grand means 12, and plain 3 ints.
    const size_t lanes = static_cast<size_t>(panels->panels) * 4;
    panels->values = heap_array<double>(lanes * static_cast<size_t>(n));
    panels->row_means = heap_array<double>(lanes * static_cast<size_t>(n));
    panels->grand_mean = heap_array<double>(lanes);
    panels->plain = heap_array<int>(static_cast<size_t>(panels->panels));
    const bool ok = panels->values && panels->row_means && panels->grand_mean && panels->plain;
    if (!ok) dcov_release_panels(panels);
    return ok;
}

// Reads n from the panels, so dcov_allocate_panels must have succeeded first. A false return means
// nothing in this range was filled, and the panels are left for the caller to release.
bool dcov_fill_panel_range(const double *const *rows, int panel_begin, int panel_end,
                           Target target, dcov::VariableCentring *each, dcov::Panels *panels) {
    const int n = panels->n;
    double *means = heap_array<double>(static_cast<size_t>(n));
    double *scratch = heap_array<double>(static_cast<size_t>(dcov::row_scratch_size(n)));
    const bool ok = means && scratch;
    if (ok) dcov::fill_panel_range(rows, panel_begin, panel_end, target, each, panels, means, scratch);
    free(means);
    free(scratch);
    return ok;
}

bool dcov_prepare_panels(const double *const *rows, int n, int p, Target target,
                         dcov::VariableCentring *each, dcov::Panels *panels) {
    if (!dcov_allocate_panels(n, p, panels)) return false;
    if (dcov_fill_panel_range(rows, 0, panels->panels, target, each, panels)) return true;
    dcov_release_panels(panels);
    return false;
}

void dcov_release_panels(dcov::Panels *panels) {
    free(panels->values);
    free(panels->row_means);
    free(panels->grand_mean);
    free(panels->plain);
    panels->values = panels->row_means = panels->grand_mean = nullptr;
    panels->plain = nullptr;
}

}  // namespace tarnwick
