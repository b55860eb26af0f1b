# The tuner's YIN estimate on a 3000-sample window against libaubio's yin on the same window and
# lags, plus the recorder callback per 1024-frame buffer and a whole ten-estimate measurement.
pkg_check_modules(AUBIO IMPORTED_TARGET aubio)
if(AUBIO_FOUND)
  dudir_bench(yin SOURCES yin_bench.cpp LIBS dudir_core PkgConfig::AUBIO)
endif()
