# The norvlog test runs the built tool, so building the test builds it.
if(TARGET tools_norvlog_test)
  if(TARGET norvlog)
    add_dependencies(tools_norvlog_test norvlog)
  else()
    message(WARNING "tools_norvlog_test needs norvlog: configure with NORVLOGGER_BUILD_TOOLS=ON")
  endif()
endif()
