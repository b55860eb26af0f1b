// Scroll views: a drag moves the content after a few points of slop, follows at half speed past an
// end (so the content can be pulled down at the top) and settles back on release without telling
// the end of a programmatic slide; insets widen the range; the wheel and scrolling to a rectangle.
#include "platform/ui/scroll_view.h"

#include <gtest/gtest.h>

#include "platform/ui/control.h"
#include "tests/platform/ui/ui_fixture.h"

using namespace ui;

class ScrollViewTest : public uitest::WindowTest {
  protected:
    void SetUp() override {
        uitest::WindowTest::SetUp();
        auto screen = ViewController::create();
        window_->setRootViewController(screen);
        scroll_ = View::make<ScrollView>(Rect(0, 0, 480, 320));
        scroll_->setContentSize({480, 706});
        scroll_->willBeginDragging = [this](ScrollView&) { ++began_; };
        scroll_->didScroll = [this](ScrollView& s) { offsets_.push_back(s.contentOffset().y); };
        scroll_->didEndScrollingAnimation = [this](ScrollView&) { ++ended_; };
        screen->view()->addSubview(scroll_);
    }
    void drag(double fromY, double toY) {
        window_->touchDown({240, fromY});
        for (int i = 1; i <= 10; ++i) window_->touchMove({240, fromY + (toY - fromY) * i / 10});
        window_->touchUp({240, toY});
    }
    std::shared_ptr<ScrollView> scroll_;
    int began_ = 0, ended_ = 0;
    std::vector<double> offsets_;
};

TEST_F(ScrollViewTest, DragsFollowTheFingerAndRubberBandPastTheTop) {
    // Once a drag has begun (past the slop), the content has moved by the whole way the finger went.
    struct Case {
        double startOffset, fromY, toY;
        double whileHeld;  // offset before release
        double atRest;     // after settling
    } cases[] = {
        {0, 200, 100, 100, 100},          // up by 100: content follows one to one
        {100, 100, 160, 40, 40},          // down within the content
        {0, 100, 200, -50, 0},            // down past the top: half as far, settling back
        {386, 100, 20, 386 + 40, 386},    // up past the end: the same
        {20, 100, 200, 20 - 20 - 40, 0},  // 20 within the content, 80 past the top at half speed
    };
    for (const auto& c : cases) {
        scroll_->setContentOffset({0, c.startOffset});
        began_ = 0;
        ended_ = 0;
        window_->touchDown({240, c.fromY});
        for (int i = 1; i <= 10; ++i) window_->touchMove({240, c.fromY + (c.toY - c.fromY) * i / 10});
        EXPECT_NEAR(scroll_->contentOffset().y, c.whileHeld, 1e-9) << c.fromY << " -> " << c.toY;
        EXPECT_TRUE(scroll_->isDragging());
        window_->touchUp({240, c.toY});
        runFor(0.35);
        EXPECT_DOUBLE_EQ(scroll_->contentOffset().y, c.atRest);
        EXPECT_EQ(began_, 1);
        EXPECT_EQ(ended_, 0);  // settling is not a programmatic slide
        EXPECT_FALSE(scroll_->isDragging());
    }
    // A pull of more than 40 points at the top (the editor's "pull down to put the keyboard away")
    // is possible; the offset falls below -40 while the finger holds.
    scroll_->setContentOffset({0, 0});
    double lowest = 0;
    scroll_->didScroll = [&](ScrollView& s) { lowest = std::min(lowest, s.contentOffset().y); };
    drag(100, 200);
    EXPECT_LT(lowest, -40);
    runFor(0.35);
    EXPECT_EQ(scroll_->contentOffset().y, 0);
}

TEST_F(ScrollViewTest, SmallMovesAreTapsAndDisabledScrollingStaysPut) {
    drag(100, 105);
    EXPECT_EQ(began_, 0);
    EXPECT_TRUE(offsets_.empty());
    scroll_->setScrollEnabled(false);
    drag(200, 50);
    scroll_->scrollBy(50);
    EXPECT_EQ(scroll_->contentOffset().y, 0);
    EXPECT_EQ(began_, 0);
}

TEST_F(ScrollViewTest, InsetsWidenTheRangeAndProgrammaticSlidesTellTheirEnd) {
    EXPECT_EQ(scroll_->maximumOffset().y, 706 - 320);
    scroll_->setContentInset({0, 0, 162, 0});  // a keyboard below
    EXPECT_EQ(scroll_->maximumOffset().y, 706 + 162 - 320);
    scroll_->scrollBy(10000);  // the wheel, clamped
    EXPECT_EQ(scroll_->contentOffset().y, 706 + 162 - 320);
    scroll_->scrollBy(-10000);
    EXPECT_EQ(scroll_->contentOffset().y, 0);

    // A field near the bottom comes up above the inset; one already in view does not move.
    scroll_->scrollRectToVisible(Rect(0, 600, 200, 34), false);
    EXPECT_EQ(scroll_->contentOffset().y, 634 - 320 + 162);
    scroll_->scrollRectToVisible(Rect(0, 500, 200, 34), false);
    EXPECT_EQ(scroll_->contentOffset().y, 634 - 320 + 162);

    scroll_->setContentOffset({0, 0}, true);
    EXPECT_EQ(ended_, 0);
    runFor(0.15);
    EXPECT_GT(scroll_->contentOffset().y, 0);
    EXPECT_LT(scroll_->contentOffset().y, 476);
    runFor(0.2);
    EXPECT_EQ(scroll_->contentOffset().y, 0);
    EXPECT_EQ(ended_, 1);

    // A touch stops a slide where it is; the slide then never tells its end.
    scroll_->setContentOffset({0, 300}, true);
    runFor(0.1);
    window_->touchDown({240, 100});
    double held = scroll_->contentOffset().y;
    runFor(0.5);
    window_->touchUp({240, 100});
    EXPECT_EQ(scroll_->contentOffset().y, held);
    EXPECT_EQ(ended_, 1);
}

TEST_F(ScrollViewTest, MouseWheelScrollsTheScrollingViewUnderThePointer) {
    // A button inside the content: the wheel over it still scrolls the view that holds it. A view
    // beside the scroll view takes no wheel.
    auto inside = View::make<Button>(Rect(20, 20, 100, 40));
    scroll_->addSubview(inside);
    scroll_->setFrame(Rect(0, 0, 400, 320));
    scroll_->setContentSize({400, 706});
    auto beside = View::make<Button>(Rect(400, 0, 80, 320));
    scroll_->superview()->addSubview(beside);
    struct Case {
        Point at;
        double start, dy;
        bool taken;
        double after;
    } cases[] = {
        {{200, 200}, 0, 40, true, 40},      // down a notch
        {{60, 40}, 0, 40, true, 40},        // over the button in the content
        {{200, 200}, 40, -100, true, 0},    // up past the top stops at the top
        {{200, 200}, 386, 40, false, 386},  // at the end already: nothing moves
        {{440, 200}, 0, 40, false, 0},      // beside the scroll view
    };
    for (const auto& c : cases) {
        scroll_->setContentOffset({0, c.start});
        EXPECT_EQ(window_->scrollWheel(c.at, c.dy), c.taken) << c.at.x << "," << c.at.y << " " << c.dy;
        EXPECT_DOUBLE_EQ(scroll_->contentOffset().y, c.after) << c.at.x << "," << c.at.y << " " << c.dy;
    }
    scroll_->setScrollEnabled(false);
    scroll_->setContentOffset({0, 0});
    EXPECT_FALSE(window_->scrollWheel({200, 200}, 40));
}
