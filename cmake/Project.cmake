# Common flags and helpers of the project.

# Flags for all code: warnings, no contraction of floating-point operations
# (every product and sum is rounded on its own), no fast-math, no -march.
add_compile_options(-Wall -Wextra -ffp-contract=off)

if(FP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz configuration (clang): every object gets libFuzzer's coverage
# instrumentation and both sanitizers; fuzz targets link the fuzzer runtime.
if(FP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FP_FUZZ needs clang (libFuzzer): configure a fresh build folder "
                        "with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(FP_FACTORY)
  add_compile_definitions(FP_FACTORY=1)
endif()

# The project root: tests find their fixtures in tests/data/ under it, and
# benchmarks the whole print sets (FP_HOST_DATA) by default beside it.
set(FP_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

function(fp_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Every direct subfolder of the calling folder that has a CMakeLists.txt.
function(fp_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# fp_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; each of its test cases becomes a CTest test.
function(fp_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE FP_SOURCE_ROOT="${FP_SOURCE_ROOT}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "FP_SOURCE_ROOT=${FP_SOURCE_ROOT}")
endfunction()

# fp_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(fp_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
  target_compile_definitions(${name} PRIVATE FP_SOURCE_ROOT="${FP_SOURCE_ROOT}")
endfunction()

if(FP_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(FP_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Fuzz.cmake)
