loomview_bench(worker_bench loomview_platform)
add_dependencies(worker_bench loomview)
target_compile_definitions(worker_bench PRIVATE LOOMVIEW_BINARY="$<TARGET_FILE:loomview>")
