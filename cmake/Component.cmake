# quorvane_component(<name> SOURCES ... [DEPS ...])
# Declares the static library quorvane_<name> from sources that sit beside
# their headers; the include root is src/, so headers are included as
# "<layer>/<component>/<header>.hpp".
set(QUORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)

function(quorvane_apply_flags target)
  target_compile_options(${target} PRIVATE ${QUORVANE_WARNINGS})
  # Results must not depend on the machine a build ran on: no fused
  # multiply-add contraction, whatever instruction set a kernel targets.
  target_compile_options(${target} PRIVATE -ffp-contract=off)
  if(QUORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(QUORVANE_FUZZ)
    # Coverage for libFuzzer in every component; undefined behaviour stops
    # the run like a crash, so the fuzzer reports it.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

function(quorvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quorvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quorvane_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quorvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quorvane_apply_flags(quorvane_${name})
endfunction()

# quorvane_test(<name> SOURCES ... DEPS ...): one GoogleTest executable,
# its cases registered with ctest.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE QUORVANE_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  quorvane_apply_flags(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST)
endfunction()
