#include "platform/ui/label.h"

#include "platform/ui/damage.h"

namespace ui {

Label::Label() {
    interaction_ = false;
    style_.font = Font::systemFont(17);
}

Label::Label(const Rect& frame) : View(frame) {
    interaction_ = false;
    style_.font = Font::systemFont(17);
}

void Label::setText(std::string text) {
    if (text == text_) return;
    if (shrink_ || !damagesTightly()) {
        text_ = std::move(text);
        setNeedsDisplay();
        return;
    }
    // Only where the old text and the new one put ink changes (a readout of a large font changes
    // a few glyphs in an extent that reaches a font size beyond its bounds).
    const Rect before = textInkRect(text_, style_, bounds());
    text_ = std::move(text);
    const Rect after = textInkRect(text_, style_, bounds());
    if (!before.isEmpty()) setNeedsDisplayIn(before);
    if (!after.isEmpty()) setNeedsDisplayIn(after);
}

void Label::setFont(const Font& font) {
    if (font == style_.font) return;
    setNeedsDisplay();  // the glyphs' reach follows the size
    style_.font = font;
    setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
    if (color == style_.color) return;
    style_.color = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
    if (alignment == style_.alignment) return;
    style_.alignment = alignment;
    setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
    if ((lines < 0 ? 0 : lines) == style_.numberOfLines) return;
    style_.numberOfLines = lines < 0 ? 0 : lines;
    setNeedsDisplay();
}

void Label::setAdjustsFontSizeToFitWidth(bool shrink) {
    if (shrink == shrink_) return;
    shrink_ = shrink;
    setNeedsDisplay();
}

void Label::setMinimumScaleFactor(double factor) {
    if (factor == minScale_) return;
    minScale_ = factor;
    setNeedsDisplay();
}

double Label::effectiveFontSize() const {
    if (!shrink_) return style_.font.size();
    double w = bounds().width();
    if (fittedFor_[0] != style_.font.size() || fittedFor_[1] != w || fittedFor_[2] != minScale_ ||
        fittedText_ != text_ || fittedFont_ != style_.font.name()) {
        fitted_ = fittingFontSize(text_, style_.font, w, minScale_);
        fittedFor_[0] = style_.font.size();
        fittedFor_[1] = w;
        fittedFor_[2] = minScale_;
        fittedText_ = text_;
        fittedFont_ = style_.font.name();
    }
    return fitted_;
}

Size Label::intrinsicTextSize() const { return measureText(text_, style_.font, {}, false); }

Rect Label::drawingExtent() const {
    // Glyphs may overhang the bounds by about a font size (an 80-point note in an 85-point label).
    if (clipsToBounds()) return bounds();
    double m = style_.font.size();
    return bounds().inset(-m, -m);
}

void Label::drawContent(cairo_t* cr) {
    if (text_.empty()) return;
    if (!shrink_) {
        drawText(cr, text_, style_, bounds());
        return;
    }
    TextStyle style = style_;
    style.font = style_.font.withSize(effectiveFontSize());
    drawText(cr, text_, style, bounds());
}

void Label::describe(platform::ValueMap& out) const {
    out["text"] = text_;
    out["font"] = style_.font.name();
    out["fontSize"] = style_.font.size();
}

}  // namespace ui
