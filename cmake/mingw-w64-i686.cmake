# Cross build for 32-bit Windows, the patcher's real target, with MinGW-w64
# (Debian: g++-mingw-w64-i686, libz-mingw-w64-dev):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(LINKPATCH_MINGW_TRIPLET i686-w64-mingw32)
# Large-address-aware: the 32-bit program may use up to 4 GiB of address
# space on 64-bit Windows.
set(LINKPATCH_MINGW_LINK_FLAGS -Wl,--large-address-aware)
# SSE2, and SSE for floating point rather than the x87 unit: every CPU that
# runs a 32-bit Windows still supported has it (8 and later require it), and
# the compiler vectorises loops with it (the Adler-32 of the decompressor).
# The programs' only floating point (sizes shown in MiB) gives the same
# digits either way.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
