#pragma once
// What the tuner-screen tests share: a virtual clock on the main loop, a key window, the device,
// and a stand-in for the tuner and the audio device that records what the screens ask.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/image.h"
#include "platform/ui/window.h"
#include "screens/tuner_screen.h"
#include "tests/screens/catalogue_path.h"
#include "tests/support/test_support.h"

namespace screentest {

// Records the screens' calls; the gain and its answers are set by the test.
class FakeServices : public TunerServices {
  public:
    void setTunerDelegate(std::weak_ptr<DudirDelegate> d) override {
        delegate = std::move(d);
        ++delegateSets;
    }
    std::shared_ptr<DudirDelegate> tunerDelegate() override { return delegate.lock(); }
    void performYin() override { yinTimes.push_back(platform::MainLoop::main().now()); }
    float getRecordingDecibels() override {
        levelTimes.push_back(platform::MainLoop::main().now());
        return decibels;
    }
    void setLevelShown(bool shown) override { levelShown.push_back(shown); }
    bool gainIsSettable() override { return settable; }
    float currentGain() override { return gain; }
    bool setGain(float g) override {
        setGains.push_back(g);
        if (setSucceeds) gain = g < 0 ? 0.5f : g;
        return setSucceeds;
    }
    void setWaveForm(std::int32_t w) override { waveForms.push_back(w); }
    void playTone(float hz) override {
        tones.push_back(hz);
        playing = true;
    }
    void stopTone() override {
        ++stops;
        playing = false;
    }
    AudioDevice::InputProblem inputProblem() override { return problem; }

    std::weak_ptr<DudirDelegate> delegate;
    int delegateSets = 0;
    std::vector<platform::Nanos> yinTimes;
    std::vector<platform::Nanos> levelTimes;
    std::vector<bool> levelShown;  // what each screen said as it began tuning
    float decibels = -85.0f;  // the input level reported
    bool settable = true;
    float gain = 0.5f;
    bool setSucceeds = true;
    std::vector<float> setGains;
    std::vector<std::int32_t> waveForms;
    std::vector<float> tones;
    bool playing = false;
    int stops = 0;
    AudioDevice::InputProblem problem = AudioDevice::InputProblem::None;  // what keeps the input unheard
};

class ScreenTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(catalogue())) DUDIR_MISSING() << "no built catalogue at " << catalogue();
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(100));
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        ui::setAnimationsEnabled(true);
        services_ = std::make_shared<FakeServices>();
        TunerServices::setCurrent(services_);
        // The shared data model lives as long as the program, but every test has a home of its own
        // (removed after it): the model moves to this test's copy of the catalogue, so tests run
        // one after another in one process see their own database, not a deleted one.
        DataModel& m = DataModel::shared();
        m.closeDB();
        m.copyDatabaseIfNeeded();
        m.openDB();
        m.setupOriginalChoicesTable();
        m.updateDBV1();
        // The note table too is process-wide: back to equal temperament at 440 Hz, as a new home has.
        FrequencyAndPitch::sharedInstance().updatePitchesEqualTemperamentWithA440Freq(440.0f);
    }
    void TearDown() override {
        window_.reset();
        platform::MainLoop::main().runOnce(0);
        TunerServices::setCurrent(nullptr);
        RootViewController::setPitchesFactory(nullptr);
        RootViewController::setChooseModeFactory(nullptr);
        ui::setAnimationsEnabled(true);
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
    }
    ui::Window& window() {
        if (!window_) {
            window_ = std::make_unique<ui::Window>();
            window_->makeKeyAndVisible();
        }
        return *window_;
    }
    void run(double seconds) {
        platform::MainLoop::main().runForSeconds(seconds);
    }
    void turn() {
        platform::MainLoop::main().runOnce(0);
    }
    DataModel& model() {
        return DataModel::shared();
    }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::shared_ptr<FakeServices> services_;
    std::unique_ptr<ui::Window> window_;
};

}  // namespace screentest
