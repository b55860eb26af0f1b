// The reference tones in the bundle: one per (audio-file prefix, target pitch) of every string
// tuning; ffmpeg decodes each and our YIN detector names its pitch within 5 cents.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "dudir/yin.h"
#include "sqdb/sq_database.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Feeds the note table without a database: calibration 440 and a temperament with no offsets set,
// whichever ID is asked for.
class ZeroSource : public UserChoicesSource {
public:
    UserChoices getUserChoices() override {
        UserChoices u;
        u.calibration = 440.0;
        return u;
    }
    Temperament getTemperamentByTemperamentID(std::int64_t) override { return Temperament{}; }
};

// Collects the distinct (prefix, pitch) pairs. The set drops tones shared by several tunings and
// fixes their order. If the catalogue cannot be opened or keyed the result is empty, which the
// caller's minimum count turns into a failure.
std::set<std::pair<std::string, std::string>> catalogueTones(const fs::path& catalogue) {
    std::set<std::pair<std::string, std::string>> tones;
    sqdb::SQDatabase db(catalogue.string());
    if (!db.openWithFlags(SQLITE_OPEN_READONLY) || !db.setKey(DataModel::kPassPhrase)) return tones;
    auto rs = db.executeQuery("SELECT AudioFilePrefix, TargetPitches FROM ViewInstrumentTunings");
    while (rs && rs->next()) {
        std::string prefix = rs->stringForColumn("AudioFilePrefix").value_or("");
        // A null prefix and an empty one are treated alike: the tuning has no tones to look for.
        if (prefix.empty()) continue;
        std::string pitches = rs->stringForColumn("TargetPitches").value_or("");
        std::size_t start = 0;
        // Splits at single blanks. "E2 A2" has size 5: start 0 gives "E2", start 3 gives "A2",
        // then start becomes 6 and ends the loop. Because of <=, an empty list still yields one
        // empty pitch.
        while (start <= pitches.size()) {
            std::size_t blank = pitches.find(' ', start);
            tones.emplace(prefix, pitches.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
            start = blank == std::string::npos ? pitches.size() + 1 : blank + 1;
        }
    }
    return tones;
}

TEST(ReferenceTones, EveryStringTuningHasItsTonesAndTheyHaveTheirPitch) {
    fs::path catalogue = testsupport::bundleDir() / "shader.o";
    if (!fs::exists(catalogue)) DUDIR_MISSING() << "the catalogue is not built";
    DUDIR_NEED_PROGRAMS("ffmpeg");
    auto tones = catalogueTones(catalogue);
    ASSERT_GT(tones.size(), 50u);

    ZeroSource source;
    FrequencyAndPitch fap(source);
    constexpr std::int16_t kWindow = 4096;  // two periods of B0 fit in half of it

    // Decode every tone first: each ffmpeg process takes a share of the files, one output per input
    // (starting ffmpeg costs far more than decoding two seconds), several processes at a time.
    std::vector<std::pair<std::string, std::string>> list(tones.begin(), tones.end());
    std::vector<std::string> decoded(list.size());
    // Both vectors get their full size before the threads start, and each worker writes only its
    // own indices, so no lock is needed. A status still at -1 means that no decoder ran for that
    // tone.
    std::vector<int> status(list.size(), -1);
    const fs::path out = testsupport::tempDir();
    // hardware_concurrency may answer 0 when the count is unknown; the bounds then give 2
    // processes, and 16 cores give 8.
    const std::size_t processes = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < processes; ++w) {
        // The worker number is captured by value because the loop goes on changing w; the rest is
        // captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, w] {
            std::string inputs, outputs;
            std::vector<std::size_t> mine;
            // Strides through the list: with 8 processes, worker 3 takes tones 3, 11, 19 and so
            // on.
            for (std::size_t i = w; i < list.size(); i += processes) {
                fs::path file = testsupport::bundleDir() / (list[i].first + "_" + list[i].second + ".m4a");
                // A missing file is left out so that it does not spoil the whole command; the
                // checking loop reports it by name.
                if (!fs::exists(file)) continue;
                inputs += " -i '" + file.string() + "'";
                // mine.size() is this file's input number within the command, so it must be read
                // before the push_back below. The output is raw 16-bit mono at 44100 Hz, and 2.2 s
                // gives up to 97020 samples, above the 88200 required later.
                outputs += " -map " + std::to_string(mine.size()) + ":a -t 2.2 -f s16le -ac 1 -ar 44100 -y '" +
                           (out / (std::to_string(i) + ".raw")).string() + "'";
                mine.push_back(i);
            }
            if (mine.empty()) return;
            const int result = testsupport::runCommand("ffmpeg -nostdin -loglevel error" + inputs + outputs + " 2>&1");
            for (std::size_t i : mine) {
                // The exit status covers the whole command, so one undecodable file marks every
                // tone of this worker's share as failed.
                status[i] = result;
                decoded[i] = testsupport::readFile(out / (std::to_string(i) + ".raw"));
            }
        });
    }
    for (auto& w : workers) w.join();

    Yin yin;
    int checked = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& [prefix, pitch] = list[i];
        std::string name = prefix + "_" + pitch + ".m4a";
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(testsupport::bundleDir() / name));
        ASSERT_EQ(status[i], 0);
        const std::string& pcm = decoded[i];
        std::vector<std::int16_t> samples(pcm.size() / 2);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
        ASSERT_GT(samples.size(), 44100u * 2);  // the first two seconds decode

        std::vector<float> estimates;
        // Windows start every 0.1 s, from 0.1 s up to but not including 2 s. That makes 19
        // windows, and the last one (83790 + 4096 = 87886) fits in the length asserted above.
        for (std::size_t start = 4410; start + kWindow < samples.size() && start < 44100 * 2; start += 4410) {
            Yin_init(&yin, kWindow, 0.05f);
            float hz = Yin_getPitch(&yin, samples.data() + start);
            // Windows that give no positive pitch are dropped, so they cannot pull the median
            // down.
            if (hz > 0) estimates.push_back(hz);
        }
        ASSERT_GE(estimates.size(), 5u);
        std::sort(estimates.begin(), estimates.end());
        // The median ignores a few stray windows, such as octave errors, that would shift a mean.
        float measured = estimates[estimates.size() / 2];
        float expected = fap.frequencyForPitchOnEqualTemperament(pitch, 440.0f);
        // The ratio below needs a positive divisor, and a pitch name that gives 0 stops here.
        ASSERT_GT(expected, 0.0f);
        // Cents are 1200 times the base-2 logarithm of the ratio: for 440 Hz, 5 cents up is about
        // 441.27 Hz.
        EXPECT_NEAR(1200.0 * std::log2(measured / expected), 0.0, 5.0) << measured << " Hz for " << expected;
        float cents = 0;
        PitchEntry named = fap.closestPitchForFrequency(measured, &cents);
        // Named as the note table spells it (the catalogue may write A#3 where the table says Bb3).
        const auto& letters = fap.noteLettersArray();
        // Cuts the name at its first digit, so "A#3" gives "A#". If the table does not use that
        // spelling, the expected name is the enharmonic one.
        std::string letter = pitch.substr(0, pitch.find_first_of("0123456789"));
        bool tableSpelling = std::find(letters.begin(), letters.end(), letter) != letters.end();
        EXPECT_EQ(named.noteLetter + std::to_string(named.octave),
                  tableSpelling ? pitch : fap.enharmonicNoteForNoteAndOctave(pitch));
        ++checked;
    }
    Yin_free(&yin);
    EXPECT_EQ(checked, static_cast<int>(tones.size()));
}

}  // namespace
