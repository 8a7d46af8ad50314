// A substitute for R's allocator in native tests: R_chk_calloc and R_chk_free
// over calloc/free, with every request and release recorded so that a test
// can check the order of requests and that a call released all it took.
#ifndef TARNWICK_RECORDING_HOST_H
#define TARNWICK_RECORDING_HOST_H

#include <cstddef>
#include <vector>

namespace host {

struct Event {
    enum Kind { request, release } kind;
    std::size_t elements;      // request only
    std::size_t element_size;  // request only
    const void *block;
    // For a release: the block's contents at that moment, when it was at most
    // 512 bytes (enough to see that a row array was nulled before release).
    std::vector<const void *> words;
};

// Starts a fresh log for the calling thread.  Recording is per thread, so
// tests may call the library from several threads at once.
void start_recording();
std::vector<Event> recorded_events();

// Blocks requested and not yet released, across all threads.
long outstanding_blocks();

// True when every block requested in the log was released in it, once.
bool releases_match_requests(const std::vector<Event> &events);

}  // namespace host

#endif
