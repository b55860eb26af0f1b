// The rating prompt's rules, launch handling, alert and stored state, on a wall clock the test
// moves. Every "start of the application" makes a new object on user defaults read afresh from
// disk, so what must persist is seen to persist.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/settings/rate_prompt_test_support.h"

namespace rptest {
namespace {

using platform::Value;

// ---------------------------------------------------------------------------------------------
// Rules

struct RuleCase {
    // Shown through SCOPED_TRACE, so a failing check names its row.
    const char* name;
    // A double, so a row can sit one second off a limit. It is taken back from clock_, which makes
    // 0 mean that the first use is right now.
    double firstUsedDaysAgo;
    int uses;
    int events;
    // The application under test is version "1.0", so "1.0" here means this version was rated and
    // "0.9" means an older one was.
    const char* rated;     // stored rated version, or null
    const char* declined;  // stored declined version, or null
    // No value means no reminder was asked for, while 0 means one was asked for at this very
    // moment. The two must stay distinct, because only the second starts the waiting time.
    std::optional<double> remindedDaysAgo;
    bool preview;
    bool promptForNewVersionIfUserRated;
    // With 0 the weekly average holds nobody back. The rows that test it use 6.
    float usesPerWeekForPrompt;
    bool expected;
    // Null stands for more than "not checked": the row then requires that nothing at all was
    // logged.
    const char* logFragment;  // the verbose line that says why not (or the preview line)
};

// Runs one row per outcome. Where several rules could refuse, the expected text pins which one
// speaks first, so reordering the rules can break a row even when the yes or no stays the same.
TEST_F(RatePromptTest, RulesDecideInOrderAndSayWhy) {
    // The limits are inclusive: 7 days passes and 7 - s fails, and likewise 3 days and 3 - s for
    // the reminder.
    const double s = 1.0 / kDay;  // one second, in days
    // Uses and events are alternatives: 9 uses with 0 events is refused, but 9 uses with 10 events
    // passes. The weekly average divides uses by weeks since first use: 10 uses in 14 days give 5
    // per week, under the 6 asked for, while 12 uses give exactly 6 and pass. The preview row sets
    // every obstacle at once, with no uses, a rated and a declined version and a reminder just
    // asked for, and must still answer yes.
    const RuleCase cases[] = {
        {"all met", 8, 10, 0, nullptr, nullptr, std::nullopt, false, false, 0, true, nullptr},
        {"exactly seven days", 7, 10, 0, nullptr, nullptr, std::nullopt, false, false, 0, true, nullptr},
        {"a second short of seven days", 7 - s, 10, 0, nullptr, nullptr, std::nullopt, false, false, 0, false,
         "because the app was first used less than 7 days ago"},
        {"nine uses", 8, 9, 0, nullptr, nullptr, std::nullopt, false, false, 0, false,
         "because the app has only been used 9 times and only 0 events have been logged"},
        {"nine uses but ten events", 8, 9, 10, nullptr, nullptr, std::nullopt, false, false, 0, true, nullptr},
        {"rated this version", 30, 50, 0, "1.0", nullptr, std::nullopt, false, false, 0, false,
         "because the user has already rated this version"},
        {"rated an older version", 30, 50, 0, "0.9", nullptr, std::nullopt, false, false, 0, false,
         "because the user has already rated this app, and promptForNewVersionIfUserRated is disabled"},
        {"rated an older version, asking again allowed", 30, 50, 0, "0.9", nullptr, std::nullopt, false, true, 0,
         true, nullptr},
        {"declined an older version", 30, 50, 0, nullptr, "0.9", std::nullopt, false, false, 0, false,
         "because the user has declined to rate the app"},
        {"reminded a second under three days ago", 30, 50, 0, nullptr, nullptr, 3 - s, false, false, 0, false,
         "because the user last asked to be reminded less than 3 days ago"},
        {"reminded three days ago", 30, 50, 0, nullptr, nullptr, 3, false, false, 0, true, nullptr},
        {"too few uses per week", 14, 10, 0, nullptr, nullptr, std::nullopt, false, false, 6, false,
         "because the app has only been used 5 times per week on average"},
        {"enough uses per week", 14, 12, 0, nullptr, nullptr, std::nullopt, false, false, 6, true, nullptr},
        {"preview overrides everything", 0, 0, 0, "1.0", "1.0", 0, true, false, 0, true,
         "RatePrompt preview mode is enabled - make sure you disable this for release"},
    };
    // One object serves the whole table, so the rules must read stored values and settings at the
    // time of the call. It also means that each row has to set every input, or it would inherit
    // the one before.
    auto prompt = makePrompt();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a reason logged by an earlier row could satisfy logged() here, or make a
        // row that expects silence fail.
        capture_->clear();
        // Stored as a moment, not an age. The rule has to work out the age from the same clock the
        // test moves.
        defaults().setObject(kRatePromptFirstUsedKey, Value::date(clock_ - c.firstUsedDaysAgo * kDay));
        defaults().setInteger(kRatePromptUseCountKey, c.uses);
        defaults().setInteger(kRatePromptEventCountKey, c.events);
        // The empty Value takes away the version an earlier row stored. Otherwise the "0.9" of the
        // rated rows would still refuse the declined row, and with the wrong reason.
        defaults().setObject(kRatePromptRatedVersionKey, c.rated ? Value(c.rated) : Value());
        defaults().setObject(kRatePromptDeclinedVersionKey, c.declined ? Value(c.declined) : Value());
        defaults().setObject(kRatePromptLastRemindedKey,
                             c.remindedDaysAgo ? Value::date(clock_ - *c.remindedDaysAgo * kDay) : Value());
        prompt->setPreviewMode(c.preview);
        prompt->setPromptForNewVersionIfUserRated(c.promptForNewVersionIfUserRated);
        prompt->setUsesPerWeekForPrompt(c.usesPerWeekForPrompt);
        // Called directly, so the row tests the decision alone, with no store lookup and no alert
        // in the way.
        EXPECT_EQ(prompt->shouldPromptForRating(), c.expected);
        if (c.logFragment) {
            EXPECT_TRUE(logged(c.logFragment));
        } else {
            // A plain yes is silent, even though refusals and the preview line are logged.
            EXPECT_TRUE(capture_->lines().empty());
        }
    }
}

// Separates the two kinds of log line. Refusal reasons depend on verbose logging, but the preview
// warning must appear without it, since preview mode left on would change what users see.
TEST_F(RatePromptTest, ReasonsAreLoggedOnlyWhenVerboseButPreviewAlways) {
    auto prompt = makePrompt();
    prompt->setVerboseLogging(false);
    // A first use at the present moment guarantees a refusal, so there is a reason that could have
    // been logged.
    defaults().setObject(kRatePromptFirstUsedKey, Value::date(clock_));
    EXPECT_FALSE(prompt->shouldPromptForRating());
    EXPECT_TRUE(capture_->lines().empty());
    prompt->setPreviewMode(true);
    EXPECT_TRUE(prompt->shouldPromptForRating());
    EXPECT_TRUE(logged("RatePrompt preview mode is enabled"));
}

// ---------------------------------------------------------------------------------------------
// Launch handling and what persists

TEST_F(RatePromptTest, FirstStartResetsCountersAnnouncesTheUpdateAndDoesNotPrompt) {
    // The start runs on empty defaults. The checks follow directly, so launch() has to return with
    // the queued work of the start already done.
    launch();
    // The first use is the test's clock, not the real time, which is why exact equality holds.
    EXPECT_EQ(defaults().objectForKey(kRatePromptFirstUsedKey), Value::date(kT0));
    // The counters are set to zero first and then this start is counted, hence 1 and not 0.
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 1);
    EXPECT_EQ(defaults().integerForKey(kRatePromptEventCountKey), 0);
    EXPECT_EQ(defaults().stringForKey(kRatePromptLastVersionUsedKey), "1.0");
    // With no last used version stored, a first start counts as an update too.
    EXPECT_EQ(notified(kRatePromptDidDetectAppUpdate), 1u);
    EXPECT_TRUE(presenter_->alerts.empty());
    EXPECT_TRUE(logged("first used less than 7 days ago"));
    // The launch looks the application up even though no prompt is due; it learns the store id.
    EXPECT_EQ(service_.requestCount(), 1u);
    // The id comes from the lookup's answer and is written to the defaults, so a later start can
    // read it back.
    EXPECT_EQ(defaults().integerForKey(kRatePromptAppStoreIDKey), 987654321);
    EXPECT_FALSE(prompt_->checkingForPrompt());
}

// Takes the ordinary path from first start to alert using nothing but starts, so the counters have
// to survive from one object to the next on disk.
TEST_F(RatePromptTest, TenthUseOnTheEighthDayShowsTheAlertWithThreeButtons) {
    // Nine starts over the first week, then the tenth eight days after the first.
    for (int i = 0; i < 9; ++i) {
        // The starts fall on days 0, 0.5, 1 and so on up to 4, so both rules still refuse: fewer
        // than seven days and fewer than ten uses.
        clock_ = kT0 + i * 0.5 * kDay;
        launch();
        EXPECT_TRUE(presenter_->alerts.empty()) << "start " << i + 1;
    }
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 9);
    // The first start stored "1.0" as the last used version. The eight after it find the same
    // version and announce nothing.
    EXPECT_EQ(notified(kRatePromptDidDetectAppUpdate), 1u);
    clock_ = kT0 + 8 * kDay;
    // The nine starts so far made one lookup each. This one makes two, which gives the 11 checked
    // at the end.
    launch();
    // An ASSERT, because the next line takes a reference to the first element and must not run on
    // an empty vector.
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    const RatePromptAlert& alert = presenter_->alerts[0];
    EXPECT_EQ(alert.title, "Rate Dudir");
    EXPECT_EQ(alert.message,
              "If you enjoy using Dudir, would you mind taking a moment to rate it? It won\u2019t take more than a "
              "minute. Thanks for your support!");
    EXPECT_EQ(alert.buttonTitles, (std::vector<std::string>{"Rate It Now", "No, Thanks", "Remind Me Later"}));
    // Points at "No, Thanks", counting from 0 in the order of buttonTitles.
    EXPECT_EQ(alert.cancelButtonIndex, 1);
    EXPECT_TRUE(prompt_->alertVisible());
    EXPECT_FALSE(prompt_->checkingForPrompt());
    EXPECT_EQ(notified(kRatePromptDidPromptForRating), 1u);
    // Two lookups at that start (the unconditional one and the prompt's), one alert.
    EXPECT_EQ(service_.requestCount(), 11u);
}

// Covers an update by a user who has neither rated nor declined. The use count is kept, but an old
// first use is moved forward so that the prompt does not come up in the first moments of the new
// version.
TEST_F(RatePromptTest, UpdateAfterThirtyDaysKeepsCountersAndWaitsOneMoreDay) {
    {
        // The earlier state is written through a separate defaults object on the same file. The
        // block closes it before launch() reads that file.
        platform::UserDefaults d(defaultsFile());
        d.setObject(kRatePromptFirstUsedKey, Value::date(kT0 - 30 * kDay));
        d.setInteger(kRatePromptUseCountKey, 25);
        d.setString(kRatePromptLastVersionUsedKey, "0.9");
    }
    launch();
    // Thirty days ago becomes six days ago, which leaves exactly one of the seven days to wait.
    EXPECT_EQ(defaults().objectForKey(kRatePromptFirstUsedKey), Value::date(kT0 - 6 * kDay));
    // The 25 stored uses stay and this start adds one. A reset would have left 1, as it does after
    // a rating.
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 26);
    EXPECT_EQ(defaults().stringForKey(kRatePromptLastVersionUsedKey), "1.0");
    EXPECT_EQ(notified(kRatePromptDidDetectAppUpdate), 1u);
    EXPECT_TRUE(presenter_->alerts.empty());

    // The new first use is kT0 - 6 days, so a day later its age is exactly seven days, which the
    // rule accepts.
    clock_ = kT0 + 1 * kDay;  // seven days after the moved first use
    launch();
    EXPECT_EQ(presenter_->alerts.size(), 1u);
    // Still one from the earlier start: "1.0" is now the stored version, so the second start is no
    // update.
    EXPECT_EQ(notified(kRatePromptDidDetectAppUpdate), 1u);
}

// A stored rating makes the update start over, unlike an update by an undecided user. The rated
// version itself is kept, and that is what goes on refusing.
TEST_F(RatePromptTest, RatingThenUpdatingResetsAndNeverAsksAgain) {
    {
        platform::UserDefaults d(defaultsFile());
        d.setObject(kRatePromptFirstUsedKey, Value::date(kT0 - 30 * kDay));
        d.setInteger(kRatePromptUseCountKey, 40);
        d.setString(kRatePromptLastVersionUsedKey, "1.0");
        d.setString(kRatePromptRatedVersionKey, "1.0");
    }
    // Has to come before launch(), which compares the bundle's version with the stored "1.0" to
    // find the update.
    setInfo("CFBundleShortVersionString", Value("1.1"));
    launch();
    EXPECT_EQ(defaults().objectForKey(kRatePromptFirstUsedKey), Value::date(kT0));
    // The 40 stored uses are dropped and the current start is counted.
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 1);
    // One start a day. On day 7 the waiting time is over, and on day 9 the tenth use is reached,
    // so from then on the stored rating alone keeps the alert away.
    for (int i = 1; i <= 12; ++i) {
        clock_ = kT0 + i * kDay;
        launch();
    }
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 13);
    EXPECT_TRUE(presenter_->alerts.empty());
    // The reason names the rated app and not "this version", because "1.0" is no longer the
    // running version.
    EXPECT_TRUE(logged("already rated this app, and promptForNewVersionIfUserRated is disabled"));
}

// Logged events count towards the prompt as uses do, each stored at once: a deferred one only counts,
// one that is not deferred asks for the prompt, which comes when the rules allow it.
TEST_F(RatePromptTest, LoggedEventsCountAndOnlyOneNotDeferredPrompts) {
    {
        // The first use lies eight days back, so the waiting time is already met and the counts
        // alone decide.
        platform::UserDefaults d(defaultsFile());
        d.setObject(kRatePromptFirstUsedKey, Value::date(kT0 - 8 * kDay));
        d.setInteger(kRatePromptUseCountKey, 1);
        d.setInteger(kRatePromptEventCountKey, 7);
        d.setString(kRatePromptLastVersionUsedKey, "1.0");
    }
    auto prompt = launch();  // the second use, the seventh event: too few of both
    EXPECT_TRUE(presenter_->alerts.empty());
    // Taken as a base after the start, so that the checks below measure what logEvent() causes.
    const std::size_t lookups = service_.requestCount();
    prompt->logEvent(false);  // the eighth: still too few
    // The prompt is worked out on queued work, so the absence of an alert means something only
    // once that work has run.
    settle();
    EXPECT_TRUE(presenter_->alerts.empty());
    EXPECT_EQ(service_.requestCount(), lookups) << "no lookup while no prompt is due";
    prompt->logEvent(true);
    prompt->logEvent(true);  // the tenth would be enough, but it is deferred
    settle();
    EXPECT_TRUE(presenter_->alerts.empty());
    EXPECT_EQ(service_.requestCount(), lookups);
    // Read through a fresh object on the file, so the 10 is on disk and not just in the memory of
    // the running one.
    EXPECT_EQ(platform::UserDefaults(defaultsFile()).integerForKey(kRatePromptEventCountKey), 10);
    // The eleventh event. It is the first call that asks for a prompt while the count is at ten or
    // more.
    prompt->logEvent(false);
    settle();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    // One lookup, where a start that prompts makes two: logging an event does not make the
    // unconditional one.
    EXPECT_EQ(service_.requestCount(), lookups + 1);
    EXPECT_EQ(defaults().integerForKey(kRatePromptEventCountKey), 11);
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 2);
}

// Keeps a foreground notification from counting a use twice. Right after a start the application
// has not been in the background, and that start was already counted.
TEST_F(RatePromptTest, ForegroundCountsAUseOnlyWhenComingFromTheBackground) {
    launch();
    auto& center = platform::NotificationCenter::defaultCenter();
    std::size_t requests = service_.requestCount();
    // Sent with no background notification before it, so it must change neither the use count nor
    // the number of lookups.
    center.post(platform::kWillEnterForegroundNotification);
    settle();
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 1);
    EXPECT_EQ(service_.requestCount(), requests);

    center.post(platform::kWillResignActiveNotification);
    center.post(platform::kDidEnterBackgroundNotification);
    // The use is counted here because the object has seen the application enter the background.
    // The first use is still today, so no prompt is due and the one extra lookup is the
    // unconditional one.
    center.post(platform::kWillEnterForegroundNotification);
    center.post(platform::kDidBecomeActiveNotification);
    settle();
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 2);
    EXPECT_EQ(service_.requestCount(), requests + 1);

    // An application that tells its state itself.
    RatePromptApplicationState state = RatePromptApplicationState::Inactive;
    // The lambda reads the local variable by reference, so assigning to state changes what the
    // object sees at the next notification.
    prompt_->setApplicationStateSource([&] { return state; });
    center.post(platform::kWillEnterForegroundNotification);
    settle();
    // Inactive is not Background, so nothing is counted.
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 2);
    state = RatePromptApplicationState::Background;
    center.post(platform::kWillEnterForegroundNotification);
    settle();
    EXPECT_EQ(defaults().integerForKey(kRatePromptUseCountKey), 3);
}

// Seeded with nine uses, so the first start makes ten and the alert comes at once.
TEST_F(RatePromptTest, RemindMeLaterWaitsThreeDaysThenAsksAgain) {
    {
        platform::UserDefaults d(defaultsFile());
        d.setObject(kRatePromptFirstUsedKey, Value::date(kT0 - 8 * kDay));
        d.setInteger(kRatePromptUseCountKey, 9);
        d.setString(kRatePromptLastVersionUsedKey, "1.0");
    }
    launch();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    // Index 2 is "Remind Me Later" while all three labels are in use.
    tap(2);
    EXPECT_FALSE(prompt_->alertVisible());
    EXPECT_EQ(defaults().objectForKey(kRatePromptLastRemindedKey), Value::date(kT0));
    EXPECT_EQ(notified(kRatePromptUserDidRequestReminderToRateApp), 1u);
    // Asking for a reminder must not send the user to the store.
    EXPECT_TRUE(opener_->urls.empty());

    // One minute short of three days. The presenter is shared by the starts, so a size still at 1
    // means no new alert.
    clock_ = kT0 + 3 * kDay - 60;
    launch();
    EXPECT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_TRUE(logged("reminded less than 3 days ago"));
    // Exactly three days is enough, as in the rules table.
    clock_ = kT0 + 3 * kDay;
    launch();
    EXPECT_EQ(presenter_->alerts.size(), 2u);
}

// The rule asks whether a declined version is stored, not whether it equals the running one. That
// is why "1.0" still refuses under "1.1".
TEST_F(RatePromptTest, NoThanksIsForeverAlsoAfterAnUpdate) {
    {
        platform::UserDefaults d(defaultsFile());
        d.setObject(kRatePromptFirstUsedKey, Value::date(kT0 - 8 * kDay));
        d.setInteger(kRatePromptUseCountKey, 9);
        d.setString(kRatePromptLastVersionUsedKey, "1.0");
    }
    launch();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    tap(1);
    EXPECT_EQ(defaults().stringForKey(kRatePromptDeclinedVersionKey), "1.0");
    EXPECT_EQ(notified(kRatePromptUserDidDeclineToRateApp), 1u);

    setInfo("CFBundleShortVersionString", Value("1.1"));
    // Twenty daily starts go well past seven days and ten uses even if the update had started both
    // afresh, so the last refusal can only be due to the decline.
    for (int i = 1; i <= 20; ++i) {
        clock_ = kT0 + i * kDay;
        launch();
    }
    EXPECT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_TRUE(logged("because the user has declined to rate the app"));
}

// ---------------------------------------------------------------------------------------------
// The alert

struct ButtonCase {
    const char* name;
    // No value asks for the default label, and an empty string removes the button. The same holds
    // for remindLabel.
    std::optional<std::string> cancelLabel;
    std::optional<std::string> remindLabel;
    std::vector<std::string> buttons;
    // The position of the cancel button in buttons, or -1 when there is none.
    int cancelIndex;
    int tapped;
    // Null means the tap must change nothing.
    const char* effect;  // the notification the tap must post
};

// A button's index depends on which others are present: 1 is decline with three buttons but remind
// once the cancel button is gone. A tap must therefore be read against the alert shown, not
// against fixed numbers.
TEST_F(RatePromptTest, ButtonsFollowTheLabelsAndIndexesMeanWhatTheyShow) {
    const ButtonCase cases[] = {
        {"three buttons, decline", std::nullopt, std::nullopt, {"Rate It Now", "No, Thanks", "Remind Me Later"}, 1,
         1, kRatePromptUserDidDeclineToRateApp},
        {"three buttons, remind", std::nullopt, std::nullopt, {"Rate It Now", "No, Thanks", "Remind Me Later"}, 1,
         2, kRatePromptUserDidRequestReminderToRateApp},
        {"no remind label", std::nullopt, std::string(""), {"Rate It Now", "No, Thanks"}, 1, 1,
         kRatePromptUserDidDeclineToRateApp},
        {"no cancel label", std::string(""), std::nullopt, {"Rate It Now", "Remind Me Later"}, -1, 1,
         kRatePromptUserDidRequestReminderToRateApp},
        {"only the rate button, a stray index", std::string(""), std::string(""), {"Rate It Now"}, -1, 5,
         nullptr},
        {"own labels", std::string("Never"), std::string("Later"), {"Rate It Now", "Never", "Later"}, 1, 2,
         kRatePromptUserDidRequestReminderToRateApp},
    };
    auto prompt = makePrompt();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        presenter_->alerts.clear();
        notifications_.clear();
        // The checks below ask whether a value is stored, so what the row before left must go
        // first.
        defaults().removeObject(kRatePromptDeclinedVersionKey);
        defaults().removeObject(kRatePromptLastRemindedKey);
        // Passing no value brings the default back after a row that set an empty or own label,
        // which lets one object serve all rows.
        prompt->setCancelButtonLabel(c.cancelLabel);
        prompt->setRemindButtonLabel(c.remindLabel);
        // Shows the alert directly, without asking the rules: the state here has neither the days
        // nor the uses they want.
        prompt->promptForRating();
        ASSERT_EQ(presenter_->alerts.size(), 1u);
        EXPECT_EQ(presenter_->alerts[0].buttonTitles, c.buttons);
        EXPECT_EQ(presenter_->alerts[0].cancelButtonIndex, c.cancelIndex);
        // No second alert while one is on screen.
        prompt->promptForRating();
        EXPECT_EQ(presenter_->alerts.size(), 1u);
        tap(c.tapped);
        EXPECT_FALSE(prompt->alertVisible());
        // The string_view compares characters. Comparing two plain const char pointers with ==
        // would compare addresses.
        const bool declines = c.effect && std::string_view(c.effect) == kRatePromptUserDidDeclineToRateApp;
        const bool reminds = c.effect && !declines;
        EXPECT_EQ(notified(kRatePromptUserDidDeclineToRateApp), declines ? 1u : 0u);
        // The notification and the stored value must agree, so a tap that announces a decline
        // without storing it fails here.
        EXPECT_EQ(defaults().hasStoredValue(kRatePromptDeclinedVersionKey), declines);
        EXPECT_EQ(notified(kRatePromptUserDidRequestReminderToRateApp), reminds ? 1u : 0u);
        EXPECT_EQ(defaults().hasStoredValue(kRatePromptLastRemindedKey), reminds);
        // No row taps index 0. For the stray index 5 this also proves that an unknown button is
        // not taken for the rate button.
        EXPECT_EQ(notified(kRatePromptUserDidAttemptToRateApp), 0u);
    }
}

// Texts hold %@ where the application's name goes, and the name is filled in when the text is
// read.
TEST_F(RatePromptTest, TextsNameTheApplicationAndFollowGenreAndRating) {
    auto prompt = makePrompt();
    EXPECT_EQ(prompt->messageTitle(), "Rate Dudir");
    EXPECT_NE(prompt->message().find("If you enjoy using Dudir,"), std::string::npos);
    prompt->setAppStoreGenreID(kRatePromptAppStoreGameGenreID);
    EXPECT_NE(prompt->message().find("If you enjoy playing Dudir,"), std::string::npos);
    // With no update message set, the ordinary one is used, including its wording for games.
    EXPECT_EQ(prompt->updateMessage(), prompt->message());
    // Two placeholders, to show that more than the first is replaced.
    prompt->setMessageTitle(std::string("%@ %@!"));
    EXPECT_EQ(prompt->messageTitle(), "Dudir Dudir!");

    // A user who rated an older version (and may be asked again) sees the update message.
    prompt->setUpdateMessage(std::string("%@ is new: rate again?"));
    prompt->setMessage(std::string("Do you like %@?"));
    // An older rated version alone selects the update message. promptForNewVersionIfUserRated
    // stays untouched, since promptForRating() does not consult it.
    defaults().setString(kRatePromptRatedVersionKey, "0.9");
    prompt->promptForRating();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    EXPECT_EQ(presenter_->alerts[0].message, "Dudir is new: rate again?");
    // Closes the alert, without which the next promptForRating() would do nothing. Reminding is
    // the choice that stores neither a rating nor a decline.
    tap(2);
    defaults().removeObject(kRatePromptRatedVersionKey);
    prompt->promptForRating();
    ASSERT_EQ(presenter_->alerts.size(), 2u);
    EXPECT_EQ(presenter_->alerts[1].message, "Do you like Dudir?");
}

TEST_F(RatePromptTest, ApplicationNameAndVersionFallBackToTheBundleNameAndVersion) {
    // The name is present but empty and the version below is an empty Value. Both have to count as
    // missing.
    setInfo("CFBundleDisplayName", Value(""));
    setInfo("CFBundleShortVersionString", Value());
    auto prompt = makePrompt();
    EXPECT_EQ(prompt->applicationName(), "DudirBundle");
    EXPECT_EQ(prompt->applicationVersion(), "7");
    EXPECT_EQ(prompt->applicationBundleID(), "org.dudir.Dudir");
}

// If the failed attempt left the alert marked as visible, the second call would be turned away as
// a duplicate. The attempt is not announced either, since the user saw nothing.
TEST_F(RatePromptTest, AnAlertThatCannotBeShownLeavesNothingBehind) {
    presenter_->canShow = false;
    auto prompt = makePrompt();
    prompt->promptForRating();
    EXPECT_FALSE(prompt->alertVisible());
    EXPECT_EQ(notified(kRatePromptDidPromptForRating), 0u);
    presenter_->canShow = true;
    prompt->promptForRating();
    EXPECT_TRUE(prompt->alertVisible());
}

// ---------------------------------------------------------------------------------------------
// Delegate hooks

struct Hooks : RatePromptDelegate {
    // Set by the test to steer the answers. An empty one means the delegate has no opinion.
    std::optional<bool> shouldPrompt, shouldOpen;
    // Keeps the calls in order, so a test can check the sequence and also what is absent from it.
    std::vector<std::string> calls;
    std::optional<bool> RatePromptShouldPromptForRating() override { return shouldPrompt; }
    std::optional<bool> RatePromptShouldOpenAppStore() override { return shouldOpen; }
    void RatePromptDidPromptForRating() override { calls.push_back("prompted"); }
    void RatePromptUserDidAttemptToRateApp() override { calls.push_back("rate"); }
    void RatePromptDidOpenAppStore() override { calls.push_back("opened"); }
    void RatePromptDidDetectAppUpdate() override { calls.push_back("update"); }
};

TEST_F(RatePromptTest, HooksCanHoldBackTheAlertAndTheStore) {
    {
        platform::UserDefaults d(defaultsFile());
        d.setObject(kRatePromptFirstUsedKey, Value::date(kT0 - 8 * kDay));
        d.setInteger(kRatePromptUseCountKey, 9);
        d.setString(kRatePromptLastVersionUsedKey, "1.0");
    }
    auto hooks = std::make_shared<Hooks>();
    // This start makes the tenth use, so the rules allow the prompt and the delegate alone holds
    // it back.
    hooks->shouldPrompt = false;
    // Uses makePrompt() and settle() apart instead of launch(), because the delegate has to be in
    // place before the queued work of the start asks it.
    makePrompt()->setDelegate(hooks);
    settle();
    EXPECT_TRUE(presenter_->alerts.empty());
    EXPECT_TRUE(logged("because the RatePromptShouldPromptForRating delegate method returned NO"));

    hooks->shouldPrompt = true;
    hooks->shouldOpen = false;
    makePrompt()->setDelegate(hooks);
    settle();
    ASSERT_EQ(presenter_->alerts.size(), 1u);
    tap(0);
    EXPECT_TRUE(opener_->urls.empty());
    // The version counts as rated once the user taps the rate button, even though the store was
    // held back.
    EXPECT_EQ(defaults().stringForKey(kRatePromptRatedVersionKey), "1.0");
    // There is no "opened", since the store stayed closed, and no "update", since the stored
    // version is the running one. The first start, held back, added nothing.
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"prompted", "rate"}));
}

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(RatePromptHelpers, StoreCountryFromTheLocale) {
    // The country must be two ASCII letters and otherwise becomes "us", so "en_USA", "en_u1" and
    // the non-ASCII row all fall back. A script part is passed over, "-" separates like "_", and
    // what follows "." or "@" is ignored. Letter case is kept, so "de_de" gives "de". The regions
    // 150 and GI are mapped to "eu" and "GB".
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE", "DE"},     {"en_US.UTF-8", "US"}, {"es_150", "eu"},      {"en", "us"},
        {"", "us"},          {"en_USA", "us"},      {"en_u1", "us"},       {"en_GI", "GB"},
        {"de_de", "de"},     {"zh_Hans_CN", "CN"},  {"sr_RS@latin", "RS"}, {"pt-BR", "BR"},
        {"fr_FR.UTF-8@euro", "FR"}, {"en_\xc3\xa9x", "us"},
    };
    for (const auto& [locale, country] : cases)
        EXPECT_EQ(RatePrompt::appStoreCountryForLocale(locale), country) << locale;
}

// Runs of digits compare by value, so 1.10 comes after 1.9 and 01.2 equals 1.2. A version that
// merely continues another is the greater one.
TEST(RatePromptHelpers, VersionsCompareWithDigitRunsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        // Exactly -1, 0 or 1, since the checks use equality and not just the sign. The long rows
        // have 20 and 21 digits, more than a 64-bit integer holds, so the runs cannot simply be
        // converted to one.
        int expected;
    } cases[] = {
        {"1.10", "1.9", 1}, {"2.0", "2.0", 0},   {"1.0.1", "1.0", 1}, {"1.0", "1.0.1", -1},
        {"1.2a", "1.2b", -1}, {"01.2", "1.2", 0}, {"10", "9", 1},     {"", "1", -1},
        {"1.99999999999999999999", "1.100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RatePrompt::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that favours one
        // side.
        EXPECT_EQ(RatePrompt::compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(RatePromptHelpers, StoreLinksOpenThroughHttps) {
    // Replaces the scheme and leaves the rest alone. Both itms and itms-apps are recognised in
    // either letter case, and other text comes back unchanged.
    EXPECT_EQ(RatePrompt::storeLinkForOpening("itms-apps://itunes.apple.com/app/id5"),
              "https://itunes.apple.com/app/id5");
    EXPECT_EQ(RatePrompt::storeLinkForOpening("ITMS://itunes.apple.com/x"), "https://itunes.apple.com/x");
    EXPECT_EQ(RatePrompt::storeLinkForOpening("https://example.org/rate"), "https://example.org/rate");
    EXPECT_EQ(RatePrompt::storeLinkForOpening("no scheme"), "no scheme");
}

TEST_F(RatePromptTest, RatingsPageAddressFollowsTheSystemVersion) {
    // The environment holds the defaults as a raw pointer, so an object using the old defaults has
    // to go before they are replaced.
    prompt_ = nullptr;
    defaults_ = std::make_unique<platform::UserDefaults>(defaultsFile());
    // The short address belongs to 7.0 and its point releases alone. Both 7.1 and 6.1 get the
    // reviews page, so this is a range and not a "7.0 or later" test. The last row shows that a
    // suffix after the numbers does no harm.
    const std::pair<const char*, const char*> cases[] = {
        {"7.0", "itms-apps://itunes.apple.com/app/id42"},
        {"7.0.6", "itms-apps://itunes.apple.com/app/id42"},
        {"7.1", "itms-apps://itunes.apple.com/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&"
                "id=42&pageNumber=0&sortOrdering=2&mt=8"},
        {"6.1.0-18-amd64",
         "itms-apps://itunes.apple.com/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&"
         "id=42&pageNumber=0&sortOrdering=2&mt=8"},
    };
    for (const auto& [version, url] : cases) {
        RatePrompt::Environment env;
        env.defaults = defaults_.get();
        env.systemVersion = version;
        auto prompt = RatePrompt::create(env);
        prompt->setAppStoreID(42);
        EXPECT_EQ(prompt->ratingsURL(), url) << version;
    }
    // A custom page wins; an id kept from an earlier run counts for the page.
    RatePrompt::Environment env;
    env.defaults = defaults_.get();
    env.systemVersion = "7.0";
    auto prompt = RatePrompt::create(env);
    // Stored after the object was created, so the id has to be looked up when asked for and not
    // just at creation.
    defaults_->setInteger(kRatePromptAppStoreIDKey, 77);
    EXPECT_EQ(prompt->appStoreID(), 77u);
    EXPECT_EQ(prompt->ratingsURL(), "itms-apps://itunes.apple.com/app/id77");
    // Set while an id is known, to show that the custom address is preferred to the one built from
    // it.
    prompt->setRatingsURL(std::string("https://example.org/rate-dudir"));
    EXPECT_EQ(prompt->ratingsURL(), "https://example.org/rate-dudir");
}

// ---------------------------------------------------------------------------------------------
// Texts from the resource bundle

TEST_F(RatePromptTest, TextsComeFromTheResourceBundleAndTheMainTableWins) {
    // Takes a path relative to the test's bundle directory and makes the missing directories
    // first.
    auto write = [&](const std::string& rel, const std::string& text) {
        fs::path p = bundle_ / rel;
        fs::create_directories(p.parent_path());
        testsupport::writeFile(p, text);
    };
    // The tables are uneven on purpose: English has the rate button alone, Portuguese has the
    // title as well, and neither has the cancel button. That shows which source each text came
    // from.
    write("RatePrompt.bundle/en.lproj/Localizable.strings", "\"RatePromptRateButton\" = \"Rate it (en)\";\n");
    write("RatePrompt.bundle/pt.lproj/Localizable.strings",
          "\"RatePromptRateButton\" = \"Avaliar agora\";\n\"RatePromptMessageTitle\" = \"Avaliar %@\";\n");
    // Makes the main bundle be read again, now that the files above are in place.
    platform::Bundle::resetMainForTesting();

    struct Case {
        const char* language;
        bool allLanguages;
        const char* rate;
        const char* title;
    } cases[] = {
        {"pt", true, "Avaliar agora", "Avaliar Dudir"},
        {"pt-BR", true, "Avaliar agora", "Avaliar Dudir"},  // cut at "-" when pt-BR is missing
        {"de", true, "Rate it (en)", "Rate Dudir"},        // no "de": the bundle's own (English) table
        {"pt", false, "Rate it (en)", "Rate Dudir"},
    };
    // Texts fall back one by one. In the "de" row the button comes from the English table, while
    // the title, absent there, comes from the default "Rate %@".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        platform::setPreferredLanguageForTesting(std::string(c.language));
        // The choice is made once per object (once per process), before the first text.
        RatePrompt::Environment env;
        env.defaults = &platform::UserDefaults::standard();
        auto prompt = RatePrompt::create(env);
        // Must precede the first text asked for, because that is when the language is settled.
        prompt->setUseAllAvailableLanguages(c.allLanguages);
        EXPECT_EQ(prompt->rateButtonLabel(), c.rate);
        EXPECT_EQ(prompt->messageTitle(), c.title);
        EXPECT_EQ(prompt->cancelButtonLabel(), "No, Thanks");  // in no table: the default
        // Changes the language under a living object, which must go on with the table it chose.
        platform::setPreferredLanguageForTesting(std::string("en"));
        EXPECT_EQ(prompt->rateButtonLabel(), c.rate);  // kept for the life of the object
    }

    platform::setPreferredLanguageForTesting(std::string("pt"));
    // Holds the rate button alone, so the title still has to come from the resource bundle: the
    // order is main table, resource bundle, built-in default, taken for one text at a time.
    platform::setLocalizationTableForTesting(
        std::map<std::string, std::string>{{"RatePromptRateButton", "Rate now, please"}});
    // setUseAllAvailableLanguages() is not called here, so the Portuguese title also shows that
    // using all languages is the default.
    auto prompt = RatePrompt::create({});
    EXPECT_EQ(prompt->rateButtonLabel(), "Rate now, please");
    EXPECT_EQ(prompt->messageTitle(), "Avaliar Dudir");
}

// The built-in texts must be complete by themselves, since an application may come without the
// resource bundle.
TEST_F(RatePromptTest, WithoutAResourceBundleTheDefaultsHold) {
    auto prompt = makePrompt();
    EXPECT_EQ(prompt->rateButtonLabel(), "Rate It Now");
    EXPECT_EQ(prompt->cancelButtonLabel(), "No, Thanks");
    EXPECT_EQ(prompt->remindButtonLabel(), "Remind Me Later");
    EXPECT_EQ(prompt->messageTitle(), "Rate Dudir");
}

// Reads the real bundle instead of one written by the test. The texts exist both there and as
// defaults in the code, so a change to one has to be made to the other.
TEST(RatePromptShippedTexts, TheBundleCarriesTheEnglishTextsAsTheDefaults) {
    fs::path file = testsupport::bundleDir() / "RatePrompt.bundle" / "en.lproj" / "Localizable.strings";
    ASSERT_TRUE(fs::exists(file)) << file;
    auto table = platform::parseStringsFile(testsupport::readFile(file));
    // Stops the test if the file cannot be parsed, because the lines below dereference the result.
    ASSERT_TRUE(table.has_value());
    // The raw table still has %@ in it, since the name is filled in later. A missing key makes
    // at() throw, which fails the test.
    EXPECT_EQ(table->at("RatePromptMessageTitle"), "Rate %@");
    EXPECT_EQ(table->at("RatePromptAppMessage"),
              "If you enjoy using %@, would you mind taking a moment to rate it? It won\u2019t take more than a "
              "minute. Thanks for your support!");
    EXPECT_EQ(table->at("RatePromptGameMessage"),
              "If you enjoy playing %@, would you mind taking a moment to rate it? It won\u2019t take more than a "
              "minute. Thanks for your support!");
    EXPECT_EQ(table->at("RatePromptCancelButton"), "No, Thanks");
    EXPECT_EQ(table->at("RatePromptRateButton"), "Rate It Now");
    EXPECT_EQ(table->at("RatePromptRemindButton"), "Remind Me Later");
    // The update message follows the message (and so the genre): it has no text of its own.
    EXPECT_EQ(table->count("RatePromptUpdateMessage"), 0u);
}

}  // namespace
}  // namespace rptest
