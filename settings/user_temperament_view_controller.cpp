/*
 * Lists the user's temperaments and edits one of them in a form. The list holds copies of the
 * records and of the user's choices and reads both again when it is about to appear, which is how
 * the editor's changes reach its rows. The editor works from one id: below 1 the form is inserted
 * as a new record, otherwise that record is updated. Offsets go from the record to formatted field
 * text, through a range check, and back to locale-free text on saving. The navigation controller's
 * delegate passes to the editor before the push and returns to the saved one when the list
 * reappears.
 */
#include "settings/user_temperament_view_controller.h"

#include <cmath>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/foundation/decimal.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/text_services.h"
#include "platform/ui/window.h"
#include "screens/screen_layout.h"
#include "settings/settings_data_model.h"
#include "settings/settings_table_style.h"
#include "settings/temperament_view_controllers.h"
#include "settings/typed_number.h"

using Accessory = ui::TableViewCellAccessoryType;

namespace {

std::string text(const OptionalText& t) {
    return t.value_or("");
}

// The key is localised here, so callers pass the untranslated word. The action is kept by the
// item, which is why the callers capture weak references in it.
std::shared_ptr<ui::BarButtonItem> barItem(const char* key, std::function<void()> action) {
    auto item = ui::BarButtonItem::make(ui::localized(key), ui::BarButtonItem::Style::Plain, std::move(action));
    item->setTintColor(settingsstyle::accent());
    return item;
}

// The twelve offsets of a record in note order, A to G sharp.
const OptionalText* offsetOf(const Temperament& t, int n) {
    // This order must match the note names in doInit, since one index serves both: n = 2 is B here
    // and the third row there. The index is not checked, so n has to lie between 0 and 11.
    const OptionalText* fields[] = {&t.A, &t.As, &t.B, &t.C, &t.Cs, &t.D, &t.Ds, &t.E, &t.F, &t.Fs, &t.G, &t.Gs};
    return fields[n];
}
OptionalText* offsetOf(Temperament& t, int n) {
    // Reuses the const table so that the field order is written only once. Casting the const away
    // is allowed because the record passed in was not const to begin with.
    return const_cast<OptionalText*>(offsetOf(static_cast<const Temperament&>(t), n));
}

// Rebuilds the pitch tables when `temperamentID` is the one in use, so the tuner matches what was saved.
void rebuildIfInUse(std::int64_t temperamentID) {
    // The choices are read from the model at the time of the call, and their calibration is passed
    // on unchanged, so a rebuild keeps the user's concert pitch.
    UserChoices choices = settingsdata::model().getUserChoices();
    if (choices.temperamentID == temperamentID)
        settingsdata::pitches().updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(choices.calibration));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The list

void UserTemperamentViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    setTitle(ui::localized("User Temperaments"));
    // The rows are read when the screen appears, once for each time it is shown.
    makeTableView();
    // Without this a tap in editing mode would not reach didSelectRow, which is where a row opens
    // the editor.
    tableView->setAllowsSelectionDuringEditing(true);
    tableView->setName("userTemperaments.table");
}

void UserTemperamentViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // Before the first openEditor origDelegate is empty, and setting it would leave the navigation
    // controller with no delegate. The flag therefore limits this step to returns after a
    // handover.
    if (handedOver_) {
        if (auto* nav = navigationController()) nav->setDelegate(origDelegate);
    }
    // Rows, choices and table are refreshed in this order, because cellForRow compares the records
    // with the choices during the reload.
    arrayOfUserTemperaments = model().getUserTemperaments();
    readUserChoices();
    if (tableView) tableView->reloadData();
}

void UserTemperamentViewController::setupNav() {
    // The controller owns its navigation item, which owns the buttons and their actions. A strong
    // reference in an action would close that circle and keep the screen alive for good.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<UserTemperamentViewController>(weak.lock()); };
    // The buttons are chosen from the table's editing state at this moment, so whoever changes
    // that state has to call setupNav afterwards, as editAddTap and doneBackTap do.
    const bool editing = tableView && tableView->isEditing();
    navigationItem().rightBarButtonItem = barItem(editing ? "Add" : "Edit", [self] {
        if (auto s = self()) s->editAddTap();
    });
    navigationItem().leftBarButtonItem = editing ? barItem("Done", [self] {
        if (auto s = self()) s->doneBackTap();
    })
                                                 : nullptr;
    if (auto* nav = navigationController()) {
        nav->navigationBar().setBarStyle(ui::BarStyle::Black);
        // The bar is redrawn only while this screen is on top, so its buttons are not pushed onto
        // the bar of another screen.
        if (nav->topViewController() == this) nav->updateBar();
    }
}

void UserTemperamentViewController::willShowViewController(ui::NavigationController&, ui::ViewController&, bool) {
    setupNav();
}

void UserTemperamentViewController::editAddTap() {
    if (!tableView) return;
    // One button has two roles: the first tap, as "Edit", turns editing on and relabels the
    // button, and the next, as "Add", opens an empty editor.
    if (!tableView->isEditing()) {
        tableView->setEditing(true, true);
        setupNav();
    } else {
        addMode();
    }
}

void UserTemperamentViewController::doneBackTap() {
    if (!tableView || !tableView->isEditing()) return;
    tableView->setEditing(false, true);
    setupNav();
}

void UserTemperamentViewController::addMode() {
    // Any id below 1 would do, as isNew tests for that; -1 is also what the editor puts in a
    // record it inserts.
    openEditor(-1);
}

void UserTemperamentViewController::openEditor(std::int64_t temperamentID) {
    auto* nav = navigationController();
    if (!nav) return;
    // The current delegate is saved before it is replaced, and the editor becomes the delegate
    // before the push. In the other order the editor would miss the willShow call for its own
    // arrival, and its buttons would not be set.
    origDelegate = nav->delegate();
    handedOver_ = true;
    auto editor = ui::ViewController::create<UserTemperamentDetailViewController>(temperamentID);
    nav->setDelegate(std::weak_ptr<ui::NavigationControllerDelegate>(editor));
    nav->pushViewController(editor, true);
}

int UserTemperamentViewController::numberOfRows(ui::TableView&, int) {
    return static_cast<int>(arrayOfUserTemperaments.size());
}

std::shared_ptr<ui::TableViewCell> UserTemperamentViewController::cellForRow(ui::TableView& table,
                                                                             ui::IndexPath indexPath) {
    auto cell = dequeueCell(table, "cell_style1", ui::TableViewCellStyle::Value1);
    cell->setTintColor(settingsstyle::accent());
    cell->detailTextLabel()->setTextColor(settingsstyle::accent());
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= arrayOfUserTemperaments.size()) return cell;
    const Temperament& t = arrayOfUserTemperaments[row];
    cell->textLabel().setText(text(t.name));
    cell->setTag(static_cast<int>(t.temperamentID));
    // Compared by id, not by name, so two temperaments with the same name do not both get the
    // checkmark.
    cell->setAccessoryType(t.temperamentID == userChoices.temperamentID ? Accessory::Checkmark : Accessory::None);
    // The table shows this accessory in place of the checkmark while editing, to signal that a tap
    // then opens the row.
    cell->setEditingAccessoryType(Accessory::DisclosureIndicator);
    cell->setName("userTemperament." + text(t.name));
    return cell;
}

void UserTemperamentViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    // The id comes from the row's record, not from a cell that may not be in view.
    const auto row = static_cast<std::size_t>(indexPath.row);
    if (row >= arrayOfUserTemperaments.size()) return;
    const std::int64_t id = arrayOfUserTemperaments[row].temperamentID;
    // In editing mode the tap ends here, so opening a temperament to edit it does not also choose
    // it.
    if (table.isEditing()) {
        openEditor(id);
        return;
    }
    // choose returns the choices after the change, and taking them over here lets the reload draw
    // the checkmark without another read.
    userChoices = temperamentchoice::choose(id);
    table.reloadData();
}

void UserTemperamentViewController::commitEditingStyle(ui::TableView& table, ui::TableViewCellEditingStyle style,
                                                       ui::IndexPath indexPath) {
    const auto row = static_cast<std::size_t>(indexPath.row);
    // Other editing styles and rows beyond the array are ignored before anything is deleted.
    if (style != ui::TableViewCellEditingStyle::Delete || row >= arrayOfUserTemperaments.size()) return;
    const std::int64_t id = arrayOfUserTemperaments[row].temperamentID;
    // The id was copied out of the array beforehand, as the array is replaced further down. The
    // name lookup that follows confirms that the record is really gone, so a temperament that is
    // still stored under its name stays the choice.
    model().deleteTemperament(id);
    // The temperament in use is gone: equal temperament takes its place, in the database and in
    // the pitch tables, rather than a choice naming nothing.
    if (model().getUserChoices().temperamentID == id && model().getTemperamentByTemperamentID(id).name == std::nullopt)
        temperamentchoice::choose(temperamentchoice::kEqualTemperamentID);
    // Read after the possible switch to equal temperament, so the reload works from the final
    // choice and the shortened list.
    readUserChoices();
    arrayOfUserTemperaments = model().getUserTemperaments();
    table.reloadData();
}

// ---------------------------------------------------------------------------------------------
// The editor

UserTemperamentDetailViewController::~UserTemperamentDetailViewController() {
    // The handlers hold the editor weakly and could not reach it any more, but without this their
    // registrations would outlive it.
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto token : keyboardObservers_) center.removeObserver(token);
}

void UserTemperamentDetailViewController::viewDidLoad() {
    RootViewController::viewDidLoad();
    doInit();
}

void UserTemperamentDetailViewController::registerForKeyboardNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The helper captures by reference, which is fine because it is used only inside this method.
    // The inner handler is kept by the notification centre and therefore copies the weak reference
    // and the member pointer.
    auto on = [&](const char* name, void (UserTemperamentDetailViewController::*handler)(const platform::Notification&)) {
        keyboardObservers_.push_back(center.addObserver(name, weak, [weak, handler](const platform::Notification& n) {
            if (auto self = std::static_pointer_cast<UserTemperamentDetailViewController>(weak.lock()))
                ((*self).*handler)(n);
        }));
    };
    on(ui::kKeyboardWillShowNotification, &UserTemperamentDetailViewController::keyboardWillShow);
    on(ui::kKeyboardDidShowNotification, &UserTemperamentDetailViewController::keyboardWasShown);
    on(ui::kKeyboardWillHideNotification, &UserTemperamentDetailViewController::keyboardWillBeHidden);
}

// Builds the form once, from viewDidLoad. It cannot move to the constructor, because
// weak_from_this gives a usable reference only when a shared pointer already owns the editor. The
// record's values are filled in later by loadTemperamentToUI, which relies on all twelve fields
// existing.
void UserTemperamentDetailViewController::doInit() {
    registerForKeyboardNotifications();
    view()->setBackgroundColor(settingsstyle::background());
    const double w = ui::mainScreenBounds().width();
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<UserTemperamentDetailViewController>(weak.lock()); };

    scrollView = ui::View::make<ui::ScrollView>(ui::mainScreenBounds());
    scrollView->setBackgroundColor(settingsstyle::background());
    scrollView->setScrollEnabled(true);
    // The content ends 50 points below the last row's slot: 146 + 12 * 42.5 + 50 = 706.
    scrollView->setContentSize({w, kRowsTop + kNoteCount * kRowHeight + 50});
    scrollView->setName("temperamentEditor.scroll");
    scrollView->willBeginDragging = [self](ui::ScrollView& s) {
        if (auto e = self()) e->scrollViewWillBeginDragging(s);
    };
    scrollView->didScroll = [self](ui::ScrollView& s) {
        if (auto e = self()) e->scrollViewDidScroll(s);
    };
    scrollView->didEndScrollingAnimation = [self](ui::ScrollView& s) {
        if (auto e = self()) e->scrollViewDidEndScrollingAnimation(s);
    };
    view()->addSubview(scrollView);

    // Places a heading directly in the scroll view, so y is measured from the top of the content
    // and not of the screen.
    auto sectionLabel = [&](const char* key, double y) {
        auto l = ui::View::make<ui::Label>(ui::Rect(14, y, w, 16));
        l->setText(ui::localized(key));
        l->setFont(ui::Font::systemFont(14));
        l->setTextColor(settingsstyle::headerText());
        scrollView->addSubview(l);
        return l;
    };
    temperamentNameLabel = sectionLabel("TEMPERAMENT NAME", 26);

    topViewContainer = ui::View::make<ui::View>(ui::Rect(0, 50, w, 46));
    topViewContainer->setBackgroundColor(settingsstyle::cellBackground());
    scrollView->addSubview(topViewContainer);
    temperamentNameTextField = ui::View::make<ui::TextField>(ui::Rect(14, 5, w - 16, 36));
    temperamentNameTextField->setTextColor(settingsstyle::cellText());
    temperamentNameTextField->setCornerRadius(3);
    temperamentNameTextField->setTintColor(ui::Color::rgb255(178, 178, 178));
    temperamentNameTextField->setPlaceholder(ui::localized("temperament name"));
    temperamentNameTextField->setPlaceholderColor(settingsstyle::detailText());
    // Tags set the path of the return key: the name is 0 and the offsets are 1 to 12 from top to
    // bottom. textFieldShouldReturn looks for the tag plus one, so the numbers must stay
    // consecutive.
    temperamentNameTextField->setTag(0);
    temperamentNameTextField->setName("temperamentEditor.name");
    temperamentNameTextField->shouldReturn = [self](ui::TextField& f) {
        auto e = self();
        return e ? e->textFieldShouldReturn(f) : true;
    };
    temperamentNameTextField->didBeginEditing = [self](ui::TextField& f) {
        if (auto e = self()) e->textFieldDidBeginEditing(f);
    };
    topViewContainer->addSubview(temperamentNameTextField);

    offsetsTitleLabel = sectionLabel("OFFSETS (100 CENTS = SEMITONE)", 120);

    // A black plate behind the rows supplies the separator lines. Rows are 42 high but start 42.5
    // apart, so half a point of it shows between neighbours. It must be added before the rows or
    // it would cover them.
    auto separators = ui::View::make<ui::View>(ui::Rect(0, kRowsTop, w, kNoteCount * 42 + 1));
    separators->setBackgroundColor(ui::Color::black());
    scrollView->addSubview(separators);

    const char* names[kNoteCount] = {"A   (1)", "A# (2)", "B   (3)", "C   (4)",  "C# (5)",  "D   (6)",
                                     "D# (7)", "E   (8)", "F   (9)", "F# (10)", "G   (11)", "G# (12)"};
    // Both arrays are emptied first because the loop appends, and the rest of the editor takes
    // position n in them as note n.
    arrayOfNoteNames.clear();
    arrayOfNoteTextFields.clear();
    for (int n = 0; n < kNoteCount; ++n) {
        std::string name = names[n];
        if (name.find('#') != std::string::npos) name = ScreenLayout::replaceStringHashWithSharpSymbol(name);
        arrayOfNoteNames.push_back(name);

        // Row n starts at 146 + n * 42.5, so A is at 146 and A sharp at 188.5.
        auto row = ui::View::make<ui::View>(ui::Rect(0, kRowsTop + n * kRowHeight, w, 42));
        row->setBackgroundColor(settingsstyle::cellBackground());
        scrollView->addSubview(row);
        auto label = ui::View::make<ui::Label>(ui::Rect(14, 4, 100, 34));
        label->setText(name);
        label->setTextColor(settingsstyle::cellText());
        row->addSubview(label);

        auto field = ui::View::make<ui::TextField>(ui::Rect(w - 204, 4, 200, 34));
        field->setBackgroundColor(ui::Color::rgb255(42, 42, 42));
        field->setTextColor(settingsstyle::cellText());
        field->setTextAlignment(ui::TextAlignment::Right);
        // The empty view, 10 points wide, keeps the right-aligned digits off the field's edge.
        field->setRightView(ui::View::make<ui::View>(ui::Rect(0, 0, 10, 20)));
        field->setTintColor(settingsstyle::detailText());
        field->setCornerRadius(3);
        field->setText(numberFormatter.formatFixed(0, 2));
        field->setKeyboardType(ui::KeyboardType::NumbersAndPunctuation);
        field->setTag(n + 1);
        field->setName("temperamentEditor." + std::to_string(n + 1));
        field->shouldReturn = [self](ui::TextField& f) {
            auto e = self();
            return e ? e->textFieldShouldReturn(f) : true;
        };
        field->didBeginEditing = [self](ui::TextField& f) {
            if (auto e = self()) e->textFieldDidBeginEditing(f);
        };
        // The text is tidied only when editing ends; doing it on each keystroke would rewrite a
        // number while it is still being typed.
        field->addTarget(ui::EditingDidEnd, [self](ui::Control& c) {
            if (auto e = self()) e->formatTwoDecimalPlaces(static_cast<ui::TextField&>(c));
        });
        row->addSubview(field);
        arrayOfNoteTextFields.push_back(field);
    }
    // An existing temperament has no title yet, since its name is read only when the screen is
    // about to appear.
    setTitle(isNew() ? ui::localized("Add new temperament") : std::string());
}

void UserTemperamentDetailViewController::viewWillAppear(bool animated) {
    RootViewController::viewWillAppear(animated);
    // Fills the form from the stored record, which replaces whatever the fields held before.
    loadTemperamentToUI();
}

void UserTemperamentDetailViewController::viewDidAppear(bool animated) {
    RootViewController::viewDidAppear(animated);
    // A new temperament starts with the cursor in its name, while an existing one opens without
    // raising the keyboard.
    if (isNew()) temperamentNameTextField->becomeFirstResponder();
}

void UserTemperamentDetailViewController::viewDidLayoutSubviews() {
    RootViewController::viewDidLayoutSubviews();
    // The frame is set only when it differs, so a layout pass that changes nothing does not touch
    // the scroll view again.
    if (scrollView && scrollView->frame() != view()->bounds()) scrollView->setFrame(view()->bounds());
}

void UserTemperamentDetailViewController::textFieldDidBeginEditing(ui::TextField& field) {
    if (!scrollView || !field.superview()) return;
    const ui::Rect row = field.superview()->frame();  // the field's row (or the name's container)
    // Both the offset rows and the name's container lie directly in the scroll view, so their
    // frames are already in its coordinates and need no conversion. The whole row is brought into
    // sight, label included.
    scrollView->scrollRectToVisible(row, true);
}

void UserTemperamentDetailViewController::viewWillDisappear(bool animated) {
    RootViewController::viewWillDisappear(animated);
    // From here on scroll events no longer reach the editor, so movement while the screen closes
    // cannot end editing.
    scrollView->willBeginDragging = nullptr;
    scrollView->didScroll = nullptr;
    scrollView->didEndScrollingAnimation = nullptr;
}

void UserTemperamentDetailViewController::loadTemperamentToUI() {
    const Temperament t = settingsdata::model().getTemperamentByTemperamentID(temperamentID);
    temperamentNameTextField->setText(text(t.name));
    setTitle(isNew() ? ui::localized("Add new temperament") : text(t.name));
    // Stored offsets are turned into cents first and then written in the user's format with two
    // decimals, so a stored "12.5" appears as "12.50", or "12,50" where a comma is the separator.
    for (int n = 0; n < kNoteCount; ++n)
        arrayOfNoteTextFields[static_cast<std::size_t>(n)]->setText(
            numberFormatter.formatFixed(FrequencyAndPitch::centsFromOffsetText(*offsetOf(t, n)), 2));
}

void UserTemperamentDetailViewController::setupNav() {
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<UserTemperamentDetailViewController>(weak.lock()); };
    navigationItem().rightBarButtonItem = barItem("Done", [self] {
        if (auto s = self()) s->doneTap();
    });
    // The label and the branch taken in cancelDuplicateTap both depend on isNew, so they agree as
    // long as setupNav runs for the current id.
    navigationItem().leftBarButtonItem = barItem(isNew() ? "Cancel" : "Duplicate", [self] {
        if (auto s = self()) s->cancelDuplicateTap();
    });
    // With the back button hidden, the screen is left through its own buttons, which decide
    // whether the form is saved.
    navigationItem().hidesBackButton = true;
    if (auto* nav = navigationController()) {
        nav->navigationBar().setBarStyle(ui::BarStyle::Black);
        if (nav->topViewController() == this) nav->updateBar();
    }
}

void UserTemperamentDetailViewController::willShowViewController(ui::NavigationController&, ui::ViewController&,
                                                                 bool) {
    setupNav();
}

std::optional<float> UserTemperamentDetailViewController::offsetFromText(const std::string& s) const {
    std::optional<double> v = numberFormatter.parse(s);
    if (!v) return std::nullopt;
    const float cents = static_cast<float>(*v);
    // The finite test is needed for NaN, which is neither above 100 nor below -100 and would pass
    // both comparisons. The limits themselves are accepted: 100 and -100 are valid, 100.5 is not.
    if (!std::isfinite(cents) || cents > 100.0f || cents < -100.0f) return std::nullopt;
    return cents;
}

std::string UserTemperamentDetailViewController::storedOffsetText(const std::string& s) const {
    // The strict test comes first so that text already written with a point is stored unchanged
    // and keeps its digits: "12.50" stays "12.50". With a comma locale "12,50" fails it and is
    // rewritten from the parsed number.
    if (platform::parseStrictDecimal(s)) return s;
    if (std::optional<double> v = numberFormatter.parse(s)) return platform::formatDecimal(*v);
    // Text that is no number comes back as it is. The button handlers run validateData before they
    // store anything, so this is not reached from them.
    return s;
}

// The range is not looked at here: "150" becomes "150.00" and is refused later by validateData.
void UserTemperamentDetailViewController::formatTwoDecimalPlaces(ui::TextField& field) {
    // Only a text that reads as a number is rewritten, with two decimals and the locale's separator
    // ("12.50", "12,50"), as every number on the screens is written.
    if (std::optional<double> v = numberFormatter.parse(field.text()); v && std::isfinite(*v))
        field.setText(numberFormatter.formatFixed(static_cast<float>(*v), 2));
}

bool UserTemperamentDetailViewController::textFieldShouldReturn(ui::TextField& field) {
    // Return in the name field (tag 0) leads to the first offset, tag 1. In the last offset, tag
    // 12, no view with tag 13 is found and the focus stays where it is.
    if (ui::View* next = scrollView->viewWithTag(field.tag() + 1)) {
        // The next offset begins editing with its text selected, as after a click: what is typed
        // replaces its "0.00".
        if (auto* f = dynamic_cast<ui::TextField*>(next); f && f->becomeFirstResponder()) f->selectAll();
    }
    return true;
}

// Checks the offsets in note order and stops at the first bad one, so one alert is shown at a
// time. The name is not checked. "abc" gets the message about the separator, while "150" and an
// empty field get the one about the range.
bool UserTemperamentDetailViewController::validateData() {
    for (auto& field : arrayOfNoteTextFields) {
        if (!offsetFromText(field->text())) {
            const std::string message =
                typednumber::notANumberMessage(numberFormatter, field->text())
                    .value_or(ui::localized("Offset has to be a number between 0 and ±100."));
            auto alert =
                ui::AlertView::make(ui::localized("Invalid Temperament"), message, ui::localized("OK"));
            alert->show();
            if (field->becomeFirstResponder()) field->selectAll();
            return false;
        }
    }
    return true;
}

Temperament UserTemperamentDetailViewController::temperamentFromForm() const {
    Temperament t;
    // For a new temperament this id is still below 1; both callers that insert overwrite it with
    // -1.
    t.temperamentID = temperamentID;
    t.name = temperamentNameTextField->text();
    t.temperamentFamilyID = temperamentchoice::kUserFamilyID;
    // Texts go through storedOffsetText, so the record does not depend on the locale in which it
    // was typed.
    for (int n = 0; n < kNoteCount; ++n)
        *offsetOf(t, n) = storedOffsetText(arrayOfNoteTextFields[static_cast<std::size_t>(n)]->text());
    return t;
}

bool UserTemperamentDetailViewController::saveTemperament() {
    DataModel& model = settingsdata::model();
    Temperament t = temperamentFromForm();
    if (isNew()) {
        t.temperamentID = -1;
        const std::int64_t id = model.insertNewTemperament(t);
        if (id < 0) return false;  // the data model has said why; everything typed stays
        // Taking over the new id turns the editor into one for an existing record, so another save
        // would update it instead of inserting a second one.
        temperamentID = id;
    } else {
        model.updateExistingTemperament(t);
        // The rebuild follows the update, because the tables are to be made from the offsets just
        // written.
        rebuildIfInUse(temperamentID);
    }
    return true;
}

void UserTemperamentDetailViewController::close(bool toRoot) {
    auto* nav = navigationController();
    if (!nav) return;
    // The pop can drop the navigation controller's reference to this editor while one of its own
    // methods is still running. This local reference keeps it alive until close returns.
    auto keep = shared_from_this();
    if (toRoot)
        nav->popToRootViewController(true);
    else
        nav->popViewController(true);
    nav->navigationBar().setBarStyle(ui::BarStyle::Black);
}

void UserTemperamentDetailViewController::doneTap() {
    // The check comes first, so a bad offset leaves the editor as it is. Ending editing then runs
    // formatTwoDecimalPlaces on the focused field, and it has to happen before the save so that
    // the rewritten text is what gets stored: "7" is saved as "7.00".
    if (!validateData()) return;
    ui::endEditing(*view());
    if (!saveTemperament()) return;
    close(false);
}

void UserTemperamentDetailViewController::cancelDuplicateTap() {
    // Nothing has been stored for a new temperament yet, so cancelling needs no clean-up beyond
    // the pop.
    if (isNew()) {
        close(false);
        return;
    }
    if (!validateData()) return;
    ui::endEditing(*view());
    duplicateTemperament();
}

void UserTemperamentDetailViewController::duplicateTemperament() {
    const std::string original = temperamentNameTextField->text();
    // The new name goes into the field first because temperamentFromForm reads it from there.
    // Duplicating "Mine" gives "Mine - copy", and duplicating that gives "Mine - copy - copy".
    temperamentNameTextField->setText(original + " - copy");
    // The copy takes the offsets as they stand in the form. Edits not yet saved therefore go into
    // the copy, and the original record keeps its stored values.
    Temperament copy = temperamentFromForm();
    copy.temperamentID = -1;
    const std::int64_t id = settingsdata::model().insertNewTemperament(copy);
    if (id < 0) {
        // Refused (the data model has said so): the editor stays on the original, as typed.
        temperamentNameTextField->setText(original);
        return;
    }
    // From now on the form belongs to the copy, and "Done" updates that record. The buttons need
    // no change, since the id was already that of an existing temperament.
    temperamentID = id;
    setTitle(copy.name.value_or(""));
    if (auto* nav = navigationController(); nav && nav->topViewController() == this) nav->updateBar();
}

void UserTemperamentDetailViewController::keyboardWillShow(const platform::Notification& notification) {
    // The insets are saved before they are replaced, because keyboardWillBeHidden restores them
    // from these two fields.
    origContentInset = scrollView->contentInset();
    origScrollIndicatorInset = scrollView->scrollIndicatorInsets();
    // Scrolling that brings a field into view must not count as a pull by the user, which would
    // close the keyboard just as it opens.
    userIsScrolling = false;
    double h = 0;
    auto it = notification.userInfo.find("UIKeyboardFrameBeginUserInfoKey");
    // The frame is expected as four numbers with the height last, so {0, 500, 400, 300} gives 300.
    // If the entry is absent or has another shape, the height stays 0 and no room is reserved.
    if (it != notification.userInfo.end() && it->second.isArray() && it->second.array().size() == 4)
        h = it->second.array()[3].asDouble();
    const ui::EdgeInsets insets{0, 0, h, 0};
    scrollView->setContentInset(insets);
    scrollView->setScrollIndicatorInsets(insets);
}

void UserTemperamentDetailViewController::keyboardWillBeHidden(const platform::Notification&) {
    // The animation gets its own copies of the scroll view pointer and the insets, so it does not
    // depend on the editor still being there when it runs.
    auto scroll = scrollView;
    const ui::EdgeInsets content = origContentInset, indicators = origScrollIndicatorInset;
    ui::animate(0.5, [scroll, content, indicators] {
        scroll->setContentInset(content);
        scroll->setScrollIndicatorInsets(indicators);
    });
}

void UserTemperamentDetailViewController::scrollViewWillBeginDragging(ui::ScrollView& s) {
    userIsScrolling = true;
    // The distance of a pull is measured from the offset at which this drag began, so each drag
    // starts again from zero.
    yScrollStart = s.contentOffset().y;
}

void UserTemperamentDetailViewController::scrollViewDidScroll(ui::ScrollView& s) {
    // Pulling the content down makes the offset smaller. With a start at 120, an offset of 75 is a
    // pull of 45 and ends editing, while 80 is exactly 40 and does not. The flag keeps scrolling
    // that no drag began from having this effect.
    if (userIsScrolling && yScrollStart - s.contentOffset().y > kPullDownToEndEditing) ui::endEditing(*view());
}

void UserTemperamentDetailViewController::scrollViewDidEndScrollingAnimation(ui::ScrollView&) {
    userIsScrolling = false;
}
