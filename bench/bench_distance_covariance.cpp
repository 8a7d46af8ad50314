// dCOV_new, dCOV_new_m and dcov_l2 against the straightforward (four-matrix)
// form, on normal samples: the target sizes and a sweep in n and p.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "oracle.h"
#include "tarnwick.h"

namespace {

using bench_support::normal_values;
using bench_support::register_pair;

void register_dcov_new(int n, bool oracle_too_slow) {
    const auto x = normal_values(static_cast<std::size_t>(n), 11);
    const auto y = normal_values(static_cast<std::size_t>(n), 12);
    register_pair(
        "dCOV_new", "n=" + std::to_string(n),
        [=] {
            std::vector<double> out(2);
            dCOV_new(x.data(), y.data(), &n, &out[0], &out[1]);
            return out;
        },
        [=] {
            const oracle::Dcov d = oracle::dcov_new(x.data(), y.data(), n);
            return std::vector<double>{d.dcov, d.variance_product};
        },
        oracle_too_slow);
}

// The estimate and a fold of the bit patterns of all accumulator cells: two
// results differ in any cell's bits only if the folds almost surely differ.
std::vector<double> estimate_and_cells(const std::vector<double> &out, std::size_t cells) {
    std::uint64_t fold = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        std::uint64_t bits;
        std::memcpy(&bits, &out[c], sizeof bits);
        fold = fold * 0x9E3779B97F4A7C15ULL + bits;
    }
    double folded;
    std::memcpy(&folded, &fold, sizeof folded);
    return {out[cells], folded};
}

// The accumulator is the caller's: one buffer per side, cleared before each
// evaluation, so that the timing is of the routine and not of fresh pages.
void register_dcov_new_m(int n) {
    const auto x = normal_values(static_cast<std::size_t>(n), 13);
    const auto y = normal_values(static_cast<std::size_t>(n), 14);
    const std::size_t cells = static_cast<std::size_t>(n) * (n - 1) / 2;
    auto ours = std::make_shared<std::vector<double>>(cells + 1);
    auto theirs = std::make_shared<std::vector<double>>(cells + 1);
    register_pair(
        "dCOV_new_m", "n=" + std::to_string(n),
        [=] {
            std::vector<double> &out = *ours;
            std::fill(out.begin(), out.end(), 0.0);
            dCOV_new_m(x.data(), y.data(), &n, &out[cells], out.data());
            return estimate_and_cells(out, cells);
        },
        [=] {
            std::vector<double> &out = *theirs;
            std::fill(out.begin(), out.end(), 0.0);
            out[cells] = oracle::dcov_new_m(x.data(), y.data(), n, out.data());
            return estimate_and_cells(out, cells);
        });
}

void register_dcov_l2(int n, int p, bool oracle_too_slow) {
    const auto block = normal_values(static_cast<std::size_t>(n) * p, 15);
    register_pair(
        "dcov_l2", "n=" + std::to_string(n) + ",p=" + std::to_string(p),
        [=] {
            std::vector<double> out(2, 0.0);
            dcov_l2(block.data(), &n, &p, &out[0], &out[1]);
            return out;
        },
        [=] {
            std::vector<double> out(2, 0.0);
            oracle::dcov_l2(block.data(), n, p, &out[0], &out[1]);
            return out;
        },
        oracle_too_slow);
}

const bool registered = [] {
    for (int n : {300, 1000, 3000}) register_dcov_new(n, false);
    register_dcov_new(10000, true);
    register_dcov_new_m(3000);
    for (int n : {50, 200, 800}) register_dcov_l2(n, 30, n > 200);
    for (int p : {8, 100}) register_dcov_l2(200, p, p > 30);
    register_dcov_l2(50, 1000, true);  // two bands of pair sums
    return true;
}();

}  // namespace
