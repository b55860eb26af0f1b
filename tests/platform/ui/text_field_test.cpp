// A text field being edited: a click in it puts the caret at the place between characters nearest
// to the click, whatever the alignment (a click that begins editing still selects everything), and
// a text longer than the field moves sideways so the caret stays in sight, shown whole rather than
// ended with "…".
#include "platform/ui/text_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "tests/platform/ui/ui_fixture.h"

using namespace ui;

namespace {

class TextFieldTest : public uitest::WindowTest {
  protected:
    // A field of `frame` on a fresh screen in the window.
    TextField& field(const Rect& frame, TextAlignment alignment = TextAlignment::Left) {
        screen_ = ViewController::create();
        window_->setRootViewController(screen_);
        auto f = View::make<TextField>(frame);
        f->setFont(Font::systemFont(17));
        f->setTextAlignment(alignment);
        screen_->view()->addSubview(f);
        runFor(0);
        return *f;
    }
    void click(TextField& f, double x) {
        ASSERT_TRUE(window_->tap(f.convertPointTo({x, f.bounds().midY()}, nullptr)));
    }
    void type(const std::string& keys) {
        for (char k : keys) window_->insertText(std::string(1, k));
    }
    // The x of the caret at every place between characters, found by walking with the arrow keys.
    static std::vector<double> caretPlaces(TextField& f) {
        const std::size_t n = f.text().size();  // ASCII texts here
        for (std::size_t i = 0; i < n; ++i) f.pressKey("Left");
        std::vector<double> places;
        for (std::size_t i = 0; i <= n; ++i) {
            EXPECT_EQ(f.cursor(), i);
            places.push_back(f.caretRect().x());
            f.pressKey("Right");
        }
        return places;
    }
    std::shared_ptr<ViewController> screen_;
};

}  // namespace

TEST_F(TextFieldTest, AClickInAFieldBeingEditedPutsTheCaretWhereClicked) {
    for (TextAlignment alignment : {TextAlignment::Left, TextAlignment::Center, TextAlignment::Right}) {
        SCOPED_TRACE(static_cast<int>(alignment));
        TextField& f = field(Rect(40, 40, 200, 40), alignment);
        f.setText("440.000");
        // The click that begins editing selects everything: what is typed replaces it.
        click(f, 100);
        ASSERT_TRUE(f.isFirstResponder());
        EXPECT_TRUE(f.allSelected());
        EXPECT_TRUE(f.caretRect().isEmpty());
        type("445");
        ASSERT_EQ(f.text(), "445");
        const std::vector<double> places = caretPlaces(f);
        ASSERT_EQ(places.size(), 4u);
        for (std::size_t i = 1; i < places.size(); ++i) EXPECT_GT(places[i], places[i - 1]);

        // A click anywhere across the field puts the caret at the place nearest to it.
        std::map<std::size_t, int> reached;
        for (double x = 1; x < f.bounds().width(); x += 2) {
            click(f, x);
            EXPECT_FALSE(f.allSelected());
            const double at = f.caretRect().x();
            for (double p : places) EXPECT_LE(std::abs(at - x), std::abs(p - x) + 0.05) << "clicked at " << x;
            ++reached[f.cursor()];
        }
        EXPECT_EQ(reached.size(), 4u);  // every place can be clicked

        // Between the two 4s, a 9 goes between them; after the text, at its end.
        click(f, places[1] + 0.5);
        EXPECT_EQ(f.cursor(), 1u);
        type("9");
        EXPECT_EQ(f.text(), "4945");
        click(f, f.bounds().width() - 2);
        type("0");
        EXPECT_EQ(f.text(), "49450");
        window_->resignFirstResponder();
    }
}

// The issue's own keys on a field as narrow as the calibration's: 445, a click, 415.3. The field
// being edited never ends its text in "…": it moves the text so the caret shows, and the end of the
// text where the caret is, or its start when the caret goes there.
TEST_F(TextFieldTest, AFieldBeingEditedMovesItsTextToKeepTheCaretInSight) {
    TextField& f = field(Rect(50, 11, 80, 40), TextAlignment::Center);
    f.setText("440.000");
    click(f, 40);
    type("445");
    click(f, 40);
    for (char k : std::string("415.3")) {
        type(std::string(1, k));
        const Rect caret = f.caretRect();
        EXPECT_GE(caret.minX(), 0);
        EXPECT_LE(caret.maxX(), f.bounds().width()) << f.text();
    }
    EXPECT_EQ(f.text().size(), 8u);
    EXPECT_GT(f.textScrollOffset(), 0);
    // To the start and back to the end: the caret stays in sight, the text follows it.
    for (int i = 0; i < 8; ++i) f.pressKey("Left");
    EXPECT_EQ(f.cursor(), 0u);
    EXPECT_EQ(f.textScrollOffset(), 0);
    EXPECT_GE(f.caretRect().minX(), 0);
    for (int i = 0; i < 8; ++i) f.pressKey("Right");
    EXPECT_GT(f.textScrollOffset(), 0);
    EXPECT_LE(f.caretRect().maxX(), f.bounds().width());
    // Deleting back to a text that fits brings it back to its place.
    for (int i = 0; i < 5; ++i) f.pressKey("Backspace");
    EXPECT_EQ(f.textScrollOffset(), 0);
    // Editing ends: the offset is gone.
    f.pressKey("SelectAll");
    type("1234567890123");
    window_->resignFirstResponder();
    EXPECT_EQ(f.textScrollOffset(), 0);
}

// What shows of a long text being edited is the part around the caret: two texts that differ only in
// their beginnings look the same with the caret at their end, and differ with it at their start.
TEST_F(TextFieldTest, ALongTextBeingEditedShowsThePartAroundTheCaret) {
    const Rect frame(50, 50, 120, 40);
    auto picture = [&](const std::string& text, bool atStart) {
        TextField& f = field(frame);
        f.setBackgroundColor(Color::white());
        f.setTextColor(Color::black());
        f.setTintColor(Color::rgb255(0, 0, 255));
        click(f, 10);
        type(text);
        if (atStart)
            for (std::size_t i = 0; i < text.size(); ++i) f.pressKey("Left");
        if (const char* dir = std::getenv("DUDIR_SNAPSHOT_DIR"))
            window_->writePNG(std::string(dir) + "/field-" + text.substr(0, 1) + (atStart ? "-start" : "-end") + ".png", 2);
        return window_->snapshot(2);
    };
    auto same = [&](const Image& a, const Image& b, double fromX, double toX) {
        for (int y = static_cast<int>(frame.minY() * 2); y < static_cast<int>(frame.maxY() * 2); ++y)
            for (int x = static_cast<int>(fromX * 2); x < static_cast<int>(toX * 2); ++x)
                if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
        return true;
    };
    const std::string tail = "WXYZWXYZ";  // wider than half the field
    auto ones = picture(std::string(30, '1') + tail, false),
         twos = picture(std::string(30, '2') + tail, false);
    // The right half holds the end of the text: the same in both.
    EXPECT_TRUE(same(*ones, *twos, frame.midX(), frame.maxX()));
    auto onesStart = picture(std::string(30, '1') + tail, true),
         twosStart = picture(std::string(30, '2') + tail, true);
    EXPECT_FALSE(same(*onesStart, *twosStart, frame.minX(), frame.midX()));
    // And a text shown from its start differs from one shown at its end.
    EXPECT_FALSE(same(*ones, *onesStart, frame.minX(), frame.maxX()));
}
