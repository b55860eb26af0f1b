# The update screen's peak memory for large version feeds: the built application against a local
# service, two starts per feed (the feeds and options are listed at the head of the source).
if(TARGET dudir_test_http AND TARGET Dudir)
  add_executable(bench_update_notes update_notes_bench.cpp)
  target_link_libraries(bench_update_notes PRIVATE dudir_options dudir_test_http)
  target_compile_definitions(bench_update_notes PRIVATE DUDIR_BENCH_BUNDLE="${DUDIR_BUNDLE_DIR}")
  add_dependencies(bench_update_notes Dudir)
endif()
