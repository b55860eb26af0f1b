/*
 * Edits one line of text with a caret, and shows long scrollable text laid out paragraph by
 * paragraph. In the field, keystrokes become range replacements that a callback may refuse; caret
 * and ranges count UTF-8 code points and turn into byte offsets only when the string is cut. Focus
 * passes through the window, and the field's editing state follows the notification that it became
 * or ceased to be first responder. The text view caches paragraph positions until text, font,
 * inset or width changes, and draws just the paragraphs in sight.
 */
#include "platform/ui/text_field.h"

#include <algorithm>

#include "platform/ui/window.h"

namespace ui {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, so it counts
// once.
std::size_t codePointCount(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Finds the byte where code point `index` starts. In "éa", index 1 gives byte 2; an index at or
// past the end gives the string's size, so it can serve as the end of a range.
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

// Replaces the text from code: neither shouldChangeCharacters nor EditingChanged runs, unlike in
// replace(). The caret goes to the end before the scroll is worked out from it.
void TextField::setText(std::string text) {
    text_ = std::move(text);
    cursor_ = codePointCount(text_);
    selectAll_ = false;
    keepCaretInView();
    setNeedsDisplay();
}

void TextField::setRightView(std::shared_ptr<View> v) {
    if (right_) right_->removeFromSuperview();
    right_ = std::move(v);
    if (right_) {
        Rect f = right_->frame();
        // Flush right and centred vertically, for the bounds at this moment: a 20×20 view in a
        // 100×30 field lands at (80, 5).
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
    // When the window has another first responder, or there is no window, no notification would
    // come from it, so the editing state is ended directly.
    if (w && w->firstResponder() == this) w->resignFirstResponder();
    else firstResponderChanged(false);
    return true;
}

void TextField::firstResponderChanged(bool isFirst) {
    // A repeated notification stops here, so the begin and end callbacks run once per change.
    if (isFirst == editing_) return;
    // Keeps the field alive until the end: a callback may drop its last owner, and sendActions()
    // still runs on it afterwards.
    auto self = weak_from_this().lock();
    editing_ = isFirst;
    setNeedsDisplay();
    if (isFirst) {
        cursor_ = codePointCount(text_);
        keepCaretInView();
        if (didBeginEditing) didBeginEditing(*this);
        sendActions(EditingDidBegin);
    } else {
        selectAll_ = false;
        // Outside editing the text is drawn from its start again.
        scroll_ = 0;
        if (didEndEditing) didEndEditing(*this);
        sendActions(EditingDidEnd);
    }
}

// The single path for typed and deleted text. The range is clamped first, so the callback sees one
// that lies in the text: for "abc", {2, 10} becomes {2, 1} and {5, 1} becomes {3, 0}. A refusal
// returns false with text and caret untouched.
bool TextField::replace(TextRange range, const std::string& replacement) {
    std::size_t n = codePointCount(text_);
    if (range.location > n) range.location = n;
    range.length = std::min(range.length, n - range.location);
    if (shouldChangeCharacters && !shouldChangeCharacters(*this, range, replacement)) return false;
    // Both offsets are taken before the string changes. Replacing {1, 1} of "aéb" with "xy" cuts
    // bytes 1 to 3, giving "axyb" with the caret at 3.
    std::size_t from = byteOffsetOfCodePoint(text_, range.location);
    std::size_t to = byteOffsetOfCodePoint(text_, range.location + range.length);
    text_.replace(from, to - from, replacement);
    cursor_ = range.location + codePointCount(replacement);
    selectAll_ = false;
    keepCaretInView();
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
        // Removes one code point, so a letter followed by a combining mark takes two presses. At
        // the start of the text nothing happens and no callback runs.
        if (selectAll_) replace({0, codePointCount(text_)}, "");
        else if (cursor_ > 0) replace({cursor_ - 1, 1}, "");
    } else if (key == "Left") {
        selectAll_ = false;
        if (cursor_ > 0) --cursor_;
    } else if (key == "Right") {
        selectAll_ = false;
        cursor_ = std::min(cursor_ + 1, codePointCount(text_));
    } else if (key == "SelectAll") {
        selectAll();
    } else if (key == "Return") {
        // The handlers may release the field, which is still used below. Return itself neither
        // inserts a line break nor ends editing; that is left to the handlers.
        auto self = weak_from_this().lock();
        if (shouldReturn) shouldReturn(*this);
        sendActions(EditingDidEndOnExit);
    }
    keepCaretInView();
    setNeedsDisplay();
}

// The caret index stays as it was, so Left or Right afterwards moves on from the old place.
void TextField::selectAll() {
    if (!editing_ || selectAll_) return;
    selectAll_ = true;
    setNeedsDisplay();
}

void TextField::endTracking(Point p, bool inside) {
    if (!inside) return;
    // Editing begun by a click selects the whole text, so what is typed replaces it; a click in a
    // field already being edited puts the caret where it was clicked.
    if (!editing_) {
        // selectAll() does nothing unless editing has begun, so it must follow
        // becomeFirstResponder().
        if (becomeFirstResponder()) selectAll();
        return;
    }
    // The click is measured against the text as shown, so the scroll must be current first. With
    // the box at x 4 and a scroll of 60, a click at 40 lies 96 into the text.
    keepCaretInView();
    cursor_ = caretIndexAt(text_, style_.font, p.x - editingTextX());
    selectAll_ = false;
    keepCaretInView();
    setNeedsDisplay();
}

// The area for text: 4 points free on either side, and the right view's width besides. A 100-wide
// field with a 20-wide right view leaves 72.
Rect TextField::textBox() const {
    return bounds().inset(EdgeInsets{0, 4, 0, 4 + (right_ ? right_->frame().width() : 0)});
}

// Where the text starts while edited. Alignment counts only when the text fits; a longer one
// starts at the left edge less the scroll.
double TextField::editingTextX() const {
    const Rect box = textBox();
    const double total = textWidth(text_, style_.font);
    if (total > box.width()) return box.minX() - scroll_;
    switch (style_.alignment) {
        case TextAlignment::Left:
            return box.minX();
        case TextAlignment::Right:
            return box.maxX() - total;
        case TextAlignment::Center:
            break;
    }
    return box.midX() - total / 2;
}

// Scrolls the least that shows the caret. With room 90 and a text of 200, a caret at 150 moves the
// scroll from 0 to 60; moving the caret back to 40 then sets it to 40. The largest scroll is 110.
void TextField::keepCaretInView() {
    if (!editing_) {
        scroll_ = 0;
        return;
    }
    const Rect box = textBox();
    const double total = textWidth(text_, style_.font);
    const double room = box.width() - kCaretWidth;
    if (total <= box.width()) {
        scroll_ = 0;
        return;
    }
    const double caret = caretOffset(text_, style_.font, cursor_);
    if (caret - scroll_ > room) scroll_ = caret - room;
    if (caret < scroll_) scroll_ = caret;
    // No empty room after the end of the text while it is longer than the field.
    scroll_ = std::clamp(scroll_, 0.0, total - room);
}

void TextField::drawContent(cairo_t* cr) {
    const Rect box = textBox();
    if (text_.empty() && !placeholder_.empty()) {
        TextStyle p = style_;
        p.color = placeholderColor_;
        drawText(cr, placeholder_, p, box);
    } else if (!editing_) {
        // Not being edited, a text wider than the field ends in "…".
        drawText(cr, text_, style_, box);
    }
    if (!editing_) return;
    // Being edited, the text is shown whole, moved sideways so that the caret stays in the field.
    keepCaretInView();
    const double x = editingTextX();
    cairo_save(cr);
    cairo_rectangle(cr, box.x(), box.y(), box.width(), box.height());
    cairo_clip(cr);
    const Color tint = tintColor();
    // Filled before the text, so that the glyphs lie on top of the tint.
    if (selectAll_ && !text_.empty()) {
        cairo_set_source_rgba(cr, tint.r, tint.g, tint.b, 0.3);
        cairo_rectangle(cr, x, box.midY() - style_.font.size() * 0.6, textWidth(text_, style_.font),
                        style_.font.size() * 1.2);
        cairo_fill(cr);
    }
    if (!text_.empty()) {
        TextStyle line = style_;
        // x already includes the alignment; centring or right-aligning about this zero-width box
        // would shift the text away from its caret.
        line.alignment = TextAlignment::Left;
        drawText(cr, text_, line, Rect(x, box.y(), 0, box.height()));
    }
    if (!selectAll_) {
        const Rect caret = caretRect();
        cairo_set_source_rgba(cr, tint.r, tint.g, tint.b, 1);
        cairo_rectangle(cr, caret.x(), caret.y(), caret.width(), caret.height());
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

Rect TextField::caretRect() const {
    if (!editing_ || selectAll_) return {};
    const Rect box = textBox();
    // Kept inside the field: at the end of a right-aligned text that fits it would be just outside.
    const double x =
        std::min(editingTextX() + caretOffset(text_, style_.font, cursor_), box.maxX() - kCaretWidth);
    return Rect(x, box.midY() - style_.font.size() * 0.55, kCaretWidth, style_.font.size() * 1.1);
}

void TextField::describe(platform::ValueMap& out) const {
    Control::describe(out);
    out["text"] = text_;
    if (!placeholder_.empty()) out["placeholder"] = placeholder_;
    out["firstResponder"] = editing_;
    if (editing_) {
        out["caret"] = static_cast<std::int64_t>(cursor_);
        out["textOffset"] = scroll_;
    }
}

// ---------------------------------------------------------------- TextView

TextView::TextView() { style_.numberOfLines = 0; }
TextView::TextView(const Rect& frame) : ScrollView(frame) { style_.numberOfLines = 0; }

// Must follow every change that affects line breaks or heights; a changed width is noticed by
// layOutIfNeeded() itself. The drawn range is reset because it indexes the paragraphs dropped
// here.
void TextView::forgetLayout() {
    laidOut_ = false;
    paragraphs_.clear();
    paragraphs_.shrink_to_fit();
    lastDrawn_ = {0, 0};
    setNeedsDisplay();
}

void TextView::setText(std::string t) {
    text_ = std::move(t);
    forgetLayout();
    setContentOffset(minimumOffset());
}

void TextView::setFont(const Font& f) {
    style_.font = f;
    forgetLayout();
}

void TextView::setTextContainerInset(const EdgeInsets& e) {
    inset_ = e;
    forgetLayout();
}

// Splits at "\n" and stacks the paragraphs, with y counted from below the top inset. "ab\n\nc"
// gives start and length {0, 2}, {3, 0}, {4, 1}; a trailing "\n" adds an empty last paragraph.
void TextView::layOutIfNeeded() const {
    const double width = textWidth();
    if (laidOut_ && width == laidOutWidth_) return;
    paragraphs_.clear();
    double y = 0;
    std::size_t start = 0;
    std::string paragraph;
    while (true) {
        std::size_t nl = text_.find('\n', start);
        std::size_t end = nl == std::string::npos ? text_.size() : nl;
        paragraph.assign(text_, start, end - start);
        // An empty paragraph is an empty line of the font's height.
        const double h = textBlockHeight(paragraph, style_, width);
        paragraphs_.push_back({start, end - start, y, h});
        y += h;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // An empty text still has one empty paragraph, but takes no height.
    textHeight_ = text_.empty() ? 0 : y;
    laidOutWidth_ = width;
    laidOut_ = true;
    ++layouts_;
}

std::size_t TextView::paragraphCount() const {
    layOutIfNeeded();
    return paragraphs_.size();
}

Rect TextView::paragraphFrame(std::size_t i) const {
    layOutIfNeeded();
    if (i >= paragraphs_.size()) return Rect();
    const Paragraph& p = paragraphs_[i];
    return Rect(inset_.left, inset_.top + p.y, textWidth(), p.height);
}

Size TextView::contentSize() const {
    layOutIfNeeded();
    return {bounds().width(), textHeight_ + inset_.top + inset_.bottom};
}

void TextView::drawContent(cairo_t* cr) {
    layOutIfNeeded();
    lastDrawn_ = {0, 0};
    if (text_.empty() || paragraphs_.empty()) return;
    // What can show: the visible part of the content (the bounds) within what is repainted.
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    // Clip and bounds are in content coordinates; taking off the inset makes them comparable with
    // the paragraphs' y.
    const double top = std::max(bounds().minY(), y1) - inset_.top;
    const double bottom = std::min(bounds().maxY(), y2) - inset_.top;
    if (bottom <= top) return;
    // The first paragraph that ends below the top, and every one after it that starts above the bottom.
    auto first = std::upper_bound(paragraphs_.begin(), paragraphs_.end(), top,
                                  [](double t, const Paragraph& p) { return t < p.y + p.height; });
    const double w = textWidth();
    std::string paragraph;
    auto it = first;
    for (; it != paragraphs_.end() && it->y < bottom; ++it) {
        if (it->length == 0) continue;
        paragraph.assign(text_, it->start, it->length);
        drawTextFromTop(cr, paragraph, style_, Rect(inset_.left, inset_.top + it->y, w, it->height));
    }
    // A half-open range of indexes, {1, 3} in that case; empty paragraphs inside it count though
    // nothing is drawn for them.
    lastDrawn_ = {static_cast<std::size_t>(first - paragraphs_.begin()), static_cast<std::size_t>(it - paragraphs_.begin())};
}

void TextView::describe(platform::ValueMap& out) const {
    ScrollView::describe(out);
    out["text"] = text_;
}

// ---------------------------------------------------------------- endEditing

bool endEditing(View& view) {
    // Ends editing only if the first responder is this view or lies inside it; otherwise focus
    // stays put and the result is false. A view outside any window is checked against the key
    // window.
    Window* w = Window::windowForView(&view);
    if (!w) w = Window::keyWindow();
    if (!w) return false;
    View* first = w->firstResponder();
    if (!first || !(first == &view || first->isDescendantOf(&view))) return false;
    w->resignFirstResponder();
    return true;
}

}  // namespace ui
