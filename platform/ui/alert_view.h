#pragma once
// AlertView: a titled message with buttons over a dimmed window. show() puts it on the key window's
// alert queue (one shows at a time, the newest on top); with no window it is written to the log and,
// while alerts are held (the application's launch), kept until a window becomes key, which shows
// them in the order they were raised. An alert identical to one already shown or held (same title,
// message and buttons, and no callbacks of its own) is not stacked.
// A tap on a button tells the delegate (clicked, then dismissed with the button's index) and takes
// the alert away. One or two buttons sit side by side, three or more are stacked; the cancel button
// is drawn bold.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace ui {

class AlertView : public View {
public:
    // Without a cancel title the alert has only the other buttons.
    AlertView(std::string title, std::string message, std::string cancelButtonTitle = {},
              std::vector<std::string> otherButtonTitles = {});
    template <class... A>
    static std::shared_ptr<AlertView> make(A&&... a) {
        return std::make_shared<AlertView>(std::forward<A>(a)...);
    }
    const char* className() const override { return "AlertView"; }

    const std::string& title() const { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    const std::string& message() const { return message_; }
    void setMessage(std::string m) { message_ = std::move(m); }
    // Adds a button; its index.
    int addButton(const std::string& title);
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    std::string buttonTitle(int index) const;
    int cancelButtonIndex() const { return cancelIndex_; }
    // Marks an added button as the cancel button (drawn bold); -1 for none.
    void setCancelButtonIndex(int index) { cancelIndex_ = index >= 0 && index < numberOfButtons() ? index : -1; }
    const std::vector<std::string>& buttonTitles() const { return buttons_; }

    // The delegate's callbacks (all optional).
    std::function<void(AlertView&, int index)> clickedButtonAtIndex;
    std::function<void(AlertView&, int index)> didDismissWithButtonIndex;

    void show();
    bool isVisible() const;
    // Same title, message and buttons.
    bool sameAs(const AlertView& other) const;

    // While on, alerts shown with no key window wait for one (off: they only reach the log).
    static void holdAlertsUntilWindow(bool on);
    // The alerts held so far, oldest first; the list is emptied.
    static std::vector<std::shared_ptr<AlertView>> takeHeldAlerts();
    // As a tap on the button does: clicked, dismissed, removed from the window.
    void dismissWithClickedButtonIndex(int index);

    // Lays the panel out for a window of `bounds` (the window calls it).
    void layoutIn(const Rect& bounds);
    Rect buttonRect(int index) const;
    void drawContent(cairo_t* cr) override;
    void touchesEnded(Point p) override;
    void touchesBegan(Point) override {}

protected:
    void describe(platform::ValueMap& out) const override;

private:
    double messageHeight(double width) const;
    std::string title_, message_;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    bool dismissed_ = false;
};

}  // namespace ui
