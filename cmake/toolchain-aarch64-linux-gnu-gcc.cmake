# Cross-build for 64-bit Arm Linux with Debian's gcc cross compiler, the test
# programs run under user-mode QEMU with the cross C library:
#   cmake -S . -B build/arm64-gcc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu-gcc.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARNWICK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TARNWICK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_CROSS_TRIPLE}-g++)
set(CMAKE_OBJDUMP ${TARNWICK_CROSS_TRIPLE}-objdump)

include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-emulator.cmake)
