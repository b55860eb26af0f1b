#pragma once
// Fonts by the names the screens use ("IsbitPro-Light", "HN-thin", "JuraBook", "System"...),
// mapped through a table to installed font families. Text is laid out with Pango at 72 dpi, so a
// 30-point font is 30 units high in the user space of the drawing (1 point = 1 unit). Glyphs the
// chosen family lacks (♭ U+266D, ♯ U+266F) come from fontconfig's fallback (DejaVu Sans has both).
//
// The table is the bundle's "FontTable.txt" when present, else a built-in copy of it. Each line:
//   <name> = <Pango font description without size>     e.g.  IsbitPro-Light = Lato Light
// '#' starts a comment. An unknown name falls back to the "System" entry, so a font is never null.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/geometry.h"

typedef struct _PangoFontDescription PangoFontDescription;

namespace ui {

class Font {
public:
    Font() : Font("System", 17) {}
    Font(std::string name, double size);
    static Font systemFont(double size) { return Font("System", size); }

    const std::string& name() const { return name_; }
    double size() const { return size_; }
    Font withSize(double size) const { return Font(name_, size); }
    // The family description the table gives for the name ("Lato Light").
    const std::string& family() const;
    // Owned by the font registry; valid for the process's life. Carries the absolute size.
    const PangoFontDescription* description() const;

    bool operator==(const Font& o) const { return name_ == o.name_ && size_ == o.size_; }

private:
    std::string name_;
    double size_;
};

class FontRegistry {
public:
    static FontRegistry& shared();

    // Replaces the table with the parsed text; false (and no change) on a malformed line.
    bool loadTable(const std::string& text);
    // The description string for a name (the "System" entry for an unknown name).
    const std::string& familyFor(const std::string& name);
    bool knows(const std::string& name) const { return table_.count(name) != 0; }
    static const char* builtInTable();

    const PangoFontDescription* description(const std::string& name, double size);

private:
    FontRegistry();
    void ensureLoaded();
    bool loaded_ = false;
    std::map<std::string, std::string> table_;
    std::map<std::pair<std::string, double>, PangoFontDescription*> descriptions_;
};

}  // namespace ui
