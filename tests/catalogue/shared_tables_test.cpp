// The process-wide data model and note table together, as the application uses them: the note
// table is built from the choices and temperament in the user's copy of the shipped catalogue, and
// follows a change of calibration and temperament once it is rebuilt. (Its own program: both are
// made once per process.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/foundation/bundle.h"
#include "tests/support/test_support.h"

namespace {

TEST(SharedTables, NoteTableFollowsTheStoredChoices) {
    if (!std::getenv("DUDIR_BUNDLE")) setenv("DUDIR_BUNDLE", testsupport::bundleDir().c_str(), 1);
    platform::Bundle::resetMainForTesting();
    if (!std::filesystem::exists(testsupport::bundleDir() / "shader.o"))
        DUDIR_MISSING() << "the catalogue is not built";

    // Made once, whichever thread asks first.
    std::vector<DataModel*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &DataModel::shared(); });
    for (auto& t : threads) t.join();
    for (DataModel* s : seen) EXPECT_EQ(s, &DataModel::shared());

    DataModel& model = DataModel::shared();
    FrequencyAndPitch& fap = FrequencyAndPitch::sharedInstance();
    EXPECT_EQ(&fap, &FrequencyAndPitch::sharedInstance());
    EXPECT_EQ(fap.userChoices().calibration, 440.0);
    EXPECT_NEAR(fap.frequencyForPitchOnUserChoiceTemperament("A", 4, 0), 440.0f, 1e-3);

    // The calibration screen and the temperament chooser store, then rebuild the tables.
    model.updateUserChoicesWithCalibration(415.0);
    model.updateUserChoicesWithTemperamentID(30);  // Werckmeister III: C is 11.73 cents above A's ET
    fap.updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(model.getUserChoices().calibration));
    EXPECT_EQ(fap.userChoices().temperamentID, 30);
    const auto& eq = fap.pitchesEqualTemperamentAlternativeBaseFreq();
    const auto& cur = fap.pitchesCurrentTemperamentAlternativeBaseFreq();
    EXPECT_NEAR(eq[48].frequency, 415.0, 1e-9);  // A4
    EXPECT_NEAR(cur[48].frequency, 415.0, 1e-3);
    EXPECT_NEAR(1200 * std::log2(cur[51].frequency / eq[51].frequency), 11.73, 0.01);  // C5
    float cents = 99;
    PitchEntry c5 = fap.closestPitchForFrequency(static_cast<float>(cur[51].frequency), &cents);
    EXPECT_EQ(c5.noteLetter + std::to_string(c5.octave), "C5");
    EXPECT_EQ(cents, 0.0f);

    // Deleting a user temperament in use: the tables read every offset as 0 once rebuilt.
    Temperament mine;
    mine.name = "Mine";
    for (OptionalText* o : {&mine.A, &mine.As, &mine.B, &mine.C, &mine.Cs, &mine.D, &mine.Ds, &mine.E, &mine.F,
                            &mine.Fs, &mine.G, &mine.Gs})
        *o = "5.00";
    std::int64_t id = model.insertNewTemperament(mine);
    ASSERT_GT(id, 0);
    model.updateUserChoicesWithTemperamentID(id);
    EXPECT_NEAR(fap.frequencyForPitchOnUserChoiceTemperament("A", 4, 0), 415.0 * std::pow(2.0, 5.0 / 1200.0), 1e-3);
    model.deleteTemperament(id);
    EXPECT_NEAR(fap.frequencyForPitchOnUserChoiceTemperament("A", 4, 0), 415.0f, 1e-3);
}

}  // namespace
