/*
 * Decides when to ask the user for a rating, shows the alert and opens the store page. Launches,
 * returns from the background and logged events raise stored counters; once these pass the rules,
 * a store lookup runs on a background queue and posts its result to the main loop. There two
 * flags, checkingForPrompt_ and checkingForAppStoreID_, tell whether the answer leads to the
 * alert, to the ratings page or to nothing more. The button pressed stores a rated, declined or
 * reminded mark, which the rules read the next time.
 */
#include "settings/rate_prompt.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/json.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/system/system_info.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kSecondsPerWeek = 604800.0;

// %g drops trailing zeros, so a period of 10 days is logged as "10" and half a day as "0.5".
std::string formatG(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (what.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Continues behind the inserted text; a replacement that itself holds the pattern is
        // therefore not replaced again.
        pos += with.size();
    }
    return text;
}

// Plain range tests, because the C library's isalpha depends on the process locale and is
// undefined for negative char values.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Everything but unreserved characters is percent-encoded.
std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that the shift and the mask below give indexes from 0 to
    // 15. The two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (isAsciiLetter(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The leading number of a version text read as a float, as the platform's string objects do
// ("6.1.0-18-amd64" -> 6.1); 0 when there is none. Locale-free.
double leadingFloat(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    double value = 0;
    // Tells whether a digit was seen on either side of the point: ".5" gives 0.5, while "." alone
    // counts as no number.
    bool any = false;
    while (i < text.size() && isDigit(text[i])) {
        value = value * 10 + (text[i] - '0');
        any = true;
        ++i;
    }
    // Only the first point is taken. "6.1.0" gives 6, then adds 1 * 0.1, and the second point ends
    // the digits.
    if (i < text.size() && text[i] == '.') {
        ++i;
        double scale = 0.1;
        while (i < text.size() && isDigit(text[i])) {
            value += (text[i] - '0') * scale;
            scale /= 10;
            any = true;
            ++i;
        }
    }
    return any ? value : 0;
}

// A whole, non-negative number from a JSON value that must be one.
std::optional<std::uint64_t> wholeNumber(const platform::Value& v) {
    // Integers are handled apart from reals, so a large id keeps all its digits instead of passing
    // through a double.
    if (v.isInteger()) {
        if (v.asInteger() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v.asInteger());
    }
    if (v.isReal()) {
        double d = v.asDouble();
        // The limit lies a little below 2^64, since casting a double outside the target's range is
        // undefined. 6014.0 is accepted; 6014.5, -1.0 and infinity are not.
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 1.8e19) return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// Gives every answer of the wrong shape the same domain and code, so that only the text tells them
// apart.
platform::Error malformedAnswer(const std::string& what) {
    return platform::Error("JSON", 3840, "The App Store's answer is malformed: " + what);
}

// nullopt means the file could not be read, which lets the caller try another table.
std::optional<std::map<std::string, std::string>> readStringsTable(const fs::path& file) {
    std::optional<std::string> text = platform::readWholeFile(file);
    if (!text) return std::nullopt;
    return platform::parseStringsFile(*text);
}

// Takes the flag as an argument because the lookup code runs without an object, on a background
// thread, and has only the request's copy of the setting.
void verboseLog(bool verbose, const std::string& line) {
    if (verbose) platform::logLine(line);
}

}  // namespace

// ---- services ----

bool RatePromptLogAlertPresenter::present(const RatePromptAlert& alert, Completion) {
    std::string line = "RatePrompt has no window to show the alert \"" + alert.title + "\": " + alert.message;
    for (const auto& b : alert.buttonTitles) line += " [" + b + "]";
    platform::logLine(line);
    // Says that nothing was shown: promptForRating then forgets the alert and reports no prompt.
    // The completion is never called.
    return false;
}

bool RatePromptSystemLinkOpener::open(const std::string& url) {
    if (!failedLater_) return platform::openURL(url);
    // The callback owns copies of the handler and the link, since it may run after open has
    // returned and the caller's string is gone.
    return platform::openURL(url, [failed = failedLater_, url] { failed(url); });
}

// ---- making the object ----

std::shared_ptr<RatePrompt> RatePrompt::sharedInstance() {
    static std::once_flag once;
    // Held by a static pointer, so the shared object lives until the process ends. call_once makes
    // concurrent first calls wait for one creation.
    static std::shared_ptr<RatePrompt> instance;
    std::call_once(once, [] { instance = create(); });
    return instance;
}

void RatePrompt::load() {
    // Leaves the making of the object to a later turn of the main loop instead of doing it within
    // this call.
    platform::MainLoop::main().post([] { sharedInstance(); });
}

// The work is split in two because weak_from_this gives an empty pointer until a shared_ptr owns
// the object. The link opener and the observers both capture that weak pointer, so they are set up
// after construction, not in the constructor.
std::shared_ptr<RatePrompt> RatePrompt::create(Environment environment) {
    std::shared_ptr<RatePrompt> prompt(new RatePrompt(std::move(environment)));
    if (!prompt->env_.opener) prompt->env_.opener = prompt->systemLinkOpener();
    prompt->start();
    return prompt;
}

// Fills in the missing services and reads the application's identity from the bundle. Nothing is
// registered or stored here; start does that.
RatePrompt::RatePrompt(Environment environment) : env_(std::move(environment)) {
    if (!env_.alerts) env_.alerts = std::make_shared<RatePromptLogAlertPresenter>();
    // After this line env_.now can be called without a test, which now() relies on.
    if (!env_.now) env_.now = [] { return platform::wallTimeSeconds(); };

    appStoreCountry_ = appStoreCountryForLocale(env_.localeIdentifier ? *env_.localeIdentifier
                                                                      : platform::localeIdentifier());
    const platform::Bundle& bundle = platform::Bundle::main();
    applicationName_ = bundle.objectForInfoDictionaryKey("CFBundleDisplayName").asString();
    // The display name is preferred and the bundle name is the fallback; the result replaces "%@"
    // in the texts.
    if (applicationName_.empty()) applicationName_ = bundle.objectForInfoDictionaryKey("CFBundleName").asString();
    // This text is what the rated, declined and last-used marks store and compare, so a change in
    // its form looks like a new version.
    applicationVersion_ = bundle.shortVersion();
    if (applicationVersion_.empty()) applicationVersion_ = bundle.version();
    applicationBundleID_ = bundle.bundleIdentifier();

    storeLookupURL_ = kRatePromptDefaultLookupURL;
    // The environment variable wins over the bundle's entry, and both win over the default. A
    // variable that is set but empty counts as not set.
    if (const char* env = std::getenv("DUDIR_STORE_LOOKUP_URL"); env && *env) {
        storeLookupURL_ = env;
    } else {
        const platform::Value& v = bundle.objectForInfoDictionaryKey("RatePromptStoreLookupURL");
        if (v.isText() && !v.text().empty()) storeLookupURL_ = v.text();
    }
}

void RatePrompt::start() {
    // The observers hold only a weak pointer, so a registration does not keep the object alive and
    // a late notification finds nothing to call.
    std::weak_ptr<RatePrompt> weak = weak_from_this();
    auto& center = platform::NotificationCenter::defaultCenter();
    foregroundObserver_ = center.addObserver(platform::kWillEnterForegroundNotification, weak,
                                             [weak](const platform::Notification&) {
                                                 if (auto self = weak.lock()) self->applicationWillEnterForeground();
                                             });
    // Until the application gives its state, follow it from the life-cycle notifications: the state
    // is still "background" when the will-enter-foreground notification arrives.
    struct Step {
        const char* name;
        RatePromptApplicationState state;
    };
    const Step steps[3] = {{platform::kDidEnterBackgroundNotification, RatePromptApplicationState::Background},
                           {platform::kWillResignActiveNotification, RatePromptApplicationState::Inactive},
                           {platform::kDidBecomeActiveNotification, RatePromptApplicationState::Active}};
    for (int i = 0; i < 3; ++i) {
        // Copied into a local because the callback outlives the steps array.
        RatePromptApplicationState state = steps[i].state;
        stateObservers_[i] = center.addObserver(steps[i].name, weak, [weak, state](const platform::Notification&) {
            if (auto self = weak.lock()) {
                // Resigning active never moves a background application back to inactive.
                if (state == RatePromptApplicationState::Inactive &&
                    self->trackedState_ == RatePromptApplicationState::Background)
                    return;
                self->trackedState_ = state;
            }
        });
    }
    // Posted, not called: code that creates the object on the main loop can still set the
    // delegate, the texts and the limits in the same turn, before the launch is counted.
    platform::MainLoop::main().post([weak] {
        if (auto self = weak.lock()) self->applicationLaunched();
    });
}

// Tokens that were never given, as when start has not run, are skipped.
RatePrompt::~RatePrompt() {
    auto& center = platform::NotificationCenter::defaultCenter();
    if (foregroundObserver_) center.removeObserver(foregroundObserver_);
    for (auto token : stateObservers_)
        if (token) center.removeObserver(token);
}

void RatePrompt::setAlertPresenter(std::shared_ptr<RatePromptAlertPresenter> p) {
    // A null presenter brings the logging one back, so env_.alerts is never null when an alert is
    // presented.
    env_.alerts = p ? std::move(p) : std::make_shared<RatePromptLogAlertPresenter>();
}

void RatePrompt::setLinkOpener(std::shared_ptr<RatePromptLinkOpener> o) {
    // Null restores the system opener, together with its report of late failures.
    env_.opener = o ? std::move(o) : systemLinkOpener();
}

std::shared_ptr<RatePromptLinkOpener> RatePrompt::systemLinkOpener() {
    // The prompt owns the opener through env_, so a strong pointer here would form a cycle and
    // neither object would ever be freed.
    return std::make_shared<RatePromptSystemLinkOpener>([weak = weak_from_this()](const std::string& url) {
        if (auto prompt = weak.lock()) prompt->openFailedLater(url);
    });
}

void RatePrompt::setApplicationStateSource(RatePromptApplicationStateSource s) {
    env_.applicationState = std::move(s);
}

platform::UserDefaults& RatePrompt::defaults() const {
    return env_.defaults ? *env_.defaults : platform::UserDefaults::standard();
}

double RatePrompt::now() const { return env_.now(); }

void RatePrompt::log(const std::string& line) const { verboseLog(verboseLogging_, line); }

// ---- settings with logic ----

std::uint64_t RatePrompt::appStoreID() const {
    // An id held in memory wins over the stored one, which an earlier run may have learnt from the
    // store. 0 means "no id" throughout, and a negative stored number is read as that.
    if (appStoreID_ != 0) return appStoreID_;
    std::int64_t stored = defaults().integerForKey(kRatePromptAppStoreIDKey);
    return stored > 0 ? static_cast<std::uint64_t>(stored) : 0;
}

std::string RatePrompt::withApplicationName(std::string text) const {
    // For an application named "Tuner", "Rate %@" becomes "Rate Tuner". Custom titles and messages
    // pass through here too and may hold the same mark.
    return replaceAll(std::move(text), "%@", applicationName_);
}

std::string RatePrompt::messageTitle() {
    return withApplicationName(messageTitle_ ? *messageTitle_
                                             : localizedStringForKey("RatePromptMessageTitle", "Rate %@"));
}

std::string RatePrompt::message() {
    // A custom message goes before the genre test. Without one, the wording may change during a
    // run, because the genre can arrive with a lookup's answer.
    if (message_) return withApplicationName(*message_);
    if (appStoreGenreID_ == kRatePromptAppStoreGameGenreID)
        return withApplicationName(localizedStringForKey(
            "RatePromptGameMessage",
            "If you enjoy playing %@, would you mind taking a moment to rate it? It won\u2019t take more than a "
            "minute. Thanks for your support!"));
    return withApplicationName(localizedStringForKey(
        "RatePromptAppMessage",
        "If you enjoy using %@, would you mind taking a moment to rate it? It won\u2019t take more than a "
        "minute. Thanks for your support!"));
}

std::string RatePrompt::updateMessage() {
    if (updateMessage_) return withApplicationName(*updateMessage_);
    // Falls back to message(), so a custom message also serves updates when neither a custom nor a
    // translated update text exists.
    return withApplicationName(localizedStringForKey("RatePromptUpdateMessage", message()));
}

std::string RatePrompt::cancelButtonLabel() {
    // The label is optional, so one set to an empty text differs from one not set: the empty one
    // is kept, and promptForRating then leaves the button out.
    return cancelButtonLabel_ ? *cancelButtonLabel_ : localizedStringForKey("RatePromptCancelButton", "No, Thanks");
}

std::string RatePrompt::rateButtonLabel() {
    return rateButtonLabel_ ? *rateButtonLabel_ : localizedStringForKey("RatePromptRateButton", "Rate It Now");
}

std::string RatePrompt::remindButtonLabel() {
    return remindButtonLabel_ ? *remindButtonLabel_
                              : localizedStringForKey("RatePromptRemindButton", "Remind Me Later");
}

std::string RatePrompt::ratingsURL() const {
    if (ratingsURL_) return *ratingsURL_;
    std::uint64_t id = appStoreID();
    // Only logged: the link is still built, with id 0. openRatingsPageInAppStore avoids that case
    // by looking up the id first.
    if (id == 0)
        log("RatePrompt could not find the App Store ID for this application. If the application is not intended "
            "for App Store release then you must specify a custom ratingsURL.");
    std::string idText = std::to_string(id);
    double version = leadingFloat(env_.systemVersion ? *env_.systemVersion : platform::systemVersion());
    std::string url = std::string("itms-apps://") + kRatePromptAppStoreHost;
    // "7.0.4" reads as 7.0 and gets the application's page, while "6.1" and "7.1" get the list of
    // reviews.
    if (version >= 7.0 && version < 7.1) return url + "/app/id" + idText;
    return url + "/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&id=" + idText +
           "&pageNumber=0&sortOrdering=2&mt=8";
}

std::string RatePrompt::localizedStringForKey(const std::string& key, const std::string& defaultText) {
    if (!stringsLoaded_) {
        // Set before the reading, so a missing folder or table is not searched for again with each
        // text.
        stringsLoaded_ = true;
        // The resource bundle "RatePrompt" of type "bundle": a folder beside the main bundle's resources.
        std::error_code ec;
        std::optional<fs::path> resources = platform::Bundle::main().bundlePath() / "RatePrompt.bundle";
        if (!fs::is_directory(*resources, ec)) resources.reset();
        if (resources) {
            fs::path folder = *resources;
            if (useAllAvailableLanguages_) {
                std::string language = platform::preferredLanguage();
                if (language.empty()) language = "en";
                // The full tag is tried first, then the part before its first dash: "pt-BR" looks
                // for pt-BR.lproj and then pt.lproj. If neither exists, the folder stays the
                // resource bundle itself.
                if (!fs::is_directory(*resources / (language + ".lproj"), ec)) {
                    auto dash = language.find('-');
                    if (dash != std::string::npos) language.resize(dash);
                }
                if (fs::is_directory(*resources / (language + ".lproj"), ec))
                    folder = *resources / (language + ".lproj");
            }
            bundleStrings_ = readStringsTable(folder / "Localizable.strings");
            // The resource bundle itself answers with its development language's table.
            if (!bundleStrings_) bundleStrings_ = readStringsTable(*resources / "en.lproj" / "Localizable.strings");
        }
    }
    // Three sources in rising order of weight: the caller's default, the resource bundle's table,
    // and the application's own translation.
    std::string text = defaultText;
    if (bundleStrings_) {
        auto it = bundleStrings_->find(key);
        if (it != bundleStrings_->end()) text = it->second;
    }
    std::string own = platform::localized(key);
    // An answer equal to the key is taken to mean that the application has no translation.
    if (own != key) text = own;
    return text;
}

// ---- stored state ----

std::optional<double> RatePrompt::dateForKey(const char* key) const {
    platform::Value v = defaults().objectForKey(key);
    // A plain number is accepted as seconds since 1970, the unit of now(). A value of any other
    // type counts as no date.
    if (v.isDate() || v.isNumber()) return v.isDate() ? v.asDate().secondsSince1970 : v.asDouble();
    return std::nullopt;
}

void RatePrompt::setDate(const char* key, std::optional<double> date) {
    // No date removes the key, so dateForKey answers nullopt again instead of some default day.
    if (date)
        defaults().setObject(key, platform::Value::date(*date));
    else
        defaults().removeObject(key);
    defaults().synchronize();
}

std::optional<double> RatePrompt::firstUsed() const { return dateForKey(kRatePromptFirstUsedKey); }
void RatePrompt::setFirstUsed(std::optional<double> date) { setDate(kRatePromptFirstUsedKey, date); }
std::optional<double> RatePrompt::lastReminded() const { return dateForKey(kRatePromptLastRemindedKey); }
void RatePrompt::setLastReminded(std::optional<double> date) { setDate(kRatePromptLastRemindedKey, date); }

std::uint64_t RatePrompt::usesCount() const {
    auto n = defaults().integerForKey(kRatePromptUseCountKey);
    // A negative stored count reads as 0; cast directly it would become a huge number and pass
    // every limit.
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

void RatePrompt::setUsesCount(std::uint64_t count) {
    defaults().setInteger(kRatePromptUseCountKey, static_cast<std::int64_t>(count));
    defaults().synchronize();
}

std::uint64_t RatePrompt::eventCount() const {
    auto n = defaults().integerForKey(kRatePromptEventCountKey);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

void RatePrompt::setEventCount(std::uint64_t count) {
    defaults().setInteger(kRatePromptEventCountKey, static_cast<std::int64_t>(count));
    defaults().synchronize();
}

float RatePrompt::usesPerWeek() const {
    double first = firstUsed().value_or(now());
    double weeks = (now() - first) / kSecondsPerWeek;
    double uses = static_cast<double>(usesCount());
    // With the first use at this moment, or later after the clock was set back, there is no span
    // to divide by. Any use then counts as an infinite rate, which passes the weekly rule.
    // Otherwise 10 uses in 14 days give 5 a week.
    if (weeks <= 0) return uses > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    return static_cast<float>(uses / weeks);
}

// The version is stored, but the rules ask declinedAnyVersion, so a refusal holds for later
// versions too until the key is removed. resetCounters does not touch it.
void RatePrompt::setDeclinedThisVersion(bool declined) {
    if (declined)
        defaults().setString(kRatePromptDeclinedVersionKey, applicationVersion_);
    else
        defaults().removeObject(kRatePromptDeclinedVersionKey);
    defaults().synchronize();
}

bool RatePrompt::declinedAnyVersion() const {
    return !defaults().stringForKey(kRatePromptDeclinedVersionKey).value_or("").empty();
}

bool RatePrompt::ratedThisVersion() const {
    // An exact text comparison: "2.0" and "2.0.0" are different versions here.
    return defaults().stringForKey(kRatePromptRatedVersionKey).value_or("") == applicationVersion_;
}

void RatePrompt::setRatedThisVersion(bool rated) {
    if (rated)
        defaults().setString(kRatePromptRatedVersionKey, applicationVersion_);
    else
        defaults().removeObject(kRatePromptRatedVersionKey);
    // Taking the mark back removes the key, so ratedAnyVersion becomes false as well, even if the
    // mark came from an older version.
    defaults().synchronize();
}

bool RatePrompt::ratedAnyVersion() const {
    return !defaults().stringForKey(kRatePromptRatedVersionKey).value_or("").empty();
}

void RatePrompt::resetCounters() {
    auto& d = defaults();
    // Starts the waiting period anew from now. The rated and declined marks and the stored id are
    // left alone, since they hold the user's answers and the store's, not usage.
    d.setObject(kRatePromptFirstUsedKey, platform::Value::date(now()));
    d.setInteger(kRatePromptUseCountKey, 0);
    d.setInteger(kRatePromptEventCountKey, 0);
    d.removeObject(kRatePromptLastRemindedKey);
    d.synchronize();
}

// ---- notifications and hooks ----

void RatePrompt::post(const char* name, platform::ValueMap userInfo) {
    platform::NotificationCenter::defaultCenter().post(name, std::move(userInfo));
}

// ---- launch and foreground ----

void RatePrompt::applicationLaunched() {
    auto& d = defaults();
    std::optional<double> first = firstUsed();
    std::optional<std::string> lastVersion = d.stringForKey(kRatePromptLastVersionUsedKey);
    // True on the first launch, after a version change in either direction, and when one of the
    // two keys is missing.
    if (!first || !lastVersion || *lastVersion != applicationVersion_) {
        d.setString(kRatePromptLastVersionUsedKey, applicationVersion_);
        // A user who rated an older version starts from nothing, so the new version has to earn
        // its own prompt.
        if (!first || ratedAnyVersion()) {
            resetCounters();
        } else {
            // An unrated user keeps the counts, but the first use is moved up so that about one
            // day of waiting remains. With 10 days until the prompt the grace is 9 days: a first
            // use 40 days ago becomes 9 days ago, one 5 days ago stays.
            double grace = (static_cast<double>(daysUntilPrompt_) - 1) * kSecondsPerDay;
            if (now() - *first > grace) setFirstUsed(now() - grace);
        }
        if (auto del = delegate()) del->RatePromptDidDetectAppUpdate();
        post(kRatePromptDidDetectAppUpdate);
    }
    // Comes after a possible reset, so the launch itself counts as use number one.
    setUsesCount(usesCount() + 1);
    // No flag is set for this lookup, so it only learns the id and the genre and its failure is
    // not reported. A prompt starts a lookup of its own.
    checkForConnectivityInBackground();
    if (promptAtLaunch_) promptIfAllCriteriaMet();
}

void RatePrompt::applicationWillEnterForeground() {
    RatePromptApplicationState state = env_.applicationState ? env_.applicationState() : trackedState_;
    // Only a return from the background is a use; an application that was merely inactive is not
    // counted again.
    if (state != RatePromptApplicationState::Background) return;
    setUsesCount(usesCount() + 1);
    checkForConnectivityInBackground();
    if (promptAtLaunch_) promptIfAllCriteriaMet();
}

void RatePrompt::logEvent(bool deferPrompt) {
    setEventCount(eventCount() + 1);
    // A deferred event is only counted. It takes effect at the next launch, return from the
    // background or event that is not deferred.
    if (!deferPrompt) promptIfAllCriteriaMet();
}

// ---- rules ----

bool RatePrompt::shouldPromptForRating() {
    // Goes before all rules, so preview mode shows the prompt whatever is stored.
    if (previewMode_) {
        platform::logLine("RatePrompt preview mode is enabled - make sure you disable this for release");
        return true;
    }
    // The stored answers are tested before the usage limits, so the log names the user's own
    // decision when there is one.
    if (ratedThisVersion()) {
        log("RatePrompt did not prompt for rating because the user has already rated this version");
        return false;
    }
    if (ratedAnyVersion() && !promptForNewVersionIfUserRated_) {
        log("RatePrompt did not prompt for rating because the user has already rated this app, and "
            "promptForNewVersionIfUserRated is disabled");
        return false;
    }
    if (declinedAnyVersion()) {
        log("RatePrompt did not prompt for rating because the user has declined to rate the app");
        return false;
    }
    double t = now();
    // A missing first use counts as now, so any positive waiting period holds the prompt back.
    double first = firstUsed().value_or(t);
    if (t - first < static_cast<double>(daysUntilPrompt_) * kSecondsPerDay) {
        log("RatePrompt did not prompt for rating because the app was first used less than " +
            formatG(daysUntilPrompt_) + " days ago");
        return false;
    }
    // Either count is enough, since both must fall short to refuse. With limits of 10 and 10, 3
    // uses and 12 events pass.
    if (usesCount() < usesUntilPrompt_ && eventCount() < eventsUntilPrompt_) {
        log("RatePrompt did not prompt for rating because the app has only been used " +
            std::to_string(usesCount()) + " times and only " + std::to_string(eventCount()) +
            " events have been logged");
        return false;
    }
    float perWeek = usesPerWeek();
    if (perWeek < usesPerWeekForPrompt_) {
        log("RatePrompt did not prompt for rating because the app has only been used " + formatG(perWeek) +
            " times per week on average since it was installed");
        return false;
    }
    // A user who never asked for a reminder has no date here and passes.
    if (auto reminded = lastReminded();
        reminded && t - *reminded < static_cast<double>(remindPeriod_) * kSecondsPerDay) {
        log("RatePrompt did not prompt for rating because the user last asked to be reminded less than " +
            formatG(remindPeriod_) + " days ago");
        return false;
    }
    return true;
}

void RatePrompt::promptIfAllCriteriaMet() {
    if (shouldPromptForRating()) promptIfNetworkAvailable();
}

void RatePrompt::promptIfNetworkAvailable() {
    // One attempt at a time: while a lookup for the alert or for the id is awaited, a further
    // request is dropped, not queued.
    if (checkingForPrompt_ || checkingForAppStoreID_) return;
    // Set before the lookup starts, because the flag is how connectionSucceeded knows that the
    // answer should lead to an alert.
    checkingForPrompt_ = true;
    checkForConnectivityInBackground();
}

// ---- the store lookup ----

std::string RatePrompt::lookupURL() const {
    std::string base = storeLookupURL_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + "/" + percentEncode(appStoreCountry_) + "/lookup";
    // Uses the id in memory, not appStoreID(): when only a stored id exists, the store is still
    // asked by bundle id, and the answer can supply the id afresh.
    if (appStoreID_ != 0) return url + "?id=" + std::to_string(appStoreID_);
    return url + "?bundleId=" + percentEncode(applicationBundleID_);
}

RatePromptLookupRequest RatePrompt::makeLookupRequest() const {
    // A snapshot of the settings taken by the caller, so the background thread never reads members
    // that may change meanwhile.
    RatePromptLookupRequest r;
    r.url = lookupURL();
    r.applicationBundleID = applicationBundleID_;
    r.applicationVersion = applicationVersion_;
    r.ownAppStoreID = appStoreID_;
    r.appStoreGenreID = appStoreGenreID_;
    r.onlyPromptIfLatestVersion = onlyPromptIfLatestVersion_;
    r.previewMode = previewMode_;
    r.verboseLogging = verboseLogging_;
    r.timeoutSeconds = lookupTimeoutSeconds_;
    return r;
}

void RatePrompt::checkForConnectivityInBackground() {
    RatePromptLookupRequest request = makeLookupRequest();
    log("RatePrompt is checking " + request.url + " to retrieve the App Store details...");
    std::weak_ptr<RatePrompt> weak = weak_from_this();
    // Counts lookups on their way; the matching decrement is in the block posted back to the main
    // loop.
    ++pendingLookups_;
    platform::DispatchQueue::global(platform::DispatchQueue::Priority::Background)->async([request, weak] {
        // Works on the request alone, so the lookup can finish even if the prompt has been
        // destroyed; its result is then dropped.
        RatePromptLookupResult result = checkForConnectivity(request);
        // The whole outcome reaches the main thread in one block: the store id and genre are set
        // there, and nothing on this thread waits for the main thread.
        platform::MainLoop::main().post([weak, result] {
            if (auto self = weak.lock()) {
                // Lowered first, so that code called from lookupFinished does not see this lookup
                // as still running.
                --self->pendingLookups_;
                self->lookupFinished(result);
            }
        });
    });
}

RatePromptLookupResult RatePrompt::checkForConnectivity(const RatePromptLookupRequest& request) {
    platform::HttpRequest http;
    http.method = "GET";
    http.url = request.url;
    // The request holds up its thread, which is why this runs on the background queue.
    http.timeoutSeconds = request.timeoutSeconds;
    return interpretLookupResponse(request, platform::performHttpRequest(http));
}

RatePromptLookupResult RatePrompt::interpretLookupResponse(const RatePromptLookupRequest& request,
                                                           const platform::HttpResult& result) {
    RatePromptLookupResult out;
    // A response with another status wins over a transport error: with status 404 the user of the
    // result sees the server's 404. The third branch makes sure a failure never leaves without an
    // error.
    if (!result.response || result.response->statusCode != 200) {
        if (result.response) {
            long status = result.response->statusCode;
            out.error = platform::Error(kHTTPResponseErrorDomain, status,
                                        "The server returned a " + std::to_string(status) + " error");
        } else if (result.error) {
            out.error = result.error;
        } else {
            out.error = platform::Error(platform::kURLErrorDomain, platform::kURLErrorUnknown,
                                        "The lookup ended without an answer");
        }
        return out;
    }

    platform::Error parseError;
    std::optional<platform::Value> json = platform::jsonParse(result.response->body, &parseError);
    if (!json) {
        out.error = parseError;
        return out;
    }
    if (!json->isMap()) {
        out.error = malformedAnswer("not an object");
        return out;
    }
    // The application is the last element of "results" (no element: not found).
    const platform::Value* app = nullptr;
    // A missing or null "results" is treated as an empty list, but a value of another type is an
    // error.
    if (const platform::Value* results = json->find("results"); results && !results->isNull()) {
        if (!results->isArray()) {
            out.error = malformedAnswer("\"results\" is not a list");
            return out;
        }
        if (results->size() > 0) {
            app = &results->at(results->size() - 1);
            if (!app->isMap()) {
                out.error = malformedAnswer("the application's entry is not an object");
                return out;
            }
        }
    }
    const platform::Value* bundleId = app ? app->find("bundleId") : nullptr;
    // A null bundle id is treated as a missing one, so both end in the not-found branch.
    if (bundleId && bundleId->isNull()) bundleId = nullptr;

    if (!bundleId) {
        // Not being found is an error only when an id was given, because then the store should
        // know it. Without an id the result stays empty and lookupFinished ends the attempt
        // quietly; preview mode gets no error either.
        if (request.ownAppStoreID != 0) {
            verboseLog(request.verboseLogging,
                       "RatePrompt could not find this application on iTunes. If your app is not intended for App "
                       "Store release then you must specify a custom ratingsURL. If this is the first release of "
                       "your application then it's not a problem that it cannot be found on the store yet");
            if (!request.previewMode)
                out.error = platform::Error(kRatePromptErrorDomain, kRatePromptErrorApplicationNotFoundOnAppStore,
                                            "The application could not be found on the App Store.");
        } else {
            verboseLog(request.verboseLogging,
                       "RatePrompt could not find your app on iTunes. If your app is not yet on the store or is not "
                       "intended for App Store release then don't worry about this");
        }
        return out;
    }
    if (!bundleId->isText()) {
        out.error = malformedAnswer("\"bundleId\" is not text");
        return out;
    }
    // Stops before the id or genre is read, so nothing is learnt from another application's entry.
    if (bundleId->text() != request.applicationBundleID) {
        verboseLog(request.verboseLogging, "RatePrompt found that the application bundle ID (" +
                                               request.applicationBundleID +
                                               ") does not match the bundle ID of the app found on iTunes (" +
                                               bundleId->text() + ") with the specified App Store ID (" +
                                               std::to_string(request.ownAppStoreID) + ")");
        out.error = platform::Error(kRatePromptErrorDomain, kRatePromptErrorBundleIdDoesNotMatchAppStore,
                                    "Application bundle ID does not match expected value of " + bundleId->text());
        return out;
    }

    // The same application: check every field that is read before anything is learnt from it.
    std::optional<std::uint64_t> genre, track;
    // A genre that is already known is not read at all, so a bad value there cannot fail the
    // answer. The id below follows the same rule.
    if (request.appStoreGenreID == 0) {
        if (const platform::Value* v = app->find("primaryGenreId"); v && !v->isNull()) {
            genre = wholeNumber(*v);
            if (!genre) {
                out.error = malformedAnswer("\"primaryGenreId\" is not a whole number");
                return out;
            }
        }
    }
    if (request.ownAppStoreID == 0) {
        if (const platform::Value* v = app->find("trackId"); v && !v->isNull()) {
            track = wholeNumber(*v);
            // 0 is refused because it stands for "no id" everywhere else.
            if (!track || *track == 0) {
                out.error = malformedAnswer("\"trackId\" is not a store id");
                return out;
            }
        }
    }
    std::optional<std::string> storeVersion;
    // Preview mode skips the version rule, so that the prompt can be tried from an outdated build.
    bool checkVersion = request.onlyPromptIfLatestVersion && !request.previewMode;
    if (checkVersion) {
        if (const platform::Value* v = app->find("version"); v && !v->isNull()) {
            if (!v->isText()) {
                out.error = malformedAnswer("\"version\" is not text");
                return out;
            }
            storeVersion = v->text();
        }
    }

    // A genre of 0 is valid but means unknown, so it is not passed on.
    if (genre && *genre != 0) out.appStoreGenreID = genre;
    if (track) {
        out.appStoreID = track;
        verboseLog(request.verboseLogging,
                   "RatePrompt found the app on iTunes. The App Store ID is " + std::to_string(*track));
    }
    // Store version 1.10 against an installed 1.9 is an error, while an installed version newer
    // than the store's passes. The id and genre set above travel with the error and are still
    // kept.
    if (storeVersion && compareVersions(*storeVersion, request.applicationVersion) > 0) {
        verboseLog(request.verboseLogging, "RatePrompt found that the installed application version (" +
                                               request.applicationVersion +
                                               ") is not the latest version on the App Store, which is " +
                                               *storeVersion);
        out.error = platform::Error(kRatePromptErrorDomain, kRatePromptErrorApplicationIsNotLatestVersion,
                                    "Installed app is not the latest version available");
    }
    return out;
}

void RatePrompt::lookupFinished(const RatePromptLookupResult& result) {
    // Fills only what is still 0: the values may have been set while the lookup was running, and
    // the newer setting must win.
    if (result.appStoreGenreID && appStoreGenreID_ == 0) appStoreGenreID_ = *result.appStoreGenreID;
    if (result.appStoreID && appStoreID_ == 0) {
        appStoreID_ = *result.appStoreID;
        // Stored so that a later run has the id before any lookup, through appStoreID().
        defaults().setInteger(kRatePromptAppStoreIDKey, static_cast<std::int64_t>(appStoreID_));
        defaults().synchronize();
    }
    std::optional<platform::Error> error = result.error;
    // This one error is set aside when the id is in memory, and the attempt goes on as if the
    // lookup had succeeded.
    if (error && error->domain == "NSPOSIXErrorDomain" && error->code == 1 && appStoreID_ != 0) error.reset();
    if (error) {
        connectionError(error);
    } else if (appStoreID() != 0 || previewMode_) {
        connectionSucceeded();
    } else {
        lookupEndedWithoutAppStoreID();
    }
}

void RatePrompt::connectionSucceeded() {
    // Tested first because the user has already chosen to rate: if both flags are set, the page is
    // opened and no alert follows.
    if (checkingForAppStoreID_) {
        // Without an id (preview mode) and without a custom page there is nothing to open; asking
        // the store again would only repeat this answer.
        if (!ratingsURL_ && appStoreID() == 0) {
            lookupEndedWithoutAppStoreID();
            return;
        }
        // Cleared before the page is opened, so the attempt is over by the time the opener or the
        // delegate runs.
        checkingForPrompt_ = false;
        checkingForAppStoreID_ = false;
        openRatingsPageInAppStore();
    } else if (checkingForPrompt_) {
        checkingForPrompt_ = false;
        if (auto del = delegate()) {
            std::optional<bool> answer = del->RatePromptShouldPromptForRating();
            // No answer from the delegate means no objection; only an explicit false stops the
            // alert.
            if (answer && !*answer) {
                log("RatePrompt did not display the rating prompt because the RatePromptShouldPromptForRating "
                    "delegate method returned NO");
                return;
            }
        }
        promptForRating();
    }
}

void RatePrompt::connectionError(const std::optional<platform::Error>& error) {
    // With no flag set, this was a lookup that only gathers details, and its failure concerns
    // nobody.
    if (!checkingForPrompt_ && !checkingForAppStoreID_) return;
    // Remembered because the flags are cleared before the delegate hears of the failure. The rated
    // mark is taken back only if the user had pressed the rate button.
    bool wasFetchingID = checkingForAppStoreID_;
    checkingForPrompt_ = false;
    checkingForAppStoreID_ = false;
    if (wasFetchingID) restoreRatedVersionAfterFailedAttempt();
    if (error)
        platform::logLine("RatePrompt rating process failed because: " + error->text);
    else
        platform::logLine("RatePrompt rating process failed because an unknown error occured");
    // The delegate takes an error by reference, so an empty one stands in when none is known. The
    // notification then carries no details.
    platform::Error reported = error.value_or(platform::Error());
    if (auto del = delegate()) del->RatePromptCouldNotConnectToAppStore(reported);
    platform::ValueMap info;
    if (error) {
        info["domain"] = platform::Value(error->domain);
        info["code"] = platform::Value(static_cast<std::int64_t>(error->code));
        info["description"] = platform::Value(error->text);
    }
    post(kRatePromptCouldNotConnectToAppStore, std::move(info));
}

void RatePrompt::lookupEndedWithoutAppStoreID() {
    // The lookup is over: a later use may try again.
    if (checkingForAppStoreID_) restoreRatedVersionAfterFailedAttempt();
    checkingForPrompt_ = false;
    checkingForAppStoreID_ = false;
}

// ---- the alert ----

void RatePrompt::promptForRating() {
    // One rating alert at a time; visibleAlert_ is cleared on dismissal or when nothing could be
    // shown.
    if (visibleAlert_) return;
    RatePromptAlert alert;
    alert.title = messageTitle();
    // Someone who rated an earlier version gets the update text.
    alert.message = ratedAnyVersion() ? updateMessage() : message();
    // The order is what didDismissAlert relies on: rate is 0, cancel follows if it has a label,
    // remind comes last. With an empty cancel label, remind moves from 2 to 1.
    alert.buttonTitles.push_back(rateButtonLabel());
    std::string cancel = cancelButtonLabel();
    if (!cancel.empty()) {
        alert.cancelButtonIndex = static_cast<int>(alert.buttonTitles.size());
        alert.buttonTitles.push_back(cancel);
    }
    std::string remind = remindButtonLabel();
    if (!remind.empty()) alert.buttonTitles.push_back(remind);

    // Kept as shown, so a label changed while the alert is open does not alter what a button index
    // means.
    visibleAlert_ = alert;
    std::weak_ptr<RatePrompt> weak = weak_from_this();
    bool shown = env_.alerts->present(alert, [weak](int index) {
        // Posted, so a presenter that answers from within present does not run the answer before
        // the prompt has been reported.
        platform::MainLoop::main().post([weak, index] {
            if (auto self = weak.lock()) self->didDismissAlert(index);
        });
    });
    if (!shown) {
        // Without this, the test at the top would block every later prompt.
        visibleAlert_.reset();
        return;
    }
    if (auto del = delegate()) del->RatePromptDidPromptForRating();
    post(kRatePromptDidPromptForRating);
}

void RatePrompt::didDismissAlert(int buttonIndex) {
    // The buttons as the alert had them (or as they would be now, when no alert is on screen).
    int cancelIndex = -1, remindIndex = -1;
    if (visibleAlert_) {
        cancelIndex = visibleAlert_->cancelButtonIndex;
        // The place behind the cancel button, or behind the rate button when there is none. It is
        // the remind button only if the alert has that many buttons.
        int next = cancelIndex >= 0 ? 2 : 1;
        if (static_cast<int>(visibleAlert_->buttonTitles.size()) > next) remindIndex = next;
    } else {
        bool hasCancel = !cancelButtonLabel().empty();
        cancelIndex = hasCancel ? 1 : -1;
        if (!remindButtonLabel().empty()) remindIndex = hasCancel ? 2 : 1;
    }
    // Cleared before the action runs, so code called from it may show a new prompt.
    visibleAlert_.reset();
    if (buttonIndex == 0)
        rate();
    else if (buttonIndex == cancelIndex)
        declineThisVersion();
    else if (buttonIndex == remindIndex)
        remindLater();
}

void RatePrompt::rate() {
    // Saved before the next line overwrites it, so that a page that fails to open can give the old
    // mark back.
    ratedVersionBeforeAttempt_ = defaults().objectForKey(kRatePromptRatedVersionKey);
    // The press itself counts as a rating, since nothing here learns whether the user really
    // writes one.
    setRatedThisVersion(true);
    auto del = delegate();
    if (del) del->RatePromptUserDidAttemptToRateApp();
    post(kRatePromptUserDidAttemptToRateApp);
    if (del) {
        std::optional<bool> answer = del->RatePromptShouldOpenAppStore();
        if (answer && !*answer) {
            // The delegate refused the store page, so nothing can fail any more: the rated mark
            // stays and the saved one is dropped.
            ratedVersionBeforeAttempt_.reset();
            return;
        }
    }
    openRatingsPageInAppStore();
}

void RatePrompt::declineThisVersion() {
    setDeclinedThisVersion(true);
    if (auto del = delegate()) del->RatePromptUserDidDeclineToRateApp();
    post(kRatePromptUserDidDeclineToRateApp);
}

void RatePrompt::remindLater() {
    // The waiting period runs from this press; the counters stay as they are.
    setLastReminded(now());
    if (auto del = delegate()) del->RatePromptUserDidRequestReminderToRateApp();
    post(kRatePromptUserDidRequestReminderToRateApp);
}

void RatePrompt::openRatingsPageInAppStore() {
    if (!ratingsURL_ && appStoreID() == 0) {
        checkingForAppStoreID_ = true;
        // A prompt lookup already on its way serves here too, because connectionSucceeded tests
        // the id flag first. Otherwise a new one is started and this method is called again when
        // an id is known.
        if (!checkingForPrompt_) checkForConnectivityInBackground();
        return;
    }
    std::string url = ratingsURL();
    log("RatePrompt will open the App Store ratings page using the following URL: " + url);
    std::string link = storeLinkForOpening(url);
    if (!env_.opener->open(link)) {
        // Nothing opened, so the user is told and the version does not stay marked as rated.
        reportCannotOpen(link);
        restoreRatedVersionAfterFailedAttempt();
        return;
    }
    // Kept until the desktop's opener has had its say (it may fail after it started).
    if (ratedVersionBeforeAttempt_) openedPage_ = {link, *ratedVersionBeforeAttempt_};
    ratedVersionBeforeAttempt_.reset();
    if (auto del = delegate()) del->RatePromptDidOpenAppStore();
    post(kRatePromptDidOpenAppStore);
}

void RatePrompt::openFailedLater(const std::string& url) {
    // As a page that could not be opened at all: said, and this version is not counted as rated.
    reportCannotOpen(url);
    // Only a failure of the page opened last takes the mark back. The value goes through the same
    // member as an immediate failure, so both share one way of restoring.
    if (openedPage_ && openedPage_->first == url) {
        ratedVersionBeforeAttempt_ = openedPage_->second;
        restoreRatedVersionAfterFailedAttempt();
    }
    openedPage_.reset();
}

void RatePrompt::restoreRatedVersionAfterFailedAttempt() {
    // Without a saved mark there is nothing to undo, which makes it harmless to call this on paths
    // where the user never pressed the rate button.
    if (!ratedVersionBeforeAttempt_) return;
    defaults().setObject(kRatePromptRatedVersionKey, *ratedVersionBeforeAttempt_);
    defaults().synchronize();
    ratedVersionBeforeAttempt_.reset();
}

void RatePrompt::reportCannotOpen(const std::string& url) {
    platform::logLine("RatePrompt could not open the App Store ratings page " + url);
    RatePromptAlert alert;
    alert.title = localizedStringForKey("RatePromptCannotOpenTitle", "Cannot Open the App Store");
    // The link replaces "%@" here, where the other texts put the application's name, so
    // withApplicationName is not used.
    alert.message = replaceAll(
        localizedStringForKey("RatePromptCannotOpenMessage", "No application on this computer could open %@."),
        "%@", url);
    alert.buttonTitles.push_back(localizedStringForKey("RatePromptOKButton", "OK"));
    alert.cancelButtonIndex = 0;
    // Any press merely closes this alert. visibleAlert_ is not set for it, so it is not taken for
    // a rating prompt.
    env_.alerts->present(alert, [](int) {});
}

// ---- helpers ----

std::string RatePrompt::appStoreCountryForLocale(const std::string& localeIdentifier) {
    // "ll_CC", "ll_Script_CC", "ll-CC", with an optional ".charset" and "@modifier".
    std::string id = localeIdentifier.substr(0, localeIdentifier.find_first_of(".@"));
    std::string country;
    auto sep = id.find_first_of("_-");
    if (sep != std::string::npos) {
        // The last separator is used, so "zh_Hant_TW" gives "TW" and not the script.
        auto last = id.find_last_of("_-");
        country = id.substr(last + 1);
    }
    // 150 is the region code for Europe, as in "en_150". It must be tested before the two-letter
    // rule, which would turn it into "us".
    if (country == "150") return "eu";
    // "en" alone, "C" and "es_419" have no two-letter country and fall back to "us".
    if (country.size() != 2 || !isAsciiLetter(country[0]) || !isAsciiLetter(country[1])) return "us";
    if (country == "GI") return "GB";
    return country;
}

// Compares runs of digits as numbers and everything else byte by byte. The result is negative,
// zero or positive as `a` is older than, equal to or newer than `b`.
int RatePrompt::compareVersions(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Leading zeros are skipped but the last digit is kept: "007" counts as "7", and "0"
            // stays "0".
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            std::size_t la = ie - is, lb = je - js;
            // Without leading zeros, the longer run is the larger number: in "1.10" against "1.9"
            // two digits beat one. No conversion is made, so a run of any length cannot overflow.
            if (la != lb) return la < lb ? -1 : 1;
            int c = a.compare(is, la, b, js, lb);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
        } else {
            unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
            if (ca != cb) return ca < cb ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // When all shared parts are equal, the text with something left is the newer one: "1.0.1"
    // beats "1.0", and so does "1.0.0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string RatePrompt::storeLinkForOpening(const std::string& url) {
    auto colon = url.find(':');
    // A text without a scheme is handed on unchanged.
    if (colon == std::string::npos) return url;
    std::string scheme = url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "itms-apps" || scheme == "itms") return "https" + url.substr(colon);
    return url;
}
