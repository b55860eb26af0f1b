#pragma once
// Checks of written crash reports with tools that do not share our code: protoc's decoder (the
// C++ protocol-buffer parser) and a small wire walker; and the process's own memory map.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace crashtest {

// Decodes the body with `protoc --decode` against our .proto: true when protoc exits 0 and prints
// nothing on stderr (a missing required field is only a warning there). Sets *skipped when protoc
// is missing (a failure under CI=true).
inline bool protocDecodes(const std::string& report, std::string* text, bool* skipped) {
    *skipped = !testsupport::haveCheckProgram("protoc");
    if (*skipped) return true;
    const auto dir = testsupport::tempDir();
    testsupport::writeFile(dir / "body.bin", report.size() >= 8 ? report.substr(8) : std::string());
    const std::string command = "protoc --decode=rccrash.CrashReport -I " RCCRASH_PROTO_DIR
                                " " RCCRASH_PROTO_DIR "/rccrash.proto < '" +
                                (dir / "body.bin").string() + "' 2> '" + (dir / "err.txt").string() + "'";
    const int status = testsupport::runCommand(command, text);
    const std::string err = testsupport::readFile(dir / "err.txt");
    if (!err.empty()) ADD_FAILURE() << "protoc --decode wrote on stderr: " << err;
    return status == 0 && err.empty();
}

struct WireField {
    uint32_t number;
    uint32_t wire;
    std::string bytes;  // the payload of a length-delimited field
    uint64_t value = 0;
};

// Splits one message body into its fields; false on malformed input.
inline bool walkWire(const std::string& body, std::vector<WireField>* fields) {
    size_t at = 0;
    const auto varint = [&](uint64_t* out) {
        uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (at >= body.size()) return false;
            const auto b = static_cast<uint8_t>(body[at++]);
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                *out = v;
                return true;
            }
        }
        return false;
    };
    while (at < body.size()) {
        uint64_t key;
        if (!varint(&key)) return false;
        WireField f{static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), {}};
        if (f.wire == 0) {
            if (!varint(&f.value)) return false;
        } else if (f.wire == 2) {
            uint64_t len;
            if (!varint(&len) || len > body.size() - at) return false;
            f.bytes = body.substr(at, len);
            at += len;
        } else {
            return false;  // the writer uses no fixed-width fields in reports
        }
        fields->push_back(std::move(f));
    }
    return true;
}

// The report's top-level field numbers in wire order, and every thread's field numbers; checks
// that each thread follows the order 1, 3, [4...], [2...].
inline std::vector<uint32_t> topLevelOrder(const std::string& report) {
    std::vector<WireField> top;
    EXPECT_TRUE(walkWire(report.substr(8), &top));
    std::vector<uint32_t> order;
    for (const auto& f : top) {
        order.push_back(f.number);
        if (f.number != 3) continue;
        std::vector<WireField> thread;
        EXPECT_TRUE(walkWire(f.bytes, &thread));
        std::string keys;
        for (const auto& t : thread) keys += std::to_string(t.number);
        // 1, 3, then registers (4) only on the crashed thread, then frames (2).
        const size_t first2 = keys.find('2');
        EXPECT_EQ(keys.substr(0, 2), "13");
        if (first2 != std::string::npos) {
            EXPECT_EQ(keys.find_first_not_of('2', first2), std::string::npos) << keys;
        }
        for (const auto& t : thread) {
            if (t.number != 2) continue;
            std::vector<WireField> frame;
            EXPECT_TRUE(walkWire(t.bytes, &frame));
            for (const auto& k : frame) EXPECT_TRUE(k.number == 3 || k.number == 6) << k.number;
        }
    }
    return order;
}

struct Mapping {
    uint64_t start, end;
    std::string perms, path;
};

inline std::vector<Mapping> selfMaps() {
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        const auto dash = range.find('-');
        maps.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                        std::stoull(range.substr(dash + 1), nullptr, 16), perms, path});
    }
    return maps;
}

inline std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace crashtest
