# Cross-build of the macOS library for x86_64 (make macos; checked, not run):
#   cmake -S . -B build/macos-x86_64 -DTARNWICK_TESTS=OFF -DTARNWICK_WITH_R=OFF \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-macos-x86_64.cmake
set(TARNWICK_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake)
