// dudir-documents: makes the documents of the help and information screens into the bundle.
//
//   dudir-documents chart OUTPUT.pdf TEMPERAMENTS.txt   (OUTPUT named as a chart of
//                                                        settings/offset_chart_files.h: the name says
//                                                        which decimal separator its numbers use)
//   dudir-documents acknowledgements OUTPUT.txt MANIFEST [DOC_ROOT]
//   dudir-documents share-image OUTPUT.jpg
//
// Each document is written beside OUTPUT under a temporary name and renamed over it when complete,
// so a failed build never leaves a partial document in the bundle. Exits non-zero with a message
// naming the problem.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "app/catalogue/temperament_generator.h"
#include "app/documents/acknowledgements.h"
#include "app/documents/offset_chart.h"
#include "app/documents/share_image.h"
#include "settings/offset_chart_files.h"

namespace fs = std::filesystem;

namespace {

int failWith(const std::string& message) {
    std::fprintf(stderr, "dudir-documents: %s\n", message.c_str());
    return 1;
}

bool load(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

std::string temporaryBeside(const std::string& output) {
    return output + ".partial";
}

int finish(bool ok, const std::string& temp, const std::string& output, const std::string& error) {
    std::error_code ec;
    if (!ok) {
        fs::remove(temp, ec);
        return failWith(error);
    }
    fs::rename(temp, output, ec);
    if (ec) {
        fs::remove(temp, ec);
        return failWith("cannot move the document into place at " + output + ": " + ec.message());
    }
    return 0;
}

int usage() {
    return failWith(
        "usage: dudir-documents chart OUTPUT.pdf TEMPERAMENTS.txt | acknowledgements OUTPUT.txt MANIFEST "
        "[DOC_ROOT] | share-image OUTPUT.jpg");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::string output = argv[2];
    const std::string temp = temporaryBeside(output);
    std::string error;

    if (command == "chart" && argc == 4) {
        std::string text;
        if (!load(argv[3], text)) return failWith(std::string("cannot read ") + argv[3]);
        catalogue::TemperamentCatalogue cat;
        if (!catalogue::parseCatalogue(text, cat, &error))
            return failWith(std::string(argv[3]) + ": " + error);
        // The file's name says which decimal separator its numbers use.
        const std::string name = fs::path(output).stem().string();
        const offsetchart::ChartFile* file = nullptr;
        for (const offsetchart::ChartFile& f : offsetchart::kChartFiles)
            if (f.name == name && fs::path(output).extension() == ".pdf") file = &f;
        if (!file)
            return failWith(output + " is not the name of an offset chart (settings/offset_chart_files.h)");
        bool ok = documents::writeOffsetChart(cat, temp, &error, std::string(file->separator));
        return finish(ok, temp, output, error);
    }
    if (command == "acknowledgements" && (argc == 4 || argc == 5)) {
        std::string manifest, text;
        if (!load(argv[3], manifest)) return failWith(std::string("cannot read ") + argv[3]);
        const std::string docRoot = argc == 5 ? argv[4] : "/usr/share/doc";
        if (!documents::assembleAcknowledgements(manifest, docRoot, text, &error))
            return failWith(std::string(argv[3]) + ": " + error);
        bool ok = false;
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            out.flush();
            ok = static_cast<bool>(out);
        }
        return finish(ok, temp, output, "cannot write " + temp);
    }
    if (command == "share-image" && argc == 3) {
        bool ok = documents::writeShareImage(temp, &error);
        return finish(ok, temp, output, error);
    }
    return usage();
}
