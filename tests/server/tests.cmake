# Tests that start the built norvlog-server need it built first; its own
# tests also link its core.
foreach(test server_norvlog_server_test server_end_to_end_test
    server_norvlog_server_pool_test server_norvlog_server_hostile_test
    server_relay_test)
  if(TARGET ${test})
    if(TARGET norvlog-server)
      add_dependencies(${test} norvlog-server)
    else()
      message(WARNING "${test} needs norvlog-server: configure with NORVLOGGER_BUILD_TOOLS=ON")
    endif()
  endif()
endforeach()
foreach(test server_norvlog_server_test server_norvlog_server_pool_test
    server_norvlog_server_hostile_test server_relay_test server_spool_test
    server_syslog_message_test)
  if(TARGET ${test} AND TARGET norvlog_server_core)
    target_link_libraries(${test} PRIVATE norvlog_server_core)
  endif()
endforeach()
if(TARGET server_norvlog_server_test)
  target_compile_definitions(server_norvlog_server_test PRIVATE NORVLOGGER_VERSION_TEXT="${PROJECT_VERSION}")
endif()
