/*
 * Builds an alert panel, sizes it for a window, draws it and turns a tap into delegate callbacks.
 * Showing hands the alert to the key window, or logs it and perhaps parks it in a list shared by
 * all alerts until someone takes it. Layout, drawing and hit testing use the same button geometry,
 * so a button is tapped where it is drawn. Layout must come before drawing, because the text area
 * is derived from the frame's height.
 */
#include "platform/ui/alert_view.h"

#include <algorithm>

#include "platform/foundation/log.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"

namespace ui {

namespace {
constexpr double kWidth = 270, kPad = 16, kButtonHeight = 44;
// The height `n` buttons take: one row for up to two side by side, one row each past that.
double buttonsHeight(int n) {
    // With 44 per row, no buttons take 0, one or two take 44, and three take 132.
    return (n <= 2 ? (n > 0 ? 1 : 0) : n) * kButtonHeight;
}
const Font& titleFont() {
    static const Font f("System-Bold", 17);
    return f;
}
const Font& messageFont() {
    static const Font f("System", 13);
    return f;
}
// The list owns its alerts, so a held one survives even if its creator lets go of it.
struct Held {
    bool on = false;
    std::vector<std::shared_ptr<AlertView>> alerts;
};
Held& held() {
    static Held h;  // main thread only, as every view
    return h;
}
}  // namespace

AlertView::AlertView(std::string title, std::string message, std::string cancelButtonTitle,
                     std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)), message_(std::move(message)) {
    // A cancel button given here takes index 0 and shifts the others up: "Cancel" with "OK" gives
    // 0 and 1. Without one, the others start at 0 and the cancel index stays -1.
    if (!cancelButtonTitle.empty()) {
        cancelIndex_ = 0;
        buttons_.push_back(std::move(cancelButtonTitle));
    }
    for (auto& b : otherButtonTitles) buttons_.push_back(std::move(b));
    setBackgroundColor(Color::rgb255(248, 248, 248, 0.97));
    setCornerRadius(12);
}

int AlertView::addButton(const std::string& title) {
    buttons_.push_back(title);
    return static_cast<int>(buttons_.size()) - 1;
}

std::string AlertView::buttonTitle(int index) const {
    return index >= 0 && index < numberOfButtons() ? buttons_[index] : std::string();
}

void AlertView::show() {
    Window* w = Window::keyWindow();
    if (!w) {
        std::string line = "Alert: " + title_ + ": " + message_;
        platform::logLine(line);
        Held& h = held();
        if (h.on) {
            auto self = std::static_pointer_cast<AlertView>(shared_from_this());
            // An alert with callbacks is kept even beside an equal one, because dropping it would
            // lose those callbacks. The same object is not held twice in either case.
            bool plain = !clickedButtonAtIndex && !didDismissWithButtonIndex;
            bool stacked = std::any_of(h.alerts.begin(), h.alerts.end(),
                                       [&](const auto& a) { return a == self || (plain && a->sameAs(*this)); });
            if (!stacked) h.alerts.push_back(std::move(self));
        }
        return;
    }
    // Rearms the alert so that one dismissed earlier can be shown and dismissed again.
    dismissed_ = false;
    w->showAlert(std::static_pointer_cast<AlertView>(shared_from_this()));
}

// Callbacks are not compared, so a caller that drops duplicates has to check for them itself.
bool AlertView::sameAs(const AlertView& other) const {
    return title_ == other.title_ && message_ == other.message_ && buttons_ == other.buttons_ &&
           cancelIndex_ == other.cancelIndex_;
}

void AlertView::holdAlertsUntilWindow(bool on) {
    held().on = on;
    // Turning holding off discards what is still waiting, so take the held alerts first.
    if (!on) held().alerts.clear();
}

std::vector<std::shared_ptr<AlertView>> AlertView::takeHeldAlerts() {
    std::vector<std::shared_ptr<AlertView>> out;
    out.swap(held().alerts);
    return out;
}

bool AlertView::isVisible() const {
    Window* w = Window::keyWindow();
    // True just for the window's current alert; one waiting behind it does not count as visible.
    return w && w->currentAlert() == this;
}

void AlertView::dismissWithClickedButtonIndex(int index) {
    if (dismissed_) return;
    // Set before the callbacks run, so a second dismissal from inside one of them returns at once.
    dismissed_ = true;
    // Keeps the alert alive to the end of this method, even if the window held the last reference.
    auto self = shared_from_this();
    if (clickedButtonAtIndex) clickedButtonAtIndex(*this, index);
    if (Window* w = Window::windowForView(this)) w->removeAlert(this);
    else if (Window* k = Window::keyWindow()) k->removeAlert(this);
    // Runs after the removal, unlike the clicked callback, which runs while the alert is still in
    // place.
    if (didDismissWithButtonIndex) didDismissWithButtonIndex(*this, index);
}

double AlertView::messageHeight(double width) const {
    if (message_.empty()) return 0;
    TextStyle s;
    s.font = messageFont();
    s.numberOfLines = 0;
    return textBlockHeight(message_, s, width);
}

void AlertView::layoutIn(const Rect& bounds) {
    double textW = kWidth - 2 * kPad;
    // The gap of 6 is counted even without a message. A title 20 high with no message and two
    // buttons gives 16 + 20 + 6 + 0 + 16 + 44 = 102.
    double h = kPad + measureText(title_, titleFont(), {textW, 0}, true).height + 6 + messageHeight(textW) + kPad;
    h += buttonsHeight(numberOfButtons());
    // Leaves at least 10 above and below the centred panel; drawing then shortens the text to fit.
    h = std::min(h, bounds.height() - 20);
    setFrame(Rect(bounds.midX() - kWidth / 2, bounds.midY() - h / 2, kWidth, h));
}

Rect AlertView::buttonRect(int index) const {
    int n = numberOfButtons();
    const Rect& b = bounds();
    if (n <= 2) {
        // Two buttons on a panel 270 wide get 135 each; the max avoids dividing by zero when there
        // are none.
        double w = b.width() / std::max(1, n);
        return Rect(b.x() + index * w, b.maxY() - kButtonHeight, w, kButtonHeight);
    }
    // Rows fill upwards from the bottom edge: of three, index 0 starts 132 above it and index 2
    // starts 44 above it.
    return Rect(b.x(), b.maxY() - (n - index) * kButtonHeight, b.width(), kButtonHeight);
}

namespace {
// As many whole lines as fit in `height`, for a text that does not fit.
int linesWithin(double height, const TextStyle& style, double width) {
    TextStyle one = style;
    one.numberOfLines = 1;
    const double line = std::max(1.0, textBlockHeight("X", one, width));
    // Rounds down, so a height of 50 with lines of 16 gives 3. A negative height gives 0, which
    // callers must handle because a line limit of 0 means no limit.
    return std::max(0, static_cast<int>(height / line));
}
}  // namespace

void AlertView::drawContent(cairo_t* cr) {
    double textW = kWidth - 2 * kPad;
    // The panel is at most the window's height: title and message share what the buttons leave,
    // and a text too long for it ends in "…" there instead of running over the buttons.
    const double area = std::max(0.0, bounds().height() - buttonsHeight(numberOfButtons()) - 2 * kPad);
    TextStyle ts;
    ts.font = titleFont();
    ts.color = Color::black();
    ts.alignment = TextAlignment::Center;
    ts.numberOfLines = 0;
    double th = measureText(title_, titleFont(), {textW, 0}, true).height;
    double mh = messageHeight(textW);
    // When layout did not cap the height, the area matches the text and nothing is cut. For
    // example, a panel 300 high with two buttons leaves 300 - 44 - 32 = 224; a title of 40 and a
    // message of 200 need 246 and overflow, leaving the message 178.
    const bool overflows = th + (message_.empty() ? 0 : 6 + mh) > area;
    if (overflows) {
        cairo_save(cr);
        cairo_rectangle(cr, kPad, kPad, textW, area);
        cairo_clip(cr);
        if (th > area) {
            // At least one title line is kept, since 0 would lift the limit; the clip cuts it if
            // even that is too tall.
            ts.numberOfLines = std::max(1, linesWithin(area, ts, textW));
            th = std::min(area, textBlockHeight(title_, ts, textW));
        }
    }
    drawText(cr, title_, ts, Rect(kPad, kPad, textW, th));
    if (!message_.empty()) {
        TextStyle ms = ts;
        ms.font = messageFont();
        ms.numberOfLines = 0;
        if (overflows && mh > area - th - 6) {
            // Whole lines only; none when not even one fits below the title.
            ms.numberOfLines = linesWithin(area - th - 6, ms, textW);
            // Zero lines must become zero height here, so that the message is skipped instead of
            // drawn without a limit.
            mh = ms.numberOfLines > 0 ? textBlockHeight(message_, ms, textW) : 0;
        }
        if (mh > 0) drawText(cr, message_, ms, Rect(kPad, kPad + th + 6, textW, mh));
    }
    // Ends the text clip before the buttons, which lie outside it and would otherwise not appear.
    if (overflows) cairo_restore(cr);
    cairo_set_line_width(cr, 0.5);
    cairo_set_source_rgba(cr, 0.6, 0.6, 0.6, 1);
    for (int i = 0; i < numberOfButtons(); ++i) {
        Rect r = buttonRect(i);
        cairo_move_to(cr, r.minX(), r.minY());
        cairo_line_to(cr, r.maxX(), r.minY());
        // Side by side, the second button also gets a line down its left edge as the divider.
        if (numberOfButtons() <= 2 && i > 0) {
            cairo_move_to(cr, r.minX(), r.minY());
            cairo_line_to(cr, r.minX(), r.maxY());
        }
    }
    cairo_stroke(cr);
    for (int i = 0; i < numberOfButtons(); ++i) {
        TextStyle bs;
        // A cancel index of -1 matches no button, so none is bold.
        bs.font = i == cancelIndex_ ? Font("System-Bold", 17) : Font("System", 17);
        bs.color = Color::rgb255(0, 122, 255);
        bs.alignment = TextAlignment::Center;
        drawText(cr, buttons_[i], bs, buttonRect(i));
    }
}

void AlertView::touchesEnded(Point p) {
    // A touch that ends outside the buttons does nothing and the alert stays up.
    for (int i = 0; i < numberOfButtons(); ++i)
        if (buttonRect(i).contains(p)) {
            dismissWithClickedButtonIndex(i);
            return;
        }
}

void AlertView::describe(platform::ValueMap& out) const {
    out["title"] = title_;
    out["message"] = message_;
    platform::ValueArray b;
    for (const auto& t : buttons_) b.push_back(t);
    out["buttons"] = std::move(b);
}

}  // namespace ui
