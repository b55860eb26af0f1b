/*
 * Turns an encoded crash report into an object model that owns its data, or fails with an error
 * describing the first problem met. initWithData checks a magic string and a version byte, then
 * unpacks the protocol-buffer body; initWithMessage starts from a message that is already decoded.
 * Both hand the message to convert, which walks its sections in a fixed order and fills the
 * report's members through the extract helpers. Failures travel as a false return with the error
 * already set, and a half-filled report is dropped, not returned. imageForAddress then searches
 * the image list that convert built.
 */
#include "crashcore/crash_report.h"

#include <cstring>

#include "crashcore/rccrash.pb-c.h"
#include "platform/foundation/localization.h"

namespace {

const char kHeaderMagic[] = "rccrash";
// Leaves out the array's terminating NUL: kHeaderMagic takes 8 bytes in memory, but only its 7
// letters are compared with the data. The version byte follows at index 7 and the body at index 8.
constexpr size_t kHeaderMagicLength = 7;
constexpr uint8_t kSupportedVersion = 1;
// An exclusive limit: convert accepts up to 255 codes and rejects 256.
constexpr size_t kMaxMachExceptionCodes = 256;

// The result is false on every path, so a bool function can set the error and leave in one return
// statement. The functions that return a pointer call it first and then return nullptr themselves.
bool fail(platform::Error* error, long code, std::string text) {
    platform::setError(error, platform::Error(RCCrashReporterErrorDomain, code, std::move(text)));
    return false;
}

// A description of the invalid-report family, through the localisation table (English fallback).
bool invalid(platform::Error* error, const std::string& key) {
    return fail(error, RCCrashErrorInvalidReport, platform::localized(key));
}

// A description that is never localised.
bool invalidPlain(platform::Error* error, const char* text) {
    return fail(error, RCCrashErrorInvalidReport, text);
}

// Strings of the file are UTF-8 as the system handed them over; anything that is not valid UTF-8
// (a damaged file, a name cut mid-character) becomes U+FFFD, so every model string is valid text
// for the crash log and the XML around it.
std::string utf8(const char* text) {
    // The input must not be null and is read up to its first NUL. Callers either check the pointer
    // beforehand or go through optionalString.
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned char c = *p;
        // follow is the number of continuation bytes the lead byte promises, and min is the
        // smallest code point that needs that many. Bytes 0x80 to 0xc1 and 0xf5 to 0xff match no
        // branch and keep follow at 0, which marks them as invalid lead bytes.
        int follow = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            follow = 1;
            min = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            follow = 2;
            min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            follow = 3;
            min = 0x10000;
        }
        bool ok = follow > 0;
        // The shifted mask keeps just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for
        // one, two or three continuation bytes. For E2 82 AC, the lead gives 2, the next byte
        // makes 2 * 64 + 2 = 130, and the last makes 130 * 64 + 44 = 8364, which is U+20AC.
        uint32_t code = follow ? (c & (0x3f >> follow)) : 0;
        for (int i = 1; ok && i <= follow; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                ok = false;  // also stops at the NUL
            else
                code = (code << 6) | (p[i] & 0x3f);
        }
        // Refuses well-formed bit patterns that are still not valid UTF-8: overlong forms, values
        // past U+10FFFF and surrogates. E0 80 80, for instance, decodes to 0, below the minimum of
        // 0x800 for three bytes.
        if (ok && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))) ok = false;
        if (ok) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(follow + 1));
            p += follow + 1;
        } else {
            out += "\xEF\xBF\xBD";
            // Steps over one byte, not the whole promised sequence, so that a valid character
            // right after a broken one survives. E2 82 41 gives two replacement characters and
            // then "A".
            ++p;
        }
    }
    return out;
}

// Keeps an absent field apart from an empty one: null becomes nullopt, while "" becomes a present,
// empty string.
std::optional<std::string> optionalString(const char* text) {
    if (!text) return std::nullopt;
    return utf8(text);
}

RCCrashDate dateFromSeconds(int64_t seconds) {
    return RCCrashDate(std::chrono::seconds(seconds));
}

// A decoded enumeration field holds whatever number the file carried, which need not be a value of
// the enumeration (a newer writer, or a damaged file): it is read as the int it is stored as, never as
// the enumeration, so such a number is kept instead of being undefined behaviour.
template <typename Enum>
int storedNumber(const Enum& field) {
    // The copy below moves sizeof(int) bytes, so an enumeration of another size would be read past
    // its end or only in part.
    static_assert(sizeof(Enum) == sizeof(int), "decoded enumerations are stored as int");
    int value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

bool extractProcessorInfo(const Rccrash__CrashReport__Processor* processor,
                          std::optional<RCCrashReportProcessorInfo>* out, platform::Error* error) {
    // Callers for which the processor is optional test the pointer first, so a null that gets here
    // is an error. out is written only on success.
    if (!processor) return invalid(error, "Crash report is missing processor info section");
    out->emplace(storedNumber(processor->encoding), processor->type, processor->subtype);
    return true;
}

bool extractSymbolInfo(const Rccrash__CrashReport__Symbol* symbol,
                       std::optional<RCCrashReportSymbolInfo>* out, platform::Error* error) {
    if (!symbol) return invalid(error, "Crash report is missing symbol information");
    if (!symbol->name) return invalid(error, "Crash report is missing symbol information");
    // A symbol without an end address is stored with an end of 0, so 0 has to be read as unknown
    // and not as a real bound.
    out->emplace(utf8(symbol->name), symbol->start_address,
                 symbol->has_end_address ? symbol->end_address : 0);
    return true;
}

bool extractStackFrameInfo(const Rccrash__CrashReport__Thread__StackFrame* frame,
                           std::vector<RCCrashReportStackFrameInfo>* out, platform::Error* error) {
    if (!frame) return invalid(error, "Crash report is missing stack frame information");
    std::optional<RCCrashReportSymbolInfo> symbol;
    // A frame without a symbol is accepted, but one whose symbol has no name fails the whole
    // report.
    if (frame->symbol && !extractSymbolInfo(frame->symbol, &symbol, error)) return false;
    out->emplace_back(frame->pc, std::move(symbol));
    return true;
}

bool extractFrames(size_t count, Rccrash__CrashReport__Thread__StackFrame* const* frames,
                   std::vector<RCCrashReportStackFrameInfo>* out, platform::Error* error) {
    out->reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Stops at the first bad frame and leaves the earlier ones in out. Callers pass a local
        // vector and give up on false, so the partial list goes no further.
        if (!extractStackFrameInfo(frames[i], out, error)) return false;
    }
    return true;
}

}  // namespace

RCCrashReportBinaryImageInfo::RCCrashReportBinaryImageInfo(std::optional<RCCrashReportProcessorInfo> codeType,
                                                           uint64_t baseAddress, uint64_t size,
                                                           std::string name, std::optional<std::string> uuid)
    : codeType_(std::move(codeType)),
      imageBaseAddress_(baseAddress),
      imageSize_(size),
      imageName_(std::move(name)) {
    if (uuid) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(uuid->size() * 2);
        // uuid holds raw bytes, not text, and each becomes two lowercase digits: 0x0a 0xff turns
        // into "0aff". The unsigned type matters, because a negative char shifted right would
        // index before the start of digits. Any length is accepted here, unlike the report's own
        // UUID, which must be 16 bytes.
        for (unsigned char byte : *uuid) {
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0x0f]);
        }
        imageUUID_ = std::move(text);
    }
}

RCCrashReport::~RCCrashReport() {
    // The null allocator has to match the one given to unpack in initWithData. decoded_ is set
    // only there, so a message passed to initWithMessage is not freed here.
    if (decoded_) rccrash__crash_report__free_unpacked(decoded_, nullptr);
}

std::shared_ptr<RCCrashReport> RCCrashReport::initWithData(std::string_view data, platform::Error* error) {
    // Decoding: the header first, then the protocol-buffer body.
    if (data.size() <= kHeaderMagicLength + 1) {
        invalid(error, "Could not decode truncated crash log");
        return nullptr;
    }
    if (std::memcmp(data.data(), kHeaderMagic, kHeaderMagicLength) != 0) {
        invalid(error, "Could not decode invalid crash log header");
        return nullptr;
    }
    // The cast makes the byte unsigned, so 0xff is reported as version 255 and not as -1.
    const uint8_t version = static_cast<uint8_t>(data[kHeaderMagicLength]);
    if (version != kSupportedVersion) {
        std::string text = platform::localized("Could not decode unsupported crash report version: %d");
        // Filled by hand so that a translated format can never be read as more than "%d".
        const std::string number = std::to_string(version);
        // A translation without "%d" is used as it stands, without the number.
        if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, number);
        fail(error, RCCrashErrorInvalidReport, std::move(text));
        return nullptr;
    }
    const auto* body = reinterpret_cast<const uint8_t*>(data.data()) + kHeaderMagicLength + 1;
    Rccrash__CrashReport* message =
        rccrash__crash_report__unpack(nullptr, data.size() - kHeaderMagicLength - 1, body);
    if (!message) {
        invalid(error, "An unknown error occured decoding the crash report");
        return nullptr;
    }
    std::shared_ptr<RCCrashReport> report(new RCCrashReport());
    // Ownership passes to the report before conversion starts. If convert fails, releasing the
    // report runs the destructor, which frees the message.
    report->decoded_ = message;
    if (!report->convert(message, error)) return nullptr;
    return report;
}

std::shared_ptr<RCCrashReport> RCCrashReport::initWithMessage(const Rccrash__CrashReport* message,
                                                              platform::Error* error) {
    if (!message) {
        fail(error, RCCrashErrorUnknown, "Could not initialize superclass");
        return nullptr;
    }
    std::shared_ptr<RCCrashReport> report(new RCCrashReport());
    // The message stays the caller's: decoded_ is not set, and convert copies the strings, byte
    // arrays and codes it takes from it.
    if (!report->convert(message, error)) return nullptr;
    return report;
}

bool RCCrashReport::convert(const Rccrash__CrashReport* m, platform::Error* error) {
    // 1. Report info.
    if (m->report_info && m->report_info->has_uuid) {
        if (m->report_info->uuid.len != 16)
            return invalidPlain(error, "Report UUID value is not a standard 16 bytes");
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), m->report_info->uuid.data, 16);
        uuid_ = bytes;
    }

    // 2. System info.
    const auto* system = m->system_info;
    if (!system) return invalid(error, "Crash report is missing System Information section");
    if (!system->os_version)
        return invalid(error, "Crash report is missing System Information OS version field");
    systemInfo_.emplace(
        storedNumber(system->operating_system), utf8(system->os_version), optionalString(system->os_build),
        storedNumber(system->architecture),
        system->timestamp == 0 ? std::nullopt : std::optional(dateFromSeconds(system->timestamp)));

    // 3. Machine info, when present.
    if (const auto* machine = m->machine_info) {
        std::optional<RCCrashReportProcessorInfo> processor;
        if (machine->processor && !extractProcessorInfo(machine->processor, &processor, error)) return false;
        machineInfo_.emplace(optionalString(machine->model), std::move(processor), machine->processor_count,
                             machine->logical_processor_count);
    }

    // 4. Application info.
    const auto* application = m->application_info;
    if (!application) return invalid(error, "Crash report is missing Application Information section");
    if (!application->identifier)
        return invalid(error, "Crash report is missing Application Information app identifier field");
    if (!application->version)
        return invalid(error, "Crash report is missing Application Information app version field");
    applicationInfo_.emplace(utf8(application->identifier), utf8(application->version),
                             optionalString(application->marketing_version));

    // 5. Process info, when present.
    if (const auto* process = m->process_info) {
        std::optional<RCCrashDate> start;
        if (process->has_start_time) {
            // Whole seconds since 1970; values past what a signed count holds are kept at its limit.
            const uint64_t seconds = process->start_time;
            start = dateFromSeconds(
                seconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(seconds));
        }
        processInfo_.emplace(optionalString(process->process_name), process->process_id,
                             optionalString(process->process_path), start,
                             optionalString(process->parent_process_name), process->parent_process_id,
                             process->native != 0);
    }

    // 6. Signal.
    const auto* signal = m->signal;
    if (!signal) return invalid(error, "Crash report is missing Signal Information section");
    if (!signal->name) return invalid(error, "Crash report is missing signal name field");
    if (!signal->code) return invalid(error, "Crash report is missing signal code field");
    signalInfo_.emplace(utf8(signal->name), utf8(signal->code), signal->address);

    // 7. Mach exception, when the signal carries one.
    if (const auto* mach = signal->mach_exception) {
        if (mach->n_codes >= kMaxMachExceptionCodes)
            return invalid(error, "Crash report includes too many Mach Exception codes");
        machExceptionInfo_.emplace(mach->type,
                                   std::vector<uint64_t>(mach->codes, mach->codes + mach->n_codes));
    }

    // 8. Threads.
    if (m->n_threads == 0) return invalid(error, "Crash report is missing thread state information");
    threads_.reserve(m->n_threads);
    for (size_t i = 0; i < m->n_threads; ++i) {
        const auto* thread = m->threads[i];
        if (!thread) return invalid(error, "Crash report is missing thread state information");
        std::vector<RCCrashReportStackFrameInfo> frames;
        if (!extractFrames(thread->n_frames, thread->frames, &frames, error)) return false;
        std::vector<RCCrashReportRegisterInfo> registers;
        registers.reserve(thread->n_registers);
        for (size_t r = 0; r < thread->n_registers; ++r) {
            const auto* value = thread->registers[r];
            if (!value || !value->name) return invalidPlain(error, "Missing register name in register value");
            registers.emplace_back(utf8(value->name), value->value);
        }
        // A thread whose record lacks the stopped flag counts as stopped; only an explicit false
        // marks it as not stopped.
        threads_.emplace_back(thread->thread_number, std::move(frames), thread->crashed != 0,
                              std::move(registers), !thread->has_stopped || thread->stopped != 0);
    }

    // 9. Images.
    if (m->n_binary_images == 0) return invalid(error, "Crash report is missing binary image information");
    images_.reserve(m->n_binary_images);
    for (size_t i = 0; i < m->n_binary_images; ++i) {
        const auto* image = m->binary_images[i];
        if (!image || !image->name) return invalidPlain(error, "Missing image name in image record");
        std::optional<std::string> uuid;
        // A UUID field that is present but empty is treated as absent. The length is passed
        // explicitly because the bytes may include zeros, which would cut short a string built
        // from the pointer alone.
        if (image->has_uuid && image->uuid.len > 0)
            uuid = std::string(reinterpret_cast<const char*>(image->uuid.data), image->uuid.len);
        std::optional<RCCrashReportProcessorInfo> codeType;
        if (image->code_type && !extractProcessorInfo(image->code_type, &codeType, error)) return false;
        images_.emplace_back(std::move(codeType), image->base_address, image->size, utf8(image->name),
                             std::move(uuid));
    }

    // 10. Exception, when present.
    if (const auto* exception = m->exception) {
        if (!exception->name) return invalid(error, "Crash report is missing exception name field");
        if (!exception->reason) return invalid(error, "Crash report is missing exception reason field");
        std::optional<std::vector<RCCrashReportStackFrameInfo>> frames;
        // An exception without frames keeps the list at nullopt, so a list that is present holds
        // at least one frame.
        if (exception->n_frames > 0) {
            frames.emplace();
            if (!extractFrames(exception->n_frames, exception->frames, &*frames, error)) return false;
        }
        exceptionInfo_.emplace(utf8(exception->name), utf8(exception->reason), std::move(frames));
    }
    return true;
}

// Returns the first match in file order, or null when no image holds the address. The pointer
// refers into images_, so it must not outlive the report. An image of size 0 matches nothing.
const RCCrashReportBinaryImageInfo* RCCrashReport::imageForAddress(uint64_t address) const {
    for (const auto& image : images_) {
        // base + size may pass 2^64 in a hostile file; compare without wrapping.
        if (image.imageBaseAddress() <= address && address - image.imageBaseAddress() < image.imageSize())
            return &image;
    }
    return nullptr;
}
