# Opening "User Temperaments" with 1000 and 10 000 of the user's own temperaments: the main thread's
# time from the push to the list drawn, headless, on a copy of the built catalogue.
dudir_bench(settings SOURCES settings_bench.cpp LIBS settings)
target_compile_definitions(bench_settings PRIVATE DUDIR_BENCH_BUNDLE="${DUDIR_BUNDLE_DIR}")
foreach(res dudir_pictures dudir_catalogue)
  if(TARGET ${res})
    add_dependencies(bench_settings ${res})
  endif()
endforeach()
