// The audio player across threads (also built and run under ThreadSanitizer): other threads read
// isPlaying() and currentTime() while the main thread plays, stops and lets go of players, the
// render thread mixes and ends the sounds, and the output is stopped and started under them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_player.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/runloop/main_loop.h"
#include "tests/support/stereo_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::audio;

namespace {

struct Counter : AudioPlayerDelegate {
    int finished = 0, interruptions = 0;
    void audioPlayerDidFinishPlaying(AudioPlayer&, bool) override { ++finished; }
    void audioPlayerBeginInterruption(AudioPlayer&) override { ++interruptions; }
};

TEST(AudioPlayerThreads, IsPlayingIsReadFromOtherThreadsWhileTheMainThreadPlaysAndStops) {
    MainLoop::main().bindToCurrentThread();
    MainLoop::main().resetForTesting();
    Session::shared().resetForTesting();
    const fs::path dir = testsupport::tempDir();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "2", 1);
    const fs::path wav = dir / "tone.wav";
    ASSERT_EQ(
        testsupport::runCommand("sox -q -n -r 44100 -b 16 -c 1 '" + wav.string() + "' synth 1.5 sine 440"),
        0);
    ASSERT_EQ(testsupport::runCommand("ffmpeg -nostdin -loglevel error -y -i '" + wav.string() +
                                      "' -c:a aac '" + (dir / "tone.m4a").string() + "'"),
              0);

    std::unique_ptr<IOUnit> unit;
    ASSERT_NO_FATAL_FAILURE(testsupport::startStereoOutput(&unit, &testsupport::renderSilence, nullptr));

    Counter counter;
    auto first = AudioPlayer::create(dir / "tone.m4a");
    auto second = AudioPlayer::create(dir / "tone.m4a");
    ASSERT_TRUE(first && second);
    first->setDelegate(&counter);
    second->setDelegate(&counter);

    // Readers hold their own references, as a measuring thread would hold the screen's flag.
    std::atomic<bool> done{false};
    std::atomic<int> sawPlaying{0}, sawStopped{0};
    std::vector<std::thread> readers;
    struct Join {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~Join() {
            done = true;
            for (auto& t : threads) t.join();
        }
    } join{done, readers};
    for (auto player : {first, second})
        readers.emplace_back([player, &done, &sawPlaying, &sawStopped] {
            while (!done.load()) {
                (player->isPlaying() ? sawPlaying : sawStopped)++;
                if (player->currentTime() < 0) ADD_FAILURE();
                std::this_thread::yield();
            }
        });

    auto run = [](const std::function<bool()>& pred) {
        return MainLoop::main().runUntil(pred, secondsToNanos(20));
    };
    // The readers have read the players before any plays (a loaded machine may start them late).
    ASSERT_TRUE(run([&] { return sawStopped.load() > 0; }));
    for (int round = 0; round < 3; ++round) {
        const int before = counter.finished;
        ASSERT_TRUE(first->play());
        ASSERT_TRUE(second->play());  // two sounds at once
        if (round % 3 == 1) {
            // Mid-sound (or, on a slow machine, after it ended: then stop and play only start again).
            ASSERT_TRUE(run([&] { return first->currentTime() > 0.1 || !first->isPlaying(); }));
            first->stop();
            second->stop();
            ASSERT_TRUE(first->play());
            ASSERT_TRUE(second->play());
        }
        if (round % 3 == 2) {
            // Mid-sound (or, on a slow machine, after it ended: then stop and play only start again).
            ASSERT_TRUE(run([&] { return first->currentTime() > 0.1 || !first->isPlaying(); }));
            unit->stop();
            unit->start();
            ASSERT_TRUE(first->play());
            ASSERT_TRUE(second->play());
        }
        // At least: on a slow machine a sound may have ended on its own before the stop above, and
        // two ends told in one turn pass any single count.
        ASSERT_TRUE(run([&] { return counter.finished >= before + 2; })) << "round " << round;
    }
    // And while one played: should they have been kept off the processor through every sound, the
    // first plays again until they have.
    for (int again = 0; sawPlaying.load() == 0 && again < 20; ++again) {
        const int before = counter.finished;
        ASSERT_TRUE(first->play());
        ASSERT_TRUE(run([&] { return sawPlaying.load() > 0 || counter.finished > before; }));
        ASSERT_TRUE(run([&] { return counter.finished > before; }));
    }
    // A player let go while it plays, under a reader of another player.
    {
        auto third = AudioPlayer::create(dir / "tone.m4a");
        ASSERT_TRUE(third && third->play());
    }
    done = true;
    for (auto& t : readers) t.join();
    readers.clear();
    EXPECT_GT(sawPlaying.load(), 0);
    EXPECT_GT(sawStopped.load(), 0);
    EXPECT_LE(counter.interruptions, 2);  // round 2, two players, when still playing
    unit.reset();
    MainLoop::main().runForSeconds(0.05);
    Session::shared().resetForTesting();
    MainLoop::main().resetForTesting();
}

}  // namespace
