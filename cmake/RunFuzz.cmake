# Runs one libFuzzer program a fixed number of times from its seed corpus.
#   cmake -DFUZZER=<program> -DWORK=<folder> -DSEEDS=<folder> -DRUNS=<n>
#         -DSEED=<n> -DMAX_SECONDS=<n> -P RunFuzz.cmake
# Every run starts afresh from the seeds with the same random seed, so a
# result can be reproduced; new inputs and crash artifacts go to WORK, never
# into the source tree.  MAX_SECONDS only guards the whole fuzz step against
# a target that got slow: when it cuts the runs short, a warning says so.
if(NOT EXISTS ${SEEDS})
  message(FATAL_ERROR "fuzz seed corpus ${SEEDS} is missing")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=${SEED} -max_total_time=${MAX_SECONDS}
                        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                        -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus ${SEEDS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message("${out}")
  message(FATAL_ERROR "${FUZZER} failed with ${rc}; the input is in ${WORK}/artifacts/")
endif()
string(REGEX MATCH "stat::number_of_executed_units: *([0-9]+)" _ "${out}")
set(done ${CMAKE_MATCH_1})
string(REGEX MATCH "stat::average_exec_per_sec: *([0-9]+)" _ "${out}")
message("${FUZZER}: ${done} runs, ${CMAKE_MATCH_1} per second")
if(done AND done LESS RUNS)
  message(WARNING "${FUZZER} stopped after ${MAX_SECONDS} s with ${done} of ${RUNS} runs: "
                  "make the target faster or give it fewer RUNS")
endif()
