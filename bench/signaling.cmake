# A whole-call measurement against the in-process signaling double (not a Google Benchmark).
add_executable(signaling_bench signaling_bench.cpp)
target_link_libraries(signaling_bench PRIVATE loomview_signaling SignalingDouble loomview_support_test_ca CURL::libcurl)
target_include_directories(signaling_bench PRIVATE ${PROJECT_SOURCE_DIR})
loomview_warnings(signaling_bench)
