#include "platform/ui/text_field.h"

#include <algorithm>

#include "platform/ui/window.h"

namespace ui {

std::size_t codePointCount(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::size_t byteOffsetOfCodePoint(const std::string& s, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == index) return i;
            ++seen;
        }
    }
    return s.size();
}

// ---------------------------------------------------------------- TextField

TextField::TextField() : Control(Rect(0, 0, 100, 30)) {}
TextField::TextField(const Rect& frame) : Control(frame) {}

void TextField::setText(std::string text) {
    text_ = std::move(text);
    cursor_ = codePointCount(text_);
    selectAll_ = false;
    setNeedsDisplay();
}

void TextField::setRightView(std::shared_ptr<View> v) {
    if (right_) right_->removeFromSuperview();
    right_ = std::move(v);
    if (right_) {
        Rect f = right_->frame();
        right_->setFrame(Rect(bounds().maxX() - f.width(), bounds().midY() - f.height() / 2, f.width(), f.height()));
        addSubview(right_);
    }
    setNeedsDisplay();
}

bool TextField::becomeFirstResponder() {
    Window* w = Window::windowForView(this);
    if (!w) w = Window::keyWindow();
    return w && w->makeFirstResponder(this);
}

bool TextField::resignFirstResponder() {
    if (!editing_) return true;
    Window* w = Window::windowForView(this);
    if (!w) w = Window::keyWindow();
    if (w && w->firstResponder() == this) w->resignFirstResponder();
    else firstResponderChanged(false);
    return true;
}

void TextField::firstResponderChanged(bool isFirst) {
    if (isFirst == editing_) return;
    auto self = weak_from_this().lock();
    editing_ = isFirst;
    setNeedsDisplay();
    if (isFirst) {
        cursor_ = codePointCount(text_);
        if (didBeginEditing) didBeginEditing(*this);
        sendActions(EditingDidBegin);
    } else {
        selectAll_ = false;
        if (didEndEditing) didEndEditing(*this);
        sendActions(EditingDidEnd);
    }
}

bool TextField::replace(TextRange range, const std::string& replacement) {
    std::size_t n = codePointCount(text_);
    if (range.location > n) range.location = n;
    range.length = std::min(range.length, n - range.location);
    if (shouldChangeCharacters && !shouldChangeCharacters(*this, range, replacement)) return false;
    std::size_t from = byteOffsetOfCodePoint(text_, range.location);
    std::size_t to = byteOffsetOfCodePoint(text_, range.location + range.length);
    text_.replace(from, to - from, replacement);
    cursor_ = range.location + codePointCount(replacement);
    selectAll_ = false;
    setNeedsDisplay();
    sendActions(EditingChanged);
    return true;
}

void TextField::insertText(const std::string& text) {
    if (!editing_) return;
    TextRange r = selectAll_ ? TextRange{0, codePointCount(text_)} : TextRange{cursor_, 0};
    replace(r, text);
}

void TextField::pressKey(const std::string& key) {
    if (!editing_) return;
    if (key == "Backspace") {
        if (selectAll_) replace({0, codePointCount(text_)}, "");
        else if (cursor_ > 0) replace({cursor_ - 1, 1}, "");
    } else if (key == "Left") {
        selectAll_ = false;
        if (cursor_ > 0) --cursor_;
    } else if (key == "Right") {
        selectAll_ = false;
        cursor_ = std::min(cursor_ + 1, codePointCount(text_));
    } else if (key == "SelectAll") {
        selectAll_ = true;
    } else if (key == "Return") {
        auto self = weak_from_this().lock();
        if (shouldReturn) shouldReturn(*this);
        sendActions(EditingDidEndOnExit);
    }
    setNeedsDisplay();
}

void TextField::endTracking(Point, bool inside) {
    if (inside && !editing_) becomeFirstResponder();
}

void TextField::drawContent(cairo_t* cr) {
    Rect box = bounds().inset(EdgeInsets{0, 4, 0, 4 + (right_ ? right_->frame().width() : 0)});
    if (text_.empty() && !placeholder_.empty()) {
        TextStyle p = style_;
        p.color = placeholderColor_;
        drawText(cr, placeholder_, p, box);
    } else {
        if (selectAll_ && !text_.empty()) {
            double w = textWidth(text_, style_.font);
            double x = style_.alignment == TextAlignment::Left ? box.minX()
                       : style_.alignment == TextAlignment::Right ? box.maxX() - w
                                                                   : box.midX() - w / 2;
            cairo_set_source_rgba(cr, tintColor().r, tintColor().g, tintColor().b, 0.3);
            cairo_rectangle(cr, x, box.midY() - style_.font.size() * 0.6, w, style_.font.size() * 1.2);
            cairo_fill(cr);
        }
        drawText(cr, text_, style_, box);
    }
    if (editing_ && !selectAll_) {
        // The caret after the text before the cursor.
        std::string before = text_.substr(0, byteOffsetOfCodePoint(text_, cursor_));
        double total = textWidth(text_, style_.font), w = textWidth(before, style_.font);
        double x = style_.alignment == TextAlignment::Left ? box.minX() + w
                   : style_.alignment == TextAlignment::Right ? box.maxX() - total + w
                                                               : box.midX() - total / 2 + w;
        cairo_set_source_rgba(cr, tintColor().r, tintColor().g, tintColor().b, 1);
        cairo_rectangle(cr, x, box.midY() - style_.font.size() * 0.55, 2, style_.font.size() * 1.1);
        cairo_fill(cr);
    }
}

void TextField::describe(platform::ValueMap& out) const {
    Control::describe(out);
    out["text"] = text_;
    if (!placeholder_.empty()) out["placeholder"] = placeholder_;
    out["firstResponder"] = editing_;
}

// ---------------------------------------------------------------- TextView

TextView::TextView() { style_.numberOfLines = 0; }
TextView::TextView(const Rect& frame) : View(frame) { style_.numberOfLines = 0; }

void TextView::setText(std::string t) {
    text_ = std::move(t);
    offset_ = 0;
    setNeedsDisplay();
}

double TextView::contentHeight() const {
    return textBlockHeight(text_, style_, bounds().width() - inset_.left - inset_.right) + inset_.top + inset_.bottom;
}

void TextView::setContentOffset(double y) {
    double maxOffset = std::max(0.0, contentHeight() - bounds().height());
    offset_ = std::clamp(y, 0.0, maxOffset);
    setNeedsDisplay();
}

void TextView::drawContent(cairo_t* cr) {
    cairo_save(cr);
    cairo_rectangle(cr, bounds().x(), bounds().y(), bounds().width(), bounds().height());
    cairo_clip(cr);
    double w = bounds().width() - inset_.left - inset_.right;
    double h = textBlockHeight(text_, style_, w);
    drawTextFromTop(cr, text_, style_, Rect(bounds().x() + inset_.left, bounds().y() + inset_.top - offset_, w, h));
    cairo_restore(cr);
}

void TextView::touchesBegan(Point p) { dragY_ = p.y; }

void TextView::touchesMoved(Point p) {
    setContentOffset(offset_ + (dragY_ - p.y));
    dragY_ = p.y;
}

void TextView::describe(platform::ValueMap& out) const {
    out["text"] = text_;
    out["contentOffset"] = offset_;
}

// ---------------------------------------------------------------- endEditing

bool endEditing(View& view) {
    Window* w = Window::windowForView(&view);
    if (!w) w = Window::keyWindow();
    if (!w) return false;
    View* first = w->firstResponder();
    if (!first || !(first == &view || first->isDescendantOf(&view))) return false;
    w->resignFirstResponder();
    return true;
}

}  // namespace ui
