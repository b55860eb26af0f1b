// The documents of the help and information screens as the bundle ships them: the offset chart read
// back with poppler's tools and compared, temperament by temperament, with the shipped catalogue
// database read through the sqlcipher shell; the acknowledgements against the libraries the
// application links; the share image measured by ffprobe. Also the generator's handling of bad input
// (a broken catalogue text, a missing copyright file) and the assembly of notices from copyright
// files in Debian's machine-readable format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/documents/acknowledgements.h"
#include "app/documents/offset_chart.h"
#include "settings/offset_chart_files.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs command-line programs on the bundle's files and checks what they print, using small parsers
// that turn that text into lines, words and numbers. For the offset chart the expected cents come
// from shippedTemperaments() and the printed ones from chartText(), lines() and chartNumber(), so
// the comparison does not go through the generator's own code. The tests of bad input work in a
// temporary directory: they put a known text where the output belongs, make the tool fail, and
// look for that text again. Formatting and the assembly of notices are called directly, without a
// process.
const char* const kChartName = "ZAVIRovidu_TemperamentOffest_Charts.pdf";

fs::path bundleFile(const char* name) {
    return testsupport::bundleDir() / name;
}

// Single quotes keep the shell from splitting the path at spaces or expanding anything in it. The
// path must not contain a single quote itself, since none is escaped.
std::string shellQuoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

fs::path documentsTool() {
    return testsupport::binaryDir() / "app/documents/dudir-documents";
}

// A fatal assertion returns from this function alone, and needs a void function to do so. The
// first missing program ends the loop and is recorded as a failure of the running test.
void requirePrograms(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        ASSERT_TRUE(testsupport::haveProgram(p))
            << p << " is missing (scripts/packages.txt lists its package)";
}

// Empty lines are kept, so an index into the result is a position in the text. A newline at the
// very end adds no extra empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // pdftotext starts each page after the first with a form feed.
        while (!line.empty() && line[0] == '\f') line.erase(0, 1);
        out.push_back(line);
    }
    return out;
}

// Splits at runs of white space, so indentation and double spaces yield no empty words, and an
// empty line yields an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// A value as the chart prints it with `separator` ("+5.2", "\u22124.6", "0.0"; "+5,2" with a comma);
// none for any other word.
std::optional<double> chartNumber(std::string w, const std::string& separator = ".") {
    // U+2212 takes three bytes in UTF-8, hence the comparison by string and the cut by
    // minus.size(). An ASCII hyphen is not taken as a sign: "-4.6" keeps its hyphen and fails the
    // digit check below.
    const std::string minus = "\u2212";
    double sign = 1;
    if (w.rfind(minus, 0) == 0) {
        sign = -1;
        w = w.substr(minus.size());
    } else if (!w.empty() && w[0] == '+') {
        w = w.substr(1);
    }
    std::size_t dot = w.find(separator);
    // At least one digit must stand before the separator and exactly one byte after it. "+5.2" has
    // become "5.2" here: dot is 1, and 1 + 1 + 1 equals the length 3. "12" has no separator, and
    // "5.25" is one byte too long. The separator's own length counts because it may take several
    // bytes.
    if (w.empty() || dot == std::string::npos || dot == 0 || dot + separator.size() + 1 != w.size())
        return std::nullopt;
    // From here the separator is a single point at index dot, which the loop can skip and strtod
    // can read, whatever its length was before.
    w.replace(dot, separator.size(), ".");
    // Catches words that have the right shape but other characters in them. With a comma as
    // separator, "1.5,2" passes the length test and is turned down here for its point.
    for (std::size_t i = 0; i < w.size(); ++i)
        if (i != dot && (w[i] < '0' || w[i] > '9')) return std::nullopt;
    return sign * std::strtod(w.c_str(), nullptr);
}

// One row of the Temperaments table. The index into cents is the number of semitones above C, the
// same order as in the query and on the chart, so values can be compared index by index.
struct CatalogueTemperament {
    std::string name;
    std::vector<double> cents;  // C, C#, D, D#, E, F, F#, G, G#, A, A#, B
};

// Every temperament of the shipped catalogue, read through the sqlcipher shell (never created:
// the database is opened read-only).
std::vector<CatalogueTemperament> shippedTemperaments() {
    std::vector<CatalogueTemperament> out;
    fs::path db = bundleFile("shader.o");
    EXPECT_TRUE(fs::exists(db)) << db;
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
    // above and the empty result is returned by hand. The caller's check on the number of
    // temperaments then stops the test.
    if (!fs::exists(db)) return out;
    std::string text;
    // The key has to be set before the first read. The column As is quoted because AS is an SQL
    // keyword, and its quotes are escaped twice: C++ passes \"As\" to the shell, whose
    // double-quoted string hands "As" to SQL. Error output joins the text, so a failed command
    // shows its reason in the assertion.
    int rc = testsupport::runCommand("sqlcipher -batch -separator '|' " +
                                         shellQuoted("file:" + db.string() + "?mode=ro") +
                                         " \"PRAGMA key='memfill.q'; SELECT Name, C, Cs, D, Ds, E, F, Fs, G, "
                                         "Gs, A, \\\"As\\\", B FROM Temperaments "
                                         "ORDER BY TemperamentID;\" 2>&1",
                                     &text);
    EXPECT_EQ(rc, 0) << text;
    for (const std::string& line : lines(text)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, '|')) fields.push_back(f);
        // A name and twelve offsets make thirteen fields. Anything else fails the test, for
        // example an error message mixed into the output. So does a row with nothing after its
        // last bar, since getline yields no field there and the count comes to twelve.
        if (fields.size() != 13) {
            ADD_FAILURE() << "unexpected row: " << line;
            continue;
        }
        CatalogueTemperament t{fields[0], {}};
        for (int i = 1; i <= 12; ++i) t.cents.push_back(std::strtod(fields[i].c_str(), nullptr));
        out.push_back(std::move(t));
    }
    return out;
}

// The option -raw keeps the order in which the page draws its text, and the search for values
// relies on it: a temperament's name has to come before its numbers. The lone hyphen sends the
// text to standard output instead of a file.
std::string chartText(const std::string& file = kChartName) {
    std::string text;
    int rc = testsupport::runCommand(
        "pdftotext -raw -enc UTF-8 " + shellQuoted(bundleFile(file.c_str())) + " - 2>&1", &text);
    EXPECT_EQ(rc, 0) << text;
    return text;
}

// ---- The offset chart ----

TEST(OffsetChart, OpensWithPopplerAsAnA5DocumentWithItsTitle) {
    requirePrograms({"pdfinfo"});
    std::string info;
    ASSERT_EQ(testsupport::runCommand("pdfinfo " + shellQuoted(bundleFile(kChartName)) + " 2>&1", &info), 0)
        << info;
    // pdfinfo pads its labels to a fixed column, so the run of spaces belongs to what is searched
    // for.
    EXPECT_NE(info.find("Title:           Temperament Offset Charts"), std::string::npos) << info;
    // A5 is 148 by 210 mm. At 72 points to the inch that is 419.5 by 595.3 points, which comes to
    // 420 by 595 in whole points.
    EXPECT_NE(info.find("Page size:       420 x 595 pts (A5)"), std::string::npos) << info;
    EXPECT_EQ(info.find("Pages:           0\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Encrypted:       no"), std::string::npos) << info;
}

// Every chart the bundle ships (one for each decimal separator) names every temperament of the
// catalogue with its twelve offsets, written with its own separator and no other.
TEST(OffsetChart, NamesEveryCatalogueTemperamentWithItsOffsets) {
    requirePrograms({"pdftotext", "sqlcipher"});
    std::vector<CatalogueTemperament> temperaments = shippedTemperaments();
    // Guards the loops below: with an empty catalogue they would compare nothing and the test
    // would pass. The lower limit on the lines of text does the same for a chart without readable
    // text.
    ASSERT_GT(temperaments.size(), 40u);
    for (const offsetchart::ChartFile& chart : offsetchart::kChartFiles) {
        const std::string separator(chart.separator);
        SCOPED_TRACE(std::string(chart.name) + " (\"" + separator + "\")");
        std::vector<std::string> text = lines(chartText(std::string(chart.name) + ".pdf"));
        ASSERT_GT(text.size(), 100u);
        // Words that read as a number with another chart's separator are counted first and checked
        // once, so a chart written with the wrong separator gives one failure instead of hundreds.
        std::size_t otherSeparators = 0;
        for (const std::string& line : text)
            for (const std::string& w : words(line))
                for (const offsetchart::ChartFile& other : offsetchart::kChartFiles)
                    if (other.separator != chart.separator && chartNumber(w, std::string(other.separator)))
                        ++otherSeparators;
        EXPECT_EQ(otherSeparators, 0u);

        for (const CatalogueTemperament& t : temperaments) {
            SCOPED_TRACE(t.name);
            // The name stands on a line of its own; the first twelve chart values after it are its
            // offsets, C to B (the axis labels are whole numbers and the note names are no numbers).
            std::size_t at = 0;
            int found = 0;
            for (std::size_t i = 0; i < text.size(); ++i)
                if (text[i] == t.name) {
                    at = i;
                    ++found;
                }
            // The values are looked for from this line on, so a second line equal to the name
            // would leave it open where to start. Stopping here also keeps a missing name from
            // being compared with the numbers at the top of the text.
            ASSERT_EQ(found, 1) << "the name should appear once as a heading";
            std::vector<double> values;
            // The limit of twelve is tested in both loops, because one line can hold several
            // values and the twelfth may come in the middle of it. What follows the twelfth
            // belongs to the next chart.
            for (std::size_t i = at + 1; i < text.size() && values.size() < 12; ++i)
                for (const std::string& w : words(text[i]))
                    if (auto v = chartNumber(w, separator); v && values.size() < 12) values.push_back(*v);
            ASSERT_EQ(values.size(), 12u);
            // The tolerance adds the two rounding errors, 0.05 and 0.005, and a ten-thousandth to
            // each for binary fractions: 0.0552. A value of 5.846, for instance, is printed as 5.8
            // and stored as 5.85, which is 0.05 apart.
            for (int n = 0; n < 12; ++n)
                // The chart rounds to a tenth, the catalogue to a hundredth, both from the same value.
                EXPECT_NEAR(values[n], t.cents[n], 0.0501 + 0.0051) << "note " << n << " (C = 0)";
        }
    }
}

TEST(OffsetChart, EveryPageCarriesInkAndStaysMostlyPaper) {
    requirePrograms({"pdftoppm", "pdfinfo"});
    // Each entry of this directory is counted and read as a page, so nothing else may be written
    // into it.
    fs::path dir = testsupport::tempDir();
    std::string out;
    // At 24 dots to the inch a page of 420 by 595 points becomes about 140 by 198 pixels, enough
    // to tell ink from paper and quick to read.
    ASSERT_EQ(testsupport::runCommand("pdftoppm -gray -r 24 " + shellQuoted(bundleFile(kChartName)) + " " +
                                          shellQuoted(dir / "page") + " 2>&1",
                                      &out),
              0)
        << out;
    int pages = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++pages;
        // A binary PGM: "P5\n<w> <h>\n255\n" then one byte per pixel.
        std::string pgm = testsupport::readFile(entry.path());
        std::istringstream in(pgm);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        // Exactly one white space byte ends the header. Skipping more would be wrong, since a
        // pixel may have the value of a space or a newline.
        in.get();
        ASSERT_EQ(magic, "P5") << entry.path();
        std::string pixels = pgm.substr(static_cast<std::size_t>(in.tellg()));
        // One byte per pixel means width times height bytes must remain. A file cut short, or a
        // header read wrongly, stops here before its pixels are counted.
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w) * h) << entry.path();
        std::size_t dark = 0, white = 0;
        // The bytes are read as unsigned: where char is signed, white (255) would become -1 and
        // count as dark. Greys from 128 to 240, such as smoothed edges, count for neither side.
        for (unsigned char p : pixels) {
            if (p < 128) ++dark;
            if (p > 240) ++white;
        }
        // On a page of about 27,700 pixels this asks for more than some 138 dark ones, a limit
        // that sparse line drawing can still pass.
        EXPECT_GT(dark, pixels.size() / 200) << entry.path() << ": a page without drawing";
        EXPECT_GT(white, pixels.size() / 2) << entry.path() << ": a page mostly ink";
    }
    // Also fails when the directory is empty and the loop above has checked nothing.
    EXPECT_GE(pages, 2);
}

TEST(OffsetChart, ValuesArePrintedToATenthWithoutANegativeZero) {
    struct Case {
        double cents;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},           {0.04, "0.0"},        {-0.04, "0.0"},         {-0.049, "0.0"},
        {5.87, "+5.9"},         {-5.87, "\u22125.9"}, {-13.68, "\u221213.7"}, {0.05, "+0.1"},
        {-31.28, "\u221231.3"}, {117.3, "+117.3"},
    };
    for (const Case& c : cases) EXPECT_EQ(documents::formatCents(c.cents), c.text) << c.cents;
    // Another separator takes the point's place, zero included.
    EXPECT_EQ(documents::formatCents(-13.68, ","), "\u221213,7");
    EXPECT_EQ(documents::formatCents(0.0, ","), "0,0");
    EXPECT_EQ(documents::formatCents(5.87, "\u066B"), "+5\u066B9");
}

TEST(OffsetChart, ABrokenCatalogueFailsTheBuildAndKeepsTheChartThere) {
    ASSERT_TRUE(fs::exists(documentsTool())) << documentsTool();
    fs::path dir = testsupport::tempDir();
    fs::path chart = dir / kChartName;
    // Stands in for an earlier good chart. Its exact text is compared after each failed run, so
    // even an output file that was opened and emptied would show.
    testsupport::writeFile(chart, "the chart of the previous build");
    // In the first two texts the type and family lines are complete and their numbers agree (4 in
    // the family, 10 in the temperament), which leaves the fifths as the thing to refuse. The last
    // text parses but has no temperament to draw.
    struct Case {
        const char* what;
        const char* catalogue;
    } cases[] = {
        {"a circle that does not close",
         "type 4 | 1 | T | d\nfamily 10 | 4 | 1 | F | d\n"
         "temperament 2 | 10 | 1 | Broken | d | fifths C-G:-1/4P\n"},
        {"an unknown note",
         "type 4 | 1 | T | d\nfamily 10 | 4 | 1 | F | d\n"
         "temperament 2 | 10 | 1 | Broken | d | fifths H-G:*\n"},
        {"no temperament at all", "type 4 | 1 | T | d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(dir / "temperaments.txt", c.catalogue);
        std::string out;
        int rc = testsupport::runCommand(shellQuoted(documentsTool()) + " chart " + shellQuoted(chart) + " " +
                                             shellQuoted(dir / "temperaments.txt") + " 2>&1",
                                         &out);
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(out.find("dudir-documents: "), std::string::npos) << out;
        EXPECT_EQ(testsupport::readFile(chart), "the chart of the previous build");
        // A failed run must not leave a half-written file beside the chart either.
        EXPECT_FALSE(fs::exists(chart.string() + ".partial"));
    }
    // The name says which separator a chart writes: a name that is no chart's is refused, even with
    // the whole catalogue.
    std::string out;
    EXPECT_NE(testsupport::runCommand(
                  shellQuoted(documentsTool()) + " chart " + shellQuoted(dir / "chart.pdf") + " " +
                      shellQuoted(testsupport::sourceDir() / "app/catalogue/temperaments.txt") + " 2>&1",
                  &out),
              0);
    EXPECT_NE(out.find("is not the name of an offset chart"), std::string::npos) << out;
    // Nothing was put there beforehand, so a file of this name could only come from the refused
    // run.
    EXPECT_FALSE(fs::exists(dir / "chart.pdf"));
}

// ---- The acknowledgements ----

TEST(Acknowledgements, NameEveryLibraryAndFontTheApplicationShips) {
    std::string text = testsupport::readFile(bundleFile("Acknowledgements.txt"));
    ASSERT_FALSE(text.empty());
    // What each shipped part is called in its notice, and a phrase of its licence notice that only
    // its copyright file brings.
    struct Shipped {
        const char* name;
        const char* notice;
    } shipped[] = {
        {"SQLCipher", "Zetetic LLC"},
        {"OpenSSL", "The OpenSSL Project Authors"},
        {"SQLite", "D. Richard Hipp"},
        {"SDL2", "Sam Lantinga"},
        {"Cairo", "Cairo multi-platform 2D graphics library"},
        {"Pango", "Red Hat Software"},
        {"libplist", "Nikias Bassen"},
        {"libcurl", "Daniel Stenberg"},
        {"zlib", "Jean-loup Gailly and Mark Adler"},
        {"protobuf-c", "Dave Benson"},
        {"FFmpeg", "Fabrice Bellard"},
        {"libavformat", "Fabrice Bellard"},
        {"libavcodec", "Fabrice Bellard"},
        {"poppler-glib", "Kristian Høgsberg"},
        {"nlohmann-json", "Niels Lohmann"},
        {"libuuid", "Theodore Ts'o"},
        {"Lato", "SIL Open Font License"},
        {"Jura", "Daniel Johnson"},
        {"DejaVu", "Bitstream"},
        // The licences that the LGPL, GPL and Apache notices name by reference, in full.
        {"Apache License", "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"},
        {"GNU Lesser General Public License 2.1", "GNU LESSER GENERAL PUBLIC LICENSE"},
        {"GNU General Public License 2", "GNU GENERAL PUBLIC LICENSE"},
    };
    for (const Shipped& s : shipped) {
        // A section starts with a rule of 72 equals signs on its own line and the name directly
        // below. Matching the rule as well keeps a mention of the name in running text from
        // passing as a heading.
        std::string heading = "\n" + std::string(72, '=') + "\n";
        std::size_t at = text.find(heading + s.name);
        // Libraries that share a notice are listed in brackets after the heading's name. The first
        // of them follows an opening bracket and the others a comma, hence two further searches.
        if (at == std::string::npos)
            at = text.find(std::string(" (") + s.name);  // "FFmpeg (libavformat, ..."
        if (at == std::string::npos) at = text.find(std::string(", ") + s.name);
        EXPECT_NE(at, std::string::npos) << s.name << " has no section";
        // The phrase is looked for in the whole text, not in the section just found, because parts
        // such as the FFmpeg libraries share one notice.
        EXPECT_NE(text.find(s.notice), std::string::npos) << s.name << ": " << s.notice;
    }
    EXPECT_EQ(text.find("SQDB"), std::string::npos) << "the database wrapper is our own code";
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // text begins with the sentence.
    EXPECT_EQ(text.rfind("Dudir is built on the work of many people", 0), 0u);
}

TEST(Acknowledgements, TakeTheParagraphsThatCoverWhatIsShippedFromMachineReadableFiles) {
    fs::path docs = testsupport::tempDir();
    // In this format a line that begins with a space continues the field, and " ." stands for an
    // empty line; the expected texts below have both undone. The first paragraph names two
    // licences and only Expat has a paragraph of its own, which must not make the assembly fail.
    testsupport::writeFile(docs / "libexample1/copyright",
                           "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                           "Upstream-Name: example\n"
                           "\n"
                           "Files: *\n"
                           "Copyright: 2001 Ada Example\n"
                           "           2005 Bob Example\n"
                           "License: Expat or Zlib\n"
                           "\n"
                           "Files: crypto/*\n"
                           "Copyright: 2010 Crypto Corp\n"
                           "License: BSD-2-clause\n"
                           " Redistribution permitted.\n"
                           " .\n"
                           " Provided as is.\n"
                           "\n"
                           "Files: debian/*\n"
                           "Copyright: 2020 The Packager\n"
                           "License: GPL-2+\n"
                           "\n"
                           "License: Expat\n"
                           " Permission is hereby granted, free of charge.\n"
                           "\n"
                           "License: GPL-2+\n"
                           " Packaging licence text.\n");
    testsupport::writeFile(docs / "fonts-example/copyright", "A free-form notice.\n\nKept whole.\n");
    // The empty lines around the text are there to be trimmed: the expected output has one empty
    // line between the rule and the first words.
    testsupport::writeFile(docs / "licences/Example-1.0", "\nThe Example Licence, in full.\n\n");
    struct Case {
        const char* what;
        const char* files;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"the main paragraph and its licence by name",
         "*",
         {"Files: *\nCopyright: 2001 Ada Example\n           2005 Bob Example\nLicense: Expat or Zlib\n",
          "License: Expat\nPermission is hereby granted, free of charge.\n"},
         {"Crypto Corp", "The Packager", "Packaging licence text"}},
        {"two paragraphs, the licence text kept with its paragraph",
         "*, crypto/*",
         {"Crypto Corp", "License: BSD-2-clause\nRedistribution permitted.\n\nProvided as is.\n"},
         {"The Packager"}},
        {"all but the packaging",
         "all",
         {"Ada Example", "Crypto Corp"},
         {"The Packager", "Packaging licence text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each line is a kind and its fields, separated by bars. For a library these are the name
        // shown, the package directory under docs, the file patterns to take and a description;
        // for a licence, its name and an absolute path.
        std::string manifest = std::string("intro | Thanks.\n") + "library | Example | libexample1 | " +
                               c.files +
                               " | Does things.\nlibrary | Example Sans | fonts-example | * | Letters.\n" +
                               "licence | Example Licence 1.0 | " + (docs / "licences/Example-1.0").string() +
                               "\nclosing | Bye.\n";
        std::string out, error;
        ASSERT_TRUE(documents::assembleAcknowledgements(manifest, docs.string(), out, &error)) << error;
        for (const std::string& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
        for (const std::string& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
        EXPECT_NE(out.find("Example\nDoes things.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("A free-form notice.\n\nKept whole.\n"), std::string::npos) << out;
        EXPECT_EQ(out.rfind("Thanks.\n", 0), 0u);
        EXPECT_NE(
            out.find("Example Licence 1.0\n" + std::string(72, '-') + "\n\nThe Example Licence, in full.\n"),
            std::string::npos)
            << out;
        EXPECT_LT(out.find("Kept whole."), out.find("The Example Licence"));
        EXPECT_NE(out.find("Bye.\n"), std::string::npos);
        // A licence text may come out once at most. The second search starts one past the first
        // hit, so it cannot find the same place again.
        std::size_t first = out.find("Permission is hereby granted");
        if (first != std::string::npos) {
            EXPECT_EQ(out.find("Permission is hereby granted", first + 1), std::string::npos)
                << "licence given twice";
        }
    }

    // Bad manifests and missing notices are errors that name the problem.
    struct Bad {
        const char* manifest;
        const char* message;
    } bad[] = {
        {"intro | Thanks.\nlibrary | Missing | libmissing0 | * | x\n", "Missing: cannot read"},
        {"intro | Thanks.\nlibrary | Example | libexample1 | src/* | x\n", "no paragraph covers"},
        {"intro | Thanks.\nlibrary | Example | ../etc | * | x\n", "not a package name"},
        {"intro | Thanks.\nlibrary | Example | libexample1\n", "line 2"},
        {"library | Example | libexample1 | * | x\n", "needs an intro"},
        {"intro | Thanks.\nlibrary | Example | libexample1 | * | x\nlicence | Gone 1.0 | "
         "/nonexistent/Gone-1.0\n",
         "Gone 1.0: cannot read"},
        {"intro | Thanks.\nlibrary | Example | libexample1 | * | x\nlicence | Relative | Gone-1.0\n",
         "line 3"},
    };
    for (const Bad& b : bad) {
        std::string out, error;
        EXPECT_FALSE(documents::assembleAcknowledgements(b.manifest, docs.string(), out, &error))
            << b.manifest;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
}

TEST(Acknowledgements, AMissingCopyrightFileFailsTheBuildAndKeepsTheTextThere) {
    ASSERT_TRUE(fs::exists(documentsTool())) << documentsTool();
    fs::path dir = testsupport::tempDir();
    fs::path text = dir / "Acknowledgements.txt";
    testsupport::writeFile(text, "the previous text");
    // The directory given as the documentation root below is this same one, which has no
    // no-such-package in it. The message has to use the library's shown name, Nothing, so that the
    // manifest entry can be found.
    testsupport::writeFile(dir / "manifest.txt",
                           "intro | Thanks.\nlibrary | Nothing | no-such-package | * | x\n");
    std::string out;
    int rc = testsupport::runCommand(shellQuoted(documentsTool()) + " acknowledgements " + shellQuoted(text) +
                                         " " + shellQuoted(dir / "manifest.txt") + " " + shellQuoted(dir) +
                                         " 2>&1",
                                     &out);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Nothing: cannot read"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(text), "the previous text");
}

// ---- The share image ----

TEST(ShareImage, IsAJpegOf1200By630Pixels) {
    requirePrograms({"ffprobe"});
    fs::path jpg = bundleFile("ZAVIRovidu.jpg");
    std::string head = testsupport::readFile(jpg).substr(0, 3);
    // A JPEG begins with the start marker FF D8, and the next marker begins with FF again. A
    // shorter file gives a shorter string and fails as well.
    ASSERT_EQ(head, "\xFF\xD8\xFF") << "not a JPEG";
    std::string out;
    ASSERT_EQ(testsupport::runCommand(
                  "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                  "-of default=noprint_wrappers=1 " +
                      shellQuoted(jpg) + " 2>&1",
                  &out),
              0)
        << out;
    // The whole output is compared, error output included, so a warning from ffprobe about a
    // damaged picture fails the test too. ffprobe reports still JPEG pictures under the codec name
    // mjpeg.
    EXPECT_EQ(out, "codec_name=mjpeg\nwidth=1200\nheight=630\n");
}

}  // namespace
