/*
 * Lists the catalogue's instrument types by section, shows the current choice beside them and
 * leads to the screens where it is changed. A section number is also the index into
 * arrayOfInstrumentTypes and sectionTitlesArray. rowKind turns an index path into what the row
 * stands for, and both cellForRow and didSelectRow go through it, so drawing and tapping agree.
 * readChoices refreshes the stored choice and the tuning details derived from it; it runs on load,
 * before each appearance and after a choice made here.
 */
#include "settings/choose_instrument_view_controller.h"

#include "dudir/data_model.h"
#include "platform/ui/text_services.h"
#include "screens/screen_layout.h"
#include "settings/instrument_family_view_controller.h"
#include "settings/settings_table_style.h"
#include "settings/transposing_view_controller.h"
#include "settings/wind_instrument_tunings_view_controller.h"

namespace {
// Must equal the number of titles set in init: numberOfSections counts the titles, while rowKind
// treats sections from this number on as having no rows.
constexpr int kSections = 3;
constexpr int kTranspositionSection = 1;
}  // namespace

void ChooseInstrumentViewController::init() {
    SettingsTableScreen::init();
    sectionTitlesArray = {ui::localized("ALL INSTRUMENTS"), ui::localized("STRING INSTRUMENTS"),
                          ui::localized("WIND INSTRUMENTS")};
}

void ChooseInstrumentViewController::viewDidLoad() {
    SettingsTableScreen::viewDidLoad();
    setEmptyBackItem();
    doInit();
}

void ChooseInstrumentViewController::doInit() {
    readChoices();
    setTitle(ui::localized("Instrument Tunings"));
    // The list of types is loaded once here; later appearances refresh the choices but not this
    // list.
    arrayOfInstrumentTypes = model().getInstrumentTypes();
    makeTableView();
    tableView->setTintColor(settingsstyle::accent());
    tableView->setName("chooser.table");
}

// The order matters: the tuning is looked up by the id that readUserChoices has just loaded. The
// result is empty when the lookup finds no entry for that id.
void ChooseInstrumentViewController::readChoices() {
    readUserChoices();
    userChoiceViewInstrumentTuning = model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
}

void ChooseInstrumentViewController::viewWillAppear(bool animated) {
    SettingsTableScreen::viewWillAppear(animated);
    // The screens pushed from here may have changed the choice, so it is read again before the
    // rows are redrawn on the way back.
    readChoices();
    if (tableView) tableView->reloadData();
}

void ChooseInstrumentViewController::viewDidAppear(bool animated) {
    SettingsTableScreen::viewDidAppear(animated);
    readUserChoices();
    scrollToSelectedItem();
}

// The pointer refers into arrayOfInstrumentTypes and becomes invalid when that vector is
// reassigned. A negative section is refused before the cast, which would turn it into a huge
// index.
const InstrumentType* ChooseInstrumentViewController::typeForSection(int section) const {
    if (section < 0 || static_cast<std::size_t>(section) >= arrayOfInstrumentTypes.size()) return nullptr;
    return &arrayOfInstrumentTypes[static_cast<std::size_t>(section)];
}

// With a type in section 1, row 0 is the type and row 1 the transposition; without one, row 0 is
// the transposition. numberOfRows counts by the same rule, and the two have to be changed
// together.
ChooseInstrumentViewController::RowKind ChooseInstrumentViewController::rowKind(ui::IndexPath ip) const {
    if (ip.section < 0 || ip.section >= kSections || ip.row < 0) return RowKind::Nothing;
    // A place without a type has no type row; the transposition row then moves up.
    const int typeRows = typeForSection(ip.section) ? 1 : 0;
    if (ip.row < typeRows) return RowKind::InstrumentType;
    if (ip.section == kTranspositionSection && ip.row == typeRows) return RowKind::Transposition;
    return RowKind::Nothing;
}

int ChooseInstrumentViewController::numberOfSections(ui::TableView&) {
    return static_cast<int>(sectionTitlesArray.size());
}

int ChooseInstrumentViewController::numberOfRows(ui::TableView&, int section) {
    // Section 1 gives 2 rows with a type and 1 without; the other sections give 1 or 0.
    return (typeForSection(section) ? 1 : 0) + (section == kTranspositionSection ? 1 : 0);
}

std::optional<std::string> ChooseInstrumentViewController::titleForHeader(ui::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= sectionTitlesArray.size()) return std::nullopt;
    return sectionTitlesArray[static_cast<std::size_t>(section)];
}

std::optional<std::string> ChooseInstrumentViewController::titleForFooter(ui::TableView&, int section) {
    switch (section) {
        case 0:
            return ui::localized("No tunings footer");
        case 1:
            return ui::localized("String instruments footer");
        case 2:
            return ui::localized("Wind instruments footer");
        default:
            return std::nullopt;
    }
}

// The flag follows the half steps, not the id, so a stored transposition of 0 half steps is not
// highlighted, just like a missing one. With -2 half steps the flag is true.
std::pair<std::string, bool> ChooseInstrumentViewController::transpositionDetail(
    std::int64_t transpositionID) {
    auto t = model().getTranspositionByTranspositionID(transpositionID);
    const std::int64_t h = t ? t->transpositionHalfSteps : 0;
    return {TransposingViewController::halfStepsText(h), h != 0};
}

std::shared_ptr<ui::TableViewCell> ChooseInstrumentViewController::cellForRow(ui::TableView& table,
                                                                              ui::IndexPath indexPath) {
    switch (rowKind(indexPath)) {
        case RowKind::Transposition: {
            auto cell = dequeueCell(table, "cell_transpose", ui::TableViewCellStyle::Value1);
            cell->textLabel().setText(ui::localized("Transposition (tune down / capo)"));
            cell->textLabel().setTextColor(ui::Color::white());
            auto [text, on] = transpositionDetail(userChoices.transpositionID);
            cell->detailTextLabel()->setText(text);
            cell->detailTextLabel()->setTextColor(on ? settingsstyle::accent() : settingsstyle::headerText());
            cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
            cell->setName("chooser.transposition");
            return cell;
        }
        case RowKind::InstrumentType: {
            // The pointer is not null here, because rowKind answers InstrumentType only when
            // typeForSection finds a record.
            const InstrumentType& type = *typeForSection(indexPath.section);
            std::shared_ptr<ui::TableViewCell> cell;
            // Each cell style has its own reuse identifier. Sharing one could hand a Default cell
            // to the code that writes to the detail label without checking for it.
            if (type.hasSubInstruments) {
                cell = dequeueCell(table, "cell_style1", ui::TableViewCellStyle::Value1);
                cell->setAccessoryType(ui::TableViewCellAccessoryType::DisclosureIndicator);
                std::string detail;
                const std::int64_t viewType =
                    userChoiceViewInstrumentTuning ? userChoiceViewInstrumentTuning->instrumentTypeID : 0;
                // The row whose type matches the looked-up tuning shows that tuning's family name.
                // A wind type that does not match falls back to the tuning record itself and shows
                // its options text with sharp and flat signs. In other cases the detail stays
                // empty, which also wipes the text of a reused cell.
                if (type.instrumentTypeId == viewType) {
                    detail = userChoiceViewInstrumentTuning->instFamName.value_or("");
                } else if (type.isWindInstrument) {
                    Tuning chosen = model().getTuningByTuningID(userChoices.tuningID);
                    if (chosen.isWindInstrument)
                        detail = ScreenLayout::replaceStringWithSharpsAndFlats(chosen.options.value_or(""));
                }
                cell->detailTextLabel()->setText(detail);
                cell->detailTextLabel()->setTextColor(settingsstyle::accent());
            } else {
                cell = dequeueCell(table, "cell_default", ui::TableViewCellStyle::Default);
                cell->setTintColor(settingsstyle::accent());
                // Set in both cases, so a reused cell loses its checkmark once a tuning has been
                // chosen.
                cell->setAccessoryType(userChoices.tuningID == catalogue_ids::kNoTuning
                                           ? ui::TableViewCellAccessoryType::Checkmark
                                           : ui::TableViewCellAccessoryType::None);
            }
            cell->textLabel().setText(type.name.value_or(""));
            cell->setTag(static_cast<int>(type.instrumentTypeId));
            cell->setName("chooser.type." + std::to_string(indexPath.section));
            return cell;
        }
        case RowKind::Nothing:
            break;
    }
    // The table needs a cell for each path it asks about, so a row of no known kind gets a plain
    // one.
    return dequeueCell(table, "cell_default", ui::TableViewCellStyle::Default);
}

void ChooseInstrumentViewController::didSelectRow(ui::TableView& table, ui::IndexPath indexPath) {
    switch (rowKind(indexPath)) {
        case RowKind::Transposition:
            push(ui::ViewController::create<TransposingViewController>());
            return;
        case RowKind::Nothing:
            return;
        case RowKind::InstrumentType:
            break;
    }
    // The type comes from the row's record (the cell may be out of view), read afresh by its id.
    const InstrumentType type =
        model().getInstrumentTypeByInstrumentTypeID(typeForSection(indexPath.section)->instrumentTypeId);
    if (type.instrumentTypeId == 0) return;  // gone from the catalogue meanwhile
    // The wind test comes first, so a wind type opens the wind tunings whatever its
    // hasSubInstruments says. The next branch then concerns types that are neither wind nor
    // divided further.
    if (type.isWindInstrument) {
        push(ui::ViewController::create<WindInstrumentTuningsViewController>());
    } else if (!type.hasSubInstruments) {
        // No screen is pushed here, so viewWillAppear will not refresh anything. The choices are
        // read back and the table reloaded at once to move the checkmark and update the details of
        // the other rows.
        model().updateUserChoicesWithTuningID(catalogue_ids::kNoTuning);
        readChoices();
        table.reloadData();
    } else {
        auto family = ui::ViewController::create<InstrumentFamilyViewController>();
        // The family screen learns its type through these fields, so they are filled in before the
        // push brings it up.
        family->instrumentTypeID = type.instrumentTypeId;
        family->instrumentType = type.name.value_or("");
        push(family);
    }
}

// True for the wind section when a tuning is chosen but the instrument tuning lookup has no entry
// for it. With no tuning chosen, or with one the lookup finds, no row here counts as selected. The
// model is asked on each call instead of using the result kept by readChoices.
bool ChooseInstrumentViewController::indexPathIsSelectedItem(ui::IndexPath indexPath) {
    return indexPath.section >= 2 && userChoices.tuningID != catalogue_ids::kNoTuning &&
           !model().getViewInstrumentTuningByTuningID(userChoices.tuningID);
}
