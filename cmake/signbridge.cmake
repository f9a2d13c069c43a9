# Shared build settings and helpers for every subsystem.

set(SB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
                -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# clang checks what each lock guards (platform/thread_annotations.h); the clang presets (tsan,
# fuzz) build with it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND SB_WARNINGS -Wthread-safety)
endif()
if(SIGNBRIDGE_WERROR)
  list(APPEND SB_WARNINGS -Werror)
endif()

if(SIGNBRIDGE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(SIGNBRIDGE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(SIGNBRIDGE_FUZZ)
  # Every library is instrumented for coverage and checked, so that the fuzzers see the code they
  # drive, not only their own; the fuzzers link libFuzzer's driver themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Components are linked with every symbol resolved, except under clang's ThreadSanitizer, whose
# runtime is linked into the program only.
set(SB_NO_UNDEFINED "LINKER:--no-undefined")
if(SIGNBRIDGE_TSAN)
  set(SB_NO_UNDEFINED "")
endif()

if(WIN32)
  set(SB_PLATFORM_SUFFIX win)
  add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0601)
  # COM interfaces have no virtual destructor by design.
  list(REMOVE_ITEM SB_WARNINGS -Wnon-virtual-dtor)
  # False positives inside the platform's COM support headers once inlined.
  list(REMOVE_ITEM SB_WARNINGS -Wnull-dereference)
else()
  set(SB_PLATFORM_SUFFIX posix)
endif()

# sb_platform_sources(<out-var> base...) appends base_posix.cpp or base_win.cpp.
function(sb_platform_sources out)
  set(result ${${out}})
  foreach(base IN LISTS ARGN)
    list(APPEND result "${base}_${SB_PLATFORM_SUFFIX}.cpp")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# sb_library(<name> [SOURCES ...] [DEPS ...]): a static library of the runtime (sources may also
# be added later with target_sources).
function(sb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${SB_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# sb_translated_faults(<target>): the target's code may fault under a translator
# (error/se_translator.h), so every instruction that can fault may also throw.
function(sb_translated_faults target)
  target_compile_options(${target} PRIVATE -fnon-call-exceptions)
endfunction()

# The test programs labelled `tsan` (thread tests), built alone by `--target tsan_tests`.
add_custom_target(tsan_tests)

# sb_test(<name> SOURCES ... [DEPS ...] [PROPERTIES ...]): a GoogleTest executable registered
# with CTest; PROPERTIES apply to each of its tests (for example LABELS tsan).
function(sb_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${SB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${ARG_PROPERTIES})
  if("tsan" IN_LIST ARG_PROPERTIES)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()
