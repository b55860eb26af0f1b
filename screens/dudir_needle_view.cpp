/*
 * Builds the needle meter in layers and shows each tuning result on it. The constructor stacks
 * dial, needle, cover, readouts, arrows and target-pitch strip; viewWillAppear then reads the
 * user's choices and decides whether the strip is shown. updateNeedleWithFrequency is the way in
 * for results: a valid one with a frequency turns the needle and fills the readouts and arrows at
 * once, another leaves them standing and clears them half a second later through after(). The
 * strip goes its own way, from updateTargetPitchesLabel, which spells the notes, to
 * layOutTargetPitches, which fits them into the view.
 */
#include "screens/dudir_needle_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/text.h"
#include "screens/note_spelling.h"
#include "screens/screen_layout.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// "Name" on iPhones, "Name-iPad" on an iPad, "Name-iPad@2x" on a retina iPad.
std::string pictureName(const std::string& base) {
    if (!IsIPad()) return base;
    return base + (IsRetinaIPad() ? "-iPad@2x" : "-iPad");
}

std::shared_ptr<ui::Image> picture(const std::string& name) {
    return ui::Image::named(name, "png");
}

// The integer part of a value, 0 for a value that is not a number, held within the int range.
int truncated(float value) {
    // The range is checked before the cast, because converting a float that does not fit an int is
    // undefined. 12.9 gives 12 and -12.9 gives -12.
    if (std::isnan(value)) return 0;
    // As a float this limit is 2147483648, one more than the largest int; the next float below it
    // fits, so >= is the right test.
    if (value >= 2147483647.0f) return 2147483647;
    // Written as a subtraction because 2147483648 is itself too large for an int literal to be
    // negated.
    if (value <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(value);
}

const ui::Color kGrey244 = ui::Color::rgb255(244, 244, 244);

}  // namespace

DudirNeedleView::DudirNeedleView(const ui::Rect& frame) : ui::View(frame) {
    // Set before doInit, since nearly every frame and font below depends on it.
    pad_ = IsIPad();
    needleCalibrationDict.clear();
    doInit();
}

DataModel& DudirNeedleView::model() {
    return model_ ? *model_ : DataModel::shared();
}
FrequencyAndPitch& DudirNeedleView::noteTable() {
    return noteTable_ ? *noteTable_ : FrequencyAndPitch::sharedInstance();
}

void DudirNeedleView::doInit() {
    // The order of these calls matters: views added later lie on top, so the cover goes over the
    // needle and the readouts and arrows over the cover. Labels need their containers first, and
    // the cents label also takes its size from frequencyView. The strip's first layout comes last,
    // as it measures from the frames of both the button and the label.
    addBackground();
    addNeedle();
    addNoteTopLayer();
    addNoteNameView();
    addNoteNameLabel();
    addFrequencyView();
    addFrequencyLabels();
    addCentsView();
    addCentsLabels();
    addLeftTriangleImageView();
    addRightTriangleImageView();
    setUpNeedleCalibration();
    addTargetPitchesButton();
    addTargetPitchesLabel();
    updateTargetPitchesLabel();
}

void DudirNeedleView::addBackground() {
    setBackgroundColor(ui::Color::clear());
    dudirBgImageView = ui::View::make<ui::ImageView>(picture(pictureName("NeedleBackground")));
    dudirBgImageView->setFrame(ui::Rect(0, 0, bounds().width(), bounds().height()));
    dudirBgImageView->setName("needle.dial");
    addSubview(dudirBgImageView);
    sendSubviewToBack(dudirBgImageView.get());
}

std::shared_ptr<ui::Image> DudirNeedleView::transparentBorderImageOutside(const ui::Image& image) {
    const ui::Size s = image.size();
    // A clear rim of one point on each side makes the picture 2 larger both ways (10 by 100
    // becomes 12 by 102). The needle's own edge then lies inside the image, where it is smoothed
    // when the view is rotated.
    ui::ImageContext ctx({s.width + 2, s.height + 2}, 1.0);
    ctx.drawImage(image, ui::Rect(1, 1, s.width, s.height));
    return ctx.image(image.name());
}

std::shared_ptr<ui::Image> DudirNeedleView::transparentBorderImageInside(const ui::Image& image) {
    const ui::Size s = image.size();
    // The image keeps its size here and the picture shrinks to make the rim: 60 by 60 is drawn as
    // 58 by 58, one point in.
    ui::ImageContext ctx(s, 1.0);
    ctx.drawImage(image, ui::Rect(1, 1, s.width - 2, s.height - 2));
    return ctx.image(image.name());
}

void DudirNeedleView::addNeedle() {
    std::shared_ptr<ui::Image> bordered;
    // When the picture is missing, `bordered` stays null and the needle becomes an empty view of
    // no size, so later calls still have a view to rotate and fade.
    if (auto needle = picture(pictureName("Needle"))) bordered = transparentBorderImageOutside(*needle);
    dudirNeedleImageView = ui::View::make<ui::ImageView>(bordered);
    const ui::Size size = bordered ? bordered->size() : ui::Size{};
    const double x = bounds().width() / 2 - (pad_ ? 5 : 3);
    const double y = pad_ ? 244 : 122;
    // The frame is set while the anchor is still the centre. Moving the anchor afterwards keeps
    // the layer's position and shifts the picture up by half its height; in the other order the
    // needle would pivot about the frame's bottom instead.
    dudirNeedleImageView->setFrame(ui::Rect(x, y, size.width, size.height));
    // The needle pivots about its lower end, which sits where the frame's centre was.
    dudirNeedleImageView->setAnchorPoint({0.5, 1.0});
    dudirNeedleImageView->setName("needle.needle");
    addSubview(dudirNeedleImageView);
}

void DudirNeedleView::addNoteTopLayer() {
    dudirTopLayerImageView = ui::View::make<ui::ImageView>(picture(pictureName("NeedleTopLayer")));
    dudirTopLayerImageView->setFrame(ui::Rect(0, 0, bounds().width(), bounds().height()));
    dudirTopLayerImageView->setName("needle.top");
    addSubview(dudirTopLayerImageView);
    // In front of what exists so far, the needle included. Views added after this still come to
    // lie above it.
    bringSubviewToFront(dudirTopLayerImageView.get());
}

void DudirNeedleView::addNoteNameView() {
    noteNameView = ui::View::make(pad_ ? ui::Rect(232, 294, 120, 68) : ui::Rect(116, 147, 60, 34));
    noteNameView->setBackgroundColor(ui::Color::clear());
    addSubview(noteNameView);
}

void DudirNeedleView::addNoteNameLabel() {
    // The container's bounds, not its frame, because the label is placed in the container's own
    // coordinates.
    const ui::Rect box = noteNameView->bounds();
    noteNameLabel = ui::View::make<ui::Label>(ui::Rect(0, 0, box.width(), box.height()));
    noteNameLabel->setText("");
    noteNameLabel->setTextColor(kGrey244);
    noteNameLabel->setTextAlignment(ui::TextAlignment::Center);
    noteNameLabel->setFont(ui::Font("IsbitPro-Regular", pad_ ? 60 : 30));
    noteNameLabel->setName("needle.note");
    noteNameView->addSubview(noteNameLabel);
}

void DudirNeedleView::addFrequencyView() {
    frequencyView = ui::View::make(pad_ ? ui::Rect(104, 312, 114, 40) : ui::Rect(52, 156, 57, 20));
    frequencyView->setBackgroundColor(ui::Color::clear());
    addSubview(frequencyView);
}

namespace {
void styleReadout(ui::Label& label, bool pad) {
    label.setText("");
    label.setTextColor(kGrey244);
    label.setTextAlignment(ui::TextAlignment::Center);
    label.setFont(pad ? ui::Font("IsbitPro-Light", 36) : ui::Font("IsbitPro-Regular", 18));
    // Long readouts shrink to fit, down to 0.8 of the font: from 36 to 28.8 on an iPad, from 18 to
    // 14.4 on an iPhone.
    label.setAdjustsFontSizeToFitWidth(true);
    label.setMinimumScaleFactor(0.8);
}
}  // namespace

void DudirNeedleView::addFrequencyLabels() {
    const ui::Rect box = frequencyView->bounds();
    freqLabelBottom = ui::View::make<ui::Label>(ui::Rect(0, 0, box.width(), box.height()));
    styleReadout(*freqLabelBottom, pad_);
    freqLabelBottom->setName("needle.frequency");
    frequencyView->addSubview(freqLabelBottom);
}

void DudirNeedleView::addCentsView() {
    centsView = ui::View::make(pad_ ? ui::Rect(366, 312, 114, 40) : ui::Rect(183, 156, 57, 20));
    centsView->setBackgroundColor(ui::Color::clear());
    addSubview(centsView);
}

void DudirNeedleView::addCentsLabels() {
    const ui::Rect box = frequencyView->bounds();
    centsLabelBottom = ui::View::make<ui::Label>(ui::Rect(0, 0, box.width(), box.height()));
    styleReadout(*centsLabelBottom, pad_);
    centsLabelBottom->setName("needle.cents");
    centsView->addSubview(centsLabelBottom);
}

std::shared_ptr<ui::ImageView> DudirNeedleView::makeLeftArrow(std::shared_ptr<ui::Image> image) const {
    auto arrow = ui::View::make<ui::ImageView>(image);
    const ui::Size s = image ? image->size() : ui::Size{};
    arrow->setFrame(pad_ ? ui::Rect(30, 302, s.width, s.height) : ui::Rect(15, 151, s.width, s.height));
    return arrow;
}

std::shared_ptr<ui::ImageView> DudirNeedleView::makeRightArrow(std::shared_ptr<ui::Image> image) const {
    auto arrow = ui::View::make<ui::ImageView>(image);
    // The left arrow's picture turned by half a circle, so one picture serves both sides.
    arrow->setTransform(ui::AffineTransform::rotation(kPi));
    arrow->setAnchorPoint({0.0, 0.5});
    const ui::Size s = image ? image->size() : ui::Size{};
    // As far from the right edge as the left arrow starts from the left one: 15, or 30 on an iPad.
    const double x = bounds().width() - (pad_ ? 30 : 15);
    arrow->setFrame(ui::Rect(x, pad_ ? 302 : 151, s.width, s.height));
    return arrow;
}

namespace {
// The arrow pictures: "Arrow_<colour>-iPad@2x" (retina iPad), "-iPad" (iPad), and on iPhones the
// retina name, except the green one, which has none.
std::string arrowName(const std::string& colour) {
    if (IsIPad()) return "Arrow_" + colour + (IsRetinaIPad() ? "-iPad@2x" : "-iPad");
    return colour == "green" ? "Arrow_green" : "Arrow_" + colour + "@2x";
}
}  // namespace

void DudirNeedleView::addLeftTriangleImageView() {
    // The blue arrows stay in place for good. The red and green ones are laid over them at the
    // same spot, and taking those away uncovers the blue again.
    leftTriangleImageView = makeLeftArrow(picture(arrowName("blue")));
    leftTriangleImageView->setName("needle.arrow.left");
    addSubview(leftTriangleImageView);
}

void DudirNeedleView::addRightTriangleImageView() {
    rightTriangleImageView = makeRightArrow(picture(arrowName("blue")));
    rightTriangleImageView->setName("needle.arrow.right");
    addSubview(rightTriangleImageView);
}

void DudirNeedleView::setUpNeedleCalibration() {
    // The needle's deflection in degrees for each whole cent from 0 to 50, at 0.8 degrees a cent:
    // 25 cents give 20 degrees and 50 give 40. The sign is put on by angleForCents, so the table
    // needs one side only.
    for (int i = 0; i <= 50; ++i) needleCalibrationDict[i] = static_cast<float>(i * 0.8);
}

void DudirNeedleView::addTargetPitchesButton() {
    targetPitchesButton = ui::View::make<ui::Button>(pad_ ? ui::Rect(10, 6, 60, 60) : ui::Rect(5, 3, 30, 30));
    targetPitchesButton->setImage(picture(pictureName("TargetPitchesButton")), ui::StateNormal);
    targetPitchesButton->setImage(picture(pictureName("TargetPitchesButton_selected")), ui::StateSelected);
    targetPitchesButton->setImage(picture(pictureName("TargetPitchesButton_highlighted")),
                                  ui::StateHighlighted);
    targetPitchesButton->setImage(picture(pictureName("TargetPitchesButton_highlightedselected")),
                                  ui::StateHighlighted | ui::StateSelected);
    targetPitchesButton->setTitle("show Target pitches", ui::StateNormal);
    // At size 1 and in a clear colour the title does not show over the pictures.
    targetPitchesButton->setTitleFont(ui::Font("System", 1));
    targetPitchesButton->setTitleColor(ui::Color::clear(), ui::StateNormal);
    // The button lives inside this view: once the view is gone the button has no superview.
    targetPitchesButton->addTarget(ui::TouchUpInside, [this](ui::Control& sender) {
        if (sender.superview() == this) targetPitchButtonTap(sender);
    });
    targetPitchesButton->setName("needle.targetButton");
    addSubview(targetPitchesButton);
    targetPitchesButton->setSelected(false);
}

void DudirNeedleView::addTargetPitchesLabel() {
    // The strip begins where the button ends (5 + 30 = 35, or 10 + 60 = 70). The width of 0 is
    // provisional: layOutTargetPitches sets it from the text but keeps this origin.
    targetPitchesLabel = ui::View::make<ui::Label>(pad_ ? ui::Rect(70, 6, 0, 60) : ui::Rect(35, 3, 0, 30));
    targetPitchesLabel->setBackgroundColor(ui::Color::rgb255(55, 110, 151, 0.8));
    targetPitchesLabel->setTextColor(ui::Color::rgb255(193, 218, 235));
    targetPitchesLabel->setText("");
    targetPitchesLabel->setTextAlignment(ui::TextAlignment::Center);
    targetPitchesLabel->setAlpha(1.0);
    targetPitchesLabel->setFont(ui::Font("HN-light", pad_ ? 40 : 22));
    targetPitchesLabel->setName("needle.targetPitches");
    addSubview(targetPitchesLabel);
}

// ---- appearance and target pitches ----

void DudirNeedleView::viewWillAppear() {
    DataModel& m = model();
    userChoices = m.getUserChoices();
    vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices->tuningID);
    // Both conditions are needed: a tuning must be chosen and have an instrument view, as the
    // target pitches come from that view. Button and strip are shown or hidden together.
    const bool show = userChoices->tuningID != catalogue_ids::kNoTuning && vwInstTune.has_value();
    targetPitchesButton->setHidden(!show);
    targetPitchesLabel->setHidden(!show);
    if (show) updateTargetPitchesLabel();
}

void DudirNeedleView::updateTargetPitchesLabel() {
    std::string strip;
    // Before the first appearance no choices have been read: the strip stays empty.
    if (userChoices) {
        DataModel& m = model();
        // Looked up again on each call, so a tap on the button also shows the current row. Without
        // a row or without pitches the text, and so the strip, is empty.
        vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices->tuningID);
        const std::string text = vwInstTune ? vwInstTune->targetPitches.value_or("") : "";
        const std::int64_t notation = note_spelling::effectiveNotation(*userChoices, vwInstTune.has_value());
        // Without a transposition the row is respelled as a whole; otherwise each note is moved on
        // its own below.
        if (userChoices->transpositionID == catalogue_ids::kNoTransposition) {
            strip = note_spelling::displayNotes(text, notation);
        } else {
            auto transposition = m.getTranspositionByTranspositionID(userChoices->transpositionID);
            // A transposition id without a row moves the notes by 0 half steps.
            const std::int64_t halfSteps = transposition ? transposition->transpositionHalfSteps : 0;
            FrequencyAndPitch& notes = noteTable();
            std::istringstream in(text);
            std::string note;
            // Blanks in a row and notes that cannot be transposed are skipped.
            while (in >> note) {
                auto moved = notes.transposeNote(note, halfSteps);
                if (!moved) continue;
                // The blank goes in front of a note and only when one is already there, so a
                // skipped note leaves no doubled or leading blank.
                if (!strip.empty()) strip += ' ';
                // The notation is applied after the move, since transposeNote is given the note as
                // the catalogue spells it.
                strip += note_spelling::displayNote(*moved, notation);
            }
        }
    }
    layOutTargetPitches(std::move(strip));
}

// The strip keeps its origin and takes the width of its text plus 10. In its own font and height it
// would run past this view for many notes (a 12-string guitar) or long names (sharps), over the staff
// beside it: it stays inside the view, ending as far from the right edge as the button starts from
// the left. A row too long for that takes a smaller font, down to three quarters of its own size;
// one longer still (a 12-string guitar: its courses read best in full size) is split into two rows,
// the first holding the larger half of the notes, in the largest font up to its own that fits.
void DudirNeedleView::layOutTargetPitches(std::string strip) {
    constexpr double kPadding = 10;
    constexpr double kSmallestOneRowScale = 0.75;
    // Starts from the full size on each call and not from the label's current font, so a strip
    // that was shrunk once grows back when a shorter one follows.
    const ui::Font font("HN-light", pad_ ? 40 : 22);
    const double rowHeight = pad_ ? 60 : 30;
    const ui::Rect f = targetPitchesLabel->frame();
    // The space left for text once the button's margin is repeated on the right and the padding
    // taken off. On an iPhone a view 290 wide leaves 290 - 5 - 35 - 10 = 240.
    const double room = bounds().width() - targetPitchesButton->frame().x() - f.x() - kPadding;
    const ui::Size limit = pad_ ? ui::Size{960, 30} : ui::Size{480, 30};
    double width = ui::measureText(strip, font, limit, true).width;
    ui::Font shown = font;
    int rows = 1;
    double height = rowHeight;
    if (width > room) {
        // The smallest size for one row is 16.5 on an iPhone (0.75 of 22) and 30 on an iPad (0.75
        // of 40).
        shown = font.withSize(ui::fittingFontSize(strip, font, room, kSmallestOneRowScale));
        // Measured again in the reduced font: if the row is too wide even at the smallest size
        // allowed, it is split.
        if (ui::textWidth(strip, shown) > room) {
            strip = inTwoRows(strip);
            rows = 2;
            // Fitted anew from the full size, because each row is now about half as long. With a
            // lower limit of 0 the font may shrink as far as it must.
            shown = font.withSize(ui::fittingFontSize(strip, font, room, 0));
            // The strip grows only when two rows need it. On an iPhone, text 25.2 high gives 26 +
            // 4 = 30 and keeps the usual height, while 39.5 gives 40 + 4 = 44.
            height = std::max(rowHeight, std::ceil(ui::measureText(strip, shown, {}, true).height) + 4);
        }
        // The earlier width belonged to the full-size single row, so it is taken again for the
        // font and rows really shown.
        width = ui::textWidth(strip, shown);
    }
    targetPitchesLabel->setFont(shown);
    targetPitchesLabel->setNumberOfLines(rows);
    targetPitchesLabel->setText(strip);
    targetPitchesLabel->setFrame(ui::Rect(f.x(), f.y(), width + kPadding, height));
}

// The notes of a strip in two rows, the first with the larger half.
std::string DudirNeedleView::inTwoRows(const std::string& strip) {
    std::vector<std::string> notes;
    std::istringstream in(strip);
    for (std::string note; in >> note;) notes.push_back(note);
    std::string rows;
    // Rounded up: 12 notes make rows of 6 and 6, 7 make 4 and 3, and a single note stays in one
    // row without a break.
    const std::size_t firstRow = (notes.size() + 1) / 2;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // The separator goes before note i, so the line break falls just ahead of the first note
        // of the second row.
        if (i > 0) rows += i == firstRow ? '\n' : ' ';
        rows += notes[i];
    }
    return rows;
}

void DudirNeedleView::targetPitchButtonTap(ui::Control& sender) {
    // Selected means the strip is hidden: the fade below goes to 0 when selected and back to 1
    // when not.
    sender.setSelected(!sender.isSelected());
    // Brought up to date before the fade, so that a strip coming back shows the current notes from
    // its first frame.
    updateTargetPitchesLabel();
    const bool selected = sender.isSelected();
    auto label = targetPitchesLabel;
    ui::animate(0.1, [label, selected] { label->setAlpha(selected ? 0.0 : 1.0); });
}

// ---- results ----

float DudirNeedleView::angleForCents(float cents) const {
    // The table is keyed by whole cents, so the size is cut to an integer and the sign put back at
    // the end: 12.9 looks up 12 and gives 9.6 degrees, -12.9 gives -9.6. From 50 on, infinity
    // included, the needle stays at 40 degrees.
    const float magnitude = std::fabs(cents);
    int k = 0;
    // Tested first, because a value that is not a number fails the comparison with 50 and would
    // reach the cast.
    if (std::isnan(magnitude))
        k = 0;
    else if (magnitude >= 50.0f)
        k = 50;
    else
        k = static_cast<int>(magnitude);
    auto it = needleCalibrationDict.find(k);
    const float angle = it == needleCalibrationDict.end() ? 0.0f : it->second;
    return cents < 0 ? -angle : angle;
}

void DudirNeedleView::rotateNeedleToCents(float cents, bool valid) {
    auto needle = dudirNeedleImageView;
    // A valid result turns the needle and makes it opaque at once. An invalid one leaves the angle
    // alone, so the needle fades where it last stood.
    if (valid) {
        rotateNeedleToAngle(angleForCents(cents));
        ui::animate(0.0, [needle] { needle->setAlpha(1.0); });
    } else if (needle->alpha() != 0.5) {
        // Invalid results come with every measurement while it is quiet: the fade the first one
        // started runs to its end instead of being started afresh (and so held back) by each of them.
        ui::animate({.duration = 0.5, .delay = 0.5, .curve = ui::Curve::Linear},
                    [needle] { needle->setAlpha(0.5); });
    }
}

void DudirNeedleView::rotateNeedleToAngle(float degrees) {
    auto needle = dudirNeedleImageView;
    const double radians = degrees * kPi / 180.0;
    // The transform replaces the one before and is not added to it, so `degrees` is measured from
    // upright each time and errors cannot build up.
    ui::animate(0.5, [needle, radians] { needle->setTransform(ui::AffineTransform::rotation(radians)); });
}

void DudirNeedleView::after(double seconds, void (DudirNeedleView::*member)(),
                            bool (DudirNeedleView::*idle)() const) {
    // The delayed call owns the view until it has run, so the member function has a live object
    // even if the screen has let go of it. That needs a view held by a shared pointer, which a
    // view under construction is not yet.
    auto self = std::static_pointer_cast<DudirNeedleView>(weak_from_this().lock());
    if (!self) return;  // a view nobody owns has no later
    const DudirNeedleView* view = self.get();  // kept alive by the call itself
    platform::MainLoop::main().postAfterUnlessIdle(
        platform::secondsToNanos(seconds), [self, member] { ((*self).*member)(); },
        [view, idle] { return (view->*idle)(); });
}

bool DudirNeedleView::readoutsClear() const {
    // True when clearFreqCentsAndNoteName would change nothing. Both must cover the same labels:
    // one missing here could keep its old text.
    return freqLabelBottom->text().empty() && centsLabelBottom->text().empty() && noteNameLabel->text().empty();
}

bool DudirNeedleView::trianglesGone() const {
    // An arrow counts as gone when it was never made or is out of the view;
    // removeSharpFlatTriangles keeps the pointers, so testing for null would not be enough.
    return (!flatTriangeView || !flatTriangeView->superview()) && (!sharpTriangeView || !sharpTriangeView->superview());
}

void DudirNeedleView::updateNeedleWithFrequency(float frequency, const std::string& pitch, float cents,
                                                bool valid) {
    rotateNeedleToCents(cents, valid);
    // Both parts matter: a result can be valid yet carry no frequency, and then the needle has
    // moved above but the readouts are cleared.
    if (frequency > 0 && valid) {
        freqLabelBottom->setText(numberFormatter_.formatFixed(frequency, 1));
        char buf[64];
        std::snprintf(buf, sizeof buf, "%i", truncated(cents));
        centsLabelBottom->setText(buf);

        DataModel& m = model();
        // Read again for each valid result, so a change of notation shows with the next note.
        userChoices = m.getUserChoices();
        vwInstTune = m.getViewInstrumentTuningByTuningID(userChoices->tuningID);
        showSharpFlatTriangleWithCents(cents, true);
        noteNameLabel->setText(note_spelling::displayNote(
            pitch, note_spelling::effectiveNotation(*userChoices, vwInstTune.has_value())));
    } else {
        // Two separate calls, each with its own idle test, as readouts and arrows can be cleared
        // independently.
        after(0.5, &DudirNeedleView::clearFreqCentsAndNoteName, &DudirNeedleView::readoutsClear);
        after(0.5, &DudirNeedleView::removeSharpFlatTriangles, &DudirNeedleView::trianglesGone);
    }
}

void DudirNeedleView::removeSharpFlatTriangles() {
    if (flatTriangeView) flatTriangeView->removeFromSuperview();
    if (sharpTriangeView) sharpTriangeView->removeFromSuperview();
}

void DudirNeedleView::showSharpFlatTriangleWithCents(float cents, bool valid) {
    // The old arrows leave the view before their pointers are dropped; after the reset nothing
    // here could find them to remove them, and they would stay on screen.
    removeSharpFlatTriangles();
    flatTriangeView.reset();
    sharpTriangeView.reset();
    if (!valid) return;
    // More than 2 cents sharp shows red on the right, more than 2 flat red on the left. Exactly 2
    // and -2 still count as in tune, with green on both sides.
    if (cents > 2) {
        sharpTriangeView = makeRightArrow(picture(arrowName("red")));
    } else if (cents < -2) {
        flatTriangeView = makeLeftArrow(picture(arrowName("red")));
    } else {
        sharpTriangeView = makeRightArrow(picture(arrowName("green")));
        flatTriangeView = makeLeftArrow(picture(arrowName("green")));
    }
    // Added last and therefore above the blue arrow at the same place.
    if (sharpTriangeView) {
        sharpTriangeView->setName("needle.arrow.sharp");
        addSubview(sharpTriangeView);
    }
    if (flatTriangeView) {
        flatTriangeView->setName("needle.arrow.flat");
        addSubview(flatTriangeView);
    }
}

void DudirNeedleView::clearFreqCentsAndNoteName() {
    // The needle is not touched here: its fade is started by rotateNeedleToCents.
    freqLabelBottom->setText("");
    centsLabelBottom->setText("");
    noteNameLabel->setText("");
}
