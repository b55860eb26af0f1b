// What a start loads: the sound decoder (libavformat, libavcodec and the codec libraries they bring)
// and the PDF renderer (poppler) are opened when a recorded sound is first decoded or a PDF first
// shown, never at start. The loader's own account (LD_DEBUG=files) of a headless start that opens
// the Easy screen is read for every library it loads, linked or opened.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/app_run.h"

namespace {

// The libraries a start must not load, by the start of their file names.
const char* const kOpenedWhenNeeded[] = {"libavformat.so", "libavcodec.so", "libswresample.so", "libavutil.so",
                                         "libpoppler-glib.so", "libpoppler.so"};

class LeanStart : public testsupport::AppRunTest {};

TEST_F(LeanStart, TheExecutableLinksNeitherTheDecoderNorThePdfRenderer) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("ldd '" + app_.string() + "'", &out), 0) << out;
    for (const char* library : kOpenedWhenNeeded) EXPECT_EQ(out.find(library), std::string::npos) << library;
}

TEST_F(LeanStart, AStartLoadsThemNeither) {
    const std::string home = (dir_ / "home").string();
    std::string out;
    // --help returns before anything is set up; the headless first start shows the instructions,
    // the mode chooser and then the Easy screen.
    for (const char* args : {"--help", "--headless --device iphone --script 'wait 0.5; tap-view nav.right; wait 0.5; tap-view mode.easy; wait 1'"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(testsupport::runCommand("cd '" + dir_.string() + "' && env LD_DEBUG=files SDL_AUDIODRIVER=dummy "
                                          "DUDIR_HOME='" + home + "' DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9 "
                                          "DUDIR_TELEMETRY_URL=http://127.0.0.1:9/ '" + app_.string() + "' " + args +
                                          " 2>&1",
                                          &out),
                  0)
            << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        ASSERT_NE(out.find("file=libc.so.6"), std::string::npos) << "the loader said nothing";
        for (const char* library : kOpenedWhenNeeded)
            EXPECT_EQ(out.find(std::string("file=") + library), std::string::npos) << library;
    }
}

}  // namespace
