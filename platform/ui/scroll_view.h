#pragma once
// ScrollView: shows a part of its content; the content offset is the origin of its bounds. Dragging
// moves the content (with a rubber band past the ends while dragging, settled on release), the
// mouse wheel scrolls, and setContentOffset can slide there over 0.3 s. The content inset adds room
// around the content (for example above a keyboard).
#include <functional>
#include <memory>

#include "platform/runloop/main_loop.h"
#include "platform/ui/view.h"

namespace ui {

class ScrollView : public View {
  public:
    ScrollView();
    explicit ScrollView(const Rect& frame);
    ~ScrollView() override;
    const char* className() const override { return "ScrollView"; }

    // The size set, or what a subclass works out from what it shows.
    virtual Size contentSize() const { return contentSize_; }
    void setContentSize(Size s);
    Point contentOffset() const { return bounds().origin; }
    // Without animation the offset is set as given; animated, it slides there and then tells
    // didEndScrollingAnimation (only these programmatic slides tell it; the settling after a drag
    // past an end does not).
    void setContentOffset(Point p, bool animated = false);
    const EdgeInsets& contentInset() const { return inset_; }
    void setContentInset(const EdgeInsets& e);
    const EdgeInsets& scrollIndicatorInsets() const { return indicatorInsets_; }
    void setScrollIndicatorInsets(const EdgeInsets& e) { indicatorInsets_ = e; }
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool e) { scrollEnabled_ = e; }
    bool isDragging() const { return dragging_; }
    // The smallest and largest offsets at rest.
    Point minimumOffset() const;
    Point maximumOffset() const;
    // Scrolls the least so that `rect` (content coordinates) is visible.
    void scrollRectToVisible(const Rect& rect, bool animated);
    // The wheel: moves by dy points (clamped to the ends).
    void scrollBy(double dy);

    // Delegate (optional).
    std::function<void(ScrollView&)> willBeginDragging;
    std::function<void(ScrollView&)> didScroll;
    std::function<void(ScrollView&)> didEndScrollingAnimation;

    void touchesBegan(Point p) override;
    void touchesMoved(Point p) override;
    void touchesEnded(Point p) override;
    void touchesCancelled() override;

  protected:
    // Subclasses lay out what became visible.
    virtual void offsetChanged() {}
    // A touch that did not move far enough to be a drag ended (a tap), in bounds coordinates.
    virtual void tapped(Point p) { (void)p; }
    void describe(platform::ValueMap& out) const override;
    bool moved_ = false;

  private:
    void applyOffset(Point p);
    void slideTo(Point p, bool animated, bool tellEnd);
    Point clamp(Point p) const;
    Size contentSize_;
    EdgeInsets inset_, indicatorInsets_;
    bool scrollEnabled_ = true;
    bool dragging_ = false;
    Point touchStart_, lastTouch_;
    std::shared_ptr<platform::Timer> slide_;
};

}  // namespace ui
