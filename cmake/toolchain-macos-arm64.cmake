# Cross-build of the macOS library for arm64 (make macos; checked, not run):
#   cmake -S . -B build/macos-arm64 -DTARNWICK_TESTS=OFF -DTARNWICK_WITH_R=OFF \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-macos-arm64.cmake
set(TARNWICK_MACOS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-zig.cmake)
