// Controls: touch tracking, state fallbacks, the button's layout and look, stepper clamping and
// wrapping, segmented selection, switch.
#include <gtest/gtest.h>

#include "platform/ui/control.h"
#include "platform/ui/image.h"
#include "platform/ui/render.h"
#include "tests/platform/ui/ui_fixture.h"

using namespace ui;

namespace {

// Drives controls through window touches or directly through their setters, then checks the events
// sent, the values, the geometry and the drawn pixels. Touch tests build a root view controller,
// add the control to its view and install the controller on the window before touching, with touch
// points given in window coordinates. Events are observed by targets added to the control:
// EventLog keeps their names in the order sent, and other tests just count them. Setup that must
// not be counted comes before the target is added, or is itself checked to send nothing.
struct EventLog {
    std::vector<std::string> names;
    // The targets keep a pointer to this log, so it must stay in place for as long as the control
    // can send events.
    void attach(Control& c) {
        const std::pair<unsigned, const char*> events[] = {
            {TouchDown, "down"},          {TouchUpInside, "upInside"},   {TouchUpOutside, "upOutside"},
            {TouchDragExit, "dragExit"},  {TouchDragEnter, "dragEnter"}, {ValueChanged, "valueChanged"}};
        for (auto [e, n] : events) {
            // Each target holds its own copy of the name, independent of the loop variables.
            std::string name = n;
            c.addTarget(e, [this, name](Control&) { names.push_back(name); });
        }
    }
};

// The paint covers the whole context, so a test may sample any pixel and expect the same colour.
std::shared_ptr<Image> solid(Size size, Color c, double scale = 1) {
    ImageContext ctx(size, scale);
    cairo_set_source_rgba(ctx.context(), c.r, c.g, c.b, c.a);
    cairo_paint(ctx.context());
    return ctx.image("solid");
}

}  // namespace

class ControlTest : public uitest::WindowTest {};

TEST_F(ControlTest, ButtonTouchTracking) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, Point>> touches;  // 'd' down, 'm' move, 'u' up (window points)
        std::vector<std::string> events;
        // Compared only in cases with more than two touches, which are the ones that contain a
        // move.
        bool highlightedAfterLastMove;
    } cases[] = {
        {"tap inside", {{'d', {20, 20}}, {'u', {20, 20}}}, {"down", "upInside"}, false},
        {"leave and release outside",
         {{'d', {20, 20}}, {'m', {200, 200}}, {'u', {200, 200}}},
         {"down", "dragExit", "upOutside"},
         false},
        {"leave and come back",
         {{'d', {20, 20}}, {'m', {200, 200}}, {'m', {30, 30}}, {'u', {30, 30}}},
         {"down", "dragExit", "dragEnter", "upInside"},
         true},
    };
    for (const auto& c : cases) {
        // A new controller, button and log for each case keep highlight and events from carrying
        // over.
        auto root = ViewController::create();
        auto button = View::make<Button>(Rect(10, 10, 100, 40));
        root->view()->addSubview(button);
        window_->setRootViewController(root);
        EventLog log;
        log.attach(*button);
        bool highlighted = false;
        for (auto [kind, p] : c.touches) {
            if (kind == 'd') {
                window_->touchDown(p);
                EXPECT_TRUE(button->isHighlighted()) << c.name;
            } else if (kind == 'm') {
                window_->touchMove(p);
                // Sampled after every move, the last one winning, because the release clears the
                // highlight. In "leave and come back" the move to (200, 200) leaves the button,
                // which spans (10, 10) to (110, 50), and the move to (30, 30) makes the sample
                // true again.
                highlighted = button->isHighlighted();
            } else {
                window_->touchUp(p);
            }
        }
        EXPECT_EQ(log.names, c.events) << c.name;
        if (c.touches.size() > 2) {
            EXPECT_EQ(highlighted, c.highlightedAfterLastMove) << c.name;
        }
        EXPECT_FALSE(button->isHighlighted()) << c.name;
    }
}

TEST_F(ControlTest, DisabledOrHiddenButtonTakesNoTouch) {
    auto root = ViewController::create();
    auto button = View::make<Button>(Rect(10, 10, 100, 40));
    root->view()->addSubview(button);
    window_->setRootViewController(root);
    EventLog log;
    log.attach(*button);
    button->setEnabled(false);
    window_->tap({20, 20});
    // Enabled again before it is hidden, so the second tap is stopped by hiding alone.
    button->setEnabled(true);
    button->setHidden(true);
    window_->tap({20, 20});
    EXPECT_TRUE(log.names.empty());
    button->setHidden(false);
    // The same point now works, which shows that the empty log came from the two flags and not
    // from a tap that missed the button.
    EXPECT_TRUE(window_->tap({20, 20}));
    EXPECT_EQ(log.names, (std::vector<std::string>{"down", "upInside"}));
}

TEST_F(ControlTest, ButtonTakingTouchesOnlyOnItsPictureLetsTheRestThrough) {
    // A 100 x 100 button over another one, its picture transparent but for a 20 x 20 square at
    // (10, 10): a tap on the square is the upper button's, one on the transparent rest reaches the
    // button beneath. Without the option the whole frame is the upper button's.
    auto root = ViewController::create();
    auto beneath = View::make<Button>(Rect(0, 0, 200, 200));
    auto above = View::make<Button>(Rect(50, 50, 100, 100));
    // At scale 2 the picture has two pixels per point, so a hit test that took points for pixels
    // would look in the wrong place.
    ImageContext ctx({100, 100}, 2);
    cairo_set_source_rgba(ctx.context(), 1, 0, 0, 1);
    cairo_rectangle(ctx.context(), 10, 10, 20, 20);
    cairo_fill(ctx.context());
    above->setImage(ctx.image("pill"), StateNormal);
    above->setTouchesOnlyOnPicture(true);
    root->view()->addSubview(beneath);
    // Added last, so it lies in front and is asked first where the two overlap.
    root->view()->addSubview(above);
    window_->setRootViewController(root);
    int upper = 0, lower = 0;
    above->addTarget(TouchUpInside, [&](Control&) { ++upper; });
    beneath->addTarget(TouchUpInside, [&](Control&) { ++lower; });
    // Subtracting the upper button's origin (50, 50) gives picture points: (79, 79) becomes (29,
    // 29), just inside the square that ends at 30, and (81, 65) becomes (31, 15), just outside it.
    struct Case {
        Point at;
        bool onPicture;
    } cases[] = {
        {{65, 65}, true}, {{79, 79}, true}, {{81, 65}, false}, {{140, 140}, false}, {{55, 55}, false}};
    for (const auto& c : cases) {
        upper = lower = 0;
        // Some button takes the tap in every case, since the lower one covers all the points.
        EXPECT_TRUE(window_->tap(c.at));
        EXPECT_EQ(upper, c.onPicture ? 1 : 0) << c.at.x << "," << c.at.y;
        EXPECT_EQ(lower, c.onPicture ? 0 : 1) << c.at.x << "," << c.at.y;
    }
    above->setTouchesOnlyOnPicture(false);
    upper = lower = 0;
    // The same point went to the lower button in the loop above; it is (90, 90) in the picture, on
    // a transparent part.
    window_->tap({140, 140});
    EXPECT_EQ(upper, 1);
}

TEST_F(ControlTest, ButtonStateFallbacks) {
    // Titles and pictures are looked up from the state flags alone, so this button needs neither
    // window nor frame.
    Button b;
    b.setTitle("normal");
    b.setTitle("selected", StateSelected);
    b.setTitle("highlighted", StateHighlighted);
    auto img = solid({4, 4}, Color::white());
    b.setImage(img);
    struct Case {
        bool highlighted, selected, enabled;
        const char* title;
    } cases[] = {
        {false, false, true, "normal"},
        {true, false, true, "highlighted"},
        {false, true, true, "selected"},
        {true, true, true, "selected"},  // highlighted|selected falls back to selected
        {false, false, false, "normal"}, // disabled falls back to normal
        {false, true, false, "selected"},
    };
    for (const auto& c : cases) {
        // One button serves all the cases, so every pass sets all three flags and nothing is left
        // from the pass before.
        b.setEnabled(c.enabled);
        b.setSelected(c.selected);
        b.setHighlighted(c.highlighted);
        EXPECT_EQ(b.currentTitle(), c.title) << c.highlighted << c.selected << c.enabled;
        EXPECT_EQ(b.currentImage(), img);  // only normal is set: every state shows it
    }
    // The last case left the button disabled and selected; the combined state below must be
    // highlighted and selected only.
    b.setEnabled(true);
    b.setSelected(false);
    b.setHighlighted(false);
    // A title set for the exact combination wins over the fallback to "selected" seen in the
    // fourth case.
    b.setTitle("both", StateHighlighted | StateSelected);
    b.setSelected(true);
    b.setHighlighted(true);
    EXPECT_EQ(b.currentTitle(), "both");
    // titleForState() reports only what was set for that very state, whereas currentTitle() falls
    // back to another one.
    EXPECT_FALSE(b.titleForState(StateDisabled).has_value());
}

TEST_F(ControlTest, ButtonLaysOutImageAndTitleWithInsets) {
    // The choosers' Done button: right-aligned title, insets top -8 and right 24.
    Button done(Rect(0, 0, 139, 38));
    done.setTitle("Done");
    done.setTitleFont(Font("System", 20));
    done.setContentHorizontalAlignment(ContentHorizontalAlignment::Right);
    done.setTitleEdgeInsets({-8, 0, 0, 24});
    Size ts = measureText("Done", done.titleFont(), {0, 0}, false);
    Rect t = done.titleRect();
    // The title is first placed at its natural size against the right edge, then the insets move
    // the edges of that rectangle. The left inset is 0, so x stays, and the right inset of 24 only
    // takes width away.
    EXPECT_DOUBLE_EQ(t.x(), 139 - ts.width);
    EXPECT_DOUBLE_EQ(t.width(), ts.width - 24);
    // Centred in a height of 38, the title's top lies at 19 minus half its height. The top inset
    // of -8 lifts that edge while the bottom stays, which is why the height grows by 8.
    EXPECT_DOUBLE_EQ(t.y(), 19 - ts.height / 2 - 8);
    EXPECT_DOUBLE_EQ(t.height(), ts.height + 8);
    // The text is centred in that rectangle: 12 points left of the right edge's natural place.
    EXPECT_NEAR(t.midX() + ts.width / 2, 139 - 12, 1e-9);

    // Picture and title side by side as one centred group.
    Button both(Rect(0, 0, 200, 50));
    both.setImage(solid({20, 10}, Color::white()));
    both.setTitle("Go");
    Size gs = measureText("Go", both.titleFont(), {0, 0}, false);
    // The group is the 20-point picture and the title with no gap between them, centred on 100,
    // the middle of the 200-point button.
    double groupLeft = 100 - (20 + gs.width) / 2;
    EXPECT_DOUBLE_EQ(both.imageRect().x(), groupLeft);
    EXPECT_DOUBLE_EQ(both.titleRect().x(), groupLeft + 20);
    // Negative insets may push the picture far outside the button: its top was at (50 - 10) / 2 =
    // 20 and goes to -80, with no clamping to the bounds.
    both.setImageEdgeInsets({-100, -300, 0, 0});
    EXPECT_DOUBLE_EQ(both.imageRect().x(), groupLeft - 300);
    EXPECT_DOUBLE_EQ(both.imageRect().y(), 20 - 100);
}

TEST_F(ControlTest, HighlightedPictureIsDarkenedUnlessTurnedOff) {
    auto button = View::make<Button>(Rect(0, 0, 20, 20));
    button->setImage(solid({20, 20}, Color::white()));
    // Each call renders the button afresh, so it shows the state at that moment.
    auto centre = [&] { return renderToImage(*button, {20, 20}, 1)->pixel(10, 10); };
    Color normal = centre();
    button->setHighlighted(true);
    Color dark = centre();
    EXPECT_NEAR(normal.r, 1.0, 0.01);
    EXPECT_LT(dark.r, 0.8);
    // The button is still highlighted here, so the return to white comes from this option alone.
    button->setAdjustsImageWhenHighlighted(false);
    EXPECT_NEAR(centre().r, 1.0, 0.01);
    // A title with a clear colour is not drawn.
    auto clearTitle = View::make<Button>(Rect(0, 0, 80, 30));
    clearTitle->setTitle("XXXX");
    clearTitle->setTitleColor(Color::clear());
    auto img = renderToImage(*clearTitle, {80, 30}, 1);
    // Alpha is checked rather than colour, so a glyph painted in any visible colour would show.
    // Sampling stops at the first pixel that fails.
    for (int x = 0; x < 80; x += 3)
        for (int y = 0; y < 30; y += 3) ASSERT_EQ(img->pixel(x, y).a, 0) << x << "," << y;
}

TEST_F(ControlTest, StepperClampsAndWraps) {
    // Setting the ends clamps the value: maximum 6 then minimum 1 starts the value at 1.
    Stepper s;
    s.setMaximumValue(6);
    s.setMinimumValue(1);
    EXPECT_EQ(s.value(), 1);
    s.setValue(9);
    EXPECT_EQ(s.value(), 6);
    s.setMinimumValue(8);  // above the maximum: both move, the value with them
    EXPECT_EQ(s.maximumValue(), 8);
    EXPECT_EQ(s.value(), 8);

    // An event goes with each change of the value, not with each press. Wrapping steps onto the
    // other end, which counts as a step: from 2 in 0..3, three increments give 3, 0, 1 and three
    // events.
    struct Case {
        double min, max, start;
        bool wraps;
        int steps;  // +n increments, -n decrements
        double expected;
        int events;
    } cases[] = {
        {1, 6, 6, false, +1, 6, 0},  // "+" at the maximum: nothing, no event
        {1, 6, 1, false, -1, 1, 0},
        {1, 6, 6, true, +1, 1, 1},   // past the maximum wraps to the minimum
        {1, 6, 1, true, -1, 6, 1},
        {1, 6, 3, false, +2, 5, 2},
        {0, 3, 2, true, +3, 1, 3},
    };
    for (const auto& c : cases) {
        Stepper st;
        st.setMinimumValue(c.min);
        st.setMaximumValue(c.max);
        // The value is set after both ends, because a value outside the current range is clamped.
        st.setValue(c.start);
        st.setWraps(c.wraps);
        int events = 0;
        // Added after the setup, so only the steps below are counted.
        st.addTarget(ValueChanged, [&](Control&) { ++events; });
        for (int i = 0; i < std::abs(c.steps); ++i) c.steps > 0 ? st.increment() : st.decrement();
        EXPECT_EQ(st.value(), c.expected) << c.min << ".." << c.max << " from " << c.start;
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(ControlTest, StepperHalvesByTouch) {
    auto root = ViewController::create();
    auto st = View::make<Stepper>(Rect(100, 100, 94, 29));
    st->setMaximumValue(10);
    st->setValue(5);
    root->view()->addSubview(st);
    window_->setRootViewController(root);
    int events = 0;
    st->addTarget(ValueChanged, [&](Control&) { ++events; });
    // The stepper spans x from 100 to 194, so its halves meet at 147. The three taps take the
    // value from 5 to 4, then 5, then 6.
    window_->tap({110, 110});  // left half
    EXPECT_EQ(st->value(), 4);
    window_->tap({190, 110});  // right half
    window_->tap({190, 110});
    EXPECT_EQ(st->value(), 6);
    EXPECT_EQ(events, 3);
}

TEST_F(ControlTest, SegmentedControlSendsOnlyForATouchOnAnotherSegment) {
    auto root = ViewController::create();
    auto seg = View::make<SegmentedControl>(std::vector<std::string>{"A", "B", "C"});
    // Three segments share 300 points, 100 each: x = 150 falls in segment 1 and x = 250 in segment
    // 2.
    seg->setFrame(Rect(0, 100, 300, 30));
    root->view()->addSubview(seg);
    window_->setRootViewController(root);
    int events = 0;
    seg->addTarget(ValueChanged, [&](Control&) { ++events; });
    EXPECT_EQ(seg->selectedSegmentIndex(), SegmentedControl::kNoSegment);
    seg->setSelectedSegmentIndex(1);  // from code: no action
    EXPECT_EQ(events, 0);
    window_->tap({150, 110});  // the selected one: nothing
    EXPECT_EQ(events, 0);
    window_->tap({250, 110});
    EXPECT_EQ(seg->selectedSegmentIndex(), 2);
    EXPECT_EQ(events, 1);
    seg->setSelectedSegmentIndex(7);  // out of range: ignored
    EXPECT_EQ(seg->selectedSegmentIndex(), 2);
    seg->setSegmentTint(0, Color::rgb255(139, 206, 232));
    EXPECT_EQ(seg->segmentTint(0), Color::rgb255(139, 206, 232));
    // A segment without a tint of its own reports no value rather than a default colour.
    EXPECT_FALSE(seg->segmentTint(1).has_value());
}

TEST_F(ControlTest, SwitchAndSlider) {
    auto root = ViewController::create();
    // The zero size is replaced by the switch's own fixed size, checked below, so the tap at (30,
    // 20) lands inside it.
    auto sw = View::make<Switch>(Rect(10, 10, 0, 0));
    auto slider = View::make<Slider>(Rect(100, 200, 200, 30));
    root->view()->addSubview(sw);
    root->view()->addSubview(slider);
    window_->setRootViewController(root);
    int switchEvents = 0, sliderEvents = 0;
    sw->addTarget(ValueChanged, [&](Control&) { ++switchEvents; });
    slider->addTarget(ValueChanged, [&](Control&) { ++sliderEvents; });
    EXPECT_EQ(sw->frame().size, (Size{51, 31}));
    sw->setOn(true);
    // Setting the switch from code is silent; only the tap, which turns it off again, sends an
    // event.
    EXPECT_EQ(switchEvents, 0);
    window_->tap({30, 20});
    EXPECT_FALSE(sw->isOn());
    EXPECT_EQ(switchEvents, 1);
    // The 28-point knob's centre travels from 14 to 186 points into the slider: a touch on the
    // track brings it there, a drag takes it along.
    window_->touchDown({100 + 14 + 0.25 * 172, 215});
    // The knob's travel is 200 - 28 = 172 points, so the touch is at x = 100 + 14 + 43 = 157 and
    // the value jumps there on touch down, before any move.
    EXPECT_NEAR(slider->value(), 0.25, 1e-9);
    window_->touchMove({100 + 14 + 0.75 * 172, 215});
    window_->touchUp({100 + 14 + 0.75 * 172, 215});
    EXPECT_NEAR(slider->value(), 0.75, 1e-9);
    // One event at least for the jump and one for the drag; how many more a drag may send is left
    // open.
    EXPECT_GE(sliderEvents, 2);
    // Values set from code are clamped too, here to the default maximum of 1.
    slider->setValue(3);
    EXPECT_EQ(slider->value(), 1);
}

// At either end the thumb stays whole inside the slider, a touch on it (its middle, or off its
// middle) changes nothing until it moves, and a drag then moves the value by the distance dragged,
// with or without a picture for the thumb.
TEST_F(ControlTest, SliderThumbStaysInsideAndIsDraggedFromWhereItIsTaken) {
    struct Case {
        const char* what;
        Rect frame;
        bool picture;
        double value;
        // A nonzero offset tells a drag that keeps the grip from one that first centres the thumb
        // under the finger.
        double takenAt;  // points from the thumb's middle
        double drag;     // points along the track
    };
    // Drags lead away from the end where the thumb starts, so the expected value stays between 0
    // and 1 and clamping cannot hide an error.
    const Case cases[] = {
        {"knob at the full end, taken in the middle", Rect(20, 126, 200, 20), false, 1, 0, -45},
        {"knob at the empty end, taken in the middle", Rect(20, 126, 200, 20), false, 0, 0, 45},
        {"knob at the full end, taken off its middle", Rect(20, 126, 200, 20), false, 1, 6, -45},
        {"picture at the full end", Rect(54, 200, 330, 30), true, 1, 0, -100},
        {"picture at the empty end", Rect(54, 200, 330, 30), true, 0, -5, 100},
        {"picture taller than the slider", Rect(54, 200, 330, 16), true, 1, 0, -100},
    };
    for (const auto& c : cases) {
        auto root = ViewController::create();
        auto slider = View::make<Slider>(c.frame);
        if (c.picture) {
            ImageContext ctx({30, 30}, 1);
            cairo_set_source_rgb(ctx.context(), 1, 0, 0);
            cairo_paint(ctx.context());
            slider->setThumbImage(ctx.image("thumb"));
        }
        root->view()->addSubview(slider);
        window_->setRootViewController(root);
        slider->setValue(c.value);
        // Copies from before the drag: the checks after it measure movement against this thumb.
        const Rect b = slider->bounds(), thumb = slider->thumbRect();
        EXPECT_GE(thumb.minX(), b.minX()) << c.what;
        EXPECT_LE(thumb.maxX(), b.maxX()) << c.what;
        // At the full end the gap on the right must be zero, at the empty end the gap on the left.
        EXPECT_NEAR(c.value == 1 ? b.maxX() - thumb.maxX() : thumb.minX() - b.minX(), 0, 1e-9) << c.what;
        // Where it draws is where it may draw.
        const Rect extent = slider->drawingExtent();
        // The thumb can be taller than the slider, as in the last case, so the drawing extent has
        // to reach beyond the bounds or repaints would miss part of it.
        EXPECT_TRUE(extent.minX() <= thumb.minX() && extent.maxX() >= thumb.maxX() && extent.minY() <= thumb.minY() &&
                    extent.maxY() >= thumb.maxY())
            << c.what;
        int changes = 0;
        slider->addTarget(ValueChanged, [&](Control&) { ++changes; });
        // Converted to the coordinates that the window's touches and the hit test below take.
        const Point start = slider->convertPointTo({thumb.midX() + c.takenAt, thumb.midY()}, nullptr);
        // Stops here if the touch would go to another view, since none of the drag checks would
        // then mean anything.
        ASSERT_EQ(window_->contentView().hitTest(start), slider.get()) << c.what;
        window_->touchDown(start);
        // Unlike a touch on the bare track, taking the thumb must not move it, even 6 points off
        // its middle.
        EXPECT_EQ(slider->value(), c.value) << c.what;
        EXPECT_EQ(changes, 0) << c.what;
        // Five equal moves, each computed from the start so that no rounding builds up: a drag of
        // -45 passes -9, -18, -27, -36 and -45. The release repeats the last point.
        for (int i = 1; i <= 5; ++i) window_->touchMove({start.x + c.drag * i / 5, start.y});
        window_->touchUp({start.x + c.drag, start.y});
        // The thumb's middle travels the width less one thumb, not the full width. With a 28-point
        // knob in 200 points, dragging -45 from the full end gives 1 - 45/172, about 0.738.
        const double travel = b.width() - thumb.width();
        EXPECT_NEAR(slider->value(), c.value + c.drag / travel, 1e-9) << c.what;
        EXPECT_GT(changes, 0) << c.what;
        // The thumb moves exactly as far as the finger, so the finger stays over the spot where it
        // took hold.
        EXPECT_NEAR(slider->thumbRect().midX() - thumb.midX(), c.drag, 1e-9) << c.what;
    }
}
