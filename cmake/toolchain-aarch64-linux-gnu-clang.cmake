# Cross-build for 64-bit Arm Linux with clang-14, on the sysroot and binutils
# of Debian's gcc cross toolchain; the test programs run under user-mode QEMU:
#   cmake -S . -B build/arm64-clang -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu-clang.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARNWICK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${TARNWICK_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TARNWICK_CROSS_TRIPLE})
set(CMAKE_OBJDUMP ${TARNWICK_CROSS_TRIPLE}-objdump)

include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-emulator.cmake)
