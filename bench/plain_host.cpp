// The allocator the benchmarks link in place of R's: calloc and free, which
// is what R's R_chk_calloc and R_chk_free do underneath.
#include <cstdio>
#include <cstdlib>

extern "C" void *R_chk_calloc(std::size_t elements, std::size_t element_size) {
    void *block = std::calloc(elements ? elements : 1, element_size ? element_size : 1);
    if (block == nullptr) {
        std::fprintf(stderr, "calloc(%zu, %zu) failed\n", elements, element_size);
        std::abort();
    }
    return block;
}

extern "C" void R_chk_free(void *block) { std::free(block); }
