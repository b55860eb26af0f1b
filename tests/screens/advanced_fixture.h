#pragma once
// A fixture for the Advanced screen's views: the main loop on a virtual clock, a data model over the
// shipped catalogue in the test's own home, and note tables over that data model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "tests/screens/catalogue_path.h"
#include "tests/support/test_support.h"

namespace advtest {

using screentest::catalogue;

class ViewsFixture : public testing::Test {
  protected:
    void SetUp() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(10));
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        ui::setAnimationsEnabled(true);
        if (!std::filesystem::exists(catalogue())) DUDIR_MISSING() << "no built catalogue at " << catalogue();
        model_ = std::make_unique<DataModel>(catalogue());
        notes_ = std::make_unique<FrequencyAndPitch>(*model_);
        model_->updateUserChoicesWithTuningID(-1);
        model_->updateUserChoicesWithTranspositionID(12);
        model_->updateUserChoicesWithNotation(0);
    }
    void TearDown() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        loop.setClock(nullptr);
    }
    void run(double seconds) { platform::MainLoop::main().runForSeconds(seconds); }

    // A tuning with a string-instrument view whose target pitches are `pitches`, inside or outside
    // the set of tunings spelled with flats; -1 when the catalogue has none.
    std::int64_t stringTuning(const std::string& pitches, std::optional<bool> inFlatSet = std::nullopt) {
        return firstStringTuning([&](const std::string& p) { return p == pitches; }, inFlatSet);
    }
    std::int64_t anyStringTuning(std::optional<bool> inFlatSet = std::nullopt) {
        return firstStringTuning([](const std::string& p) { return !p.empty(); }, inFlatSet);
    }
    template <typename Pitches>
    std::int64_t firstStringTuning(Pitches pitchesFit, std::optional<bool> inFlatSet) {
        for (std::int64_t id = 1; id < 400; ++id) {
            auto v = model_->getViewInstrumentTuningByTuningID(id);
            if (!v || !pitchesFit(v->targetPitches.value_or(""))) continue;
            if (inFlatSet) {
                bool in = false;
                for (auto f : catalogue_ids::kAllFlatTuningIDs) in = in || f == id;
                if (in != *inFlatSet) continue;
            }
            return id;
        }
        return -1;
    }
    std::int64_t windTuning() {
        for (const auto& t : model_->getWindInstrumentTunings())
            if (!model_->getViewInstrumentTuningByTuningID(t.tuningID)) return t.tuningID;
        return -1;
    }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<DataModel> model_;
    std::unique_ptr<FrequencyAndPitch> notes_;
};

}  // namespace advtest
