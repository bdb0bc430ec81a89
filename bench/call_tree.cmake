# Call-tree collector benchmark. Prints, side by side from JVMs run in interleaved rounds, the cost
# per allocation against a bare JVMTI stack walk, native memory per tree node and export times:
#   cmake --build build --target call_tree_bench
add_library(stack_walk_agent SHARED ${CMAKE_CURRENT_LIST_DIR}/stack_walk_agent.cpp)
target_include_directories(stack_walk_agent PRIVATE ${JNI_INCLUDE_DIRS})
target_compile_options(stack_walk_agent PRIVATE -Wall -Wextra)

add_jar(call_tree_bench_jar SOURCES ${CMAKE_CURRENT_LIST_DIR}/CallTreeBench.java
  INCLUDE_JARS quillhaven OUTPUT_NAME call-tree-bench)

get_target_property(call_tree_bench_quillhaven_jar quillhaven JAR_FILE)
get_target_property(call_tree_bench_jar_file call_tree_bench_jar JAR_FILE)
add_custom_target(call_tree_bench
  COMMAND ${Java_JAVA_EXECUTABLE} -cp ${call_tree_bench_jar_file}:${call_tree_bench_quillhaven_jar}
    orvelle.quillhaven.bench.CallTreeBench driver ${Java_JAVA_EXECUTABLE}
    ${call_tree_bench_jar_file}:${call_tree_bench_quillhaven_jar}
    $<TARGET_FILE:Quillhaven> $<TARGET_FILE:stack_walk_agent>
  DEPENDS Quillhaven stack_walk_agent call_tree_bench_jar quillhaven
  USES_TERMINAL
  VERBATIM)
add_dependencies(call_tree_bench_jar quillhaven_jar)
add_dependencies(bench_run call_tree_bench)
