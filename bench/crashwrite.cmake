# crashwrite: writing a live report of this process (10 to 1000 threads of about 30 frames, 300 images)
# with the crash-time writer, with and without naming frames; reading the process's image list with
# its symbol indexes, and the heap those hold; naming one frame of a library and of the program.
dudir_bench(crashwrite SOURCES crashwrite_bench.cpp ${PROJECT_SOURCE_DIR}/tests/crashcore/fp_chain.cpp LIBS crashcore)
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/crashcore/fp_chain.cpp PROPERTIES
  COMPILE_OPTIONS "-fno-omit-frame-pointer;-fno-optimize-sibling-calls")
