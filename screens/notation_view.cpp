/*
 * Draws one detected note on the staff from separate pictures. addNoteForPitch() reads the user's
 * choices, respells the letter, clears the old note, decides at which octave the note is written,
 * looks up its height in notePositions and adds the note, octave mark, ledger lines and
 * accidental. Two octaves are in play: the written one gives the height, while the detected one
 * selects the ledger lines. Heights stay in iPhone points until placed() scales them.
 */
#include "screens/notation_view.h"

#include <algorithm>
#include <cstdio>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "screens/note_spelling.h"
#include "screens/screen_layout.h"

namespace {

// "Name" on iPhones, "Name-iPad" on an iPad, "Name-iPad@2x" on a retina iPad.
std::string pictureName(const std::string& base) {
    if (!IsIPad()) return base;
    return base + (IsRetinaIPad() ? "-iPad@2x" : "-iPad");
}

// The diatonic index of a note letter (C 0 ... B 6), -1 for anything else.
int letterIndex(char letter) {
    static const std::string letters = "CDEFGAB";
    auto at = letters.find(letter);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// The staff position by the staff's geometry: 6 points a diatonic step, the treble staff from C4 up,
// the bass staff from B3 down, 49 points between them.
int formulaPosition(char letter, int octave) {
    // d counts diatonic steps from C0, and a larger d gives a smaller y. C4 has d = 28 and y = 3 +
    // 6 * 19 = 117; B3 has d = 27 and y = 166. Accidentals play no part, so C and C# share a
    // height.
    const int d = 7 * octave + letterIndex(letter);
    return d >= 28 ? 3 + 6 * (47 - d) : 166 + 6 * (27 - d);
}

std::string keyFor(const std::string& letter, int octave) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%i", octave);
    return letter + buf;
}

bool isOneOf(const std::string& p, std::initializer_list<const char*> letters) {
    return std::any_of(letters.begin(), letters.end(), [&](const char* l) { return p == l; });
}

enum class Region { Upper, Middle, Lower };

// How many ledger lines a note takes, and where: a letter as spelled and the octave as detected.
int ledgerLineCount(const std::string& p, int o, Region* region) {
    // Since o is the detected octave, these cases must agree with the octave shift in
    // addNoteForPitch(). D1 is drawn as D2 and takes that note's single line; C7 is drawn as C6
    // and takes two.
    switch (o) {
        case 7:
            *region = Region::Upper;
            return isOneOf(p, {"C", "C#"}) ? 2 : 0;
        case 6:
            *region = Region::Upper;
            // Only the natural C is drawn at its own height in octave 6. C#6 is drawn as C#5 and
            // needs no line.
            if (p == "C") return 2;
            return isOneOf(p, {"A", "Ab", "A#", "B", "Bb"}) ? 1 : 0;
        case 5:
            *region = Region::Upper;
            return isOneOf(p, {"A", "Ab", "A#", "B", "Bb", "B#"}) ? 1 : 0;
        case 4:
            *region = Region::Middle;
            return isOneOf(p, {"C", "C#"}) ? 1 : 0;
        case 2:
            *region = Region::Lower;
            if (isOneOf(p, {"D", "Db", "D#", "E", "Eb"})) return 1;
            return isOneOf(p, {"C", "C#"}) ? 2 : 0;
        case 1:
            *region = Region::Lower;
            if (isOneOf(p, {"D", "Db", "D#", "E", "Eb"})) return 1;
            return isOneOf(p, {"C", "C#", "B"}) ? 2 : 0;
        case 0:
            *region = Region::Lower;
            // The A of octave 0 (the lowest note the tuner names) is written an octave up below B1,
            // under the same two lines.
            return isOneOf(p, {"B", "Bb", "A", "A#", "Ab"}) ? 2 : 0;
        default:
            return 0;
    }
}

}  // namespace

NotationView::NotationView(const ui::Rect& frame) : ui::View(frame) {
    pad_ = IsIPad();
    doInit();
}

DataModel& NotationView::model() {
    return model_ ? *model_ : DataModel::shared();
}
FrequencyAndPitch& NotationView::noteTable() {
    return noteTable_ ? *noteTable_ : FrequencyAndPitch::sharedInstance();
}

void NotationView::doInit() {
    addBackground();
    setUpNotePositionsY();
}

void NotationView::addBackground() {
    setBackgroundColor(ui::Color::clear());
    bgImage = ui::View::make<ui::ImageView>(ui::Image::named(pictureName("NotationViewBkg"), "png"));
    // The staff picture is stretched to the view's bounds, unlike those from placed(), which keep
    // their own size.
    bgImage->setFrame(ui::Rect(0, 0, bounds().width(), bounds().height()));
    bgImage->setName("notation.staff");
    addSubview(bgImage);
    sendSubviewToBack(bgImage.get());
}

void NotationView::setUpNotePositionsY() {
    static const char* const kSpellings[] = {"C", "C#", "D",  "Db", "D#", "E",  "Eb", "F", "F#",
                                             "G", "Gb", "G#", "A",  "A#", "Ab", "B",  "Bb"};
    notePositions.clear();
    auto add = [this](const std::string& letter, int octave) {
        notePositions[keyFor(letter, octave)] = formulaPosition(letter[0], octave);
    };
    add("A", 6);
    // Depends on the order of kSpellings: its first twelve entries must stay the ones from C to
    // G#.
    for (int i = 0; i < 12; ++i) add(kSpellings[i], 6);  // C up to G#
    for (int octave = 5; octave >= 2; --octave)
        for (const char* s : kSpellings) add(s, octave);
    add("B", 1);
    // This entry serves Bb0, which is written an octave up; a detected Bb1 is itself drawn as Bb2
    // under "8vb".
    add("Bb", 1);
}

std::optional<int> NotationView::positionForKey(const std::string& key) const {
    // find() rather than operator[], which would insert a missing key with height 0 and make later
    // lookups succeed.
    auto it = notePositions.find(key);
    if (it == notePositions.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<ui::ImageView> NotationView::placed(const std::string& base, double x, double y) const {
    auto image = ui::Image::named(pictureName(base), "png");
    auto view = ui::View::make<ui::ImageView>(image);
    // Only the origin is scaled: (50, 117) becomes (100, 234) on iPad. Without a picture the size
    // falls back to a default ui::Size.
    const ui::Size s = image ? image->size() : ui::Size{};
    const double k = pad_ ? 2 : 1;
    view->setFrame(ui::Rect(k * x, k * y, s.width, s.height));
    return view;
}

void NotationView::addNoteForPitch(const std::string& pitchIn, int octave) {
    DataModel& m = model();
    // Read again for each note, so a changed notation or tuning shows with the next note drawn.
    userChoices = m.getUserChoices();
    vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices->tuningID);
    const std::string p = note_spelling::spellNote(
        pitchIn, note_spelling::effectiveNotation(*userChoices, vwInstTune.has_value()));

    // Clearing comes before the range checks, so a note that cannot be drawn leaves an empty staff
    // instead of the previous note.
    removeAllNotes();
    if (octave > 7 || p.empty()) return;

    const std::string key = keyFor(p, octave);
    const bool sharp = key.find('#') != std::string::npos;
    // Only a lowercase b means flat: "B3" is natural, "Bb3" is flat.
    const bool flat = !sharp && key.find('b') != std::string::npos;

    std::string written;
    const char* mark = nullptr;
    // Picks the written octave and the mark. C7 becomes C6 with "8va", D6 becomes D5 with "8va",
    // C6 down to B1 keep their place except for the rest of octave 1, where D1 becomes D2 with
    // "8vb", and B0 becomes B1 with "8vb".
    if (octave == 7) {
        if (p != "C") return;
        written = keyFor(p, 6);
        mark = "8va";
    } else if (octave == 6) {
        if (p == "C") {
            written = "C6";
        } else {
            written = keyFor(p, 5);
            mark = "8va";
        }
    } else if (octave >= 2) {
        written = key;
    } else if (octave == 1) {
        if (p == "B") {
            written = "B1";
        } else {
            written = keyFor(p, 2);
            mark = "8vb";
        }
    } else {
        written = keyFor(p, octave + 1);
        mark = "8vb";
    }

    // A0 is looked up as "A1", which the table lacks, so the formula gives 166 + 6 * (27 - 12) =
    // 256, one step below B1 at 250.
    int y = 0;
    if (auto at = positionForKey(written)) {
        y = *at;
    } else if (octave <= 0 && letterIndex(p[0]) == 5) {
        // The A of octave 0 in any spelling: written an octave up, one step below B1.
        y = formulaPosition(p[0], octave + 1);
    }

    if (mark) {
        // The third character tells "8va" from "8vb". Each mark has a fixed place, whatever the
        // note's height.
        octaveUpImageView = mark[2] == 'a' ? placed("8va", 20, 11) : placed("8vb", 7, 258);
        octaveUpImageView->setName(std::string("notation.") + mark);
        addSubview(octaveUpImageView);
    }

    noteImageView = placed("WhNote", 50, y);
    noteImageView->setName("notation.note");
    addSubview(noteImageView);

    // Takes the detected octave, not the written one; ledgerLineCount() allows for the shift
    // itself.
    addLedgerLinesforPitch(p, octave, y);

    if (sharp) {
        // The sign stands 18 points left of the note and starts above it: C#4 has its note at 117
        // and its sharp at 107.
        sharpImageView = placed("Sharp", 32, y - 10);
        sharpImageView->setName("notation.sharp");
        addSubview(sharpImageView);
    } else if (flat) {
        flatImageView = placed("Flat", 32, y - 13);
        flatImageView->setName("notation.flat");
        addSubview(flatImageView);
    }
}

void NotationView::addLedgerLinesforPitch(const std::string& pitch, int octave, int /*yPos*/) {
    for (const auto& line : ledgerLinesArray) line->removeFromSuperview();
    // The starting value only matters as an initialisation: octaves without a case leave region
    // unset but return 0, so the loop does not run.
    Region region = Region::Upper;
    const int count = ledgerLineCount(pitch, octave, &region);
    ledgerLinesArray.clear();
    for (int i = 0; i < count; ++i) {
        int position = 0;
        switch (region) {
            case Region::Upper:
                // Lines are two diatonic steps (12 points) apart, counted outwards from the staff.
                // Each lies 6 points below the top of the note it belongs to: A5 at 45 has its
                // line at 51, C6 at 33 adds one at 39, and C4 at 117 uses 123.
                position = 51 - 12 * i;
                break;
            case Region::Middle:
                position = 123;
                break;
            case Region::Lower:
                position = 238 + 12 * i;
                break;
        }
        auto line = placed("LedgerLine", 44, position);
        line->setName("notation.ledger");
        ledgerLinesArray.push_back(line);
        addSubview(line);
    }
}

bool NotationView::notesCleared() const {
    if (noteImageView || sharpImageView || flatImageView || octaveUpImageView) return false;
    // Asks for the superview because removeAllNotes() detaches the lines but leaves them in the
    // array, so a filled array does not mean that lines are showing.
    for (const auto& line : ledgerLinesArray)
        if (line->superview()) return false;
    return true;
}

void NotationView::removeAllNotes() {
    // Goes through pointers to the members so that reset() empties the members themselves, which
    // notesCleared() tests.
    for (auto* v : {&noteImageView, &sharpImageView, &flatImageView}) {
        if (*v) {
            (*v)->setAlpha(0);
            (*v)->removeFromSuperview();
            v->reset();
        }
    }
    if (octaveUpImageView) {
        octaveUpImageView->removeFromSuperview();
        octaveUpImageView.reset();
    }
    for (const auto& line : ledgerLinesArray) line->removeFromSuperview();
}
