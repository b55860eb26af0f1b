// The acknowledgements text: the copyright and licence notices of the libraries and fonts the
// application ships, assembled from the Debian packages' own copyright files. Files in the
// machine-readable copyright format contribute the paragraphs that cover what we use (the manifest
// names them by their "Files:" pattern) and the licence texts those paragraphs refer to by name;
// files in free form are taken whole.
#include "app/documents/acknowledgements.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace documents {

namespace {

// Heavy lines open each library and licence and stand before the closing text; a light line parts
// a title from what follows it.
const std::string kHeavyRule(72, '=');
const std::string kLightRule(72, '-');

// An empty file counts as read: inserting nothing marks `ss` as failed, not `in`, so the result is
// true with empty text. When the file cannot be opened, `out` keeps its old value.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// Strips '\r' too, so manifest lines with Windows line ends parse like the others. Text of blanks
// alone gives an empty string.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Empty parts in the middle are kept, but nothing follows a final separator: "a,,b" gives three
// parts, "a,b," gives two and an empty string gives none. The field counts of the manifest check
// rest on this.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(trim(part));
    return out;
}

// One paragraph of a machine-readable copyright file: its fields, each value with the first line
// and the continuation lines (leading blank removed, " ." as an empty line).
struct Paragraph {
    std::vector<std::pair<std::string, std::string>> fields;

    // The first field of that name wins, and the case must match. The pointer goes into `fields`,
    // so it lasts only as long as the paragraph stays unchanged.
    const std::string* find(const std::string& name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return &v;
        return nullptr;
    }
};

std::vector<Paragraph> parseParagraphs(const std::string& text) {
    std::vector<Paragraph> out;
    Paragraph current;
    std::istringstream in(text);
    std::string line;
    // Runs at every blank line, so several blank lines in a row must not add empty paragraphs. The
    // reset matters because a moved-from paragraph has no guaranteed content.
    auto flush = [&] {
        if (!current.fields.empty()) out.push_back(std::move(current));
        current = Paragraph{};
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim(line).empty()) {
            flush();
            continue;
        }
        // A continuation belongs to the field read last. An indented line before the paragraph's
        // first field has nothing to join and goes on to the checks below.
        if ((line[0] == ' ' || line[0] == '\t') && !current.fields.empty()) {
            std::string cont = line.substr(1);
            // A lone dot stands for an empty line inside a value, since a really empty line would
            // end the paragraph.
            if (trim(cont) == ".") cont.clear();
            current.fields.back().second += "\n" + cont;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || line[0] == '#') continue;
        current.fields.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // The last paragraph need not be followed by a blank line.
    flush();
    return out;
}

// The licence names of a "License:" first line: "LGPL-2.1+ or GPL-3, and Zlib" -> the four names.
std::vector<std::string> licenceNames(const std::string& value) {
    // With no newline, find gives npos and the whole value is taken.
    std::string first = value.substr(0, value.find('\n'));
    for (char& c : first)
        if (c == ',' || c == '(' || c == ')') c = ' ';
    std::vector<std::string> out;
    for (const std::string& word : split(first, ' ')) {
        // Runs of spaces, and the punctuation blanked above, leave empty words here. Words of an
        // exception clause stay in the list, which does no harm: a name without a licence
        // paragraph is passed over later.
        if (word.empty() || word == "or" || word == "and" || word == "with") continue;
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> patternsOf(const std::string& files) {
    std::string flat = files;
    for (char& c : flat)
        if (c == '\n' || c == '\t') c = ' ';
    std::vector<std::string> out;
    for (std::string& p : split(flat, ' '))
        if (!p.empty()) out.push_back(std::move(p));
    return out;
}

// A paragraph about the packaging only ("debian/*"), not about anything the library ships.
bool isPackaging(const std::string& files) {
    for (const std::string& p : patternsOf(files))
        if (p.rfind("debian/", 0) != 0) return false;
    return true;
}

bool paragraphMatches(const std::string& files, const std::vector<std::string>& wanted) {
    std::vector<std::string> patterns = patternsOf(files);
    for (const std::string& w : wanted) {
        if (w == "all") return !isPackaging(files);
        for (const std::string& p : patterns)
            if (p == w) return true;
    }
    return false;
}

void appendField(std::string& out, const std::string& name, const std::string& value) {
    out += name + ": " + value + "\n";
}

// The notice of one machine-readable copyright file.
bool machineReadableNotice(const std::vector<Paragraph>& paragraphs, const std::vector<std::string>& wanted,
                           std::string& out, std::string& problem) {
    // Licence paragraphs that stand alone, by name: those with "License" but neither "Files" nor
    // "Format", the latter marking the file's header. The pointers go into `paragraphs`, and
    // emplace keeps the first of two paragraphs with one name.
    std::map<std::string, const Paragraph*> standalone;
    for (const Paragraph& p : paragraphs)
        if (!p.find("Files") && !p.find("Format") && p.find("License")) {
            const std::string& v = *p.find("License");
            standalone.emplace(trim(v.substr(0, v.find('\n'))), &p);
        }
    // Names gather here while the file paragraphs are written, so a licence shared by several of
    // them is printed once, after them all, in the set's sorted order.
    std::set<std::string> needed;
    std::size_t used = 0;
    for (const Paragraph& p : paragraphs) {
        const std::string* files = p.find("Files");
        if (!files || !paragraphMatches(*files, wanted)) continue;
        ++used;
        std::string flatFiles;
        for (const std::string& f : patternsOf(*files)) flatFiles += (flatFiles.empty() ? "" : " ") + f;
        appendField(out, "Files", flatFiles);
        if (const std::string* c = p.find("Copyright")) {
            // One holder a line, aligned under the first.
            std::string holders;
            for (const std::string& h : split(*c, '\n'))
                if (!h.empty()) holders += (holders.empty() ? "" : "\n           ") + h;
            appendField(out, "Copyright", holders);
        }
        if (const std::string* l = p.find("License")) {
            appendField(out, "License", *l);
            // A value of several lines already carries its licence text; only a bare name has to
            // be looked up.
            if (l->find('\n') == std::string::npos)
                for (const std::string& name : licenceNames(*l)) needed.insert(name);
        }
        out += "\n";
    }
    // Without this a pattern that no longer matches the package's file would leave a heading with
    // no notice under it.
    if (used == 0) {
        problem = "no paragraph covers the files named in the manifest";
        return false;
    }
    for (const std::string& name : needed) {
        auto it = standalone.find(name);
        if (it == standalone.end()) continue;  // a licence known by its name alone (e.g. "public-domain")
        appendField(out, "License", *it->second->find("License"));
        out += "\n";
    }
    return true;
}

struct Entry {
    std::string name, package, what;
    std::vector<std::string> files;
};

struct LicenceText {
    std::string title, path;
};

}  // namespace

bool assembleAcknowledgements(const std::string& manifestText, const std::string& docRoot, std::string& out,
                              std::string* error) {
    std::string intro, closing;
    std::vector<Entry> entries;
    std::vector<LicenceText> licences;
    std::istringstream in(manifestText);
    std::string line;
    int lineNumber = 0;
    // Returns false so that a caller can report and leave in one statement. The line number counts
    // blank and comment lines too.
    auto fail = [&](const std::string& what) {
        if (error) *error = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // `t` is not empty, so there is at least one part and parts[0] exists.
        std::vector<std::string> parts = split(t, '|');
        if (parts[0] == "intro" && parts.size() == 2) {
            intro += (intro.empty() ? "" : "\n") + parts[1];
        } else if (parts[0] == "closing" && parts.size() == 2) {
            closing += (closing.empty() ? "" : "\n") + parts[1];
        } else if (parts[0] == "library" && parts.size() == 5) {
            if (parts[1].empty() || parts[2].empty() || parts[3].empty())
                return fail("a library needs a name, a package and the files it covers");
            // The name becomes one folder of the path below `docRoot`, so separators and a leading
            // dot, as in "..", are refused. The check above has made sure that parts[2][0] exists.
            if (parts[2].find('/') != std::string::npos || parts[2][0] == '.')
                return fail("not a package name: " + parts[2]);
            entries.push_back({parts[1], parts[2], parts[4], split(parts[3], ',')});
        } else if (parts[0] == "licence" && parts.size() == 3) {
            if (parts[1].empty() || parts[2].empty() || parts[2][0] != '/')
                return fail("a licence needs a title and the absolute path of its text");
            licences.push_back({parts[1], parts[2]});
        } else {
            // A known keyword with the wrong number of fields ends up here too, as does a text
            // that itself contains '|'.
            return fail(
                "expected \"intro | text\", \"closing | text\" or "
                "\"library | name | package | files | what it does\" or \"licence | title | path\"");
        }
    }
    if (intro.empty() || entries.empty()) {
        if (error) *error = "the manifest needs an intro and at least one library";
        return false;
    }

    out = intro + "\n\n";
    for (const Entry& e : entries) {
        std::string path = docRoot + "/" + e.package + "/copyright";
        std::string text;
        if (!readFile(path, text)) {
            if (error) *error = e.name + ": cannot read " + path;
            return false;
        }
        out += kHeavyRule + "\n" + e.name + "\n";
        if (!e.what.empty()) out += e.what + "\n";
        out += kLightRule + "\n\n";
        // The format is told by the very first bytes; a file that starts with anything else, even
        // a blank line, is copied whole.
        if (text.rfind("Format:", 0) == 0) {
            std::string problem;
            if (!machineReadableNotice(parseParagraphs(text), e.files, out, problem)) {
                if (error) *error = e.name + " (" + path + "): " + problem;
                return false;
            }
        } else {
            out += trim(text) + "\n\n";
        }
    }
    for (const LicenceText& l : licences) {
        std::string text;
        if (!readFile(l.path, text)) {
            if (error) *error = l.title + ": cannot read " + l.path;
            return false;
        }
        out += kHeavyRule + "\n" + l.title + "\n" + kLightRule + "\n\n" + trim(text) + "\n\n";
    }
    out += kHeavyRule + "\n";
    if (!closing.empty()) out += closing + "\n";
    return true;
}

}  // namespace documents
