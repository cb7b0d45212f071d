# SPDX-License-Identifier: MIT
# Cross-building for 64-bit ARM Linux with Debian's multiarch packages (the :arm64 -dev
# packages and g++-aarch64-linux-gnu). Qt's host tools (moc) come from the build machine's Qt;
# tests run through qemu's user-mode emulator.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Search the target's libraries and headers only; programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_PREFIX_PATH /usr/lib/aarch64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(QT_HOST_PATH /usr CACHE PATH "Where the build machine's Qt lives")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The build machine's Qt CMake files")

# pkg-config answers for the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests run through qemu's user-mode emulator. It runs the programs with the arm64 loader and
# C library of the multiarch packages (/lib/ld-linux-aarch64.so.1), never with a "-L" prefix
# such as /usr/aarch64-linux-gnu: the cross compiler's own loader there is a different glibc
# build, and a program that mixes it with the multiarch libc.so.6 spins for ever in its first
# pthread_create. QProcess needs a qemu that knows CLONE_PIDFD (8.0 or newer).
find_program(LUMO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 DOC "qemu user-mode emulator for arm64")
set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_QEMU_AARCH64})
