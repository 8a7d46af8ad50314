// Runs the fuzz target once over every file named on the command line or
// found in a directory named there, for builds without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// C linkage keeps the name unmangled, so the linker can join this declaration to a fuzz target
// defined elsewhere.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool replay(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    long replayed = 0;
    for (int a = 1; a < argc; ++a) {
        const std::filesystem::path root(argv[a]);
        std::vector<std::filesystem::path> inputs;
        if (std::filesystem::is_directory(root)) {
            for (const auto &entry : std::filesystem::directory_iterator(root))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            // Directory iteration order is unspecified, so sorting makes a run repeatable.
            std::sort(inputs.begin(), inputs.end());
        } else {
            inputs.push_back(root);
        }
        for (const auto &input : inputs) {
            // The first unreadable input ends the run with status 1, before the total is printed.
            if (!replay(input)) return 1;
            ++replayed;
        }
    }
    std::printf("replayed %ld inputs\n", replayed);
    // Replaying nothing, as with no arguments or an empty directory, counts as failure, so a wrong
    // path cannot look like a pass.
    return replayed > 0 ? 0 : 1;
}
