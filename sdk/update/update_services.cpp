/*
 * Supplies the default application state, alert presenter and link opener, and the texts shown
 * when a link is not opened. The state comes from an installed source if there is one, else from a
 * process-wide tracker fed by life-cycle notifications. A link passes a scheme check before it
 * goes to the platform, and a failure, at once or after the handler started, ends in a log line
 * and, given a presenter, an alert. The alert texts are localized formats filled with a readable
 * form of the link.
 */
#include "sdk/update/update_services.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/runloop/notification_center.h"
#include "platform/system/system_info.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/html_fragment.h"
#include "platform/ui/link_text.h"
#include "sdk/core/helper.h"
#include "sdk/core/logger.h"

namespace sdk {

namespace {

// The mutex guards only `source`; `tracked` is atomic, so the observers write it without the lock.
struct StateTracker {
    std::mutex mutex;
    RVZApplicationStateSource source;
    std::atomic<int> tracked{static_cast<int>(RVZApplicationState::Active)};
    StateTracker() {
        auto& center = platform::NotificationCenter::defaultCenter();
        // The observers keep copies of this lambda and with it `this`, so the tracker must neither
        // move nor be destroyed while they are registered.
        auto set = [this](RVZApplicationState s) { tracked.store(static_cast<int>(s)); };
        center.addObserver(platform::kWillResignActiveNotification,
                           [set](const platform::Notification&) { set(RVZApplicationState::Inactive); });
        center.addObserver(platform::kDidEnterBackgroundNotification,
                           [set](const platform::Notification&) { set(RVZApplicationState::Background); });
        // Coming to the foreground counts as Inactive until the became-active notification
        // follows.
        center.addObserver(platform::kWillEnterForegroundNotification,
                           [set](const platform::Notification&) { set(RVZApplicationState::Inactive); });
        center.addObserver(platform::kDidBecomeActiveNotification,
                           [set](const platform::Notification&) { set(RVZApplicationState::Active); });
    }
};

// The static is initialized once even when several threads call first, so the observers are
// registered a single time.
StateTracker& tracker() {
    // Lives for the whole process: its observers are never removed.
    static StateTracker* t = new StateTracker();
    return *t;
}

std::string schemeOf(const std::string& url) {
    std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        // std::isalnum and std::tolower are undefined for negative values, which a plain char may
        // hold for non-ASCII bytes.
        unsigned char c = url[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

}  // namespace

RVZApplicationState rvz_applicationState() {
    StateTracker& t = tracker();
    RVZApplicationStateSource source;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // Copied under the lock and called after its release, so a source that itself calls
        // rvz_setApplicationStateSource does not deadlock.
        source = t.source;
    }
    if (source) return source();
    return static_cast<RVZApplicationState>(t.tracked.load());
}

// An empty source brings back the tracked state.
void rvz_setApplicationStateSource(RVZApplicationStateSource source) {
    StateTracker& t = tracker();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.source = std::move(source);
}

RVZAlertPresenter rvz_windowAlertPresenter() {
    return [](const RVZAlert& alert, std::function<void(int)> dismissed) {
        std::vector<std::string> others = alert.otherButtonTitles;
        auto view =
            ui::AlertView::make(alert.title, alert.message, alert.cancelButtonTitle, std::move(others));
        view->setTag(static_cast<int>(alert.tag));
        if (dismissed)
            view->didDismissWithButtonIndex = [dismissed](ui::AlertView&, int index) { dismissed(index); };
        view->show();
    };
}

bool rvz_isWebURL(const std::string& url) {
    std::string scheme = schemeOf(url);
    if (scheme != "http" && scheme != "https") return false;
    return url.compare(scheme.size(), 3, "://") == 0 && url.size() > scheme.size() + 3;
}

RVZURLOpener rvz_systemURLOpener(RVZAlertPresenter alerts) {
    return [alerts = std::move(alerts)](const std::string& url) {
        std::string scheme = schemeOf(url);
        // Mail links need only their scheme, while "http:x" is refused for lack of "://".
        if (!rvz_isWebURL(url) && scheme != "mailto") return false;
        // The failure callback holds its own copies, as it may run after this call has returned.
        return platform::openURL(
            url, [alerts, url] { rvz_sayLinkCannotOpen(alerts ? alerts : rvz_windowAlertPresenter(), url); });
    };
}

RVZAlert rvz_cannotOpenAlert(const std::string& message) {
    RVZAlert alert;
    alert.title = rvz_localizedSDKString(std::string("SdkCannotOpenTitle"));
    alert.message = message;
    // With no cancel title, OK is button 0.
    alert.otherButtonTitles = {rvz_localizedSDKString(std::string("SdkOK"))};
    return alert;
}

std::string rvz_cannotOpenLinkMessage(const std::string& url) {
    return rvz_formatLocalized(rvz_localizedSDKString(std::string("SdkCannotOpenLink")), ui::readableLink(url));
}

std::string rvz_shortenedText(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // The limit covers the kept text only; the ellipsis comes on top of it.
    return text.substr(0, ui::utf8Prefix(text, maxBytes)) + "\u2026";
}

// The link is made readable before it is cut, so the 60 bytes count what is shown, not its encoded
// form.
std::string rvz_refusedLinkMessage(const std::string& url) {
    return rvz_formatLocalized(rvz_localizedSDKString(std::string("SdkLinkNotOpened")),
                               rvz_shortenedText(ui::readableLink(url), 60));
}

void rvz_sayLinkIsNotOpened(const RVZAlertPresenter& alerts, const std::string& url) {
    // At most 200 bytes of the link reach the log.
    RVZ_LOG_WARNING("WARNING: A link of a kind that is never opened was refused: %.200s", url.c_str());
    if (alerts) alerts(rvz_cannotOpenAlert(rvz_refusedLinkMessage(url)), nullptr);
}

void rvz_sayLinkCannotOpen(const RVZAlertPresenter& alerts, const std::string& url) {
    RVZ_LOG_WARNING("WARNING: Nothing could open %s", url.c_str());
    if (alerts) alerts(rvz_cannotOpenAlert(rvz_cannotOpenLinkMessage(url)), nullptr);
}

bool rvz_openLinkOrSayWhy(const RVZURLOpener& opener, const RVZAlertPresenter& alerts,
                          const std::string& url) {
    // A missing opener counts as a failure. With rvz_systemURLOpener, true means the handler was
    // started; a later failure is told by that opener's own callback.
    if (opener && opener(url)) return true;
    rvz_sayLinkCannotOpen(alerts, url);
    return false;
}

// One pass over the format, never over the inserted argument, so percent signs in a link survive:
// "%@ 100%%" with "a%20b" gives "a%20b 100%". A second "%@", or a "%" before any other character
// or at the end, is copied as it stands.
std::string rvz_formatLocalized(const std::string& format, const std::string& argument) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '@' && !used) {
                out += argument;
                used = true;
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

}  // namespace sdk
