# Routes on loopback beside bare TCP and TLS (not a Google Benchmark).
add_executable(route_bench route_bench.cpp)
target_link_libraries(route_bench PRIVATE loomview_routes SignalingDouble loomview_support_test_ca loomview_test_support Boost::headers OpenSSL::SSL)
target_include_directories(route_bench PRIVATE ${PROJECT_SOURCE_DIR})
loomview_warnings(route_bench)
