# Shared by the aarch64 Linux toolchain files: the cross C library as the
# sysroot, and user-mode QEMU, which finds the dynamic loader and libraries
# under the same directory, to run the test programs.
set(TARNWICK_CROSS_ROOT /usr/${TARNWICK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TARNWICK_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TARNWICK_QEMU qemu-aarch64-static)
if(TARNWICK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_QEMU} -L ${TARNWICK_CROSS_ROOT})
endif()
