// Dudir: a chromatic tuner.
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    app::Options options = app::parseOptions(args);
    if (options.help) {
        std::fputs(app::usage().c_str(), stdout);
        return 0;
    }
    if (!options.error.empty()) {
        std::fprintf(stderr, "Dudir: %s\n%s", options.error.c_str(), app::usage().c_str());
        return 2;
    }
    app::Shell shell(options);
    if (!shell.start()) return 1;
    return shell.run();
}
