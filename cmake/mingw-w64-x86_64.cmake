# Cross build of the same sources for 64-bit Windows with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev), for running the Windows
# end-to-end tests under wine64 on machines that run no 32-bit programs:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(LINKPATCH_MINGW_TRIPLET x86_64-w64-mingw32)
set(LINKPATCH_MINGW_LINK_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
