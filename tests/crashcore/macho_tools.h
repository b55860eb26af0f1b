// What the LLVM tools here say of the Mach-O fixtures, for the tests that read them: the tool's
// versioned name where there is one, and the defined symbols of __TEXT,__text from llvm-nm.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace machotools {

inline std::string tool(const char* name) {
    for (const std::string& candidate : {std::string(name) + "-14", std::string(name)})
        if (testsupport::haveProgram(candidate)) return candidate;
    return "";
}

struct NmSymbol {
    uint64_t address;
    bool global;
    bool thumb;
    std::string name;
};

// Defined symbols of __TEXT,__text in address order, from llvm-nm -m.
inline std::vector<NmSymbol> nmTextSymbols(const std::string& file) {
    std::string out;
    testsupport::runCommand(tool("llvm-nm") + " -n -m --defined-only '" + file + "'", &out);
    std::vector<NmSymbol> symbols;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("(__TEXT,__text)") == std::string::npos) continue;
        NmSymbol s;
        s.address = std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
        s.global = line.find(" external ") != std::string::npos;
        s.thumb = line.find("[Thumb]") != std::string::npos;
        const std::string rest = line.substr(line.find(')') + 2);
        // "... [referenced dynamically] external [Thumb] name": the name follows the last flag.
        size_t at = 0;
        for (const char* flag : {"[referenced dynamically] ", "non-external ", "external ", "[Thumb] "}) {
            auto p = rest.find(flag, at);
            if (p != std::string::npos && p == at) at = p + std::strlen(flag);
        }
        s.name = rest.substr(at);
        symbols.push_back(s);
    }
    return symbols;
}

}  // namespace machotools
