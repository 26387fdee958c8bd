# A whole-program measurement: the host child under a wrong-password flood (not a Google Benchmark).
add_executable(auth_flood auth_flood.cpp)
target_link_libraries(auth_flood PRIVATE loomview_host_e2e_support loomview_host)
target_include_directories(auth_flood PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(auth_flood PRIVATE LOOMVIEW_BINARY="$<TARGET_FILE:loomview>")
add_dependencies(auth_flood loomview)
loomview_warnings(auth_flood)
