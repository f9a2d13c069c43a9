# The host with the emulated signing service.
if(NOT TARGET sb_emulator)
  return()
endif()
# The tests share the registration of the signing service's ProgID (on Windows, in the one registry);
# they read request texts in code page 1251 (on Windows under a Russian locale, see tools/wine-run.sh).
sb_test(host_service_test SOURCES host_service_test.cpp DEPS sb_test_support sb_emulator_test_support
        PROPERTIES RESOURCE_LOCK sb_service_registration ENVIRONMENT SB_WINE_LOCALE=ru_RU.UTF-8)
target_compile_definitions(host_service_test PRIVATE
  SB_HOST_PATH="$<TARGET_FILE:signbridge-host>" SB_EMULATOR_LIBRARY="$<TARGET_FILE:sb_emulator>")
add_dependencies(host_service_test signbridge-host sb_emulator)
