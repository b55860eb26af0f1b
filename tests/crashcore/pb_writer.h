/*
 * Builds report bytes by appending straight to one string, so fields land in call order and
 * nothing checks numbers, types or duplicates. Each field is a key followed by a plain varint or
 * by a length and its bytes; a nested message is a finished Pb copied in as bytes. makeReportBody
 * chains these calls into a whole body, and withHeader puts the eight leading bytes before it.
 */
#pragma once
// A tiny protocol-buffer wire writer for building crash report bodies in tests and benchmarks,
// independent of the generated descriptors (so it can also build what they would refuse).
#include <cstdint>
#include <string>

namespace crashtest {

class Pb {
  public:
    Pb& varint(uint32_t field, uint64_t value) {
        key(field, 0);
        raw(value);
        return *this;
    }
    Pb& bytes(uint32_t field, const std::string& value) {
        key(field, 2);
        raw(value.size());
        out_ += value;
        return *this;
    }
    // The nested body must be complete here: its bytes and length are copied, so later additions
    // to it do not reach this message.
    Pb& message(uint32_t field, const Pb& body) { return bytes(field, body.out_); }
    const std::string& str() const { return out_; }

  private:
    void key(uint32_t field, int wireType) { raw((static_cast<uint64_t>(field) << 3) | wireType); }
    void raw(uint64_t v) {
        // Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02,
        // and 0 still writes one byte.
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    std::string out_;
};

inline std::string withHeader(const std::string& body, uint8_t version = 1) {
    return std::string("rccrash") + static_cast<char>(version) + body;
}

// A report body with `threads` threads of `frames` frames and `images` images, every required
// field present, in the writer's field order.
inline std::string makeReportBody(int threads, int frames, int images) {
    Pb report;
    // The inner message is 2 + 18 = 20 bytes, so the report starts 0x4A (9 << 3 | 2), 0x14.
    report.message(9, Pb().varint(1, 0).bytes(2, std::string(16, '\x5a')));
    report.message(
        1,
        Pb().varint(1, 3).bytes(2, "6.1.0-18-amd64").bytes(5, "#1 SMP").varint(3, 6).varint(4, 1765540000));
    report.message(8, Pb().bytes(1, "x86_64")
                          .message(2, Pb().varint(1, 1).varint(2, 0x01000007).varint(3, 3))
                          .varint(3, 4)
                          .varint(4, 8));
    report.message(2, Pb().bytes(1, "org.dudir.Dudir").bytes(2, "1.0.0").bytes(3, "1.0"));
    report.message(7, Pb().bytes(1, "Dudir")
                          .varint(2, 4242)
                          .bytes(3, "/opt/Dudir.app/Dudir")
                          .bytes(4, "bash")
                          .varint(5, 17)
                          .varint(6, 1)
                          .varint(7, 1765539000));
    for (int t = 0; t < threads; ++t) {
        Pb thread;
        // Field 3 is 1 for thread 0 alone, which also gets the 21 registers; they must precede the
        // frames.
        thread.varint(1, t).varint(3, t == 0);
        if (t == 0) {
            for (int r = 0; r < 21; ++r)
                thread.message(4, Pb().bytes(1, "r" + std::to_string(r)).varint(2, 0x1000 + r));
        }
        for (int f = 0; f < frames; ++f) {
            Pb frame;
            // Addresses step by 16, and only even frames carry a symbol, so both kinds occur once
            // there are two frames.
            frame.varint(3, 0x555500001000ull + 16 * f);
            if (f % 2 == 0)
                frame.message(6, Pb().bytes(1, "function_" + std::to_string(f)).varint(2, 0x555500001000ull));
            thread.message(2, frame);
        }
        report.message(3, thread);
    }
    for (int i = 0; i < images; ++i) {
        report.message(4, Pb().varint(2, 0x10000)
                              .varint(1, 0x7f0000000000ull + 0x100000ull * i)
                              .bytes(3, "/usr/lib/x86_64-linux-gnu/libimage" + std::to_string(i) + ".so")
                              .bytes(4, std::string(16, static_cast<char>(i)))
                              .message(5, Pb().varint(1, 1).varint(2, 0x01000007).varint(3, 3)));
    }
    report.message(6, Pb().bytes(1, "SIGSEGV").bytes(2, "SEGV_MAPERR").varint(3, 0));
    return report.str();
}

}  // namespace crashtest
