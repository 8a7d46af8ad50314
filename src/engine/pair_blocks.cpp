#include "engine/pair_blocks.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__linux__)
#include <unistd.h>
#endif

#include "engine/block_scheduler.h"
#include "kernels/kendall_count.h"

namespace tarnwick {

namespace {

// Pairs of rows [i, end) of a pass with min_gap.
int64_t pairs_of_rows(int i, int end, int min_gap) {
    return pair_count(PairBlock{i, end, min_gap});
}

// The end of the quantum of rows starting at i: the next multiple of
// `quantum` after i, or row_to.
int quantum_end(int i, int quantum, int row_to) {
    const int64_t end = (static_cast<int64_t>(i) / quantum + 1) * quantum;
    return end < row_to ? static_cast<int>(end) : row_to;
}

}  // namespace

#if defined(__linux__)
namespace {

// The first line of /sys/devices/system/cpu/cpu0/cache/index<k>/<what>.
bool sys_cache_text(int index, const char *what, char *text, int size) {
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/%s", index, what);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    const bool read = fgets(text, size, f) != nullptr;
    fclose(f);
    return read;
}

// A size ("1024K") in bytes, or 0.
double size_bytes(const char *text) {
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || !(v > 0)) return 0;
    return *end == 'K' ? v * 1024 : *end == 'M' ? v * 1024 * 1024 : *end == 'G' ? v * 1024 * 1024 * 1024 : v;
}

// The CPUs of a list ("0-7,16-23": 16), or 0.
double cpu_count(const char *text) {
    double cpus = 0;
    const char *at = text;
    while (*at && *at != '\n') {
        char *end = nullptr;
        const long first = strtol(at, &end, 10);
        if (end == at) return 0;
        long last = first;
        if (*end == '-') {
            at = end + 1;
            last = strtol(at, &end, 10);
            if (end == at || last < first) return 0;
        }
        cpus += static_cast<double>(last - first + 1);
        if (*end == ',') ++end;
        else if (*end != '\n' && *end != '\0') return 0;
        at = end;
    }
    return cpus;
}

}  // namespace
#endif

CacheSizes machine_caches() {
    CacheSizes caches = {kFallbackPrivateCacheBytes, kFallbackSharedCacheBytes};
#if defined(__linux__)
    // cpu0's unified caches by level.  A shared cache counts once per group
    // of the online CPUs that share it (a core complex on some processors),
    // as a pass's threads spread over them.  (glibc's sysconf may give the
    // sum of all groups' L3 for one, so the L3 is only taken from here.)
    double l2 = 0, l3 = 0, l3_cpus = 0;
    for (int index = 0; index < 8; ++index) {
        char level[32] = {0}, type[32] = {0}, size[32] = {0}, shared[256] = {0};
        if (!sys_cache_text(index, "level", level, sizeof level) ||
            !sys_cache_text(index, "type", type, sizeof type) ||
            !sys_cache_text(index, "size", size, sizeof size) || strncmp(type, "Unified", 7) != 0)
            continue;
        if (atoi(level) == 2) l2 = size_bytes(size);
        if (atoi(level) == 3) {
            l3 = size_bytes(size);
            if (sys_cache_text(index, "shared_cpu_list", shared, sizeof shared)) l3_cpus = cpu_count(shared);
        }
    }
#if defined(_SC_LEVEL2_CACHE_SIZE)
    if (!(l2 > 0)) l2 = static_cast<double>(sysconf(_SC_LEVEL2_CACHE_SIZE));
#endif
    const double online = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    if (l2 > 0) caches.private_bytes = l2;
    if (l3 > 0) caches.shared_bytes = l3_cpus > 0 && online > l3_cpus ? l3 * floor(online / l3_cpus) : l3;
    if (caches.shared_bytes < caches.private_bytes) caches.shared_bytes = caches.private_bytes;
#endif
    return caches;
}

bool make_row_blocks(int row_from, int row_to, int min_gap, int64_t target_pairs, int row_quantum,
                     int max_rows, RowBlocks *out, int64_t tail_parts, int min_quantum) {
    out->count = 0;
    out->row_begin = nullptr;
    out->pair_offset = nullptr;
    out->max_rows = 0;
    if (min_gap < 1) min_gap = 1;
    if (row_quantum < 1) row_quantum = 1;
    if (min_quantum < 1 || min_quantum > row_quantum) min_quantum = row_quantum;
    if (max_rows < row_quantum) max_rows = row_quantum;
    if (target_pairs < 1) target_pairs = 1;
    // At most one block per row that has pairs.
    const int first = first_pair_row(PairBlock{row_from, row_to, min_gap});
    const int64_t rows = row_to > first ? static_cast<int64_t>(row_to) - first : 0;
    out->row_begin = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(rows + 1)));
    out->pair_offset = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(rows + 1)));
    if (!out->row_begin || !out->pair_offset) {
        release_row_blocks(out);
        return false;
    }
    const int64_t total = rows > 0 ? pairs_of_rows(first, row_to, min_gap) : 0;
    int64_t b = 0, offset = 0;
    int i = first;
    while (i < row_to) {
        out->row_begin[b] = i;
        out->pair_offset[b] = offset;
        const int64_t cap = tail_parts > 0 ? (total - offset) / tail_parts : total;
        int quantum = row_quantum;
        while (quantum / 2 >= min_quantum && quantum % 2 == 0 &&
               pairs_of_rows(i, quantum_end(i, quantum, row_to), min_gap) > cap)
            quantum /= 2;
        int64_t pairs = 0;
        int r = 0;
        // Whole quanta of rows, aligned to multiples of the quantum.
        while (i < row_to && r + quantum <= max_rows) {
            const int end = quantum_end(i, quantum, row_to);
            const int64_t more = pairs_of_rows(i, end, min_gap);
            if (r > 0 && (pairs >= target_pairs || pairs + more > cap)) break;
            pairs += more;
            r += end - i;
            i = end;
        }
        if (r > out->max_rows) out->max_rows = r;
        offset += pairs;
        ++b;
    }
    out->row_begin[b] = i;
    out->pair_offset[b] = offset;
    out->count = b;
    return true;
}

void release_row_blocks(RowBlocks *blocks) {
    free(blocks->row_begin);
    free(blocks->pair_offset);
    blocks->row_begin = nullptr;
    blocks->pair_offset = nullptr;
    blocks->count = 0;
}

int64_t largest_block_pairs(const RowBlocks &blocks) {
    int64_t most = 0;
    for (int64_t b = 0; b < blocks.count; ++b) {
        const int64_t c = blocks.pair_offset[b + 1] - blocks.pair_offset[b];
        if (c > most) most = c;
    }
    return most;
}

PairFolds pair_folds_of(Statistic statistic) {
    const bool coefficient = statistic_table[static_cast<int>(statistic)].has_maximum;
    return PairFolds{true, coefficient, coefficient, 0.0, 0.0, -1};
}

void fold_block_values(const double *values, int64_t count, int64_t first_index, PairFolds *folds) {
    if (folds->sum) fold_sum(values, count, folds->square, &folds->sum_value);
    if (folds->maximum) {
        const int64_t last = fold_maximum(values, count, &folds->max_value);
        if (last >= 0) folds->max_index = first_index + last;
    }
}

BlockMaximum block_maximum(const double *values, int64_t count) {
    // The largest square in eight independent running maxima (a NaN never
    // enters one), then its last occurrence from the end: the same square,
    // rounded once from the same value, so equality finds it.  Squares are
    // never -inf, so a maximum still at -inf means no square but NaNs.
    constexpr int kLanes = 8;
    double lane[kLanes];
    for (int l = 0; l < kLanes; ++l) lane[l] = -INFINITY;
    int64_t q = 0;
    for (; q + kLanes <= count; q += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const double t = values[q + l] * values[q + l];
            lane[l] = t >= lane[l] ? t : lane[l];
        }
    for (int l = 0; q < count; ++q, ++l) {
        const double t = values[q] * values[q];
        lane[l] = t >= lane[l] ? t : lane[l];
    }
    BlockMaximum block = {lane[0], -1};
    for (int l = 1; l < kLanes; ++l) block.value = lane[l] >= block.value ? lane[l] : block.value;
    if (block.value == -INFINITY) return block;
    for (q = count - 1; q >= 0; --q)
        if (values[q] * values[q] == block.value) break;
    block.last = q;
    return block;
}

void join_block_maximum(const BlockMaximum &block, int64_t first_index, PairFolds *folds) {
    if (folds->maximum && block.last >= 0 && block.value >= folds->max_value) {
        folds->max_value = block.value;
        folds->max_index = first_index + block.last;
    }
}

void fold_pair_blocks(const PreparedStatistic *prepared, const RowBlocks &blocks, int min_gap,
                      StatisticWorkspace *workspace, double *values, PairFolds *folds,
                      const bool *stop, double *products, PairFolds *product_folds) {
    if (!product_folds) products = nullptr;
    for (int64_t b = 0; b < blocks.count; ++b) {
        if (stop && __atomic_load_n(stop, __ATOMIC_RELAXED)) return;
        const int64_t count = blocks.pair_offset[b + 1] - blocks.pair_offset[b];
        statistic_values(prepared, row_block(blocks, b, min_gap), workspace, values, products);
        fold_block_values(values, count, blocks.pair_offset[b], folds);
        if (products) fold_block_values(products, count, blocks.pair_offset[b], product_folds);
    }
}

namespace {

constexpr int kMaxRowsPerBlock = 96;
// Values per slot buffer of a block of Pearson or Spearman values, and the
// most of any block unless one quantum holds more (16 MB of values).
constexpr int64_t kMaxPairsPerBlock = int64_t(1) << 17;
constexpr int64_t kMaxQuantumPairs = int64_t(1) << 21;
// The most values of a dcov band cut into column parts (folded whole).
constexpr int64_t kMaxBandPairs = int64_t(1) << 23;
constexpr double kBlockUnits = 6e6;
// The cache a thread's dcov band should stay within: the band's pair sums
// take 8 bytes per row and column; 4 MB alone, the thread's share of the
// last-level cache with many threads, never below the core's L2
// (CacheSizes, from the machine where it says).
constexpr double kBandBytes = 4.0 * 1024 * 1024;
// The least rows of a dcov band: below it, re-centring each chunk of cells
// for the band outweighs the band's own products.
constexpr int kLeastBandRows = 64;
// Kendall's (and tau-b's) pair bits are counted in tiles of this many rows.
constexpr int kKendallTileRows = kKendallGroupRows;

bool wants(const bool wanted[kStatistics], Statistic s) { return wanted[static_cast<int>(s)]; }

// What a tile of t rows of a dcov band keeps in L2 while it runs: the band's
// centred entries of a chunk of cells and one group of 64 columns'.  Its
// sums need not stay: each 8 x 16 of them is loaded and stored once per
// chunk, around 240 cells of products.
double tile_bytes(int t) {
    const double chunk = dcov::kChunkCells;
    return 8.0 * chunk * t + 8.0 * chunk * 64;
}

double cost_of(const bool wanted[kStatistics], int n) {
    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += pair_cost(static_cast<Statistic>(k), n);
    return cost;
}

// The rows (and columns) of a dcov tile: the most whose band's centred
// chunk, with a column group's, stays in 3/5 of the core's L2 (256 for
// 1 MB), never under kLeastBandRows.  Every 8 x 16 tile of the band reads
// the band's chunk again.
int l2_tile_rows(const CacheSizes &caches) {
    int rows = kLeastBandRows;
    while (rows < 1024 && tile_bytes(2 * rows) <= 0.6 * caches.private_bytes) rows *= 2;
    return rows;
}

// Rows of a dcov band over rows of `columns` pairs for `threads` threads: a
// power of two of at least kLeastBandRows whose pair sums fit the thread's
// share of cache.
int dcov_band_rows(double columns, int threads, const CacheSizes &caches) {
    double bytes = caches.shared_bytes / threads;
    if (bytes > kBandBytes) bytes = kBandBytes;
    if (bytes < caches.private_bytes) bytes = caches.private_bytes;
    const double fit = bytes / (8.0 * (columns > 1 ? columns : 1));
    int rows = kLeastBandRows;
    while (rows < 1024 && 2.0 * rows <= fit) rows *= 2;
    return rows;
}

}  // namespace

BlockShape block_shape(const bool wanted[kStatistics], int n, int64_t total_pairs, int rows,
                       int threads) {
    return block_shape(wanted, n, total_pairs, rows, threads, machine_caches());
}

BlockShape block_shape(const bool wanted[kStatistics], int n, int64_t total_pairs, int rows,
                       int threads, const CacheSizes &caches) {
    threads = tarnwick::runner_threads(threads, tarnwick::kMaxThreads);
    double cost = cost_of(wanted, n);
    if (cost < 1) cost = 1;
    const bool dcov = wants(wanted, Statistic::dcov);
    const bool kendall = wants(wanted, Statistic::kendall) || wants(wanted, Statistic::tau_b);
    const bool panels = wants(wanted, Statistic::pearson) || wants(wanted, Statistic::spearman);
    // The longest row's pairs: about `rows` on a triangle or a band.
    const double row_pairs = rows > 0 ? rows : 1;
    BlockShape shape;
    int quantum, least;
    if (dcov || kendall) {
        // One quantum per block: the kernels' efficient band or tile.  A
        // stop is seen between chunks inside a block, so its cost is no cap.
        shape.target_pairs = 1;
        quantum = dcov ? dcov_band_rows(rows, threads, caches) : kKendallTileRows;
        least = 8;
    } else {
        double target = kBlockUnits / cost;
        const double share = static_cast<double>(total_pairs) / (8.0 * threads);
        if (target > share) target = share;
        if (target > static_cast<double>(kMaxPairsPerBlock)) target = static_cast<double>(kMaxPairsPerBlock);
        shape.target_pairs = target < 1 ? 1 : static_cast<int64_t>(target);
        quantum = panels ? kRowsPerCall : 1;
        least = 1;
    }
    // A quantum's values fit one buffer, and a pass has blocks for every
    // thread: at least two quanta per thread, down to single rows.
    shape.column_threads = 0;
    shape.part_columns = 0;
    // One thread takes its bands whole over all columns while the columns'
    // values and row means (16 n bytes a variable), which every chunk of
    // cells reads again, stay in 3/4 of the shared cache; beyond that it
    // takes the tiles of several threads, whose variables do.  (At n = 500,
    // p = 5000 a whole band is 64 rows and reads 40 MB from memory for every
    // row of cells.)
    const bool solo_tiles = threads == 1 && 16.0 * n * row_pairs > 0.75 * caches.shared_bytes;
    if (dcov && (threads > 1 || solo_tiles)) {
        // Tiles of the band: as many rows as columns, as many as the core's
        // L2 holds the band's centred chunk for (l2_tile_rows); a tile
        // re-centres its rows and its columns once per chunk of cells, 2/t
        // of its products' work for t x t.  One band per
        // thread at least (the column parts give the rest), and a band's
        // values (folded whole) within 2^23; two per thread where rows are
        // too short to cut.
        const int tile = l2_tile_rows(caches);
        quantum = tile;
        const double per_thread = rows >= 2 * kPartColumns ? 1 : 2;
        while (quantum > 1 && quantum % 2 == 0 &&
               (static_cast<double>(quantum) * per_thread * threads > rows ||
                quantum * row_pairs > static_cast<double>(kMaxBandPairs)))
            quantum /= 2;
        shape.row_quantum = shape.min_quantum = quantum;
        shape.tail_parts = 0;
        shape.column_threads = threads;
        shape.part_columns = tile;
        return shape;
    }
    while (quantum > 1 && quantum % 2 == 0 &&
           (quantum * row_pairs > static_cast<double>(kMaxQuantumPairs) ||
            (threads > 1 && static_cast<double>(quantum) * 2 * threads > rows)))
        quantum /= 2;
    shape.row_quantum = quantum;
    // The tail's quanta halve down to dcov's 8-row tiles (Kendall's too:
    // below that a tile's row loop is mostly overhead); the correlation
    // kernels take any row count.
    shape.min_quantum = quantum >= least ? least : quantum;
    shape.tail_parts = threads > 1 ? threads : 0;
    return shape;
}

bool make_shaped_blocks(const BlockShape &shape, int row_from, int row_to, int min_gap,
                        RowBlocks *out) {
    return make_row_blocks(row_from, row_to, min_gap, shape.target_pairs, shape.row_quantum,
                           kMaxRowsPerBlock, out, shape.tail_parts, shape.min_quantum);
}

bool make_column_parts(const RowBlocks &blocks, int min_gap, int threads, int most_columns,
                       ColumnParts *out) {
    *out = ColumnParts{0, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    if (threads < 1) threads = 1;
    const int most_units = most_columns / kPartColumns > 1 ? most_columns / kPartColumns : 1;
    // The parts of each block: as many as its pairs need to stay within the
    // cap and its columns within most_columns, but no narrower than
    // kPartColumns.
    const int64_t total = blocks.pair_offset[blocks.count];
    int64_t count = 0;
    int *parts = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(blocks.count + 1)));
    if (!parts) return false;
    for (int64_t b = 0; b < blocks.count; ++b) {
        const int64_t pairs = blocks.pair_offset[b + 1] - blocks.pair_offset[b];
        const int64_t cap = (total - blocks.pair_offset[b]) / (2 * static_cast<int64_t>(threads));
        const int columns = blocks.row_begin[b + 1] - min_gap;  // of its last row
        int64_t k = cap > 0 ? (pairs + cap - 1) / cap : 1;
        const int64_t most = columns / kPartColumns;
        if (k > most) k = most;
        const int units = (columns + kPartColumns - 1) / kPartColumns;
        if (k < (units + most_units - 1) / most_units) k = (units + most_units - 1) / most_units;
        if (k < 1) k = 1;
        parts[b] = static_cast<int>(k);
        count += k;
    }
    // (At least one entry each: a pass without pairs has no parts.)
    const size_t room = static_cast<size_t>(count > 0 ? count : 1);
    out->row_block = static_cast<int64_t *>(malloc(sizeof(int64_t) * room));
    out->j_begin = static_cast<int *>(malloc(sizeof(int) * room));
    out->j_end = static_cast<int *>(malloc(sizeof(int) * room));
    out->pair_offset = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(count + 1)));
    out->block_first = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(blocks.count + 1)));
    if (!out->row_block || !out->j_begin || !out->j_end || !out->pair_offset || !out->block_first) {
        free(parts);
        release_column_parts(out);
        return false;
    }
    int64_t k = 0, offset = 0;
    for (int64_t b = 0; b < blocks.count; ++b) {
        const PairBlock block = row_block(blocks, b, min_gap);
        const int columns = blocks.row_begin[b + 1] - min_gap;
        out->block_first[b] = k;
        // Equal widths of whole kPartColumns; the last takes the rest.
        const int units = (columns + kPartColumns - 1) / kPartColumns;
        const int width = (units + parts[b] - 1) / parts[b] * kPartColumns;
        if (width > out->max_columns) out->max_columns = width < columns ? width : columns;
        for (int j = 0; j < columns; j += width) {  // a block's last row has pairs
            out->row_block[k] = b;
            out->j_begin[k] = j;
            out->j_end[k] = j + width < columns ? j + width : columns;
            out->pair_offset[k] = offset;
            offset += part_pair_count(block, out->j_begin[k], out->j_end[k]);
            ++k;
        }
    }
    out->pair_offset[k] = offset;
    out->block_first[blocks.count] = k;
    out->count = k;
    free(parts);
    return true;
}

void release_column_parts(ColumnParts *parts) {
    free(parts->row_block);
    free(parts->j_begin);
    free(parts->j_end);
    free(parts->pair_offset);
    free(parts->block_first);
    *parts = ColumnParts{0, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
}

int64_t cells_per_block(int64_t pairs, int64_t cells, int threads) {
    threads = tarnwick::runner_threads(threads, tarnwick::kMaxThreads);
    const int64_t chunk = dcov::kChunkCells, lanes = 24;
    double c = pairs > 0 ? kBlockUnits * 4 / static_cast<double>(pairs) : static_cast<double>(cells);
    const double share = static_cast<double>(cells) / (8.0 * threads);
    if (c > share) c = share;
    int64_t least = chunk;
    if (threads > 1 && cells < 16 * chunk * threads) {
        least = cells / (16 * static_cast<int64_t>(threads)) / lanes * lanes;
        if (least < lanes) least = lanes;
    }
    int64_t whole = static_cast<int64_t>(c / static_cast<double>(chunk)) * chunk;
    if (whole < least) whole = least;
    if (whole > 256 * chunk) whole = 256 * chunk;
    return whole;
}

int scan_rows_per_block(const bool wanted[kStatistics], int n, int p) {
    (void)n;
    // A stop is seen between chunks inside a block, so a block's cost is no
    // cap: dcov takes its band (each of the scans runs on its own thread),
    // Kendall whole tiles, the correlations whole calls of their kernel.
    if (wants(wanted, Statistic::dcov)) return dcov_band_rows(p, 1, machine_caches());
    return 96;
}

}  // namespace tarnwick
