# The host with the emulated signing service.
if(NOT TARGET sb_emulator)
  return()
endif()
sb_test(host_service_test SOURCES host_service_test.cpp DEPS sb_test_support)
target_compile_definitions(host_service_test PRIVATE
  SB_HOST_PATH="$<TARGET_FILE:signbridge-host>" SB_EMULATOR_LIBRARY="$<TARGET_FILE:sb_emulator>")
add_dependencies(host_service_test signbridge-host sb_emulator)
