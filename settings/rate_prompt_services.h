#pragma once
// What the rating prompt needs from the rest of the application, each behind a small interface so
// the window's alert queue and the desktop's link handler can be plugged in (and tests can watch):
// showing an alert with buttons, opening a link, the wall clock and the application's state.
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One alert: a title, a message and its buttons by index. `cancelButtonIndex` is -1 when the alert
// has no cancel button.
struct RatePromptAlert {
    std::string title;
    std::string message;
    std::vector<std::string> buttonTitles;
    int cancelButtonIndex = -1;
};

// Shows alerts. The screens connect this to the window's alert queue.
class RatePromptAlertPresenter {
  public:
    using Completion = std::function<void(int buttonIndex)>;
    virtual ~RatePromptAlertPresenter() = default;
    // Shows `alert`; once the user has chosen a button (and the alert is gone) `completion` runs on
    // the main thread with that button's index. False when the alert cannot be shown at all; the
    // completion is then never called.
    virtual bool present(const RatePromptAlert& alert, Completion completion) = 0;
};

// The presenter used until the application installs one: there is no window to show an alert in,
// so it writes the alert to the log and reports that nothing was shown.
class RatePromptLogAlertPresenter final : public RatePromptAlertPresenter {
  public:
    bool present(const RatePromptAlert& alert, Completion completion) override;
};

// Opens links with the desktop's handler.
class RatePromptLinkOpener {
  public:
    virtual ~RatePromptLinkOpener() = default;
    // True only when a handler took the link.
    virtual bool open(const std::string& url) = 0;
};

// The default opener: xdg-open through the platform layer, not waited for. When the desktop's
// handler fails after it was started, `failedLater` runs on the main loop with the link.
class RatePromptSystemLinkOpener final : public RatePromptLinkOpener {
  public:
    explicit RatePromptSystemLinkOpener(std::function<void(const std::string& url)> failedLater = {})
        : failedLater_(std::move(failedLater)) {}
    bool open(const std::string& url) override;

  private:
    std::function<void(const std::string& url)> failedLater_;
};

// Wall-clock time as seconds since 1970 (dates kept in the user defaults).
using RatePromptWallClock = std::function<double()>;

// The application's state, numbered as the platform numbers it.
enum class RatePromptApplicationState { Active = 0, Inactive = 1, Background = 2 };
using RatePromptApplicationStateSource = std::function<RatePromptApplicationState()>;
