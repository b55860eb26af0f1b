#pragma once
// RatePrompt: counts how often and how long the application is used and, once it has been used
// enough, asks in an alert whether the user would rate it in the App Store. "Rate It Now" opens the
// application's ratings page, "No, Thanks" stops the asking, "Remind Me Later" asks again after a
// waiting period. Before asking it looks the application up in the store (on a background queue)
// to learn its store id and to make sure the installed version is the newest one. The counters
// live in the user defaults under keys beginning with "RatePrompt".
//
// Threads: everything runs on the main thread except the store lookup, which runs on the global
// background queue, works on a copy of the settings it needs and hands its whole outcome (store id,
// genre, error) to the main loop in one posted block.
//
// The lookup service's address is "https://itunes.apple.com" unless the environment variable
// DUDIR_STORE_LOOKUP_URL or the Info.plist key "RatePromptStoreLookupURL" names another
// (scheme, host and port, e.g. "http://127.0.0.1:8080"); setStoreLookupURL() overrides both.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"
#include "settings/rate_prompt_services.h"

namespace platform {
class UserDefaults;
}

// Error domains and codes of the prompt.
inline constexpr const char* kRatePromptErrorDomain = "RatePromptErrorDomain";
inline constexpr long kRatePromptErrorBundleIdDoesNotMatchAppStore = 1;
inline constexpr long kRatePromptErrorApplicationNotFoundOnAppStore = 2;
inline constexpr long kRatePromptErrorApplicationIsNotLatestVersion = 3;
inline constexpr const char* kHTTPResponseErrorDomain = "HTTPResponseErrorDomain";

// User-defaults keys.
inline constexpr const char* kRatePromptFirstUsedKey = "RatePromptFirstUsed";
inline constexpr const char* kRatePromptUseCountKey = "RatePromptUseCount";
inline constexpr const char* kRatePromptEventCountKey = "RatePromptEventCount";
inline constexpr const char* kRatePromptLastRemindedKey = "RatePromptLastReminded";
inline constexpr const char* kRatePromptDeclinedVersionKey = "RatePromptDeclinedVersion";
inline constexpr const char* kRatePromptRatedVersionKey = "RatePromptRatedVersionChecked";
inline constexpr const char* kRatePromptLastVersionUsedKey = "RatePromptLastVersionUsed";
inline constexpr const char* kRatePromptAppStoreIDKey = "RatePromptAppStoreID";

// Notifications (posted on the default notification center right after the hook of the same name).
inline constexpr const char* kRatePromptCouldNotConnectToAppStore = "RatePromptCouldNotConnectToAppStore";
inline constexpr const char* kRatePromptDidDetectAppUpdate = "RatePromptDidDetectAppUpdate";
inline constexpr const char* kRatePromptDidPromptForRating = "RatePromptDidPromptForRating";
inline constexpr const char* kRatePromptUserDidAttemptToRateApp = "RatePromptUserDidAttemptToRateApp";
inline constexpr const char* kRatePromptUserDidDeclineToRateApp = "RatePromptUserDidDeclineToRateApp";
inline constexpr const char* kRatePromptUserDidRequestReminderToRateApp =
    "RatePromptUserDidRequestReminderToRateApp";
inline constexpr const char* kRatePromptDidOpenAppStore = "RatePromptDidOpenAppStore";

// The store genre of games (its message speaks of playing).
inline constexpr std::uint64_t kRatePromptAppStoreGameGenreID = 6014;

// Where the store lookup and the ratings pages live.
inline constexpr const char* kRatePromptDefaultLookupURL = "https://itunes.apple.com";
inline constexpr const char* kRatePromptAppStoreHost = "itunes.apple.com";

// Optional hooks. Every method answers "not implemented" by default, so the default behaviour
// holds where a delegate implements nothing.
class RatePromptDelegate {
  public:
    virtual ~RatePromptDelegate() = default;
    virtual void RatePromptCouldNotConnectToAppStore(const platform::Error&) {}
    virtual void RatePromptDidDetectAppUpdate() {}
    // Nothing = not implemented; false suppresses the alert.
    virtual std::optional<bool> RatePromptShouldPromptForRating() { return std::nullopt; }
    virtual void RatePromptDidPromptForRating() {}
    virtual void RatePromptUserDidAttemptToRateApp() {}
    virtual void RatePromptUserDidDeclineToRateApp() {}
    virtual void RatePromptUserDidRequestReminderToRateApp() {}
    // Nothing = not implemented; false keeps the store closed.
    virtual std::optional<bool> RatePromptShouldOpenAppStore() { return std::nullopt; }
    virtual void RatePromptDidOpenAppStore() {}
};

// Everything the store lookup needs, copied on the main thread when it starts.
struct RatePromptLookupRequest {
    std::string url;
    std::string applicationBundleID;
    std::string applicationVersion;
    std::uint64_t ownAppStoreID = 0;  // the object's own id (a stored one does not count)
    std::uint64_t appStoreGenreID = 0;
    bool onlyPromptIfLatestVersion = true;
    bool previewMode = false;
    bool verboseLogging = false;
    double timeoutSeconds = 60;
};

// What a lookup learnt; handed to the main thread as one value.
struct RatePromptLookupResult {
    std::optional<platform::Error> error;
    std::optional<std::uint64_t> appStoreID;       // "trackId", when the own id was 0
    std::optional<std::uint64_t> appStoreGenreID;  // "primaryGenreId", when the genre was 0
};

// What a RatePrompt works with; anything left empty takes the application's own.
struct RatePromptEnvironment {
    platform::UserDefaults* defaults = nullptr;          // UserDefaults::standard()
    RatePromptWallClock now;                             // platform::wallTimeSeconds
    std::shared_ptr<RatePromptAlertPresenter> alerts;    // RatePromptLogAlertPresenter
    std::shared_ptr<RatePromptLinkOpener> opener;        // RatePromptSystemLinkOpener
    RatePromptApplicationStateSource applicationState;   // followed from the notifications
    std::optional<std::string> localeIdentifier;         // platform::localeIdentifier()
    std::optional<std::string> systemVersion;            // platform::systemVersion()
};

class RatePrompt : public std::enable_shared_from_this<RatePrompt> {
  public:
    using Environment = RatePromptEnvironment;

    // The one process-wide object, made on the first call (thread-safe). Its environment is the
    // application's own; the alert presenter and link opener can be replaced afterwards.
    static std::shared_ptr<RatePrompt> sharedInstance();
    // Schedules sharedInstance() on the main loop, so the object exists from the first turn even
    // when nobody asks for it. The start-up calls this before anything else.
    static void load();

    // Makes an object with the given environment (`init`): sets the defaults, starts observing the
    // will-enter-foreground notification and posts applicationLaunched() to the main loop.
    static std::shared_ptr<RatePrompt> create(Environment environment = {});
    ~RatePrompt();
    RatePrompt(const RatePrompt&) = delete;
    RatePrompt& operator=(const RatePrompt&) = delete;

    // ---- settings ----
    std::uint64_t usesUntilPrompt() const { return usesUntilPrompt_; }
    void setUsesUntilPrompt(std::uint64_t v) { usesUntilPrompt_ = v; }
    std::uint64_t eventsUntilPrompt() const { return eventsUntilPrompt_; }
    void setEventsUntilPrompt(std::uint64_t v) { eventsUntilPrompt_ = v; }
    float daysUntilPrompt() const { return daysUntilPrompt_; }
    void setDaysUntilPrompt(float v) { daysUntilPrompt_ = v; }
    float usesPerWeekForPrompt() const { return usesPerWeekForPrompt_; }
    void setUsesPerWeekForPrompt(float v) { usesPerWeekForPrompt_ = v; }
    float remindPeriod() const { return remindPeriod_; }
    void setRemindPeriod(float v) { remindPeriod_ = v; }
    bool promptAtLaunch() const { return promptAtLaunch_; }
    void setPromptAtLaunch(bool v) { promptAtLaunch_ = v; }
    bool onlyPromptIfLatestVersion() const { return onlyPromptIfLatestVersion_; }
    void setOnlyPromptIfLatestVersion(bool v) { onlyPromptIfLatestVersion_ = v; }
    bool promptForNewVersionIfUserRated() const { return promptForNewVersionIfUserRated_; }
    void setPromptForNewVersionIfUserRated(bool v) { promptForNewVersionIfUserRated_ = v; }
    bool useAllAvailableLanguages() const { return useAllAvailableLanguages_; }
    void setUseAllAvailableLanguages(bool v) { useAllAvailableLanguages_ = v; }
    // There is one kind of alert here; the setting is kept for callers that set it.
    bool useUIAlertControllerIfAvailable() const { return useUIAlertControllerIfAvailable_; }
    void setUseUIAlertControllerIfAvailable(bool v) { useUIAlertControllerIfAvailable_ = v; }
    bool verboseLogging() const { return verboseLogging_; }
    void setVerboseLogging(bool v) { verboseLogging_ = v; }
    bool previewMode() const { return previewMode_; }
    void setPreviewMode(bool v) { previewMode_ = v; }

    const std::string& appStoreCountry() const { return appStoreCountry_; }
    void setAppStoreCountry(std::string v) { appStoreCountry_ = std::move(v); }
    const std::string& applicationName() const { return applicationName_; }
    void setApplicationName(std::string v) { applicationName_ = std::move(v); }
    const std::string& applicationVersion() const { return applicationVersion_; }
    void setApplicationVersion(std::string v) { applicationVersion_ = std::move(v); }
    const std::string& applicationBundleID() const { return applicationBundleID_; }
    void setApplicationBundleID(std::string v) { applicationBundleID_ = std::move(v); }

    // The object's own store id, else the one stored under "RatePromptAppStoreID" (0 when none).
    std::uint64_t appStoreID() const;
    void setAppStoreID(std::uint64_t v) { appStoreID_ = v; }
    std::uint64_t appStoreGenreID() const { return appStoreGenreID_; }
    void setAppStoreGenreID(std::uint64_t v) { appStoreGenreID_ = v; }

    // Texts: a set text, else the localised one; every "%@" in the title and messages becomes the
    // application's name.
    std::string messageTitle();
    void setMessageTitle(std::optional<std::string> v) { messageTitle_ = std::move(v); }
    std::string message();
    void setMessage(std::optional<std::string> v) { message_ = std::move(v); }
    std::string updateMessage();
    void setUpdateMessage(std::optional<std::string> v) { updateMessage_ = std::move(v); }
    std::string cancelButtonLabel();
    void setCancelButtonLabel(std::optional<std::string> v) { cancelButtonLabel_ = std::move(v); }
    std::string rateButtonLabel();
    void setRateButtonLabel(std::optional<std::string> v) { rateButtonLabel_ = std::move(v); }
    std::string remindButtonLabel();
    void setRemindButtonLabel(std::optional<std::string> v) { remindButtonLabel_ = std::move(v); }

    // The ratings page: a custom one when set, else the store's page of appStoreID() (an
    // "itms-apps:" address, opened through https).
    std::string ratingsURL() const;
    void setRatingsURL(std::optional<std::string> v) { ratingsURL_ = std::move(v); }

    std::shared_ptr<RatePromptDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<RatePromptDelegate> d) { delegate_ = std::move(d); }

    // The lookup service ("https://itunes.apple.com" unless configured, see above).
    const std::string& storeLookupURL() const { return storeLookupURL_; }
    void setStoreLookupURL(std::string v) { storeLookupURL_ = std::move(v); }
    // How long one lookup may take (60 s).
    double lookupTimeoutSeconds() const { return lookupTimeoutSeconds_; }
    void setLookupTimeoutSeconds(double v) { lookupTimeoutSeconds_ = v; }

    void setAlertPresenter(std::shared_ptr<RatePromptAlertPresenter> p);
    void setLinkOpener(std::shared_ptr<RatePromptLinkOpener> o);
    void setApplicationStateSource(RatePromptApplicationStateSource s);

    // ---- stored state ----
    std::optional<double> firstUsed() const;  // seconds since 1970
    void setFirstUsed(std::optional<double> date);
    std::optional<double> lastReminded() const;
    void setLastReminded(std::optional<double> date);
    std::uint64_t usesCount() const;
    void setUsesCount(std::uint64_t count);
    std::uint64_t eventCount() const;
    void setEventCount(std::uint64_t count);
    float usesPerWeek() const;
    void setDeclinedThisVersion(bool declined);
    bool declinedAnyVersion() const;
    bool ratedThisVersion() const;
    void setRatedThisVersion(bool rated);
    bool ratedAnyVersion() const;

    // ---- run-time state ----
    bool alertVisible() const { return visibleAlert_.has_value(); }
    const std::optional<RatePromptAlert>& visibleAlert() const { return visibleAlert_; }
    bool checkingForPrompt() const { return checkingForPrompt_; }
    bool checkingForAppStoreID() const { return checkingForAppStoreID_; }
    // Lookups started whose outcome has not reached the main thread yet.
    int pendingLookups() const { return pendingLookups_; }

    // ---- operations (main thread) ----
    void logEvent(bool deferPrompt);
    void promptIfAllCriteriaMet();
    void promptIfNetworkAvailable();
    bool shouldPromptForRating();
    void promptForRating();
    void openRatingsPageInAppStore();
    void rate();
    void declineThisVersion();
    void remindLater();
    // The text of `key` from the "RatePrompt" resource bundle (the main bundle's own strings win),
    // else `defaultText`.
    std::string localizedStringForKey(const std::string& key, const std::string& defaultText);

    // The launch handling and the return to the foreground.
    void applicationLaunched();
    void applicationWillEnterForeground();
    // The alert's answer (the presenter's completion calls this).
    void didDismissAlert(int buttonIndex);

    // ---- the store lookup ----
    // The lookup's address for the current settings.
    std::string lookupURL() const;
    // Starts a lookup on the background queue.
    void checkForConnectivityInBackground();
    // One lookup, on the calling thread: the request, the answer and what it means.
    static RatePromptLookupResult checkForConnectivity(const RatePromptLookupRequest& request);
    // What an answer means (no network).
    static RatePromptLookupResult interpretLookupResponse(const RatePromptLookupRequest& request,
                                                          const platform::HttpResult& result);

    // ---- helpers ----
    // The store country of a locale ("de_DE" -> "DE"; "es_150" -> "eu"; none -> "us"; "GI" -> "GB").
    static std::string appStoreCountryForLocale(const std::string& localeIdentifier);
    // Versions compared with digit runs as numbers: <0, 0, >0.
    static int compareVersions(const std::string& a, const std::string& b);
    // The https address under which a store link opens on this platform ("itms-apps:" and
    // "itms:" become "https:"; other links stay as they are).
    static std::string storeLinkForOpening(const std::string& url);

  private:
    explicit RatePrompt(Environment environment);
    void start();

    platform::UserDefaults& defaults() const;
    double now() const;
    void log(const std::string& line) const;  // only when verbose
    RatePromptLookupRequest makeLookupRequest() const;
    void lookupFinished(const RatePromptLookupResult& result);
    void connectionSucceeded();
    void connectionError(const std::optional<platform::Error>& error);
    void lookupEndedWithoutAppStoreID();
    void reportCannotOpen(const std::string& url);
    // The desktop's opener, telling this prompt when a store page fails to open after it started.
    std::shared_ptr<RatePromptLinkOpener> systemLinkOpener();
    // The opener of `url` failed after it was started: as when it could not be opened at all.
    void openFailedLater(const std::string& url);
    void restoreRatedVersionAfterFailedAttempt();
    std::string withApplicationName(std::string text) const;
    void post(const char* name, platform::ValueMap userInfo = {});
    void resetCounters();
    std::optional<double> dateForKey(const char* key) const;
    void setDate(const char* key, std::optional<double> date);

    Environment env_;
    platform::UserDefaults* defaults_ = nullptr;
    std::uint64_t foregroundObserver_ = 0;
    RatePromptApplicationState trackedState_ = RatePromptApplicationState::Active;
    std::uint64_t stateObservers_[3] = {0, 0, 0};

    std::uint64_t usesUntilPrompt_ = 10;
    std::uint64_t eventsUntilPrompt_ = 10;
    float daysUntilPrompt_ = 10.0f;
    float usesPerWeekForPrompt_ = 0.0f;
    float remindPeriod_ = 1.0f;
    bool promptAtLaunch_ = true;
    bool onlyPromptIfLatestVersion_ = true;
    bool promptForNewVersionIfUserRated_ = false;
    bool useAllAvailableLanguages_ = true;
    bool useUIAlertControllerIfAvailable_ = false;
    bool verboseLogging_ = false;
    bool previewMode_ = false;
    std::string appStoreCountry_;
    std::string applicationName_;
    std::string applicationVersion_;
    std::string applicationBundleID_;
    std::uint64_t appStoreID_ = 0;
    std::uint64_t appStoreGenreID_ = 0;
    std::optional<std::string> messageTitle_, message_, updateMessage_, cancelButtonLabel_,
        rateButtonLabel_, remindButtonLabel_;
    std::optional<std::string> ratingsURL_;
    std::weak_ptr<RatePromptDelegate> delegate_;
    std::string storeLookupURL_;
    double lookupTimeoutSeconds_ = 60;

    std::optional<RatePromptAlert> visibleAlert_;
    bool checkingForPrompt_ = false;
    bool checkingForAppStoreID_ = false;
    int pendingLookups_ = 0;
    // While "Rate It Now" waits for the page to open: what "RatePromptRatedVersionChecked" held
    // before, put back when the page cannot be opened, so the user is asked again later.
    std::optional<platform::Value> ratedVersionBeforeAttempt_;
    // The ratings page last handed to the opener and the rated version before that attempt.
    std::optional<std::pair<std::string, platform::Value>> openedPage_;

    // The strings chosen once: the resource bundle's table (empty when there is none).
    bool stringsLoaded_ = false;
    std::optional<std::map<std::string, std::string>> bundleStrings_;
};
