# cmake -DOBJDUMP=... -DPROGRAM=linkpatch.exe -P check_exe.cmake
# Checks what the Windows build promises of a program: a 32-bit console
# program, large-address-aware, and linked statically, so that it needs
# nothing but the system's own DLLs.
cmake_minimum_required(VERSION 3.20)

set(system_dlls kernel32.dll msvcrt.dll user32.dll advapi32.dll shell32.dll ntdll.dll)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: objdump failed (${rc})")
endif()
if(NOT headers MATCHES "Magic[ \t]+010b")
  message(FATAL_ERROR "${PROGRAM}: not a 32-bit (PE32) program")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+00000003")
  message(FATAL_ERROR "${PROGRAM}: not a console program")
endif()
if(NOT headers MATCHES "large address aware")
  message(FATAL_ERROR "${PROGRAM}: not large-address-aware")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls)
    message(FATAL_ERROR "${PROGRAM}: needs ${dll}, which a bare Windows machine lacks")
  endif()
endforeach()
message(STATUS "${PROGRAM}: PE32 console program, large-address-aware, ${imports}")
