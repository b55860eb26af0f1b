#pragma once
// What the update managers need from the application around them, each replaceable (the
// application plugs in its own state; tests watch alerts, links and the exit): the application's
// state, alerts with buttons, opening links, ending the process and the wall clock. Also the
// formatting of the library's texts that take one text argument.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdk {

// The application's state, numbered as the platform numbers it.
enum class RVZApplicationState { Active = 0, Inactive = 1, Background = 2 };
using RVZApplicationStateSource = std::function<RVZApplicationState()>;

// The application's state now. Until the application installs a source, the library follows the
// life-cycle notifications itself (active until told otherwise).
RVZApplicationState rvz_applicationState();
void rvz_setApplicationStateSource(RVZApplicationStateSource source);

// One alert: a title, a message, an optional cancel button (index 0 when present) and the other
// buttons after it; `tag` tells the owner's alerts apart.
struct RVZAlert {
    std::string title;
    std::string message;
    std::string cancelButtonTitle;  // empty: no cancel button
    std::vector<std::string> otherButtonTitles;
    long tag = 0;

    int cancelButtonIndex() const { return cancelButtonTitle.empty() ? -1 : 0; }
    int firstOtherButtonIndex() const { return cancelButtonTitle.empty() ? 0 : 1; }
    int numberOfButtons() const {
        return static_cast<int>(otherButtonTitles.size()) + (cancelButtonTitle.empty() ? 0 : 1);
    }
};

// Shows alerts; `dismissed` (may be empty) runs on the main thread with the chosen button's index.
using RVZAlertPresenter = std::function<void(const RVZAlert& alert, std::function<void(int)> dismissed)>;
// The default: the key window's alert queue (written to the log when there is no window).
RVZAlertPresenter rvz_windowAlertPresenter();

// Opens a link; true only when a handler took it.
using RVZURLOpener = std::function<bool(const std::string& url)>;
// The default: the desktop's handler for http, https and mailto links, not waited for. Other schemes
// (the install link's "itms-services" among them) have no handler on this platform: false, nothing
// started. A handler that fails after it was started is said through `alerts` (the window's when
// empty), as rvz_sayLinkCannotOpen says it.
RVZURLOpener rvz_systemURLOpener(RVZAlertPresenter alerts = {});

// When nothing here opens a link, the person is told so: the "Cannot Open" alert with one "OK"
// button and `message`, which names what could not be opened.
RVZAlert rvz_cannotOpenAlert(const std::string& message);
// "No application on this computer could open <link>.", the link shown decoded as a person reads it.
std::string rvz_cannotOpenLinkMessage(const std::string& url);
// "Links such as <link> are not opened: only links to web pages and mail addresses are.", for a
// link of a kind that is never opened (a script, a file); the link is shown decoded and cut
// after 60 characters.
std::string rvz_refusedLinkMessage(const std::string& url);
// `text` as it is when it has at most `maxBytes` bytes; else its start, cut between two characters
// within `maxBytes`, and "…".
std::string rvz_shortenedText(const std::string& text, std::size_t maxBytes);
// Logs a refused link and says in the "Cannot Open" alert that such links are not opened.
void rvz_sayLinkIsNotOpened(const RVZAlertPresenter& alerts, const std::string& url);
// Logs that nothing could open `url` and shows the "Cannot Open" alert naming the link through `alerts`.
void rvz_sayLinkCannotOpen(const RVZAlertPresenter& alerts, const std::string& url);
// Opens `url` through `opener`; when that fails, says so (rvz_sayLinkCannotOpen). True when the
// link was opened.
bool rvz_openLinkOrSayWhy(const RVZURLOpener& opener, const RVZAlertPresenter& alerts, const std::string& url);

// Wall-clock seconds since 1970.
using RVZWallClock = std::function<double()>;

// Ends the process with a status.
using RVZProcessExit = std::function<void(int status)>;

// True for an absolute http or https URL.
bool rvz_isWebURL(const std::string& url);

// A library text with one "%@" filled with `argument` ("%%" gives "%").
std::string rvz_formatLocalized(const std::string& format, const std::string& argument);

// Seconds between 1970 and the platform's reference date, 2001-01-01 00:00 UTC.
inline constexpr double kRVZReferenceDateOffset = 978307200.0;
// A date long before any real one ("the distant past").
inline constexpr double kRVZDistantPast = -62135596800.0;

}  // namespace sdk
