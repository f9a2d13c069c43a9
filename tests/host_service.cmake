# The host with the emulated signing service.
if(NOT TARGET sb_emulator)
  return()
endif()
# The tests share the registration of the signing service's ProgID (on Windows, in the one registry);
# they read request texts in code page 1251 (on Windows under a Russian locale, see tools/wine-run.sh).
sb_test(host_service_test SOURCES host_service_test.cpp DEPS sb_testing sb_testing_emulator
        PROPERTIES RESOURCE_LOCK sb_service_registration ENVIRONMENT SB_WINE_LOCALE=ru_RU.UTF-8)
target_compile_definitions(host_service_test PRIVATE
  SB_HOST_PATH="$<TARGET_FILE:signbridge-host>" SB_EMULATOR_LIBRARY="$<TARGET_FILE:sb_emulator>")
add_dependencies(host_service_test signbridge-host sb_emulator)

# A component whose code throws C++ exceptions (testing/throwing_component.cpp).
target_compile_definitions(host_service_test PRIVATE SB_THROWING_COMPONENT="$<TARGET_FILE:sb_throwing_component>")
add_dependencies(host_service_test sb_throwing_component)

# The host's memory over a long session, measured from /proc.
if(NOT WIN32)
  sb_test(host_memory_test SOURCES host_memory_posix_test.cpp DEPS sb_testing sb_testing_emulator sb_process sb_protocol
          PROPERTIES TIMEOUT 600)
  target_compile_definitions(host_memory_test PRIVATE
    SB_HOST_PATH="$<TARGET_FILE:signbridge-host>" SB_EMULATOR_LIBRARY="$<TARGET_FILE:sb_emulator>")
  add_dependencies(host_memory_test signbridge-host sb_emulator)
endif()
