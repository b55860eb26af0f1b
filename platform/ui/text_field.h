#pragma once
// Text input: a one-line editable TextField, the read-only multi-line TextView, and endEditing.
//
// A tap on a field makes it the window's first responder with its whole text selected, so what is
// typed replaces it (a tap in a field already being edited puts the caret where it was tapped, by
// the text's own layout). A field being edited shows its whole text on one line, moved sideways so
// the caret stays in sight (no "…": that ends only a text not being edited); the window's keyboard
// stand-in posts its show notifications, typed text and keys reach the field, and the delegate's
// shouldChangeCharacters is asked before every change. Ranges count Unicode code points (not
// bytes, not UTF-16 units); a paste is one replacement.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"

namespace ui {

struct TextRange {
    std::size_t location = 0, length = 0;  // code points
    bool operator==(const TextRange&) const = default;
};

enum class KeyboardType { Default, NumbersAndPunctuation, DecimalPad, NumberPad };

class TextField : public Control {
public:
    TextField();
    explicit TextField(const Rect& frame);
    const char* className() const override { return "TextField"; }

    const std::string& text() const { return text_; }
    void setText(std::string text);  // from code: no delegate question, no event
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string p) { placeholder_ = std::move(p); setNeedsDisplay(); }
    void setPlaceholderColor(const Color& c) { placeholderColor_ = c; setNeedsDisplay(); }
    const Font& font() const { return style_.font; }
    void setFont(const Font& f) { style_.font = f; setNeedsDisplay(); }
    const Color& textColor() const { return style_.color; }
    void setTextColor(const Color& c) { style_.color = c; setNeedsDisplay(); }
    void setTextAlignment(TextAlignment a) { style_.alignment = a; setNeedsDisplay(); }
    TextAlignment textAlignment() const { return style_.alignment; }
    KeyboardType keyboardType() const { return keyboard_; }
    void setKeyboardType(KeyboardType k) { keyboard_ = k; }
    // A view at the right end inside the field (always shown); it takes room from the text.
    void setRightView(std::shared_ptr<View> v);
    const std::shared_ptr<View>& rightView() const { return right_; }

    // Delegate (all optional).
    std::function<bool(TextField&, TextRange, const std::string& replacement)> shouldChangeCharacters;
    std::function<bool(TextField&)> shouldReturn;
    std::function<void(TextField&)> didBeginEditing;
    std::function<void(TextField&)> didEndEditing;

    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const { return editing_; }
    bool canBecomeFirstResponder() const override { return isEnabled(); }
    void firstResponderChanged(bool isFirst) override;

    // Editing (the window forwards typed text and keys here).
    void insertText(const std::string& text);
    void pressKey(const std::string& key);  // "Backspace", "Return", "Left", "Right", "SelectAll"
    std::size_t cursor() const { return cursor_; }
    // How far the text being edited is moved left so the caret shows (0 while the text fits).
    double textScrollOffset() const { return scroll_; }
    // Where the caret is drawn (the field's coordinates); empty when none shows (not being edited,
    // or the whole text selected).
    Rect caretRect() const;
    bool allSelected() const { return selectAll_; }
    // Selects the whole text of a field being edited (what is typed next replaces it).
    void selectAll();

    void drawContent(cairo_t* cr) override;

protected:
    void endTracking(Point p, bool inside) override;
    void describe(platform::ValueMap& out) const override;

private:
    bool replace(TextRange range, const std::string& replacement);
    // Where the text goes: the bounds less a margin and the right view.
    Rect textBox() const;
    // Where the text being edited starts (aligned while it fits, else moved by the scroll offset).
    double editingTextX() const;
    // Moves the text being edited the least that brings the caret into the field.
    void keepCaretInView();
    static constexpr double kCaretWidth = 2;
    std::string text_, placeholder_;
    Color placeholderColor_ = Color::rgb255(199, 199, 205);
    TextStyle style_;
    KeyboardType keyboard_ = KeyboardType::Default;
    std::shared_ptr<View> right_;
    std::size_t cursor_ = 0;
    double scroll_ = 0;
    bool selectAll_ = false;
    bool editing_ = false;
};

// A read-only view of long text: wrapped at words, "\n" kept, scrolled like every scrolling view
// (a drag moves it, the wheel turns it). The text is laid out once for a width, one paragraph (the
// text between two "\n") at a time: each paragraph's place and height are kept, so the content
// height is known at once and a frame draws only the paragraphs that reach what is repainted. A new
// text, font, inset or width lays it out again, when it is next needed.
class TextView : public ScrollView {
public:
    TextView();
    explicit TextView(const Rect& frame);
    const char* className() const override { return "TextView"; }
    const std::string& text() const { return text_; }
    // Shows the text from its top.
    void setText(std::string t);
    void setFont(const Font& f);
    void setTextColor(const Color& c) { style_.color = c; setNeedsDisplay(); }
    void setTextAlignment(TextAlignment a) { style_.alignment = a; setNeedsDisplay(); }
    const EdgeInsets& textContainerInset() const { return inset_; }
    void setTextContainerInset(const EdgeInsets& e);
    // The view's width by the height of the whole text with the insets.
    Size contentSize() const override;
    double contentHeight() const { return contentSize().height; }
    bool isEditable() const { return false; }

    void drawContent(cairo_t* cr) override;

    // How many times the text was laid out, and the paragraphs the last drawing drew
    // ([first, end) of paragraphCount()): for tests.
    std::uint64_t layoutCount() const { return layouts_; }
    std::size_t paragraphCount() const;
    std::pair<std::size_t, std::size_t> lastDrawnParagraphs() const { return lastDrawn_; }
    // Where paragraph `i` lies in the content (text coordinates with the insets).
    Rect paragraphFrame(std::size_t i) const;

protected:
    void describe(platform::ValueMap& out) const override;

private:
    struct Paragraph {
        std::size_t start, length;  // bytes of text_
        double y, height;           // from the top of the text
    };
    void layOutIfNeeded() const;
    void forgetLayout();
    double textWidth() const { return bounds().width() - inset_.left - inset_.right; }
    std::string text_;
    TextStyle style_;
    EdgeInsets inset_{8, 5, 8, 5};
    mutable std::vector<Paragraph> paragraphs_;
    mutable double laidOutWidth_ = 0;
    mutable double textHeight_ = 0;
    mutable bool laidOut_ = false;
    mutable std::uint64_t layouts_ = 0;
    std::pair<std::size_t, std::size_t> lastDrawn_{0, 0};
};

// Makes the first responder inside `view` (or `view` itself) resign; true when one did.
bool endEditing(View& view);

// UTF-8 helpers: the number of code points, and the byte offset of a code-point index.
std::size_t codePointCount(const std::string& s);
std::size_t byteOffsetOfCodePoint(const std::string& s, std::size_t index);

}  // namespace ui
