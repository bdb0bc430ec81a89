# The filters' per-sample cost, each configuration in its own JVM, printed side by side:
#   cmake --build build --target bench_filters
add_jar(quillhaven_filter_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filters/FilterBench.java
  INCLUDE_JARS quillhaven OUTPUT_NAME quillhaven-filter-bench)
get_target_property(filter_bench_jar quillhaven_filter_bench JAR_FILE)
get_target_property(filter_bench_library_jar quillhaven JAR_FILE)
add_custom_target(bench_filters
  COMMAND ${Java_JAVA_EXECUTABLE} -cp ${filter_bench_jar}:${filter_bench_library_jar}
    orvelle.quillhaven.bench.FilterBench --java ${Java_JAVA_EXECUTABLE} --agent $<TARGET_FILE:Quillhaven>
    --classpath ${filter_bench_jar}:${filter_bench_library_jar}
  DEPENDS quillhaven_filter_bench Quillhaven
  USES_TERMINAL
  VERBATIM)
