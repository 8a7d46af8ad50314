/* A stand-in for R's host DLL (R.dll) with the two allocation routines the
 * library imports: zero-filled memory that is never null, and its release.
 * Where R would raise an error and unwind, this host has nothing to unwind
 * to, so it stops the process with a message instead of returning null. */
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#define HOST_EXPORT __declspec(dllexport)
#else
#define HOST_EXPORT
#endif

HOST_EXPORT void *R_chk_calloc(size_t elements, size_t element_size) {
    /* Like R, a request for nothing still yields a block of its own. */
    void *block = calloc(elements ? elements : 1, element_size ? element_size : 1);
    if (block == NULL) {
        fprintf(stderr, "host: cannot allocate %lu elements of %lu bytes\n",
                (unsigned long)elements, (unsigned long)element_size);
        fflush(stderr);
        abort();
    }
    return block;
}

HOST_EXPORT void R_chk_free(void *block) {
    if (block != NULL) free(block);
}
