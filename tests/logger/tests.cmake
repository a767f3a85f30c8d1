# The C interface: a test written in C against the shared library, and a
# check of the names and addresses that the shared library exports.
add_executable(logger_c_api_test ${CMAKE_CURRENT_LIST_DIR}/c_api_test.c)
set_target_properties(logger_c_api_test PROPERTIES LINKER_LANGUAGE C C_STANDARD 11)
target_compile_options(logger_c_api_test PRIVATE -Wall -Wextra -pedantic)
target_link_libraries(logger_c_api_test PRIVATE norvlogger)
add_test(NAME logger_c_api_test COMMAND logger_c_api_test)
set_tests_properties(logger_c_api_test PROPERTIES LABELS logger TIMEOUT 60)

find_program(NORVLOGGER_NM nm)
if(NORVLOGGER_NM)
  add_test(NAME logger_exported_c_names
    COMMAND ${CMAKE_COMMAND} -DNM=${NORVLOGGER_NM} -DLIBRARY=$<TARGET_FILE:norvlogger>
            -P ${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake)
  set_tests_properties(logger_exported_c_names PROPERTIES LABELS logger TIMEOUT 60)
endif()
