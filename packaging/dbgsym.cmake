# CPack's post-build script (CPACK_POST_BUILD_SCRIPTS): completes each debug symbols package it
# made (fix-dbgsym.sh says how), before CPack copies the packages to their output folder.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.ddeb$")
    execute_process(COMMAND sh "${CPACK_SB_FIX_DBGSYM}" "${package}" RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "completing ${package} failed: ${error}")
    endif()
  endif()
endforeach()
