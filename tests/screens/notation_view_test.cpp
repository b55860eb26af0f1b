// The grand staff: note positions for every key of the table, and for each note from the lowest to
// the highest the tuner names, the written position, the octave mark, the ledger lines and the sign.
#include "screens/notation_view.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/ui/device.h"
#include "tests/screens/advanced_fixture.h"

using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

class Staff : public advtest::ViewsFixture {
  protected:
    // The default frame, 85 by 284, is the phone size that the positions expected below belong to;
    // the pad test passes one twice as large. The view gets raw pointers, so model_ and notes_
    // stay owned by the fixture.
    std::shared_ptr<NotationView> make(const Rect& frame = Rect(345, 27, 85, 284)) {
        auto v = ui::View::make<NotationView>(frame);
        v->setDataModel(model_.get());
        v->setNoteTable(notes_.get());
        return v;
    }
};

// What the staff shows, read from the view tree.
struct Drawn {
    std::optional<ui::Point> note;
    std::string mark;  // "8va", "8vb" or ""
    // In subview order, so comparing the whole vector also checks the order of the lines, nearest
    // the staff first: 51 then 39 above it, 238 then 250 below.
    std::vector<double> ledgers;
    std::string sign;  // "sharp", "flat" or ""
    ui::Point signAt;
};

// Goes by the names of the direct subviews and not by the view's members, so an image the view
// still holds but has taken off the tree doesn't count as shown. If a head or sign occurred twice,
// the later one would win.
Drawn drawn(const NotationView& v) {
    Drawn d;
    for (const auto& s : v.subviews()) {
        const std::string& n = s->name();
        if (n == "notation.note") d.note = s->frame().origin;
        // The prefix "notation." has 9 characters, so what remains is the mark itself; the sign
        // below is cut out the same way.
        if (n == "notation.8va" || n == "notation.8vb") d.mark = n.substr(9);
        if (n == "notation.ledger") d.ledgers.push_back(s->frame().y());
        if (n == "notation.sharp" || n == "notation.flat") {
            d.sign = n.substr(9);
            d.signAt = s->frame().origin;
        }
    }
    return d;
}

}  // namespace

TEST_F(Staff, PositionTable) {
    auto v = make();
    EXPECT_EQ(v->notePositions.size(), 83u);
    struct Anchor {
        const char* key;
        int y;
    } anchors[] = {{"A6", 3},    {"C6", 33},   {"A5", 45},   {"C5", 75},  {"E4", 105}, {"C4", 117},
                   {"B3", 166},  {"A3", 172},  {"G2", 220},  {"E2", 232}, {"C2", 244}, {"B1", 250},
                   {"Bb1", 250}, {"C#4", 117}, {"Db4", 111}, {"G#6", 9},  {"Gb6", 9}};
    for (const auto& a : anchors) EXPECT_EQ(v->positionForKey(a.key), a.y) << a.key;
    // Every diatonic step is 6 points, except the 49 points between the staves; accidentals sit on
    // their letter.
    const std::string letters = "CDEFGAB";
    for (const auto& [key, y] : v->notePositions) {
        // Counts letters up from C0, taking the octave from the last character and the letter from
        // the first, so a sign between them is ignored. C4 is 7 * 4 + 0 = 28, the lowest step of
        // the upper staff, and B3 is 27, the highest of the lower one.
        const int d = 7 * (key.back() - '0') + static_cast<int>(letters.find(key[0]));
        // The upper staff counts down from A6, step 47 at y 3, which puts C4 at 3 + 6 * 19 = 117.
        // The lower one counts down from B3 at 166, which puts B1, step 13, at 166 + 6 * 14 = 250.
        EXPECT_EQ(y, d >= 28 ? 3 + 6 * (47 - d) : 166 + 6 * (27 - d)) << key;
    }
    for (const char* missing : {"Cb4", "B#3", "E#4", "Fb4", "A1", "Ab6", "A#6", "B6", "C7", "Bb0", "C1"})
        EXPECT_FALSE(v->positionForKey(missing)) << missing;
    // Octaves 2 to 5 have all 17 spellings, octave 6 the 12 from C to G# plus A, octave 1 B and Bb.
    std::map<char, int> perOctave;
    for (const auto& [key, y] : v->notePositions) perOctave[key.back()]++;
    EXPECT_EQ(perOctave,
              (std::map<char, int>{{'1', 2}, {'2', 17}, {'3', 17}, {'4', 17}, {'5', 17}, {'6', 13}}));
}

// One view takes all the cases in turn, so anything left over from the note before would show: C7
// has a mark and two ledger lines, which must be gone for C#7.
TEST_F(Staff, EveryCaseOfMarkLedgerLinesAndSign) {
    auto v = make();
    using L = std::vector<double>;
    // A note marked 8vb is drawn an octave higher and one marked 8va an octave lower: A1 takes the
    // place of A2, 166 + 6 * 8 = 214, and C#6 that of C#5, 75. C6 is the last one drawn at its own
    // place, although the position table goes on to A6.
    struct Case {
        const char* pitch;
        int octave;
        std::optional<double> y;  // none: the staff stays empty
        const char* mark;
        L ledgers;
        const char* sign;
    } cases[] = {
        // From the lowest note the tuner names up.
        {"A", 0, 256, "8vb", {238, 250}, ""},  // one step below B1, under both lines
        {"Bb", 0, 250, "8vb", {238, 250}, "flat"},
        {"B", 0, 250, "8vb", {238, 250}, ""},
        {"C", 1, 244, "8vb", {238, 250}, ""},  // written an octave up, with the lines of C2
        {"A", 1, 214, "8vb", {}, ""},
        {"B", 1, 250, "", {238, 250}, ""},
        {"C", 2, 244, "", {238, 250}, ""},
        {"C#", 2, 244, "", {238, 250}, "sharp"},
        {"D", 2, 238, "", {238}, ""},
        {"Eb", 2, 232, "", {238}, "flat"},
        {"E", 2, 232, "", {238}, ""},
        {"F", 2, 226, "", {}, ""},
        {"B", 3, 166, "", {}, ""},
        {"C", 4, 117, "", {123}, ""},
        {"C#", 4, 117, "", {123}, "sharp"},
        {"D", 4, 111, "", {}, ""},
        {"E", 4, 105, "", {}, ""},
        {"A", 4, 87, "", {}, ""},
        {"G", 5, 51, "", {}, ""},
        {"Ab", 5, 45, "", {51}, "flat"},
        {"A", 5, 45, "", {51}, ""},
        {"Bb", 5, 39, "", {51}, "flat"},
        {"B", 5, 39, "", {51}, ""},
        {"C", 6, 33, "", {51, 39}, ""},
        {"C#", 6, 75, "8va", {}, "sharp"},
        {"D", 6, 69, "8va", {}, ""},
        {"G", 6, 51, "8va", {}, ""},
        {"A", 6, 45, "8va", {51}, ""},
        {"B", 6, 39, "8va", {51}, ""},
        {"C", 7, 33, "8va", {51, 39}, ""},
        {"C#", 7, std::nullopt, "", {}, ""},
        {"B", 7, std::nullopt, "", {}, ""},
        {"Ab", 8, std::nullopt, "", {}, ""},
        {"C", 9, std::nullopt, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pitch) + std::to_string(c.octave));
        v->addNoteForPitch(c.pitch, c.octave);
        Drawn d = drawn(*v);
        if (!c.y) {
            EXPECT_FALSE(d.note);
            EXPECT_EQ(d.mark, "");
            EXPECT_TRUE(d.ledgers.empty());
            EXPECT_EQ(d.sign, "");
            continue;
        }
        ASSERT_TRUE(d.note);
        EXPECT_EQ(*d.note, (ui::Point{50, *c.y}));
        EXPECT_EQ(d.mark, c.mark);
        EXPECT_EQ(d.ledgers, c.ledgers);
        EXPECT_EQ(d.sign, c.sign);
        // The sign stands 18 points left of the head, and how far above it depends on the sign:
        // for C#4 at 117 the sharp is at 107, for Ab5 at 45 the flat is at 32.
        if (d.sign == "sharp") {
            EXPECT_EQ(d.signAt, (ui::Point{32, *c.y - 10}));
        } else if (d.sign == "flat") {
            EXPECT_EQ(d.signAt, (ui::Point{32, *c.y - 13}));
        }
        // One image view serves both marks, and its place depends on which mark it shows, not on
        // the note.
        if (d.mark == "8va") {
            EXPECT_EQ(v->octaveUpImageView->frame().origin, (ui::Point{20, 11}));
        } else if (d.mark == "8vb") {
            EXPECT_EQ(v->octaveUpImageView->frame().origin, (ui::Point{7, 258}));
        }
    }
}

TEST_F(Staff, EveryNoteOfThePitchTableDrawsOneNoteOnTheView) {
    // Each of the 96 notes from A0 to Ab8: a note head inside the view, or an empty staff above C7.
    auto v = make();
    int drawnCount = 0;
    for (const auto& entry : notes_->pitchesEqualTemperamentAlternativeBaseFreq()) {
        SCOPED_TRACE(entry.noteLetter + std::to_string(entry.octave));
        v->addNoteForPitch(entry.noteLetter, entry.octave);
        Drawn d = drawn(*v);
        // Octave numbers change at C, so C7 is the first note of octave 7 and the last one drawn.
        const bool above = entry.octave > 7 || (entry.octave == 7 && entry.noteLetter != "C");
        EXPECT_EQ(d.note.has_value(), !above);
        if (!d.note) continue;
        ++drawnCount;
        EXPECT_GE(d.note->y, 3);
        EXPECT_LE(d.note->y, 256);
        EXPECT_LE(d.ledgers.size(), 2u);
        EXPECT_EQ(d.sign == "sharp", entry.noteLetter.find('#') != std::string::npos);
        EXPECT_EQ(d.sign == "flat", entry.noteLetter.find('b') != std::string::npos);
        std::size_t count = 0;
        // drawn() keeps only the last head it meets, so a second one would go unnoticed without
        // this count.
        for (const auto& s : v->subviews()) count += s->name() == "notation.note";
        EXPECT_EQ(count, 1u);  // one note at a time
    }
    EXPECT_EQ(drawnCount, 76);  // A0 up to C7
}

TEST_F(Staff, SpellingFollowsTheChosenNotation) {
    auto v = make();
    model_->updateUserChoicesWithNotation(2);
    v->addNoteForPitch("C#", 4);
    Drawn d = drawn(*v);
    // The spelling moves the head as well as changing the sign: as C#4 it would sit at 117 with a
    // ledger line at 123, while as Db4 it sits a step higher and needs no line.
    EXPECT_EQ(*d.note, (ui::Point{50, 111}));  // written as Db4
    EXPECT_EQ(d.sign, "flat");
    EXPECT_EQ(d.signAt, (ui::Point{32, 98}));
    EXPECT_TRUE(d.ledgers.empty());

    model_->updateUserChoicesWithNotation(1);
    v->addNoteForPitch("Eb", 3);
    d = drawn(*v);
    EXPECT_EQ(*d.note, (ui::Point{50, 196}));  // written as D#3
    EXPECT_EQ(d.sign, "sharp");
    EXPECT_EQ(d.signAt, (ui::Point{32, 186}));

    // Mixed notation with a string tuning under transposition 13 spells with flats.
    model_->updateUserChoicesWithNotation(0);
    model_->updateUserChoicesWithTuningID(anyStringTuning());
    model_->updateUserChoicesWithTranspositionID(13);
    v->addNoteForPitch("F#", 3);
    d = drawn(*v);
    EXPECT_EQ(d.sign, "flat");
    EXPECT_EQ(d.note->y, *v->positionForKey("Gb3"));
    // Bb0 spelled with sharps sits on the A below B1.
    model_->updateUserChoicesWithNotation(1);
    // The string tuning and transposition 13 are still set, so this also shows that notation 1
    // overrules the flats they gave above. The spelling becomes A#0, written an octave up, one
    // step under B1: 250 + 6 = 256.
    v->addNoteForPitch("Bb", 0);
    d = drawn(*v);
    EXPECT_EQ(*d.note, (ui::Point{50, 256}));
    EXPECT_EQ(d.sign, "sharp");
}

TEST_F(Staff, ClearingAndTheNextNote) {
    auto v = make();
    v->addNoteForPitch("C", 7);
    // Held here so that its alpha can still be read once the view has taken it off the tree.
    auto note = v->noteImageView;
    v->removeAllNotes();
    Drawn d = drawn(*v);
    EXPECT_FALSE(d.note);
    EXPECT_EQ(d.mark, "");
    EXPECT_TRUE(d.ledgers.empty());
    EXPECT_EQ(note->alpha(), 0.0);
    EXPECT_EQ(v->subviews().size(), 1u);  // only the staff
    EXPECT_EQ(v->subviews().front(), v->bgImage);

    v->addNoteForPitch("C#", 4);
    // E4 needs neither a sign nor a ledger line, so whatever C#4 left behind would show.
    v->addNoteForPitch("E", 4);
    d = drawn(*v);
    EXPECT_EQ(d.sign, "");
    EXPECT_TRUE(d.ledgers.empty());
    EXPECT_EQ(v->subviews().size(), 2u);
}

TEST_F(Staff, PadDoublesEveryPosition) {
    for (const char* device : {"ipad", "ipad-retina"}) {
        SCOPED_TRACE(device);
        // The device is chosen before the view is made. Both pads share the same positions in
        // points and differ here only in the background picture's name.
        ScopedDevice scoped(*DeviceConfig::preset(device));
        auto v = make(Rect(634, 102, 170, 568));
        EXPECT_EQ(v->bgImage->frame(), Rect(0, 0, 170, 568));
        EXPECT_EQ(v->bgImage->image()->name(),
                  std::string(device) == "ipad" ? "NotationViewBkg-iPad" : "NotationViewBkg-iPad@2x");
        v->addNoteForPitch("C#", 4);
        Drawn d = drawn(*v);
        // On the phone C#4 is at (50, 117), with its sharp at (32, 107) and its ledger line at
        // 123; the numbers here are twice those.
        EXPECT_EQ(*d.note, (ui::Point{100, 234}));
        EXPECT_EQ(d.signAt, (ui::Point{64, 214}));
        EXPECT_EQ(d.ledgers, std::vector<double>{246});
        EXPECT_EQ(v->noteImageView->frame().size, (ui::Size{36, 26}));
        v->addNoteForPitch("B", 0);
        d = drawn(*v);
        EXPECT_EQ(*d.note, (ui::Point{100, 500}));
        EXPECT_EQ(v->octaveUpImageView->frame().origin, (ui::Point{14, 516}));
        EXPECT_EQ(d.ledgers, (std::vector<double>{476, 500}));
        v->addNoteForPitch("D", 6);
        EXPECT_EQ(v->octaveUpImageView->frame().origin, (ui::Point{40, 22}));
    }
}
