// Calls on distinct data are independent: the routines run from several
// threads at once give, bit for bit, what they give one after another, and
// each thread's allocation log holds exactly the requests of its own calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pair_statistics.h"
#include "recording_host.h"
#include "tarnwick.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Both blocks are observation-major: variable v of observation t sits at t * p + v. The struct
// owns its storage and no routine here is given a mutable pointer to it, which is what lets two
// threads read one dataset at the same time.
struct Dataset {
    int n, p, m;
    std::vector<double> x_block, y_block;  // n * p each
};

// Everything one pass over a dataset produces, flattened, and the requests
// (element count, element size) it made of the host, in order.
struct Outcome {
    // Appended in the fixed order run_all uses, so an index means the same quantity in two
    // outcomes of the same dataset.
    std::vector<double> values;
    std::vector<std::pair<std::size_t, std::size_t>> requests;
    // Starts false, so an outcome counts as balanced only after run_recorded has checked the log.
    bool balanced = false;
};

// The seed depends on the index alone, so a dataset is the same whatever else was generated before
// it. Indexes 0 to 5 give n = 9, 20, 31, 42, 53, 64, p = 3, 4, 5, 6, 7, 3 and m = 0, 1, 2, 0, 1,
// 2.
Dataset make_dataset(int index) {
    std::mt19937_64 rng(0x7a11u + static_cast<unsigned>(index));
    Dataset d;
    // Different shapes per dataset, around the sizes where blocked paths
    // change their remainder handling.
    d.n = 9 + 11 * index;
    // Must stay at 2 or more, because run_all takes variables 0 and 1 of the first block.
    d.p = 3 + index % 5;
    d.m = index % 3;
    // The modulo wraps round when there are fewer kinds than datasets.
    const Kind x_kind = all_kinds()[static_cast<std::size_t>(index) % all_kinds().size()];
    d.x_block = generate(x_kind, d.n * d.p, rng);
    d.y_block = generate(Kind::ranks, d.n * d.p, rng);
    return d;
}

// How many values are appended depends on n alone. With n = 9 there are 14 scalars up to the
// second dCOV result, 36 accumulator cells, 8 cells, the count, one value from Akl and 81 centred
// cells: 141 in all. Adding or reordering a call is harmless as long as the sequential and
// threaded runs both go through here.
void run_all(const Dataset &d, std::vector<double> &out) {
    const int n = d.n, p = d.p, m = d.m;
    const double *x = d.x_block.data();
    const double *y = d.y_block.data();
    using Aggregate = void (*)(const double *, const int *, const int *, double *);
    for (Aggregate aggregate : {pearson_l2, pearson_max, spearman_l2, spearman_max, kendall_l2,
                                kendall_max}) {
        // Set anew for each aggregate, so no routine is handed the previous one's result.
        double cell = 7.5;
        aggregate(x, &n, &p, &cell);
        out.push_back(cell);
    }
    // Fixed, unequal starting values: whatever the routine does with them, two runs start from the
    // same bits.
    double dcov_sum = 0.25, product_sum = -1.0;
    dcov_l2(x, &n, &p, &dcov_sum, &product_sum);
    out.push_back(dcov_sum);
    out.push_back(product_sum);

    // Two variables of the first block, observation-major stride p.
    std::vector<double> u(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) {
        u[static_cast<std::size_t>(t)] = x[t * p];
        v[static_cast<std::size_t>(t)] = x[t * p + 1];
    }
    out.push_back(pearson(u.data(), v.data(), &n));
    out.push_back(spearman(u.data(), v.data(), &n));
    out.push_back(kendall(u.data(), v.data(), &n));
    double dcov = 0, variance_product = 0;
    dCOV_new(u.data(), v.data(), &n, &dcov, &variance_product);
    out.push_back(dcov);
    out.push_back(variance_product);
    // One cell per unordered pair of observations, n * (n - 1) / 2 of them, or 36 for n = 9. The
    // start of 0.5 is the same in each run, so the cells stay comparable afterwards.
    std::vector<double> accumulator(static_cast<std::size_t>(n * (n - 1) / 2), 0.5);
    dCOV_new_m(u.data(), v.data(), &n, &dcov, accumulator.data());
    out.push_back(dcov);
    out.insert(out.end(), accumulator.begin(), accumulator.end());

    double cells[8] = {0, 1, 0, 0, 0, 0, 0.5, 0};
    // A recognisable start: a count that is never written shows up as -7 among the values.
    int count = -7;
    mutual_m(x, &m, y, &n, &p, &cells[0], &cells[1], &cells[2], &cells[3], &cells[4],
             &cells[5], &cells[6], &cells[7], &count);
    out.insert(out.end(), cells, cells + 8);
    out.push_back(count);

    // Akl takes the distances as input, so Euclidean_distance has to run first. The results are
    // copied row by row because a matrix is reached through row pointers and is not assumed to be
    // one contiguous block.
    double **distances = alloc_matrix(n, n);
    double **centred = alloc_matrix(n, n);
    Euclidean_distance(u.data(), distances, n, 1);
    out.push_back(Akl(distances, centred, n));
    for (int i = 0; i < n; ++i) out.insert(out.end(), centred[i], centred[i] + n);
    // Freed before run_recorded reads the log; a release made later would be absent from the
    // events it checks for balance.
    free_matrix(distances, n);
    free_matrix(centred, n);
}

// Starts the log, runs and reads the log on the calling thread, so it can be called from several
// threads at once as long as logs are kept per thread.
Outcome run_recorded(const Dataset &d) {
    Outcome outcome;
    host::start_recording();
    run_all(d, outcome.values);
    const std::vector<host::Event> events = host::recorded_events();
    outcome.balanced = host::releases_match_requests(events);
    // Only sizes are kept, since block addresses differ from run to run and could not be compared.
    // Releases are covered by the balanced flag instead.
    for (const host::Event &e : events)
        if (e.kind == host::Event::request) outcome.requests.emplace_back(e.elements, e.element_size);
    return outcome;
}

}  // namespace

// The sequential pass supplies the reference, then 12 threads repeat it 12 times, 144 recorded
// runs in all. Thread t works on dataset t % 6, so threads 0 and 6 read the same blocks.
TEST(Concurrency, ThreadsOnDistinctDataMatchSequentialRunsBitForBit) {
    constexpr int datasets = 6;
    constexpr int threads = 12;  // two threads per dataset: inputs shared read-only
    constexpr int rounds = 12;
    std::vector<Dataset> data;
    std::vector<Outcome> sequential;
    for (int k = 0; k < datasets; ++k) {
        data.push_back(make_dataset(k));
        sequential.push_back(run_recorded(data.back()));
        ASSERT_TRUE(sequential.back().balanced) << "dataset " << k;
    }
    // Read while no worker exists and again after the joins, so neither reading can catch a block
    // in mid use.
    const long outstanding_before = host::outstanding_blocks();

    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends only to its own element.
    std::vector<std::vector<Outcome>> concurrent(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();  // start together
            // Workers only store their outcomes; the comparisons wait until after the joins and
            // run on the main thread.
            for (int round = 0; round < rounds; ++round)
                concurrent[static_cast<std::size_t>(t)].push_back(run_recorded(data[static_cast<std::size_t>(t % datasets)]));
        });
    for (std::thread &thread : pool) thread.join();

    EXPECT_EQ(host::outstanding_blocks(), outstanding_before);
    for (int t = 0; t < threads; ++t)
        for (int round = 0; round < rounds; ++round) {
            const Outcome &want = sequential[static_cast<std::size_t>(t % datasets)];
            const Outcome &got = concurrent[static_cast<std::size_t>(t)][static_cast<std::size_t>(round)];
            const std::string label = "thread " + std::to_string(t) + " round " + std::to_string(round);
            EXPECT_TRUE(got.balanced) << label;
            EXPECT_EQ(got.requests, want.requests) << label << ": the log holds another thread's requests";
            // Fatal, because the loop below indexes both vectors up to the reference's size.
            ASSERT_EQ(got.values.size(), want.values.size()) << label;
            for (std::size_t i = 0; i < want.values.size(); ++i)
                ASSERT_SAME_BITS_CELL(got.values[i], want.values[i], label, i);
        }
}

// One prepared statistic shared read-only by several threads, each computing
// interleaved blocks of rows with a workspace of its own: every value has
// the bits of the same block computed alone.
TEST(Concurrency, ThreadsShareOnePreparedStatistic) {
    using tarnwick::PairBlock;
    using tarnwick::Statistic;
    // With p = 47, blocks 0 to 9 exist and the last holds only rows 45 and 46. Threads 0 and 1
    // take two blocks each (0 and 8, 1 and 9), the other six take one.
    constexpr int threads = 8, rows_per_block = 5;
    std::mt19937_64 rng(13);
    const int n = 61, p = 47, min_gap = 2;
    const std::vector<double> block = generate(Kind::ties, n * p, rng);
    for (Statistic statistic : {Statistic::pearson, Statistic::spearman, Statistic::kendall,
                                Statistic::dcov}) {
        tarnwick::PreparedStatistic prepared;
        ASSERT_TRUE(tarnwick::statistic_prepare(statistic, block.data(), n, p, &prepared));
        const int64_t total = tarnwick::scanned_pairs(p, min_gap);
        // Each block's values land at their pair-order index.
        auto compute = [&](int first_block, int step, std::vector<double> &values,
                           std::vector<double> &products) {
            // Belongs to one call of compute, hence to one thread; only the prepared statistic is
            // shared.
            tarnwick::StatisticWorkspace workspace;
            if (!tarnwick::workspace_acquire(&prepared, rows_per_block, &workspace)) return;
            for (int b = first_block; b * rows_per_block < p; b += step) {
                const PairBlock rows{b * rows_per_block, std::min(p, (b + 1) * rows_per_block),
                                     min_gap};
                // The count of pairs in the rows before this block is its offset, so different
                // blocks write disjoint ranges and need no lock.
                const auto at = static_cast<size_t>(tarnwick::scanned_pairs(rows.i_begin, min_gap));
                tarnwick::statistic_values(&prepared, rows, &workspace, values.data() + at,
                                           products.data() + at);
            }
            tarnwick::workspace_release(&workspace);
        };
        std::vector<double> alone(static_cast<size_t>(total), -1), alone_products = alone;
        // Step 1 from block 0 covers all blocks on this thread and gives the reference.
        compute(0, 1, alone, alone_products);
        for (int round = 0; round < 4; ++round) {
            // Filled with -1 again each round, so a block that is not written cannot pass on
            // values left by an earlier round.
            std::vector<double> shared(static_cast<size_t>(total), -1), shared_products = shared;
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] { compute(t, threads, shared, shared_products); });
            for (std::thread &thread : pool) thread.join();
            for (size_t q = 0; q < alone.size(); ++q) {
                ASSERT_SAME_BITS_CELL(shared[q], alone[q], "values", q);
                ASSERT_SAME_BITS_CELL(shared_products[q], alone_products[q], "products", q);
            }
        }
        // Comes after the joins of the last round, since the workers read the prepared data
        // through a pointer.
        tarnwick::statistic_release(&prepared);
    }
}
