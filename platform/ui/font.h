#pragma once
// Fonts by the names the screens use ("IsbitPro-Light", "HN-thin", "JuraBook", "System"...),
// mapped through a table to installed font families. Text is laid out with Pango at 72 dpi, so a
// 30-point font is 30 units high in the user space of the drawing (1 point = 1 unit).
//
// The table is the bundle's "FontTable.txt" when present, else a built-in copy of it. Each line:
//   <name> = <Pango font description without size> [| <size>: <description>]...
// e.g.  IsbitPro-Thin = Lato | 30: Lato Light | 64: Lato Thin
// The first description serves sizes below the first listed size, each further one its size and up,
// so a thin face is only used where it is big enough to stay legible. '#' starts a comment. An
// unknown name falls back to the "System" entry, so a font is never null. The "Signs" entry names
// the family that draws the flat, natural and sharp signs (U+266D-U+266F) inside every text, at the
// weight of the text around them, so "B♭3" in a light face gets a light flat.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/geometry.h"

typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoFontMap PangoFontMap;

namespace ui {

class Font {
public:
    Font() : Font("System", 17) {}
    Font(std::string name, double size);
    static Font systemFont(double size) { return Font("System", size); }

    const std::string& name() const { return name_; }
    double size() const { return size_; }
    Font withSize(double size) const { return Font(name_, size); }
    // The family description the table gives for the name at this size ("Lato Light").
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
    // One name's descriptions: (from size, description), the first from 0.
    using Entry = std::vector<std::pair<double, std::string>>;
    // The description string for a name at its smallest sizes (the "System" entry for an unknown name).
    const std::string& familyFor(const std::string& name);
    // The description string for a name at a size.
    const std::string& familyFor(const std::string& name, double size);
    // The family of the flat and sharp signs.
    const std::string& signsFamily();
    bool knows(const std::string& name) const { return table_.count(name) != 0; }
    // The font families the table names (at every size, and the signs' family), sorted.
    std::vector<std::string> families();
    static const char* builtInTable();

    const PangoFontDescription* description(const std::string& name, double size);

private:
    FontRegistry();
    void ensureLoaded();
    const Entry& entryFor(const std::string& name);
    bool loaded_ = false;
    std::map<std::string, Entry> table_;
    std::map<std::pair<std::string, double>, PangoFontDescription*> descriptions_;
};

// Text is laid out on a font map holding only the faces of the table's families (the system's
// rules, its caches of those faces alone), made when text is first laid out; text that map cannot
// draw as the system's whole font configuration would (another script, a character the family
// lacks) is laid out on the system's map instead, made only when first needed. When the families
// cannot be gathered so (a family not installed), all text is laid out on the system's map.
//
// The font map of the system's whole configuration, for text in any family (HTML pages).
PangoFontMap* systemFontMap();

}  // namespace ui
