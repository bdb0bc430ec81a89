# The flame graph page of 100,000 call paths: build time, size, and render time in Chromium. It
# builds its tree through the public API (CallTree.parseCollapsed), so it runs against the sealed
# quillhaven.jar as any user does.
file(GLOB_RECURSE flame_graph_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/flamegraph/*.java)
add_jar(quillhaven_bench_flame_graph SOURCES ${flame_graph_bench_sources}
  INCLUDE_JARS quillhaven OUTPUT_NAME quillhaven-bench-flame-graph)
add_dependencies(quillhaven_bench_flame_graph quillhaven_jar)
get_target_property(flame_graph_bench_jar quillhaven_bench_flame_graph JAR_FILE)
get_target_property(flame_graph_library_jar quillhaven JAR_FILE)
add_custom_target(bench_flame_graph
  COMMAND ${Java_JAVA_EXECUTABLE} -cp ${flame_graph_library_jar}:${flame_graph_bench_jar}
    orvelle.quillhaven.bench.FlameGraphBench
  DEPENDS quillhaven_bench_flame_graph
  USES_TERMINAL VERBATIM)
add_dependencies(bench_run bench_flame_graph)
