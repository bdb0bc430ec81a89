# Export time of a per-type collector holding 10,000 classes, and the per-type collector's cost
# per allocation next to the totals collector:
#   cmake --build build --target bench_per_type_export
add_jar(quillhaven_bench_per_type_export SOURCES ${CMAKE_CURRENT_LIST_DIR}/PerTypeExportBench.java
  INCLUDE_JARS quillhaven OUTPUT_NAME quillhaven-bench-per-type-export)
add_dependencies(quillhaven_bench_per_type_export quillhaven_jar)
get_target_property(per_type_export_library_jar quillhaven JAR_FILE)
get_target_property(per_type_export_bench_jar quillhaven_bench_per_type_export JAR_FILE)
add_custom_target(bench_per_type_export
  COMMAND ${Java_JAVA_EXECUTABLE} -agentpath:$<TARGET_FILE:Quillhaven>
    -cp ${per_type_export_library_jar}:${per_type_export_bench_jar}
    orvelle.quillhaven.bench.PerTypeExportBench
  DEPENDS Quillhaven quillhaven_bench_per_type_export
  USES_TERMINAL VERBATIM)
add_dependencies(bench_run bench_per_type_export)
