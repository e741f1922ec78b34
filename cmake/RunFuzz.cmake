# Runs one libFuzzer program a fixed number of times from its seed corpus.
# New inputs are written to WORK, never into the source tree.
file(MAKE_DIRECTORY ${WORK})
if(NOT EXISTS ${SEEDS})
  message(FATAL_ERROR "fuzz seed corpus ${SEEDS} is missing")
endif()
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -print_final_stats=1 ${WORK} ${SEEDS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed with ${rc}")
endif()
