/*
 * Gives callers a read-only object tree for one crash report. Bytes go in through a static
 * function, or an already unpacked message through a second one, and the result comes back in a
 * shared_ptr. The root holds its parts by value, and most accessors return references into it, so
 * a caller must keep the shared_ptr for as long as it uses anything read from the report. Parts a
 * report may lack are std::optional and need a test first; system, application and signal info are
 * read without one. The error domain and codes below also serve the reporter that writes the
 * reports.
 */
#pragma once
// The decoded crash report and its model classes. A report file is decoded all or nothing: either
// every required part converts, or initWithData() answers null with an error of
// RCCrashReporterErrorDomain. Every model object is immutable.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

// A forward declaration is enough because this header only passes and stores pointers to the
// message. Code that reads its fields needs the full definition.
struct Rccrash__CrashReport;

inline constexpr const char* RCCrashReporterErrorDomain = "RCCrashReporterErrorDomain";

// The numbers are spelled out because they leave the program as the code of an error; renumbering
// would change what a caller comparing codes sees. They have meaning only together with the domain
// above.
enum RCCrashError : long {
    // A live report uses this when the write fails, or when the finished temporary file cannot be
    // read back.
    RCCrashErrorUnknown = 0,
    // Covers folders, files, writer setup and Mach exception server setup. Where an errno is
    // known, the reporter adds its number and text under NSUnderlyingError in userInfo.
    RCCrashErrorOperatingSystem = 1,
    RCCrashErrorInvalidReport = 2,
    // Enabling is once per process, not per reporter. The flag is set before the setup begins and
    // never cleared, so a second call gets this code even when the first one failed.
    RCCrashErrorAlreadyEnabled = 3,
};

// Whole seconds since 1970-01-01 UTC (the report stores whole seconds; any int64 value fits).
using RCCrashDate = std::chrono::sys_seconds;

// Holds the three numbers as given, with no check or translation, so an unfamiliar encoding still
// reaches the caller. Serves both the machine's processor and an image's code type.
class RCCrashReportProcessorInfo {
  public:
    RCCrashReportProcessorInfo(int typeEncoding, uint64_t type, uint64_t subtype)
        : typeEncoding_(typeEncoding), type_(type), subtype_(subtype) {}
    int typeEncoding() const { return typeEncoding_; }
    uint64_t type() const { return type_; }
    uint64_t subtype() const { return subtype_; }

  private:
    int typeEncoding_;
    uint64_t type_;
    uint64_t subtype_;
};

class RCCrashReportSystemInfo {
  public:
    RCCrashReportSystemInfo(int operatingSystem, std::string operatingSystemVersion,
                            std::optional<std::string> operatingSystemBuild, int architecture,
                            std::optional<RCCrashDate> timestamp)
        : operatingSystem_(operatingSystem),
          operatingSystemVersion_(std::move(operatingSystemVersion)),
          operatingSystemBuild_(std::move(operatingSystemBuild)),
          architecture_(architecture),
          timestamp_(timestamp) {}
    // For reports without a build string: it delegates with nullopt, so a missing build stays
    // distinct from an empty one.
    RCCrashReportSystemInfo(int operatingSystem, std::string operatingSystemVersion, int architecture,
                            std::optional<RCCrashDate> timestamp)
        : RCCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::nullopt,
                                  architecture, timestamp) {}
    int operatingSystem() const { return operatingSystem_; }
    const std::string& operatingSystemVersion() const { return operatingSystemVersion_; }
    const std::optional<std::string>& operatingSystemBuild() const { return operatingSystemBuild_; }
    int architecture() const { return architecture_; }
    const std::optional<RCCrashDate>& timestamp() const { return timestamp_; }

  private:
    int operatingSystem_;
    std::string operatingSystemVersion_;
    std::optional<std::string> operatingSystemBuild_;
    int architecture_;
    // Absence is nullopt, never a zero date: a stored 0 is the valid time 1970-01-01 00:00:00 UTC.
    std::optional<RCCrashDate> timestamp_;
};

// Optional at two levels: the report may lack the whole part, and a part that is there may still
// lack the model name or the processor. Test each before dereferencing.
class RCCrashReportMachineInfo {
  public:
    RCCrashReportMachineInfo(std::optional<std::string> modelName,
                             std::optional<RCCrashReportProcessorInfo> processorInfo, uint64_t processorCount,
                             uint64_t logicalProcessorCount)
        : modelName_(std::move(modelName)),
          processorInfo_(std::move(processorInfo)),
          processorCount_(processorCount),
          logicalProcessorCount_(logicalProcessorCount) {}
    const std::optional<std::string>& modelName() const { return modelName_; }
    const std::optional<RCCrashReportProcessorInfo>& processorInfo() const { return processorInfo_; }
    uint64_t processorCount() const { return processorCount_; }
    uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }

  private:
    std::optional<std::string> modelName_;
    std::optional<RCCrashReportProcessorInfo> processorInfo_;
    // Neither count has an unknown state; a 0 is passed on as it is, so check it before dividing
    // by it.
    uint64_t processorCount_;
    uint64_t logicalProcessorCount_;
};

class RCCrashReportApplicationInfo {
  public:
    RCCrashReportApplicationInfo(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion)
        : applicationIdentifier_(std::move(applicationIdentifier)),
          applicationVersion_(std::move(applicationVersion)),
          applicationMarketingVersion_(std::move(applicationMarketingVersion)) {}
    // Not necessarily in bundle identifier form: the reporter uses the process name when the
    // bundle has no identifier.
    const std::string& applicationIdentifier() const { return applicationIdentifier_; }
    const std::string& applicationVersion() const { return applicationVersion_; }
    const std::optional<std::string>& applicationMarketingVersion() const {
        return applicationMarketingVersion_;
    }

  private:
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    // The reporter leaves this unset when the bundle's short version is empty, instead of
    // recording an empty string.
    std::optional<std::string> applicationMarketingVersion_;
};

class RCCrashReportProcessInfo {
  public:
    RCCrashReportProcessInfo(std::optional<std::string> processName, uint64_t processID,
                             std::optional<std::string> processPath,
                             std::optional<RCCrashDate> processStartTime,
                             std::optional<std::string> parentProcessName, uint64_t parentProcessID,
                             bool native)
        : processName_(std::move(processName)),
          processID_(processID),
          processPath_(std::move(processPath)),
          processStartTime_(processStartTime),
          parentProcessName_(std::move(parentProcessName)),
          parentProcessID_(parentProcessID),
          native_(native) {}
    const std::optional<std::string>& processName() const { return processName_; }
    // Unsigned and 64 bits wide, so a signed pid of -1 converted for a comparison becomes
    // 18446744073709551615.
    uint64_t processID() const { return processID_; }
    const std::optional<std::string>& processPath() const { return processPath_; }
    const std::optional<RCCrashDate>& processStartTime() const { return processStartTime_; }
    const std::optional<std::string>& parentProcessName() const { return parentProcessName_; }
    uint64_t parentProcessID() const { return parentProcessID_; }
    bool native() const { return native_; }

  private:
    std::optional<std::string> processName_;
    uint64_t processID_;
    std::optional<std::string> processPath_;
    std::optional<RCCrashDate> processStartTime_;
    std::optional<std::string> parentProcessName_;
    uint64_t parentProcessID_;
    bool native_;
};

class RCCrashReportSignalInfo {
  public:
    RCCrashReportSignalInfo(std::string name, std::string code, uint64_t address)
        : name_(std::move(name)), code_(std::move(code)), address_(address) {}
    const std::string& name() const { return name_; }
    const std::string& code() const { return code_; }
    // A 0 does not prove a null pointer access. The signal handler records 0 for a signal sent by
    // a process: kill() gives si_code 0, which fails its si_code > 0 test. A real fault at address
    // 0 also reads 0. In a live report this is a return address in the caller, not a fault.
    uint64_t address() const { return address_; }

  private:
    std::string name_;
    std::string code_;
    uint64_t address_;
};

// Goes with the signal info rather than replacing it: the exception callback hands the writer
// both, while the signal handler and live reports hand it no Mach part.
class RCCrashReportMachExceptionInfo {
  public:
    RCCrashReportMachExceptionInfo(uint64_t type, std::vector<uint64_t> codes)
        : type_(type), codes_(std::move(codes)) {}
    uint64_t type() const { return type_; }
    // The exception callback passes at most 255 codes to the writer, so 300 incoming codes would
    // be cut to the first 255.
    const std::vector<uint64_t>& codes() const { return codes_; }

  private:
    uint64_t type_;
    std::vector<uint64_t> codes_;
};

class RCCrashReportSymbolInfo {
  public:
    RCCrashReportSymbolInfo(std::string symbolName, uint64_t startAddress, uint64_t endAddress)
        : symbolName_(std::move(symbolName)), startAddress_(startAddress), endAddress_(endAddress) {}
    const std::string& symbolName() const { return symbolName_; }
    uint64_t startAddress() const { return startAddress_; }
    // The constructor does not compare the two addresses. Check that the end is not below the
    // start before subtracting: 0 - 0x1000 wraps to 0xFFFFFFFFFFFFF000.
    uint64_t endAddress() const { return endAddress_; }

  private:
    std::string symbolName_;
    uint64_t startAddress_;
    uint64_t endAddress_;
};

class RCCrashReportStackFrameInfo {
  public:
    RCCrashReportStackFrameInfo(uint64_t instructionPointer,
                                std::optional<RCCrashReportSymbolInfo> symbolInfo)
        : instructionPointer_(instructionPointer), symbolInfo_(std::move(symbolInfo)) {}
    uint64_t instructionPointer() const { return instructionPointer_; }
    // Nothing when the frame has no symbol; the instruction pointer is still usable, for instance
    // to look up its image.
    const std::optional<RCCrashReportSymbolInfo>& symbolInfo() const { return symbolInfo_; }

  private:
    uint64_t instructionPointer_;
    std::optional<RCCrashReportSymbolInfo> symbolInfo_;
};

// Registers are name and value pairs, so no fixed register set or architecture is built into the
// model.
class RCCrashReportRegisterInfo {
  public:
    RCCrashReportRegisterInfo(std::string registerName, uint64_t registerValue)
        : registerName_(std::move(registerName)), registerValue_(registerValue) {}
    const std::string& registerName() const { return registerName_; }
    uint64_t registerValue() const { return registerValue_; }

  private:
    std::string registerName_;
    uint64_t registerValue_;
};

class RCCrashReportThreadInfo {
  public:
    // Leaving out `stopped` means true, so code building a thread that could not be stopped must
    // pass false explicitly; otherwise its empty stack looks like a known one.
    RCCrashReportThreadInfo(int64_t threadNumber, std::vector<RCCrashReportStackFrameInfo> stackFrames,
                            bool crashed, std::vector<RCCrashReportRegisterInfo> registers,
                            bool stopped = true)
        : threadNumber_(threadNumber),
          stackFrames_(std::move(stackFrames)),
          crashed_(crashed),
          registers_(std::move(registers)),
          stopped_(stopped) {}
    int64_t threadNumber() const { return threadNumber_; }
    const std::vector<RCCrashReportStackFrameInfo>& stackFrames() const { return stackFrames_; }
    // Does not by itself mean the process died: a live report gives the writer the requested
    // thread in the crashed thread's place.
    bool crashed() const { return crashed_; }
    const std::vector<RCCrashReportRegisterInfo>& registers() const { return registers_; }
    // False when the thread could not be stopped while the report was written: its stack is
    // unknown (it has no frames).
    bool stopped() const { return stopped_; }

  private:
    int64_t threadNumber_;
    std::vector<RCCrashReportStackFrameInfo> stackFrames_;
    bool crashed_;
    std::vector<RCCrashReportRegisterInfo> registers_;
    bool stopped_;
};

class RCCrashReportBinaryImageInfo {
  public:
    // `uuid` is the raw bytes of the image's UUID, or nothing.
    RCCrashReportBinaryImageInfo(std::optional<RCCrashReportProcessorInfo> codeType, uint64_t baseAddress,
                                 uint64_t size, std::string name, std::optional<std::string> uuid);
    const std::optional<RCCrashReportProcessorInfo>& codeType() const { return codeType_; }
    uint64_t imageBaseAddress() const { return imageBaseAddress_; }
    uint64_t imageSize() const { return imageSize_; }
    const std::string& imageName() const { return imageName_; }
    // Same test as imageUUID().has_value().
    bool hasImageUUID() const { return imageUUID_.has_value(); }
    // Two lower-case hexadecimal digits per byte, no separators.
    const std::optional<std::string>& imageUUID() const { return imageUUID_; }

  private:
    std::optional<RCCrashReportProcessorInfo> codeType_;
    uint64_t imageBaseAddress_;
    uint64_t imageSize_;
    std::string imageName_;
    // Holds the converted text, not the constructor's raw bytes: bytes 0A FF become "0aff", and a
    // 16-byte UUID becomes 32 digits. Convert before comparing it with the report's own UUID,
    // which stays binary.
    std::optional<std::string> imageUUID_;
};

class RCCrashReportExceptionInfo {
  public:
    RCCrashReportExceptionInfo(std::string exceptionName, std::string exceptionReason,
                               std::optional<std::vector<RCCrashReportStackFrameInfo>> stackFrames)
        : exceptionName_(std::move(exceptionName)),
          exceptionReason_(std::move(exceptionReason)),
          stackFrames_(std::move(stackFrames)) {}
    RCCrashReportExceptionInfo(std::string exceptionName, std::string exceptionReason)
        : RCCrashReportExceptionInfo(std::move(exceptionName), std::move(exceptionReason), std::nullopt) {}
    const std::string& exceptionName() const { return exceptionName_; }
    const std::string& exceptionReason() const { return exceptionReason_; }
    // Three states: nullopt when no stack was given, an empty vector when one was given without
    // frames, and a filled vector.
    const std::optional<std::vector<RCCrashReportStackFrameInfo>>& stackFrames() const {
        return stackFrames_;
    }

  private:
    std::string exceptionName_;
    std::string exceptionReason_;
    std::optional<std::vector<RCCrashReportStackFrameInfo>> stackFrames_;
};

class RCCrashReport {
  public:
    // Decodes one report file's bytes. Null with *error set (RCCrashReporterErrorDomain, code 2
    // and a description naming what is wrong) when the file is not a complete, valid report.
    static std::shared_ptr<RCCrashReport> initWithData(std::string_view data, platform::Error* error);
    // Converts an already unpacked message (the message stays the caller's).
    static std::shared_ptr<RCCrashReport> initWithMessage(const Rccrash__CrashReport* message,
                                                          platform::Error* error);
    // Declared explicitly because decoded_ is a raw pointer, which implicit member destruction
    // would not release.
    ~RCCrashReport();
    // A member-wise copy would leave two reports holding the same decoded_ message. Deleting the
    // copies also suppresses the implicit moves, so reports are shared through their shared_ptr.
    RCCrashReport(const RCCrashReport&) = delete;
    RCCrashReport& operator=(const RCCrashReport&) = delete;

    // Dereferences without a check. That holds because a report reaches callers only after its
    // required parts have converted; code running during conversion must not call this before the
    // part is set.
    const RCCrashReportSystemInfo& systemInfo() const { return *systemInfo_; }
    bool hasMachineInfo() const { return machineInfo_.has_value(); }
    const std::optional<RCCrashReportMachineInfo>& machineInfo() const { return machineInfo_; }
    const RCCrashReportApplicationInfo& applicationInfo() const { return *applicationInfo_; }
    bool hasProcessInfo() const { return processInfo_.has_value(); }
    const std::optional<RCCrashReportProcessInfo>& processInfo() const { return processInfo_; }
    const RCCrashReportSignalInfo& signalInfo() const { return *signalInfo_; }
    // Has no has...() companion, so test the returned optional itself.
    const std::optional<RCCrashReportMachExceptionInfo>& machExceptionInfo() const {
        return machExceptionInfo_;
    }
    const std::vector<RCCrashReportThreadInfo>& threads() const { return threads_; }
    const std::vector<RCCrashReportBinaryImageInfo>& images() const { return images_; }
    bool hasExceptionInfo() const { return exceptionInfo_.has_value(); }
    const std::optional<RCCrashReportExceptionInfo>& exceptionInfo() const { return exceptionInfo_; }
    // The report's UUID (16 raw bytes), when the report carries one.
    const std::optional<std::array<uint8_t, 16>>& uuidRef() const { return uuid_; }

    // The first image, in file order, with base <= address < base + size; null when none.
    const RCCrashReportBinaryImageInfo* imageForAddress(uint64_t address) const;

  private:
    // Private because a fresh object has empty required parts, which the unchecked accessors would
    // dereference. std::make_shared cannot reach it, so the factory functions must construct the
    // object themselves.
    RCCrashReport() = default;
    // After false, the object may be only partly filled and must not be handed out.
    bool convert(const Rccrash__CrashReport* message, platform::Error* error);

    // Belongs to this report, so it must stay null when the message came from the caller of
    // initWithMessage(); otherwise two owners would hold it.
    Rccrash__CrashReport* decoded_ = nullptr;  // the unpacked message, kept for the report's life
    // Optional only because the type has no default constructor and the value arrives during
    // conversion; in a finished report it is set. The same goes for applicationInfo_ and
    // signalInfo_, unlike the other optionals here, which may stay empty.
    std::optional<RCCrashReportSystemInfo> systemInfo_;
    std::optional<RCCrashReportMachineInfo> machineInfo_;
    std::optional<RCCrashReportApplicationInfo> applicationInfo_;
    std::optional<RCCrashReportProcessInfo> processInfo_;
    std::optional<RCCrashReportSignalInfo> signalInfo_;
    std::optional<RCCrashReportMachExceptionInfo> machExceptionInfo_;
    std::vector<RCCrashReportThreadInfo> threads_;
    // Keep file order: where images overlap, the address lookup takes the first match, so sorting
    // could change its answer. With base 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is
    // not; an image of size 0 contains no address. Changing the vector after decoding would also
    // invalidate references callers hold.
    std::vector<RCCrashReportBinaryImageInfo> images_;
    std::optional<RCCrashReportExceptionInfo> exceptionInfo_;
    std::optional<std::array<uint8_t, 16>> uuid_;
};
