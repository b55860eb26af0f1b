// Editing ends with its screen: a field of "Settings & More" being typed into stops being edited
// when its screen goes (Done, the back button, Cancel in the temperament editor), the keyboard
// hides, and the screen below shows whole, exactly as before Settings opened. The window carries a
// phone's keyboard band here, so a band left behind would show.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/notification_center.h"
#include "settings/calibration_view_controller.h"
#include "settings/temperament_view_controllers.h"
#include "settings/user_temperament_view_controller.h"
#include "tests/settings/installed_settings_fixture.h"

using settingstest::InstalledSettingsTest;

namespace {

class EditingEnds : public InstalledSettingsTest {
  protected:
    void SetUp() override {
        InstalledSettingsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto& center = platform::NotificationCenter::defaultCenter();
        for (const char* n : {ui::kKeyboardWillShowNotification, ui::kKeyboardWillHideNotification})
            tokens_.push_back(center.addObserver(n, [this](const platform::Notification& note) {
                keyboardNotes.push_back(note.name == ui::kKeyboardWillShowNotification ? "show" : "hide");
            }));
    }
    void TearDown() override {
        for (auto t : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(t);
        InstalledSettingsTest::TearDown();
    }
    bool tapBar(const char* name) {
        const bool hit = window().tapView(name);
        run(1);
        return hit;
    }
    std::vector<std::string> keyboardNotes;

  private:
    std::vector<platform::NotificationCenter::Token> tokens_;
};

}  // namespace

TEST_F(EditingEnds, TheKeyboardGoesWithTheScreenWhoseFieldWasEdited) {
    struct Case {
        const char* what;
        // From Settings & More: opens a screen and starts typing into one of its fields.
        std::function<std::shared_ptr<ui::TextField>()> edit;
        // The taps that leave it, back to the screen below Settings.
        std::vector<const char*> leave;
        double calibration;  // what is stored afterwards (0: not looked at)
    };
    auto calibration = [this]() -> std::shared_ptr<ui::TextField> {
        EXPECT_TRUE(tapRow(*more().tableView, {0, 1}));
        auto* c = dynamic_cast<CalibrationViewController*>(top());
        if (!c) return nullptr;
        ui::TextField& f = *c->frequencyTextField;
        window().tap(f.convertPointTo({f.bounds().midX(), f.bounds().midY()}, nullptr));
        window().pressKey("SelectAll");
        window().insertText("445");
        run(0.5);
        return c->frequencyTextField;
    };
    // Temperaments -> the user's own -> Edit -> Add: the new temperament's name is being edited.
    auto newTemperament = [this]() -> std::shared_ptr<ui::TextField> {
        EXPECT_TRUE(tapRow(*more().tableView, {0, 2}));
        auto* hub = dynamic_cast<TemperamentsViewController*>(top());
        if (!hub) return nullptr;
        EXPECT_TRUE(tapRow(*hub->tableView, {3, 0}));
        EXPECT_TRUE(tapBar("nav.right"));  // Edit
        EXPECT_TRUE(tapBar("nav.right"));  // Add
        auto* editor = dynamic_cast<UserTemperamentDetailViewController*>(top());
        if (!editor) return nullptr;
        window().insertText("Mine");
        return editor->temperamentNameTextField;
    };
    const Case cases[] = {
        {"calibration, Done", calibration, {"nav.right"}, 445},
        {"calibration, back, Done", calibration, {"nav.back", "nav.right"}, 445},
        {"new temperament, Cancel, Done, back, Done", newTemperament, {"nav.left", "nav.left", "nav.back", "nav.right"},
         0},
    };
    for (const auto& c : cases) {
        window_.reset();
        window().setKeyboardHeight(ui::Window::deviceKeyboardHeight());
        // The screen Settings opens over (presentSettings puts one like it in place).
        window().setRootViewController(ui::ViewController::create<settingstest::HostScreen>());
        turn();
        const auto before = window().snapshot(1);
        presentSettings();
        keyboardNotes.clear();
        std::shared_ptr<ui::TextField> field = c.edit();
        ASSERT_NE(field, nullptr) << c.what;
        ASSERT_TRUE(field->isFirstResponder()) << c.what;
        ASSERT_TRUE(window().isKeyboardVisible()) << c.what;
        for (const char* tap : c.leave) EXPECT_TRUE(tapBar(tap)) << c.what << ": " << tap;
        run(1);
        EXPECT_EQ(host_->presentedViewController(), nullptr) << c.what;
        EXPECT_EQ(window().firstResponder(), nullptr) << c.what;
        EXPECT_FALSE(window().isKeyboardVisible()) << c.what;
        EXPECT_EQ(window().dump()["keyboardVisible"], platform::Value(false)) << c.what;
        EXPECT_EQ(keyboardNotes, (std::vector<std::string>{"show", "hide"})) << c.what;
        // The screen below whole again: no band, nothing of Settings.
        EXPECT_TRUE(samePixels(*before, *window().snapshot(1))) << c.what;
        if (c.calibration > 0) {
            EXPECT_EQ(model().getUserChoices().calibration, c.calibration) << c.what;
        }
        // Typing now reaches nothing.
        window().insertText("9");
        EXPECT_FALSE(field->isFirstResponder()) << c.what;
    }
}
