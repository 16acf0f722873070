# Cross build for 32-bit Windows, the patcher's real target, with MinGW-w64
# (Debian: g++-mingw-w64-i686, libz-mingw-w64-dev):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(LINKPATCH_MINGW_TRIPLET i686-w64-mingw32)
# Large-address-aware: the 32-bit program may use up to 4 GiB of address
# space on 64-bit Windows.
set(LINKPATCH_MINGW_LINK_FLAGS -Wl,--large-address-aware)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
