// The two allocation routines the library imports from its host (R).
// R_chk_calloc returns zero-filled memory and never returns null: on failure
// it raises an R error, which unwinds past the calling routine without
// running C++ destructors.  Hence, across every call to it, no object with a
// non-trivial destructor may be alive and no exception may be in flight.
#ifndef TARNWICK_HOST_ALLOCATOR_H
#define TARNWICK_HOST_ALLOCATOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *R_chk_calloc(size_t elements, size_t element_size);
void R_chk_free(void *block);

#ifdef __cplusplus
}
#endif

#endif
