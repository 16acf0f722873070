# Run by CPack before it packs the Linux release (CPACK_PRE_BUILD_SCRIPTS):
# the staged tree must carry the Windows patcher.
foreach(dir IN LISTS CPACK_TEMPORARY_INSTALL_DIRECTORY CPACK_TEMPORARY_DIRECTORY)
  if(EXISTS "${dir}/share/linkpatch/linkpatch.exe")
    return()
  endif()
endforeach()
message(FATAL_ERROR "The Linux package carries the Windows patcher share/linkpatch/linkpatch.exe, "
                    "and this build has none: configure it with "
                    "-DLINKPATCH_WINDOWS_PATCHER=<Windows build>/bin/linkpatch.exe")
