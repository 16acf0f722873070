# The native programs for 32-bit x86 Linux (Debian: g++-multilib,
# lib32z1-dev), linked statically, so that pointer and size_t width of 32
# bits are tested also where the kernel runs no 32-bit programs: there the
# tests run them under qemu-i386-static.
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2, as the 32-bit Windows build has it (cmake/mingw-w64-i686.cmake).
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")

# The 32-bit libraries, not the build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/lib32/libz.a CACHE FILEPATH "zlib for 32-bit x86, the static library")
# libcrypto (SHA-256) for 32-bit x86 (Debian: libssl-dev:i386), static too,
# not the one pkg-config names for the build machine.
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_CRYPTO_LIBRARY /usr/lib/i386-linux-gnu/libcrypto.a CACHE FILEPATH "libcrypto for 32-bit x86, the static library")
