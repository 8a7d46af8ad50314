// The six aggregates, each with the statistic and reduction of its
// straightforward form, for tests that run the whole family.
#ifndef TARNWICK_AGGREGATE_MEMBERS_H
#define TARNWICK_AGGREGATE_MEMBERS_H

#include "oracle.h"
#include "tarnwick.h"

namespace testing_support {

struct AggregateMember {
    const char *name;
    void (*routine)(const double *, const int *, const int *, double *);
    oracle::Statistic statistic;
    bool is_max;

    double expected(const double *block, int n, int p) const {
        return is_max ? oracle::max(block, n, p, statistic) : oracle::l2(block, n, p, statistic);
    }
};

inline const AggregateMember (&aggregate_members())[6] {
    static const AggregateMember members[6] = {
        {"pearson_l2", pearson_l2, oracle::Statistic::pearson, false},
        {"pearson_max", pearson_max, oracle::Statistic::pearson, true},
        {"spearman_l2", spearman_l2, oracle::Statistic::spearman, false},
        {"spearman_max", spearman_max, oracle::Statistic::spearman, true},
        {"kendall_l2", kendall_l2, oracle::Statistic::kendall, false},
        {"kendall_max", kendall_max, oracle::Statistic::kendall, true},
    };
    return members;
}

}  // namespace testing_support

#endif
