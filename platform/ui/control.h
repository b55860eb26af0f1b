#pragma once
// Controls: views that track a touch and send actions to their targets.
//
//   Control          states (normal, highlighted, disabled, selected), targets per event, tracking:
//                    down inside -> highlighted + TouchDown; a move outside clears highlighted and
//                    back inside sets it again; up inside -> TouchUpInside; up outside -> TouchUpOutside.
//   Button           per-state pictures, background pictures, titles and title colours with the
//                    platform's fallbacks; image and title laid out side by side as one group,
//                    aligned by the content alignment, each moved by its insets.
//   Stepper          value in [minimum, maximum] by steps, optionally wrapping; left half down, right half up.
//   Switch           on/off; a tap toggles it.
//   SegmentedControl equal segments with titles or pictures; a tap on another segment selects it.
//   Slider           a value from 0 to 1 dragged with a thumb. The thumb travels inside the
//                    slider's bounds (its centre from half a thumb in from one end to half a
//                    thumb in from the other); a touch on the thumb drags it from where it was
//                    taken, a touch elsewhere on the track moves it there first.
//
// Setting a value or a selection from code never sends an action: only a touch does.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/font.h"
#include "platform/ui/image.h"
#include "platform/ui/text.h"
#include "platform/ui/view.h"

namespace ui {

// Control states, combined as bits (normal is 0).
enum ControlState : unsigned { StateNormal = 0, StateHighlighted = 1, StateDisabled = 2, StateSelected = 4 };

// Control events, combined as bits.
enum ControlEvent : unsigned {
    TouchDown = 1u << 0,
    TouchDragInside = 1u << 2,
    TouchDragOutside = 1u << 3,
    TouchDragEnter = 1u << 4,
    TouchDragExit = 1u << 5,
    TouchUpInside = 1u << 6,
    TouchUpOutside = 1u << 7,
    TouchCancel = 1u << 8,
    ValueChanged = 1u << 12,
    EditingDidBegin = 1u << 16,
    EditingChanged = 1u << 17,
    EditingDidEnd = 1u << 18,
    EditingDidEndOnExit = 1u << 19,
    AllTouchEvents = 0x0FFFu,
    AllEvents = 0xFFFFFFFFu,
};

enum class ContentHorizontalAlignment { Center, Left, Right, Fill };
enum class ContentVerticalAlignment { Center, Top, Bottom, Fill };

class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;
    using Token = std::uint64_t;

    Control();
    explicit Control(const Rect& frame);
    const char* className() const override { return "Control"; }

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);
    unsigned state() const;
    bool isTracking() const { return tracking_; }
    bool isTouchInside() const { return touchInside_; }

    // Calls `action` for every event of `events`. The action is kept until removed: capture the
    // owner weakly when the owner also keeps the control.
    Token addTarget(unsigned events, Action action);
    void removeTarget(Token token);
    void removeAllTargets();
    std::size_t targetCount(unsigned events) const;
    // Sends the events' actions now (touch handling, and tests).
    void sendActions(unsigned events);

    const Color& tintColor() const { return tint_; }
    void setTintColor(const Color& c);

    void touchesBegan(Point p) override;
    void touchesMoved(Point p) override;
    void touchesEnded(Point p) override;
    void touchesCancelled() override;
    View* hitTest(Point p) override;

protected:
    // Tracking hooks for subclasses; beginTracking answers whether to go on tracking.
    virtual bool beginTracking(Point p);
    virtual bool continueTracking(Point p);
    virtual void endTracking(Point p, bool inside);
    virtual void cancelTracking();
    virtual void stateChanged() { setNeedsDisplay(); }
    void describe(platform::ValueMap& out) const override;

private:
    struct Target {
        Token token;
        unsigned events;
        std::shared_ptr<Action> action;
    };
    std::vector<Target> targets_;
    Token nextToken_ = 1;
    bool enabled_ = true, selected_ = false, highlighted_ = false;
    bool tracking_ = false, touchInside_ = false;
    Color tint_ = Color::rgb255(0, 122, 255);
};

class Button : public Control {
public:
    Button();
    explicit Button(const Rect& frame);
    const char* className() const override { return "Button"; }

    void setImage(std::shared_ptr<Image> image, unsigned state = StateNormal);
    void setBackgroundImage(std::shared_ptr<Image> image, unsigned state = StateNormal);
    void setTitle(const std::string& title, unsigned state = StateNormal);
    void setTitleColor(const Color& color, unsigned state = StateNormal);
    // What is set for exactly that state (nullptr / none when not set).
    std::shared_ptr<Image> imageForState(unsigned state) const;
    std::shared_ptr<Image> backgroundImageForState(unsigned state) const;
    std::optional<std::string> titleForState(unsigned state) const;
    // What shows now, with the fallbacks: highlighted|selected -> selected -> normal;
    // highlighted -> normal; disabled -> normal.
    std::shared_ptr<Image> currentImage() const;
    std::shared_ptr<Image> currentBackgroundImage() const;
    std::string currentTitle() const;
    Color currentTitleColor() const;

    const Font& titleFont() const { return titleFont_; }
    void setTitleFont(const Font& font);
    // The title shrinks its font to fit the width of its rectangle (down to the minimum factor).
    void setTitleAdjustsFontSizeToFitWidth(bool shrink, double minimumScaleFactor = 0);

    ContentHorizontalAlignment contentHorizontalAlignment() const { return hAlign_; }
    void setContentHorizontalAlignment(ContentHorizontalAlignment a);
    ContentVerticalAlignment contentVerticalAlignment() const { return vAlign_; }
    void setContentVerticalAlignment(ContentVerticalAlignment a);
    const EdgeInsets& contentEdgeInsets() const { return contentInsets_; }
    void setContentEdgeInsets(const EdgeInsets& e);
    const EdgeInsets& titleEdgeInsets() const { return titleInsets_; }
    void setTitleEdgeInsets(const EdgeInsets& e);
    const EdgeInsets& imageEdgeInsets() const { return imageInsets_; }
    void setImageEdgeInsets(const EdgeInsets& e);
    bool adjustsImageWhenHighlighted() const { return adjustImage_; }
    void setAdjustsImageWhenHighlighted(bool adjust) { adjustImage_ = adjust; }
    bool showsTouchWhenHighlighted() const { return showsTouch_; }
    void setShowsTouchWhenHighlighted(bool shows) { showsTouch_ = shows; }
    // When on, only the drawn (non-transparent) pixels of the current picture take touches; a
    // touch on a transparent part goes to the views beneath (a picture that is mostly see-through
    // over other controls).
    bool touchesOnlyOnPicture() const { return pictureTouchesOnly_; }
    void setTouchesOnlyOnPicture(bool only) { pictureTouchesOnly_ = only; }
    bool pointInside(Point p) const override;

    // Where the picture and the title go (bounds coordinates); the title's text is centred in its rect.
    Rect imageRect() const;
    Rect titleRect() const;
    // The font size the title is drawn with now.
    double titleFontSize() const;

    void drawContent(cairo_t* cr) override;
    Rect drawingExtent() const override;

protected:
    void describe(platform::ValueMap& out) const override;

private:
    void layoutGroup(Rect& image, Rect& title) const;
    std::map<unsigned, std::shared_ptr<Image>> images_, backgrounds_;
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> titleColors_;
    Font titleFont_ = Font::systemFont(15);
    bool shrinkTitle_ = false;
    double minTitleScale_ = 0;
    ContentHorizontalAlignment hAlign_ = ContentHorizontalAlignment::Center;
    ContentVerticalAlignment vAlign_ = ContentVerticalAlignment::Center;
    EdgeInsets contentInsets_, titleInsets_, imageInsets_;
    bool adjustImage_ = true, showsTouch_ = false, pictureTouchesOnly_ = false;
};

class Stepper : public Control {
public:
    Stepper();
    explicit Stepper(const Rect& frame);
    const char* className() const override { return "Stepper"; }

    double value() const { return value_; }
    void setValue(double v);  // clamped to [minimum, maximum]; sends nothing
    double minimumValue() const { return min_; }
    void setMinimumValue(double v);  // clamps the value (and the maximum) as the platform does
    double maximumValue() const { return max_; }
    void setMaximumValue(double v);
    double stepValue() const { return step_; }
    void setStepValue(double v);  // must be above 0; other values are ignored
    bool wraps() const { return wraps_; }
    void setWraps(bool w) { wraps_ = w; }
    bool isContinuous() const { return continuous_; }
    void setContinuous(bool c) { continuous_ = c; }
    bool autorepeat() const { return autorepeat_; }
    void setAutorepeat(bool a) { autorepeat_ = a; }

    // One step as a touch would make it (sends ValueChanged when the value changed). True when it did.
    bool increment();
    bool decrement();

    void setBackgroundImage(std::shared_ptr<Image> image, unsigned state = StateNormal);
    void setIncrementImage(std::shared_ptr<Image> image, unsigned state = StateNormal);
    void setDecrementImage(std::shared_ptr<Image> image, unsigned state = StateNormal);
    void setDividerImage(std::shared_ptr<Image> image) { divider_ = std::move(image); }

    void drawContent(cairo_t* cr) override;

protected:
    bool beginTracking(Point p) override;
    void endTracking(Point p, bool inside) override;
    void describe(platform::ValueMap& out) const override;

private:
    bool stepBy(double delta);
    double value_ = 0, min_ = 0, max_ = 100, step_ = 1;
    bool wraps_ = false, continuous_ = true, autorepeat_ = true;
    std::map<unsigned, std::shared_ptr<Image>> backgrounds_, increments_, decrements_;
    std::shared_ptr<Image> divider_;
    int pressedHalf_ = 0;  // -1 left, +1 right
};

class Switch : public Control {
public:
    Switch();
    explicit Switch(const Rect& frame);  // the size is always 51 x 31
    const char* className() const override { return "Switch"; }
    bool isOn() const { return on_; }
    void setOn(bool on, bool animated = false);
    const Color& onTintColor() const { return onTint_; }
    void setOnTintColor(const Color& c);
    void drawContent(cairo_t* cr) override;

protected:
    void endTracking(Point p, bool inside) override;
    void describe(platform::ValueMap& out) const override;

private:
    bool on_ = false;
    Color onTint_ = Color::rgb255(76, 217, 100);
};

class SegmentedControl : public Control {
public:
    SegmentedControl();
    // Segments from titles.
    explicit SegmentedControl(const std::vector<std::string>& titles);
    const char* className() const override { return "SegmentedControl"; }

    static constexpr int kNoSegment = -1;
    int numberOfSegments() const { return static_cast<int>(segments_.size()); }
    void insertSegment(const std::string& title, int index);
    void insertSegment(std::shared_ptr<Image> image, int index);
    void removeAllSegments();
    std::string titleForSegment(int i) const;
    void setTitle(const std::string& title, int i);
    std::shared_ptr<Image> imageForSegment(int i) const;
    void setImage(std::shared_ptr<Image> image, int i);
    int selectedSegmentIndex() const { return selected_; }
    void setSelectedSegmentIndex(int i);  // -1 or a valid index; sends nothing
    // A tint of one segment in place of the control's tint.
    void setSegmentTint(int i, const Color& color);
    std::optional<Color> segmentTint(int i) const;
    void setBackgroundImage(std::shared_ptr<Image> image, unsigned state = StateNormal);
    void setDividerImage(std::shared_ptr<Image> image) { divider_ = std::move(image); }
    void setTitleFont(const Font& font) { font_ = font; setNeedsDisplay(); }
    void setTitleColor(const Color& c, unsigned state = StateNormal) { titleColors_[state] = c; setNeedsDisplay(); }
    Rect segmentRect(int i) const;

    void drawContent(cairo_t* cr) override;

protected:
    bool beginTracking(Point p) override;
    void endTracking(Point p, bool inside) override;
    void describe(platform::ValueMap& out) const override;

private:
    struct Segment {
        std::string title;
        std::shared_ptr<Image> image;
        std::optional<Color> tint;
    };
    int segmentAt(Point p) const;
    std::vector<Segment> segments_;
    int selected_ = kNoSegment;
    int pressed_ = kNoSegment;
    std::map<unsigned, std::shared_ptr<Image>> backgrounds_;
    std::map<unsigned, Color> titleColors_;
    std::shared_ptr<Image> divider_;
    Font font_ = Font::systemFont(13);
};

class Slider : public Control {
public:
    Slider();
    explicit Slider(const Rect& frame);
    const char* className() const override { return "Slider"; }
    double value() const { return value_; }
    void setValue(double v);  // clamped to [minimum, maximum]; sends nothing
    double minimumValue() const { return min_; }
    double maximumValue() const { return max_; }
    void setRange(double minimum, double maximum);
    void setThumbImage(std::shared_ptr<Image> image) { thumb_ = std::move(image); setNeedsDisplay(); }
    const Color& minimumTrackTintColor() const { return minTrack_; }
    void setMinimumTrackTintColor(const Color& c) { minTrack_ = c; setNeedsDisplay(); }
    // Where the thumb is drawn now, in bounds coordinates.
    Rect thumbRect() const;
    void drawContent(cairo_t* cr) override;
    // The bounds, and a thumb taller than them.
    Rect drawingExtent() const override;
    bool pointInside(Point p) const override;

protected:
    bool beginTracking(Point p) override;
    bool continueTracking(Point p) override;
    void endTracking(Point p, bool inside) override;
    void describe(platform::ValueMap& out) const override;

private:
    Size thumbSize() const;
    // The thumb's centre for a fraction of the range, and the fraction for a centre.
    double thumbCentre(double fraction) const;
    void moveTo(Point p);
    double value_ = 0, min_ = 0, max_ = 1;
    // How far from the thumb's centre the touch took it (0 for a touch on the track).
    double grab_ = 0;
    std::shared_ptr<Image> thumb_;
    Color minTrack_ = Color::rgb255(0, 122, 255);
};

}  // namespace ui
