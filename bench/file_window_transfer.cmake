# The File Transfer engine on a live session (not a Google Benchmark), run by file_window_transfer.sh.
add_executable(file_window_transfer_bench file_window_transfer_bench.cpp)
target_link_libraries(file_window_transfer_bench PRIVATE loomview_file_window nlohmann_json::nlohmann_json)
target_include_directories(file_window_transfer_bench PRIVATE ${PROJECT_SOURCE_DIR})
loomview_warnings(file_window_transfer_bench)
