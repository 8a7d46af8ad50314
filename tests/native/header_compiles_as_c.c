/* The public header must be valid C as well as C++. */
#include "tarnwick.h"

typedef void (*aggregate_routine)(const double *, const int *, const int *, double *);
static const aggregate_routine c_view_of_aggregates[] = {pearson_l2, kendall_max};
const void *tarnwick_c_header_probe(void) { return (const void *)c_view_of_aggregates; }
