# Real-program benchmark: javac in-process on a fixed copy of this project's Java sources, and a
# parallel stream workload, with no agent, the reference agents (floor, stack walk, naming) and
# Quillhaven's collectors, each in a JVM of its own, interleaved over rounds:
#   cmake --build build --target real_program_bench
# Knobs from the environment: BENCH_REAL_ROUNDS, BENCH_JAVAC_LINES, BENCH_STREAM_SIZE,
# BENCH_STREAM_THREADS, BENCH_REAL_CONFIGS, BENCH_REAL_WORKLOADS, BENCH_JVM_OPTS.
add_jar(real_program_bench_jar SOURCES ${CMAKE_CURRENT_LIST_DIR}/RealProgramBench.java
  INCLUDE_JARS quillhaven OUTPUT_NAME real-program-bench)
get_target_property(real_program_bench_quillhaven_jar quillhaven JAR_FILE)
get_target_property(real_program_bench_jar_file real_program_bench_jar JAR_FILE)
add_custom_target(real_program_bench
  COMMAND ${Java_JAVA_EXECUTABLE} -cp ${real_program_bench_jar_file}:${real_program_bench_quillhaven_jar}
    orvelle.quillhaven.bench.RealProgramBench driver ${Java_JAVA_EXECUTABLE}
    ${real_program_bench_jar_file}:${real_program_bench_quillhaven_jar}
    $<TARGET_FILE:Quillhaven> $<TARGET_FILE:stack_walk_agent> ${CMAKE_CURRENT_LIST_DIR}/real-program-sources
  DEPENDS Quillhaven stack_walk_agent real_program_bench_jar quillhaven
  USES_TERMINAL
  VERBATIM)
add_dependencies(real_program_bench_jar quillhaven_jar)
add_dependencies(bench_run real_program_bench)
