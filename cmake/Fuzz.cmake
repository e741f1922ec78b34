# Fuzz targets of the inputs that come from outside a program.
#
# fp_add_fuzz(<name> SOURCES <files...> LIBS <targets...> [RUNS <n>])
#   <files> define  extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)
#   (and may define LLVMFuzzerInitialize).  The seed corpus is
#   tests/fuzz/corpus/<name>/.
#   - FP_FUZZ=ON (clang): a libFuzzer program fuzz_<name> and a CTest test
#     fuzz.<name> (label "fuzz") that runs it <n> times (default
#     FP_FUZZ_RUNS) from the seed corpus with the fixed random seed
#     FP_FUZZ_SEED, cut short after FP_FUZZ_MAX_SECONDS; new inputs and
#     crash artifacts go to the build folder.
#   - otherwise: a GoogleTest program fuzz_replay_<name> that feeds every file
#     of the corpus to the target, so an input that once crashed stays a
#     regression case.
set(FP_FUZZ_CORPUS_ROOT ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus)
set(FP_FUZZ_RUNS 20000 CACHE STRING "Runs of each fuzz target in the fuzz configuration")
set(FP_FUZZ_SEED 1 CACHE STRING "Random seed of every fuzz target's runs")
set(FP_FUZZ_MAX_SECONDS 60 CACHE STRING "Time after which a fuzz target's runs are cut short")

function(fp_add_fuzz name)
  cmake_parse_arguments(F "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(F_RUNS STREQUAL "")
    set(F_RUNS ${FP_FUZZ_RUNS})
  endif()
  set(corpus ${FP_FUZZ_CORPUS_ROOT}/${name})
  if(FP_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_compile_definitions(fuzz_${name} PRIVATE FP_SOURCE_ROOT="${FP_SOURCE_ROOT}")
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz
                               ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus-${name})
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:fuzz_${name}> -DWORK=${work}
                     -DSEEDS=${corpus} -DRUNS=${F_RUNS} -DSEED=${FP_FUZZ_SEED}
                     -DMAX_SECONDS=${FP_FUZZ_MAX_SECONDS}
                     -P ${CMAKE_SOURCE_DIR}/cmake/RunFuzz.cmake)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz
                         ENVIRONMENT "FP_SOURCE_ROOT=${FP_SOURCE_ROOT}")
  else()
    add_executable(fuzz_replay_${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${F_LIBS} GTest::gtest)
    target_include_directories(fuzz_replay_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz
                               ${CMAKE_SOURCE_DIR}/tests/support)
    target_compile_definitions(fuzz_replay_${name} PRIVATE FP_SOURCE_ROOT="${FP_SOURCE_ROOT}"
                               FP_FUZZ_CORPUS="${corpus}" FP_FUZZ_NAME="${name}")
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES
                         ENVIRONMENT "FP_SOURCE_ROOT=${FP_SOURCE_ROOT}")
  endif()
endfunction()
