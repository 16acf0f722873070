# The end-to-end tests once more against other builds of the programs, each
# run by a launcher:
#
# - LINKPATCH_WINDOWS_BIN_DIR names a Windows build's bin folder (scripts/test.sh
#   sets it): every e2e test runs again as "wine:Suite.Name" against
#   linkpatch.exe and linkpatch-tool.exe under LINKPATCH_WINE (wine for the
#   32-bit build; /usr/lib/wine/wine64 for the 64-bit one on machines that
#   run no 32-bit programs).
# - LINKPATCH_PE32_BIN_DIR names the 32-bit Windows build when the programs
#   run under Wine are the 64-bit ones: its headers are still checked.
# - LINKPATCH_I386_BIN_DIR names a native 32-bit x86 build (static): every
#   e2e test runs again as "i386:Suite.Name" under LINKPATCH_I386_LAUNCHER
#   (qemu-i386-static where the kernel runs no 32-bit programs; empty to run
#   them directly).
set(LINKPATCH_WINDOWS_BIN_DIR "" CACHE PATH
    "The Windows build's bin folder; when set, the e2e tests also run against it under Wine")
set(LINKPATCH_WINDOWS_HELPER_DIR "" CACHE PATH
    "The Windows build's test helpers (default: test-bin beside its bin folder)")
set(LINKPATCH_WINEPREFIX "" CACHE PATH "The tests' Wine prefix (default: wine beside the Windows bin folder)")
set(LINKPATCH_PE32_BIN_DIR "" CACHE PATH
    "The 32-bit Windows build's bin folder, when Wine runs another one: its headers are checked")
set(LINKPATCH_WINDOWS_KIND "PE32" CACHE STRING
    "What the programs of LINKPATCH_WINDOWS_BIN_DIR are: PE32 (32-bit) or PE32+ (64-bit)")
set(LINKPATCH_I386_BIN_DIR "" CACHE PATH
    "A native 32-bit x86 build's bin folder; when set, the e2e tests also run against it")
set(LINKPATCH_I386_LAUNCHER "" CACHE STRING "What runs the 32-bit x86 programs (empty: nothing)")

# wine:exe_headers:<program> (or <prefix>exe_headers:<program>) checks what a
# Windows build promises of its programs.
function(linkpatch_exe_header_tests prefix bin_dir kind)
  find_program(LINKPATCH_WIN_OBJDUMP NAMES objdump x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump REQUIRED)
  get_filename_component(bin "${bin_dir}" ABSOLUTE)
  foreach(program linkpatch.exe linkpatch-tool.exe)
    add_test(NAME ${prefix}exe_headers:${program}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${LINKPATCH_WIN_OBJDUMP} -DPROGRAM=${bin}/${program} -DKIND=${kind}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_exe.cmake)
    set_tests_properties(${prefix}exe_headers:${program} PROPERTIES LABELS wine)
  endforeach()
endfunction()

if(LINKPATCH_WINDOWS_BIN_DIR)
  find_program(LINKPATCH_WINE wine REQUIRED)
  get_filename_component(windows_bin "${LINKPATCH_WINDOWS_BIN_DIR}" ABSOLUTE)
  get_filename_component(windows_root "${windows_bin}/.." ABSOLUTE)
  set(windows_helpers "${LINKPATCH_WINDOWS_HELPER_DIR}")
  if(NOT windows_helpers)
    set(windows_helpers "${windows_root}/test-bin")
  endif()
  set(wine_prefix "${LINKPATCH_WINEPREFIX}")
  if(NOT wine_prefix)
    set(wine_prefix "${windows_root}/wine")
  endif()
  # One prefix, hence one wineserver, for every Wine process of the tests:
  # share modes hold only between processes of the same wineserver. The DLL
  # overrides keep Wine from offering to install Mono and Gecko. WINE is the
  # loader that wine_prefix.sh boots the prefix with.
  set(LINKPATCH_WINE_ENV "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml="
                         "WINE=${LINKPATCH_WINE}")
  set(LINKPATCH_WINE_TARGET_ENV
      "LINKPATCH_TARGET_PATCHER=${windows_bin}/linkpatch.exe"
      "LINKPATCH_TARGET_TOOL=${windows_bin}/linkpatch-tool.exe"
      "LINKPATCH_TARGET_LAUNCHER=${LINKPATCH_WINE}"
      "LINKPATCH_TARGET_HOLD_FILE=${windows_helpers}/hold_file.exe"
      ${LINKPATCH_WINE_ENV})

  foreach(step start stop)
    add_test(NAME wine:${step}
             COMMAND ${CMAKE_COMMAND} -E env ${LINKPATCH_WINE_ENV}
                     sh ${CMAKE_CURRENT_SOURCE_DIR}/win32/wine_prefix.sh ${step})
  endforeach()
  set_tests_properties(wine:start PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 600)
  set_tests_properties(wine:stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine TIMEOUT 60)
  linkpatch_exe_header_tests("wine:" "${windows_bin}" "${LINKPATCH_WINDOWS_KIND}")
endif()
if(LINKPATCH_PE32_BIN_DIR)
  linkpatch_exe_header_tests("pe32:" "${LINKPATCH_PE32_BIN_DIR}" PE32)
endif()

# Registers the tests of an e2e test binary once more against another build:
# tests "<prefix>Suite.Name" with the given label, each with the environment
# that names the programs and their launcher.
function(linkpatch_target_tests target prefix label fixture env)
  # Listed when ctest runs, so that naming another build on a built tree
  # needs no relink.
  set(properties LABELS ${label})
  if(fixture)
    list(APPEND properties FIXTURES_REQUIRED ${fixture})
  endif()
  string(REPLACE ":" "_" list_name "${target}_${prefix}TESTS")
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" TEST_LIST ${list_name} DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  # A list-valued ENVIRONMENT does not survive gtest_discover_tests' PROPERTIES:
  # it is set by a script that ctest runs once the tests are known.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list_name}_env.cmake")
  file(WRITE "${script}" "set_tests_properties(\${${list_name}} PROPERTIES ENVIRONMENT \"${env}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Registers an e2e test binary's tests against every other build named above.
function(linkpatch_wine_tests target)
  if(LINKPATCH_WINDOWS_BIN_DIR)
    linkpatch_target_tests(${target} "wine:" wine wine "${LINKPATCH_WINE_TARGET_ENV}")
  endif()
  if(LINKPATCH_I386_BIN_DIR)
    get_filename_component(i386_bin "${LINKPATCH_I386_BIN_DIR}" ABSOLUTE)
    linkpatch_target_tests(${target} "i386:" i386 "" "LINKPATCH_TARGET_PATCHER=${i386_bin}/linkpatch;LINKPATCH_TARGET_TOOL=${i386_bin}/linkpatch-tool;LINKPATCH_TARGET_LAUNCHER=${LINKPATCH_I386_LAUNCHER}")
  endif()
endfunction()
