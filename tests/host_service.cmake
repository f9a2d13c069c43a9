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

# A component whose code throws C++ exceptions (where: SB_TEST_COMPONENT_THROWS_IN).
add_library(sb_throwing_component MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/throwing_component.cpp)
target_include_directories(sb_throwing_component PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(sb_throwing_component PRIVATE ${SB_WARNINGS})
target_link_libraries(sb_throwing_component PRIVATE sb_com)
if(WIN32)
  target_link_options(sb_throwing_component PRIVATE "LINKER:--kill-at")
elseif(NOT APPLE)
  target_link_options(sb_throwing_component PRIVATE "LINKER:--exclude-libs,ALL" ${SB_NO_UNDEFINED})
endif()
target_compile_definitions(host_service_test PRIVATE SB_THROWING_COMPONENT="$<TARGET_FILE:sb_throwing_component>")
add_dependencies(host_service_test sb_throwing_component)

# The host's memory over a long session, measured from /proc.
if(NOT WIN32)
  sb_test(host_memory_test SOURCES host_memory_posix_test.cpp DEPS sb_test_support sb_emulator_test_support
          PROPERTIES TIMEOUT 600)
  target_compile_definitions(host_memory_test PRIVATE
    SB_HOST_PATH="$<TARGET_FILE:signbridge-host>" SB_EMULATOR_LIBRARY="$<TARGET_FILE:sb_emulator>")
  add_dependencies(host_memory_test signbridge-host sb_emulator)
endif()
