/*
 * Puts the shared colours on tables, cells and section headers, so the screens need not set these
 * themselves.
 */
#include "settings/settings_table_style.h"

namespace settingsstyle {

// `screenView` only gets its background here; the caller still has to add the table to it and
// connect its data source.
std::shared_ptr<ui::TableView> makeTable(const ui::Rect& frame, ui::View& screenView) {
    screenView.setBackgroundColor(background());
    auto table = ui::View::make<ui::TableView>(frame, ui::TableViewStyle::Grouped);
    table->setBackgroundColor(background());
    table->setSeparatorColor(ui::Color::black());
    table->setName("table");
    return table;
}

void styleCell(ui::TableViewCell& cell) {
    cell.textLabel().setTextColor(cellText());
    cell.setBackgroundColor(cellBackground());
    cell.setSelectionStyle(ui::TableViewCellSelectionStyle::None);
}

void styleHeaderFooter(ui::View& view) {
    auto* hf = dynamic_cast<ui::TableViewHeaderFooterView*>(&view);
    // A view of another class is left as it is.
    if (!hf) return;
    hf->backgroundView().setBackgroundColor(background());
    hf->textLabel().setTextColor(headerText());
}

}  // namespace settingsstyle
