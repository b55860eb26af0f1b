# unwind: frames per second of the call-frame (DWARF) walk over a 30-frame stack of optimised code
# without frame pointers, beside libunwind's unw_step on the same stack in the same program. Not
# built when libunwind (Debian's libunwind-dev) is missing.
pkg_check_modules(LIBUNWIND QUIET IMPORTED_TARGET libunwind)
if(LIBUNWIND_FOUND)
  dudir_bench(unwind SOURCES unwind_bench.cpp unwind_chain.cpp LIBS crashcore PkgConfig::LIBUNWIND)
  set_source_files_properties(unwind_chain.cpp PROPERTIES COMPILE_OPTIONS "-O2;-fomit-frame-pointer")
else()
  message(STATUS "bench: libunwind not found; bench_unwind is skipped")
endif()
