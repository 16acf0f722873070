# cmake -DOBJDUMP=... -DPROGRAM=linkpatch.exe [-DKIND=PE32|PE32+] -P check_exe.cmake
# Checks what the Windows build promises of a program: a console program,
# linked statically, so that it needs nothing but the system's own DLLs; a
# 32-bit (PE32) one is also large-address-aware. The 64-bit (PE32+) build
# exists for running the tests under wine64.
cmake_minimum_required(VERSION 3.20)

# bcrypt.dll: CNG, part of every Windows since Vista (the tool's SHA-256).
set(system_dlls kernel32.dll msvcrt.dll user32.dll advapi32.dll shell32.dll ntdll.dll bcrypt.dll)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: objdump failed (${rc})")
endif()
if(headers MATCHES "Magic[ \t]+010b")
  set(kind "PE32")
elseif(headers MATCHES "Magic[ \t]+020b")
  set(kind "PE32+")
else()
  message(FATAL_ERROR "${PROGRAM}: neither a PE32 nor a PE32+ program")
endif()
if(DEFINED KIND AND NOT kind STREQUAL KIND)
  message(FATAL_ERROR "${PROGRAM}: a ${kind} program, not ${KIND}")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+00000003")
  message(FATAL_ERROR "${PROGRAM}: not a console program")
endif()
if(kind STREQUAL "PE32" AND NOT headers MATCHES "large address aware")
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
message(STATUS "${PROGRAM}: ${kind} console program, ${imports}")
