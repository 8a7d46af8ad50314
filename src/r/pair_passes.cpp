// The threaded preparation and the distance variances of the glue's passes
// (pair_passes.h).
#include "r/pair_passes.h"

#include <string.h>

namespace tarnwick {
namespace glue {

const double *block_arg(SEXP x, int n, int p, const char *what) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != static_cast<R_xlen_t>(n) * p)
        Rf_error("internal: '%s' must be a double vector of n * p values", what);
    return REAL(x);
}

// The pieces of several statistics' preparations (statistic_prepare_begin
// done), a few pieces per block; nothing to fold.
struct PreparePass final : BlockPass {
    PreparedStatistic *list[kStatistics];
    int64_t first_piece[kStatistics + 1];  // pieces before list[k]
    int64_t pieces_per_block, pieces;
    Progress *progress;

    bool compute(int, int64_t b, int) override {
        const int64_t end = (b + 1) * pieces_per_block < pieces ? (b + 1) * pieces_per_block : pieces;
        int k = 0;
        for (int64_t piece = b * pieces_per_block; piece < end; ++piece) {
            while (piece >= first_piece[k + 1]) ++k;
            if (!tarnwick::statistic_prepare_piece(list[k], piece - first_piece[k])) return false;
        }
        return true;
    }
    bool begin(int, int) override { return true; }
    void end() override {}
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }
};

// Prepares each statistic of `list` on `threads` threads, interruptibly; on
// any outcome but done every one of them is released.
Outcome prepare_threaded(PreparedStatistic *const *list, const Statistic *statistics,
                         const double *const *blocks, int count, int n, int p,
                         bool variance_products, int threads, Progress *progress) {
    PreparePass pass;
    pass.pieces = 0;
    pass.progress = progress;
    int begun = 0;
    bool ok = true;
    for (; ok && begun < count; ++begun) {
        ok = tarnwick::statistic_prepare_begin(statistics[begun], blocks[begun], n, p,
                                               variance_products, list[begun]);
        pass.list[begun] = list[begun];
        pass.first_piece[begun] = pass.pieces;
        if (ok) pass.pieces += tarnwick::statistic_prepare_pieces(list[begun]);
    }
    Outcome outcome = ok ? Outcome::done : Outcome::out_of_memory;
    if (ok && pass.pieces > 0) {
        for (int k = count; k <= kStatistics; ++k) pass.first_piece[k] = pass.pieces;
        threads = tarnwick::runner_threads(threads, tarnwick::kMaxThreads);
        pass.pieces_per_block = pass.pieces / (16 * static_cast<int64_t>(threads));
        if (pass.pieces_per_block < 1) pass.pieces_per_block = 1;
        pass.block_count = (pass.pieces + pass.pieces_per_block - 1) / pass.pieces_per_block;
        outcome = outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval));
    }
    if (outcome != Outcome::done)
        for (int k = 0; k < begun; ++k) tarnwick::statistic_release(list[k]);
    return outcome;
}

// Each column's unbiased squared distance variance, dCOV_new(x_v, x_v), from
// dcov prepared with its variance products (S_vv / D, the same bits), and
// that preparation for the caller's pairs when `keep` is given (otherwise
// released).
Outcome distance_variances(const double *x, int n, int p, int threads, Progress *progress,
                           double *variances, PreparedStatistic *keep) {
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    PreparedStatistic *list[1] = {&prepared};
    const Statistic dcov = Statistic::dcov;
    const double *blocks[1] = {x};
    const Outcome outcome = prepare_threaded(list, &dcov, blocks, 1, n, p, true, threads, progress);
    if (outcome != Outcome::done) return outcome;
    tarnwick::dcov_distance_variances(&prepared, variances);
    if (keep)
        *keep = prepared;
    else
        tarnwick::statistic_release(&prepared);
    return outcome;
}

}  // namespace glue
}  // namespace tarnwick
