#pragma once
// Label: one or more lines of text in a font and colour, aligned left, centre or right, centred
// vertically in the bounds, truncated at the tail, optionally shrinking its font to fit the width.
// The text may draw beyond the bounds unless clipsToBounds is set. Touches pass through by default.
#include <string>

#include "platform/ui/text.h"
#include "platform/ui/view.h"

namespace ui {

class Label : public View {
public:
    Label();
    explicit Label(const Rect& frame);
    const char* className() const override { return "Label"; }

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return style_.font; }
    void setFont(const Font& font);
    const Color& textColor() const { return style_.color; }
    void setTextColor(const Color& color);
    TextAlignment textAlignment() const { return style_.alignment; }
    void setTextAlignment(TextAlignment alignment);
    int numberOfLines() const { return style_.numberOfLines; }
    void setNumberOfLines(int lines);
    bool adjustsFontSizeToFitWidth() const { return shrink_; }
    void setAdjustsFontSizeToFitWidth(bool shrink);
    double minimumScaleFactor() const { return minScale_; }
    void setMinimumScaleFactor(double factor);

    // The font size the label draws with now (smaller than the font's when it shrinks to fit).
    double effectiveFontSize() const;
    // The size of the text in the label's font (one line per "\n"; no wrapping).
    Size intrinsicTextSize() const;

    void drawContent(cairo_t* cr) override;
    Rect drawingExtent() const override;

protected:
    void describe(platform::ValueMap& out) const override;

private:
    std::string text_;
    TextStyle style_;
    bool shrink_ = false;
    double minScale_ = 0;
    // The fitted size for (text, font, width, factor) as last computed.
    mutable double fittedFor_[3] = {-1, -1, -1};  // font size, width, factor
    mutable std::string fittedText_;
    mutable std::string fittedFont_;
    mutable double fitted_ = 0;
};

}  // namespace ui
