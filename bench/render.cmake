# Drawing a full iPad screen of 40 views (pictures, labels, a turned masked needle) headless at
# scale 1 and 2, beside a plain full-screen picture blit as the peer; and the frames after a level
# meter update and a needle step, which repaint only what changed; and a second of a steady tone on
# the Advanced, Easy and Stage screens as the windowed application draws it.
dudir_bench(render SOURCES render_bench.cpp LIBS platform_ui screens)
target_compile_definitions(bench_render PRIVATE DUDIR_BENCH_BUNDLE="${DUDIR_BUNDLE_DIR}")
if(TARGET dudir_pictures)
  add_dependencies(bench_render dudir_pictures)
endif()
