#pragma once
// The look the settings and information tables share: a grouped table on a dark grey ground, black
// separators, dark cells with light text and no selection colour, muted section titles.
#include <memory>

#include "platform/ui/color.h"
#include "platform/ui/table_view.h"

namespace settingsstyle {

inline ui::Color background() {
    return ui::Color::rgb255(33, 33, 33);
}
inline ui::Color headerText() {
    return ui::Color::rgb255(116, 122, 130);
}
inline ui::Color cellText() {
    return ui::Color::rgb255(244, 244, 244);
}
inline ui::Color cellBackground() {
    return ui::Color::rgb255(58, 62, 68);
}
inline ui::Color detailText() {
    return ui::Color::rgb255(164, 164, 164);
}
inline ui::Color accent() {
    return ui::Color::rgb255(139, 206, 232);
}

// A grouped table on `frame` in the shared look; `screenView` gets the same background.
std::shared_ptr<ui::TableView> makeTable(const ui::Rect& frame, ui::View& screenView);
// A cell's text colour, background and selection style.
void styleCell(ui::TableViewCell& cell);
// A section header or footer view: the ground and the muted text (only for the table's own
// header-footer views).
void styleHeaderFooter(ui::View& view);

}  // namespace settingsstyle
