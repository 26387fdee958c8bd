# The file-manager interface of a live session (not a Google Benchmark): file_peer --file-manager
# against the host child, beside a bare Beast server's fixed answer.
if(TARGET file_peer)
  add_executable(file_manager_api_bench file_manager_api_bench.cpp)
  target_link_libraries(file_manager_api_bench PRIVATE loomview_host_e2e_support Boost::headers
                        nlohmann_json::nlohmann_json)
  target_include_directories(file_manager_api_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(file_manager_api_bench PRIVATE LOOMVIEW_BINARY="$<TARGET_FILE:loomview>"
                             FILE_PEER_BINARY="$<TARGET_FILE:file_peer>")
  add_dependencies(file_manager_api_bench loomview file_peer)
  loomview_warnings(file_manager_api_bench)
endif()
