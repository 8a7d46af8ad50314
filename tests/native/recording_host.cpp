/*
 * Backs the allocator entry points with calloc and free while logging each call for later checks.
 * Each thread has its own log and recording switch, but the live block count and the table of
 * block sizes are shared, the first atomic and the second under a mutex. A release looks up the
 * size saved by the request to know how many bytes it may copy. Call start_recording() on the
 * thread under test first, since events before it are dropped.
 */
#include "recording_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace host {
namespace {
thread_local std::vector<Event> thread_log;
thread_local bool recording = false;
std::atomic<long> live_blocks{0};
std::mutex sizes_mutex;
std::map<const void *, std::size_t> &block_sizes() {
    static std::map<const void *, std::size_t> sizes;
    return sizes;
}

void record(const Event &event) {
    if (recording) thread_log.push_back(event);
}
}  // namespace

void start_recording() {
    thread_log.clear();
    recording = true;
}

std::vector<Event> recorded_events() { return thread_log; }

long outstanding_blocks() { return live_blocks.load(); }

bool releases_match_requests(const std::vector<Event> &events) {
    std::map<const void *, int> live;
    for (const Event &event : events) {
        if (event.kind == Event::request) {
            // The count must be 0 before a request and 1 before a release, so an address reused
            // after its release is accepted but a double release is not.
            if (live[event.block]++ != 0) return false;
        } else if (live[event.block]-- != 1) {
            return false;
        }
    }
    for (const auto &entry : live)
        if (entry.second != 0) return false;
    return true;
}

}  // namespace host

extern "C" void *R_chk_calloc(std::size_t elements, std::size_t element_size) {
    // R allocates at least one element, so a zero count still yields a block.
    void *block = std::calloc(elements ? elements : 1, element_size ? element_size : 1);
    if (block == nullptr) {
        std::fprintf(stderr, "recording host: calloc(%zu, %zu) failed\n", elements,
                     element_size);
        std::abort();
    }
    ++host::live_blocks;
    {
        std::lock_guard<std::mutex> lock(host::sizes_mutex);
        // Stores the size asked for, which is 0 for a zero count even though one element was
        // allocated.
        host::block_sizes()[block] = elements * element_size;
    }
    host::record({host::Event::request, elements, element_size, block, {}});
    return block;
}

extern "C" void R_chk_free(void *block) {
    if (block == nullptr) return;
    --host::live_blocks;
    std::size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(host::sizes_mutex);
        auto found = host::block_sizes().find(block);
        if (found != host::block_sizes().end()) {
            bytes = found->second;
            // Erasing before the free matters: once freed, the address may be handed to another
            // thread, whose new entry a later erase would remove.
            host::block_sizes().erase(found);
        }
    }
    std::vector<const void *> words;
    if (bytes <= 512) {
        // Only whole pointers are copied, so 20 bytes with 8-byte pointers give 2 words.
        words.resize(bytes / sizeof(void *));
        // memcpy may not be given the null data() of an empty vector.
        if (!words.empty()) std::memcpy(words.data(), block, words.size() * sizeof(void *));
    }
    host::record({host::Event::release, 0, 0, block, std::move(words)});
    std::free(block);
}
