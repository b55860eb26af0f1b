// The update screen's header and store button.
#include "sdk/update/store_views.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/device.h"
#include "platform/ui/text.h"
#include "sdk/update/image_helpers.h"

namespace sdk {

namespace {

ui::Color grey(int n) {
    return ui::Color::rgb255(n, n, n);
}
const ui::Color kBlue = ui::Color::rgb255(35, 111, 251);
const ui::Color kInactive = ui::Color::rgb255(148, 150, 151);
const ui::Font kButtonFont("System-Bold", 13);

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    rvz_addRoundedRectToPath(cr, {x, y, w, h}, r, r);
}

}  // namespace

// ---- button ----

RVZStoreButton::RVZStoreButton(ui::Point padding, unsigned long style)
    : ui::Button(ui::Rect{0, 0, 40, 25}), padding_(padding), style_(style) {
    setTitleFont(kButtonFont);
    // The target holds no strong reference to the delegate, so a tap after the delegate has gone
    // does nothing.
    addTarget(ui::TouchUpInside, [this](ui::Control&) {
        if (auto d = buttonDelegate.lock()) d->storeButtonFired(*this);
    });
}

// A relabel still waiting in the main loop is cancelled here, so no timer is left holding a
// pointer to a destroyed button.
RVZStoreButton::~RVZStoreButton() {
    if (relabel_) platform::MainLoop::main().cancel(relabel_);
}

void RVZStoreButton::setButtonData(const RVZStoreButtonData& data, bool animated) {
    data_ = data;
    updateButtonAnimated(animated);
}

// An animated update clears the title at once and posts the new label for kRelabelSeconds later;
// the enabled flag, the colours and the frame change right away. relabel_ holds the token of the
// waiting post and is 0 otherwise, which is how a second update finds and cancels the first.
void RVZStoreButton::updateButtonAnimated(bool animated) {
    if (relabel_) {
        // The running relabel has not finished: its label never shows.
        platform::MainLoop::main().cancel(relabel_);
        relabel_ = 0;
    }
    if (animated) {
        setTitle("");
        // The callback uses a raw this and only a weak pointer to the view, so the timer does not
        // keep the button alive; the lock must succeed before this is used.
        std::weak_ptr<ui::View> self = weak_from_this();
        relabel_ = platform::MainLoop::main().postAfterSeconds(kRelabelSeconds, [self, this] {
            if (self.lock()) animationDidStop(true);
        });
    } else {
        setTitle(data_.label);
    }
    setEnabled(data_.isEnabled());
    if (data_.isEnabled())
        setTitleColor(style_ != 0 ? kBlue : grey(106));
    else
        setTitleColor(kInactive);
    setTitleColor(kInactive, ui::StateDisabled);
    setTitleEdgeInsets({2, titleEdgeInsets().left, 0, 0});
    alignToSuperview();
    setNeedsDisplay();
}

void RVZStoreButton::animationDidStop(bool finished) {
    relabel_ = 0;
    if (finished) setTitle(data_.label);
}

ui::Color RVZStoreButton::borderColor() const {
    if (style_ == 0) return grey(191);
    return isEnabled() ? kBlue : kInactive;
}

ui::Size RVZStoreButton::sizeThatFits() const {
    // Measures data_.label, not the title on show, so the button already has its final width while
    // an animated update leaves the title empty. A text 41.3 wide gives 42 + 24 = 66, and a height
    // below 25 is raised to 25.
    ui::Size text = ui::measureText(data_.label, kButtonFont, {120, frame().height()}, false);
    return {std::ceil(text.width) + 24, std::max(std::ceil(text.height), 25.0)};
}

void RVZStoreButton::alignToSuperview() {
    ui::Size s = sizeThatFits();
    ui::Rect f = frame();
    if (!superview()) {
        setFrame({f.x(), f.y(), s.width, s.height});
        return;
    }
    // The right edge stays fixed as the label changes: in a superview 320 wide with padding x 10,
    // a button 66 wide starts at 320 - 66 - 20 = 234.
    setFrame({superview()->bounds().width() - s.width - 2 * padding_.x, padding_.y, s.width, s.height});
}

void RVZStoreButton::drawContent(cairo_t* cr) {
    double w = bounds().width(), h = bounds().height();
    if (style_ == 0) {
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
        cairo_pattern_add_color_stop_rgb(g, 0, 243 / 255.0, 243 / 255.0, 243 / 255.0);
        cairo_pattern_add_color_stop_rgb(g, 1, 222 / 255.0, 222 / 255.0, 222 / 255.0);
        roundedRect(cr, 0, 0, w, h, 2.5);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    }
    ui::Color c = borderColor();
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_set_line_width(cr, 1);
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, 2.5);
    cairo_stroke(cr);
    ui::Button::drawContent(cr);
}

// ---- header ----

RVZAppStoreHeader::RVZAppStoreHeader(const ui::Rect& frame, unsigned long style)
    : ui::View(frame), style_(style) {
    setBackgroundColor(grey(245));
}

void RVZAppStoreHeader::setHeaderText(const std::string& text) {
    if (text == headerText_) return;
    headerText_ = text;
    // Before the first layout there is no label yet; layoutSubviews puts the kept string into it.
    if (header_) header_->setText(text);
    setNeedsDisplay();
}

void RVZAppStoreHeader::setSubHeaderText(const std::string& text) {
    if (text == subHeaderText_) return;
    subHeaderText_ = text;
    if (middle_) middle_->setText(text);
    setNeedsDisplay();
}

void RVZAppStoreHeader::setIconImage(const std::shared_ptr<ui::Image>& image) {
    if (image == icon_) return;
    auto scaled = rvz_scaledImage(image, true, {kIconSide, kIconSide});
    // The radius follows the style at the time of the call. When scaling yields no image the icon
    // is cleared and drawContent leaves its place empty.
    icon_ = scaled ? rvz_roundedImage(scaled, style_ == 1 ? 16 : 12, 0) : nullptr;
    setNeedsDisplay();
}

void RVZAppStoreHeader::setStyle(unsigned long style) {
    if (style == style_) return;
    style_ = style;
    setNeedsDisplay();
}

void RVZAppStoreHeader::layoutSubviews() {
    if (style_ == 1) setBackgroundColor(ui::Color::white());
    // The labels end 10 points from the right edge, so long names are cut with "…" and never run
    // past it (nor under the store button's row below them).
    double w = std::max(0.0, bounds().width() - 96 - 10);
    if (!header_) {
        header_ = ui::View::make<ui::Label>(ui::Rect{96, 12, w, 20});
        header_->setFont(ui::Font("System-Bold", 15));
        header_->setTextColor(grey(61));
        header_->setBackgroundColor(ui::Color::clear());
        header_->setName("headerLabel");
        addSubview(header_);
    }
    if (!middle_) {
        middle_ = ui::View::make<ui::Label>(ui::Rect{96, 29, w, 20});
        middle_->setFont(ui::Font::systemFont(10));
        middle_->setTextColor(grey(100));
        middle_->setBackgroundColor(ui::Color::clear());
        middle_->setName("middleLabel");
        addSubview(middle_);
    }
    // Frames and texts are set at each layout, not just at creation, so both labels follow a
    // changed width: 320 gives 320 - 96 - 10 = 214, and below 106 the label width stays 0.
    header_->setFrame({96, 12, w, 20});
    middle_->setFrame({96, 29, w, 20});
    header_->setText(headerText_);
    middle_->setText(subHeaderText_);
}

void RVZAppStoreHeader::drawContent(cairo_t* cr) {
    double w = bounds().width(), h = bounds().height();
    if (style_ != 0) {
        cairo_set_source_rgb(cr, 186 / 255.0, 186 / 255.0, 186 / 255.0);
        cairo_rectangle(cr, 0, h - 1, w, 1);
        cairo_fill(cr);
    } else {
        cairo_pattern_t* g = cairo_pattern_create_linear(w / 2, h - 3, w / 2, h);
        cairo_pattern_add_color_stop_rgb(g, 0, 186 / 255.0, 186 / 255.0, 186 / 255.0);
        cairo_pattern_add_color_stop_rgb(g, 1, 235 / 255.0, 235 / 255.0, 235 / 255.0);
        cairo_rectangle(cr, 0, h - 3, w, 3);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    }
    if (icon_) icon_->draw(cr, {14, 12, icon_->size().width, icon_->size().height});
}

}  // namespace sdk
