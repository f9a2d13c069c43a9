# The host with the default signing service (services/openssl), when that service is built.
if(TARGET sb_openssl_service)
  find_package(OpenSSL 3.0 REQUIRED)
  sb_test(host_openssl_test SOURCES host_openssl_test.cpp support/test_keys.cpp support/local_tsa.cpp
          DEPS sb_test_support OpenSSL::Crypto ${CMAKE_DL_LIBS} PROPERTIES TIMEOUT 600)
  target_compile_definitions(host_openssl_test PRIVATE
    SB_HOST_PATH="$<TARGET_FILE:signbridge-host>" SB_SERVICE_LIBRARY="$<TARGET_FILE:sb_openssl_service>"
    SB_TEST_KEYS_CACHE="${PROJECT_BINARY_DIR}/test-keys" SB_PINENTRY_STANDIN="$<TARGET_FILE:sb_pinentry_standin>"
    SB_LOCAL_TSA_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/local_tsa.py")
  add_dependencies(host_openssl_test signbridge-host sb_openssl_service sb_pinentry_standin)
endif()
