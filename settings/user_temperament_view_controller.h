#pragma once
// The user's own temperaments: a name and twelve offsets in cents (A to G sharp, each from -100 to
// 100), stored in the catalogue's family of user temperaments.
//
//   UserTemperamentViewController        "User Temperaments": one row each, a checkmark on the one
//                                        in use. Outside editing a tap chooses it (written at once,
//                                        pitch tables rebuilt). "Edit" enters editing mode, where a
//                                        tap opens the editor, "Add" opens it for a new one, "Done"
//                                        leaves; a row is deleted by its delete control or a swipe.
//                                        Deleting the temperament in use makes equal temperament the
//                                        choice, so the tuner never measures against a temperament
//                                        that no longer exists.
//   UserTemperamentDetailViewController  the editor: name and twelve offset fields in a scroll view
//                                        kept clear of the keyboard. "Done" checks and saves, "Cancel"
//                                        abandons a new temperament, "Duplicate" stores a copy named
//                                        "<name> - copy" and goes on editing the copy. An offset that
//                                        is not a number, or is out of range, raises "Invalid
//                                        Temperament", saves nothing and puts the cursor in the first
//                                        such field; a save the database refuses keeps the
//                                        editor open with everything typed. Saving the temperament in
//                                        use rebuilds the pitch tables.
//
// Both set their own bar buttons from the navigation controller's willShow, so each is made the
// navigation controller's delegate before it is pushed, and the screen below takes its saved
// delegate back when it shows again. A temperament id below 1 means a new one everywhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/notification_center.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_services.h"
#include "screens/root_view_controller.h"
#include "settings/settings_table_screen.h"

class UserTemperamentViewController : public SettingsTableScreen, public ui::NavigationControllerDelegate {
  public:
    const char* className() const override { return "UserTemperamentViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    void editAddTap();
    void doneBackTap();
    void addMode();
    void setupNav();
    void refreshUserChoices() { readUserChoices(); }

    int numberOfRows(ui::TableView& table, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath indexPath) override;
    bool commitsEditing() const override { return true; }
    void commitEditingStyle(ui::TableView& table, ui::TableViewCellEditingStyle style, ui::IndexPath indexPath) override;

    void willShowViewController(ui::NavigationController& nav, ui::ViewController& vc, bool animated) override;

    std::vector<Temperament> arrayOfUserTemperaments;
    std::weak_ptr<ui::NavigationControllerDelegate> origDelegate;

  private:
    void openEditor(std::int64_t temperamentID);
    bool handedOver_ = false;
};

class UserTemperamentDetailViewController : public RootViewController, public ui::NavigationControllerDelegate {
  public:
    static constexpr int kNoteCount = 12;
    static constexpr double kRowHeight = 42.5;
    static constexpr double kRowsTop = 146;
    static constexpr double kPullDownToEndEditing = 40.0;

    explicit UserTemperamentDetailViewController(std::int64_t temperamentID) : temperamentID(temperamentID) {}
    ~UserTemperamentDetailViewController() override;
    const char* className() const override { return "UserTemperamentDetailViewController"; }
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    // The form fills the screen's view, so the keyboard's height is exactly what it covers.
    void viewDidLayoutSubviews() override;

    void doneTap();
    void cancelDuplicateTap();
    void setupNav();
    void loadTemperamentToUI();
    // Saves the form; false when the database refused a new temperament (the editor stays).
    bool saveTemperament();
    void duplicateTemperament();
    bool validateData();
    void formatTwoDecimalPlaces(ui::TextField& field);
    bool textFieldShouldReturn(ui::TextField& field);
    // The field that begins editing is scrolled into sight above the keyboard.
    void textFieldDidBeginEditing(ui::TextField& field);
    void registerForKeyboardNotifications();
    void keyboardWillShow(const platform::Notification& notification);
    void keyboardWasShown(const platform::Notification&) {}
    void keyboardWillBeHidden(const platform::Notification& notification);
    void scrollViewWillBeginDragging(ui::ScrollView& scrollView);
    void scrollViewDidScroll(ui::ScrollView& scrollView);
    void scrollViewDidEndScrollingAnimation(ui::ScrollView& scrollView);

    void willShowViewController(ui::NavigationController& nav, ui::ViewController& vc, bool animated) override;

    bool isNew() const { return temperamentID < 1; }
    // The form as a record of the user family.
    Temperament temperamentFromForm() const;
    // The cents of an offset field: the whole text a decimal number between -100 and 100, read as
    // the calibration field reads its number (the locale's decimal separator or a point); nothing
    // for any other text ("12abc", "", "nan", and "12,5" where the comma is no decimal separator).
    std::optional<float> offsetFromText(const std::string& text) const;
    // The text stored for an offset field: as typed when it is already written with a point,
    // otherwise the number it reads as, written with a point (stored offsets are locale-free).
    std::string storedOffsetText(const std::string& text) const;

    // How numbers are read: the user's locale, taken when the editor is made (tests set another).
    void setNumberFormatter(const ui::NumberFormatter& formatter) { numberFormatter = formatter; }
    ui::NumberFormatter numberFormatter{6};

    std::int64_t temperamentID;
    std::shared_ptr<ui::Label> temperamentNameLabel, offsetsTitleLabel;
    std::shared_ptr<ui::TextField> temperamentNameTextField;
    std::shared_ptr<ui::View> topViewContainer;
    std::shared_ptr<ui::ScrollView> scrollView;
    std::vector<std::string> arrayOfNoteNames;
    std::vector<std::shared_ptr<ui::TextField>> arrayOfNoteTextFields;
    ui::EdgeInsets origContentInset, origScrollIndicatorInset;
    bool userIsScrolling = false;
    double yScrollStart = 0;

  private:
    void doInit();
    void close(bool toRoot);
    std::vector<platform::NotificationCenter::Token> keyboardObservers_;
};
