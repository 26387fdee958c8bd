# Polls of /state as the page makes them, beside a bare Beast handler serving the same bytes.
add_executable(ui_state_bench ui_state_bench.cpp)
target_link_libraries(ui_state_bench PRIVATE loomview_web_ui)
loomview_warnings(ui_state_bench)
