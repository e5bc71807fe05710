# Shared part of the cross toolchain files beside it: Debian's cross
# compilers (crossbuild-essential-ARCH) for AMBE_CROSS_TRIPLET, which the
# including file sets together with CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${AMBE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AMBE_CROSS_TRIPLET}-g++)

# The target's libraries: the cross compiler's own under /usr/TRIPLET, and
# Debian's multiarch packages of the target (libgtest-dev:arm64, say) under
# /usr/lib/TRIPLET, where find_library and find_package look first. The
# build machine's libraries live in its own multiarch folder, which is
# therefore never searched.
set(CMAKE_LIBRARY_ARCHITECTURE ${AMBE_CROSS_TRIPLET})

# Test discovery and ctest run the target's programs under user-mode qemu
# (qemu-user-static) with the cross compiler's folder as their root: the
# dynamic loader and every library come from there. The library path
# matters once the target's multiarch libc6 is installed too: the loader
# would otherwise find that other build of libc through the machine's
# /etc/ld.so.cache, and a loader and libc from two builds hang or crash as
# soon as a thread starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L /usr/${AMBE_CROSS_TRIPLET}
  -E LD_LIBRARY_PATH=/usr/${AMBE_CROSS_TRIPLET}/lib)
