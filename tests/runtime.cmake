# The runtime library's start-up and log streams as whole processes.
if(TARGET sb_runtime)
  add_executable(runtime_stream_probe ${CMAKE_CURRENT_SOURCE_DIR}/runtime_stream_probe.cpp)
  if(NOT WIN32)
    target_sources(runtime_stream_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/runtime_stream_probe_syslog.cpp)
  endif()
  target_compile_options(runtime_stream_probe PRIVATE ${SB_WARNINGS})
  target_link_libraries(runtime_stream_probe PRIVATE sb_runtime)

  sb_test(runtime_process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_process_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/runtime_process_${SB_PLATFORM_SUFFIX}_test.cpp DEPS sb_test_support)
  target_compile_definitions(runtime_process_test PRIVATE
      SB_PROBE_PATH="$<TARGET_FILE:runtime_stream_probe>"
      SB_HOST_PATH="$<TARGET_FILE:signbridge-host>")
  add_dependencies(runtime_process_test runtime_stream_probe signbridge-host)
endif()
