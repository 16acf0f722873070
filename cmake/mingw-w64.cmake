# What both MinGW-w64 toolchain files share; they set CMAKE_SYSTEM_PROCESSOR,
# LINKPATCH_MINGW_TRIPLET and LINKPATCH_MINGW_LINK_FLAGS, then include this
# file.
#
# The programs are linked statically (C++ run-time, libgcc, winpthread and
# zlib inside the exe) so that they run on a Windows machine with nothing
# installed; they need only the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(LINKPATCH_MINGW_ROOT /usr/${LINKPATCH_MINGW_TRIPLET} CACHE PATH "The MinGW-w64 target root")

# The posix thread model: std::thread and std::mutex work (over winpthread).
set(CMAKE_C_COMPILER ${LINKPATCH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LINKPATCH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LINKPATCH_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH ${LINKPATCH_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static zlib, not the import library of zlib1.dll that sits beside it.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY ${LINKPATCH_MINGW_ROOT}/lib/libz.a CACHE FILEPATH "zlib, the static library")

# Static run-time libraries (LINKPATCH_MINGW_LINK_FLAGS: what the target adds).
# No link time in the PE header: two builds of one tree give the same bytes
# (strip, which stamps the header again, takes SOURCE_DATE_EPOCH; see
# scripts/release.sh).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp ${LINKPATCH_MINGW_LINK_FLAGS}")
