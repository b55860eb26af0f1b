# Opening and leaving "Acknowledgements" (the bundle's notices, well over a hundred kilobytes) in a
# navigation stack, every frame of both slides drawn as the window draws them, and one wheel notch
# over the text with its frame.
dudir_bench(info_screens SOURCES info_screens_bench.cpp LIBS platform_ui settings)
target_compile_definitions(bench_info_screens PRIVATE DUDIR_BENCH_BUNDLE="${DUDIR_BUNDLE_DIR}")
foreach(res dudir_pictures dudir_documents)
  if(TARGET ${res})
    add_dependencies(bench_info_screens ${res})
  endif()
endforeach()
