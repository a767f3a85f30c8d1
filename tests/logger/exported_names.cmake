# Checks the dynamic symbols of the shared library: the only plain (not C++)
# names it defines are the five flat functions, and SetConfig, LogFree and
# LogFlush are the static members CNorvLogger::SetConfig, FreeInstance and
# Flush.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libnorvlogger.so> -P exported_names.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(plain "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-fA-F]+) ([A-Za-z]) (.+)$")
    set(address ${CMAKE_MATCH_1})
    set(kind ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    set(address_of_${name} ${address})
    set(kind_of_${name} ${kind})
    # Linker-made markers and a sanitizer's indicators are no exported names.
    if(NOT name MATCHES "^_Z" AND NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$"
       AND NOT name MATCHES "^__(odr_asan|asan|ubsan|tsan|sancov)")
      list(APPEND plain ${name})
    endif()
  endif()
endforeach()

list(SORT plain)
set(expected LogFlush LogFree SetConfig WriteLog WriteLogEx)
if(NOT plain STREQUAL expected)
  message(FATAL_ERROR "plain exported names are '${plain}', expected '${expected}'")
endif()
foreach(name IN LISTS expected)
  if(NOT kind_of_${name} STREQUAL "T")
    message(FATAL_ERROR "${name} is not a defined function (${kind_of_${name}})")
  endif()
endforeach()

foreach(pair "SetConfig=_ZN11CNorvLogger9SetConfigEPKcS1_"
             "LogFree=_ZN11CNorvLogger12FreeInstanceEv"
             "LogFlush=_ZN11CNorvLogger5FlushEj")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 flat)
  list(GET pair 1 member)
  if(NOT DEFINED address_of_${member})
    message(FATAL_ERROR "${member} is not exported")
  endif()
  if(NOT address_of_${flat} STREQUAL address_of_${member})
    message(FATAL_ERROR "${flat} (${address_of_${flat}}) and ${member} (${address_of_${member}}) differ")
  endif()
endforeach()
message(STATUS "exported C names: ${plain}; SetConfig, LogFree and LogFlush are the static members")
