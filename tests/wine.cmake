# The end-to-end tests once more against the Windows build, run under Wine,
# when LINKPATCH_WINDOWS_BIN_DIR names that build's bin folder (scripts/test.sh
# sets it). Each test then runs twice: "Suite.Name" against the native
# programs and "wine:Suite.Name" against linkpatch.exe and linkpatch-tool.exe.
set(LINKPATCH_WINDOWS_BIN_DIR "" CACHE PATH
    "The Windows build's bin folder; when set, the e2e tests also run against it under Wine")
set(LINKPATCH_WINDOWS_HELPER_DIR "" CACHE PATH
    "The Windows build's test helpers (default: test-bin beside its bin folder)")
set(LINKPATCH_WINEPREFIX "" CACHE PATH "The tests' Wine prefix (default: wine beside the Windows bin folder)")

if(LINKPATCH_WINDOWS_BIN_DIR)
  find_program(LINKPATCH_WINE wine REQUIRED)
  find_program(LINKPATCH_WIN_OBJDUMP NAMES i686-w64-mingw32-objdump objdump REQUIRED)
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
  # overrides keep Wine from offering to install Mono and Gecko.
  set(LINKPATCH_WINE_ENV "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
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
  foreach(program linkpatch.exe linkpatch-tool.exe)
    add_test(NAME wine:exe_headers:${program}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${LINKPATCH_WIN_OBJDUMP} -DPROGRAM=${windows_bin}/${program}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_exe.cmake)
    set_tests_properties(wine:exe_headers:${program} PROPERTIES LABELS wine)
  endforeach()
endif()

# Registers the tests of an e2e test binary a second time, against the
# Windows build under Wine (nothing when LINKPATCH_WINDOWS_BIN_DIR is empty).
function(linkpatch_wine_tests target)
  if(NOT LINKPATCH_WINDOWS_BIN_DIR)
    return()
  endif()
  # Listed when ctest runs, so that setting LINKPATCH_WINDOWS_BIN_DIR on a
  # built tree needs no relink.
  gtest_discover_tests(${target} TEST_PREFIX "wine:" TEST_LIST ${target}_WINE_TESTS DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE PRE_TEST PROPERTIES LABELS wine FIXTURES_REQUIRED wine)
  # A list-valued ENVIRONMENT does not survive gtest_discover_tests' PROPERTIES:
  # it is set by a script that ctest runs once the tests are known.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_wine_env.cmake")
  file(WRITE "${script}"
       "set_tests_properties(\${${target}_WINE_TESTS} PROPERTIES ENVIRONMENT \"${LINKPATCH_WINE_TARGET_ENV}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
