# Cross build for 32-bit ARM (armhf) with Debian's cross compilers and the
# multiarch :armhf development packages installed beside the host's own.
# The results run under qemu-arm (user-mode emulation).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TC_ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${TC_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TC_ARMHF_TRIPLET}-g++)
# GCC notes on every std::vector of a class type that its argument passing
# changed in GCC 7.1; everything here is built by one compiler, so it is noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# -O2, as distributions build for such devices; -O3 costs a quarter more
# compile time in CI for nothing this build checks.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
# Multiarch: packages live in /usr/lib/<triplet>, headers in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${TC_ARMHF_TRIPLET})

# Only the target's libraries and packages; the host's programs.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the armhf .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TC_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(TC_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TC_QEMU_ARM})
