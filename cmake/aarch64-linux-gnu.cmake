# 64-bit ARM Linux build with Debian's cross compiler; test executables run under
# qemu-user. They link against the cross compiler's root and run with Debian's arm64
# run-time libraries (multiarch libc6:arm64 and libstdc++6:arm64, scripts/setup.sh), as
# on an arm64 machine: the loader and the C library of one build, and the C library's
# iconv modules, which the cross root lacks. (qemu's -L with the cross root would mix
# that root's loader with the multiarch C library, which it finds first.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -cpu max: the emulated processor has every optional instruction qemu knows (the CRC32
# and PMULL ones among them), so each path of the checksum engine can run here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu max)
