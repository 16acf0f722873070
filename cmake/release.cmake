# The release layout that `cmake --install` writes and CPack packs:
#
# - A Windows build: linkpatch-<version>-windows-<arch>.zip with linkpatch.exe,
#   linkpatch-tool.exe, README.md and docs/ side by side.
# - A Linux build: linkpatch-<version>-linux-<arch>.tar.gz with bin/linkpatch,
#   bin/linkpatch-tool, share/doc/linkpatch/ (README.md, docs/) and the Windows
#   patcher share/linkpatch/linkpatch.exe, on which `linkpatch-tool build
#   --windows` builds patches. The Windows patcher comes from a Windows build:
#   LINKPATCH_WINDOWS_PATCHER names it (build-win/bin/linkpatch.exe of the
#   i686 cross build). The build tree gets a copy at share/linkpatch/ too, so
#   that the tool in bin/ finds it where the installed one does.
#
# scripts/release.sh builds both packages. Installing and packing take the
# programs as built (build them first): they do not build the whole tree,
# tests and all.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
if(WIN32)
  set(LINKPATCH_PACKAGE_SYSTEM windows)
  set(LINKPATCH_DOC_DIR .)
  install(TARGETS linkpatch linkpatch-tool RUNTIME DESTINATION .)
else()
  set(LINKPATCH_PACKAGE_SYSTEM linux)
  set(LINKPATCH_DOC_DIR share/doc/linkpatch)
  install(TARGETS linkpatch linkpatch-tool RUNTIME DESTINATION bin)

  set(LINKPATCH_WINDOWS_PATCHER "" CACHE FILEPATH
      "The Windows patcher (linkpatch.exe of a Windows build) that the Linux release carries for build --windows")
  if(LINKPATCH_WINDOWS_PATCHER)
    get_filename_component(windows_patcher "${LINKPATCH_WINDOWS_PATCHER}" ABSOLUTE)
    set(windows_patcher_copy ${CMAKE_BINARY_DIR}/share/linkpatch/linkpatch.exe)
    add_custom_command(OUTPUT ${windows_patcher_copy}
                       COMMAND ${CMAKE_COMMAND} -E copy ${windows_patcher} ${windows_patcher_copy}
                       DEPENDS ${windows_patcher}
                       COMMENT "Copying the Windows patcher into share/linkpatch/")
    add_custom_target(linkpatch_windows_patcher ALL DEPENDS ${windows_patcher_copy})
    add_dependencies(linkpatch-tool linkpatch_windows_patcher)
    install(PROGRAMS ${windows_patcher} DESTINATION share/linkpatch)
  endif()
endif()
install(FILES README.md DESTINATION ${LINKPATCH_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${LINKPATCH_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md")

# x86 for the 32-bit Windows build, x86_64 for a 64-bit one.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" arch)
if(arch MATCHES "^(amd64|x86_64|x64)$")
  set(arch x86_64)
elseif(arch MATCHES "^(x86|i[3-6]86)$")
  set(arch x86)
endif()

set(CPACK_PACKAGE_NAME linkpatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME linkpatch-${PROJECT_VERSION}-${LINKPATCH_PACKAGE_SYSTEM}-${arch})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
  # A Linux package without the Windows patcher is refused.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/release_check.cmake)
endif()
include(CPack)
