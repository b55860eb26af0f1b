# crashread: decoding a crash report (20 threads x 30 frames, 300 images) into the model, beside
# protobuf-c's unpack alone.
dudir_bench(crashread SOURCES crashread_bench.cpp LIBS crashcore)
