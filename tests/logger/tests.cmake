# The C interface: a test written in C against the shared library, built as
# C99, C11 and GNU C89 with -pedantic and as C++, and a check of the names
# and addresses that the shared library exports.
configure_file(${CMAKE_CURRENT_LIST_DIR}/c_api_test.c
  ${CMAKE_CURRENT_BINARY_DIR}/logger/c_api_test_cxx.cpp COPYONLY)
foreach(variant c99 c11 gnu89 cxx)
  if(variant STREQUAL "c11")
    set(target logger_c_api_test)
  else()
    set(target logger_c_api_${variant}_test)
  endif()
  if(variant STREQUAL "cxx")
    add_executable(${target} ${CMAKE_CURRENT_BINARY_DIR}/logger/c_api_test_cxx.cpp)
  else()
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/c_api_test.c)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C
      C_EXTENSIONS OFF C_STANDARD_REQUIRED ON)
    if(variant STREQUAL "gnu89")
      set_target_properties(${target} PROPERTIES C_STANDARD 90 C_EXTENSIONS ON)
    else()
      string(SUBSTRING ${variant} 1 2 standard)
      set_target_properties(${target} PROPERTIES C_STANDARD ${standard})
    endif()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -pedantic -Werror)
  target_link_libraries(${target} PRIVATE norvlogger)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS logger TIMEOUT 60)
endforeach()

# A C host that returns from main without LogFree keeps every line; the
# test runs itself as that host in a child process.
add_executable(logger_c_exit_test ${CMAKE_CURRENT_LIST_DIR}/c_exit_test.c)
set_target_properties(logger_c_exit_test PROPERTIES LINKER_LANGUAGE C
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(logger_c_exit_test PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(logger_c_exit_test PRIVATE norvlogger)
add_test(NAME logger_c_exit_test COMMAND logger_c_exit_test)
set_tests_properties(logger_c_exit_test PROPERTIES LABELS logger TIMEOUT 120)

# The README's C example, taken from the README at configure time: it must
# build as C and as C++.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no C example")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```" length)
string(SUBSTRING "${readme}" 0 ${length} readme)
# Copied on only when it changed, so a configure run rebuilds nothing.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/logger/readme_example.txt "${readme}")
foreach(ext c cpp)
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/logger/readme_example.txt
    ${CMAKE_CURRENT_BINARY_DIR}/logger/readme_example.${ext} COPYONLY)
endforeach()
add_executable(logger_readme_c_example ${CMAKE_CURRENT_BINARY_DIR}/logger/readme_example.c)
add_executable(logger_readme_cxx_example ${CMAKE_CURRENT_BINARY_DIR}/logger/readme_example.cpp)
set_target_properties(logger_readme_c_example PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
foreach(target logger_readme_c_example logger_readme_cxx_example)
  target_compile_options(${target} PRIVATE -Wall -Wextra -pedantic -Werror)
  target_link_libraries(${target} PRIVATE norvlogger)
endforeach()

# Host macros of the enumerators' names: one translation unit per kind of
# macro (empty, numeric, function-like), each defining all the names before
# the include and checking afterwards that the host's definitions are back.
set(host_macro_names ALL TRACE DEBUG INFO WARNING ERROR FATAL OFF
  VERSION PARAMETERS RUNNING OPERATION COMMUNICATION LOGMSG LOGCONFIG LOGNOTEXT
  String Binary LOGHOST_LOCAL LOGHOST_CLIENT LOGSERVER_UNDETERMINED
  LOGSERVER_UNREACHABLE LOGSERVER_REACHABLE CONFIG_INVALID CONFIG_UNCHANGED
  CONFIG_CHANGED LOGCALLBACK_NONE LOGFRAME_HEARTBEAT LOGFRAME_MESSAGE
  LOGFRAME_SETTINGS)
foreach(KIND Empty Numeric Function)
  set(DEFINES "")
  set(CHECKS "")
  set(value 1000)
  foreach(name IN LISTS host_macro_names)
    math(EXPR value "${value} + 1")
    if(KIND STREQUAL "Empty")
      string(APPEND DEFINES "#define ${name}\n")
      string(APPEND CHECKS "#if !defined(${name})\n#error ${name} lost\n#endif\n")
    elseif(KIND STREQUAL "Numeric")
      string(APPEND DEFINES "#define ${name} ${value}\n")
      string(APPEND CHECKS "static_assert(${name} == ${value}, \"${name}\");\n")
    else()
      string(APPEND DEFINES "#define ${name}(x) ((x) + ${value})\n")
      string(APPEND CHECKS "static_assert(${name}(0) == ${value}, \"${name}\");\n")
    endif()
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/logger/host_macros_${KIND}.cpp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/host_macros.cpp.in ${source} @ONLY)
  target_sources(logger_host_macros_test PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES
    COMPILE_OPTIONS "-pedantic;-Wold-style-cast")
endforeach()

find_program(NORVLOGGER_NM nm)
if(NORVLOGGER_NM)
  add_test(NAME logger_exported_c_names
    COMMAND ${CMAKE_COMMAND} -DNM=${NORVLOGGER_NM} -DLIBRARY=$<TARGET_FILE:norvlogger>
            -P ${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake)
  set_tests_properties(logger_exported_c_names PROPERTIES LABELS logger TIMEOUT 60)
endif()
