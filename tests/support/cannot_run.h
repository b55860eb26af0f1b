#pragma once
// When a test cannot run here, and what it does then.
//
// A test that needs a program, a locale or a font that scripts/packages.txt installs, or a part of
// the build (the application, its bundle, the catalogue, the Mach-O fixtures), says so with
// DUDIR_NEED_PROGRAMS("sox", ...) or `if (...) DUDIR_MISSING() << "what is missing"`. On a
// developer's machine a missing one skips the test; under CI=true it fails it, because CI installs
// every listed package and builds everything first: a missing one there is a fault of the set-up, and
// a skip would let the test's check go unseen.
//
// Only what this machine itself cannot do skips everywhere, CI included: DUDIR_SKIP_MACHINE(limit)
// with one of the limits below, the one list of them. Add a limit here, with its reason, before any
// test may skip for it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace testsupport {

enum class MachineLimit {
    // No process may attach to another with ptrace (kernel.yama.ptrace_scope, a container's seccomp
    // profile): eu-stack cannot read a running process's stacks.
    NoPtrace,
    // No mount namespace can be made (unshare -m and unshare -rm are refused, as in many containers):
    // a file system cannot be made read-only or full for one process only.
    NoMountNamespace,
    // The temporary folder's file system keeps no user extended attributes.
    NoExtendedAttributes,
    // A private PulseAudio server does not start here (no shared memory, no sockets for it, a
    // sandbox that stops it), although pulseaudio is installed.
    NoSoundServer,
    // The machine has sound capture devices, and the test is of a machine without any.
    HasCaptureDevices,
    // The dynamic loader kept a library mapped after its last dlclose (it may, for a library whose
    // objects are still referenced), so its unmapping cannot be watched.
    LoaderKeptLibrary,
    // What the test does cannot be done in a sanitizer build (the sanitizer's runtime owns the
    // allocator, cannot start threads after a multi-threaded fork, or is finalised as the process ends).
    SanitizerBuild,
};

// Why the machine cannot run such a test, in words.
const char* machineLimitText(MachineLimit limit);
// True under CI=true (or CI=1): a missing program or build part then fails the test.
bool ciRun();
// The first words of the message of a missing program or build part.
const char* missingNote();
// Skip, or under CI a fatal failure.
testing::TestPartResult::Type missingResult();
// For a part of a test that checks with `program`: true when it is on PATH. When it is not, the part
// is left out, except under CI=true, where that is a failure of the test.
bool haveCheckProgram(const char* program);
// The programs of `programs` that are not on PATH, joined with ", "; empty when all are there.
std::string missingPrograms(std::initializer_list<const char*> programs);

}  // namespace testsupport

// Ends the test (in a test body, SetUp or a void helper, like GTEST_SKIP) because something the
// project installs or builds is missing; stream what is missing into it.
#define DUDIR_MISSING() return GTEST_MESSAGE_(::testsupport::missingNote(), ::testsupport::missingResult())

// Ends the test unless every program named is on PATH.
#define DUDIR_NEED_PROGRAMS(...)                                                                   \
    GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                  \
    if (const std::string dudir_missing_programs_ = ::testsupport::missingPrograms({__VA_ARGS__}); \
        dudir_missing_programs_.empty())                                                           \
        ;                                                                                          \
    else                                                                                           \
        DUDIR_MISSING() << "not installed: " << dudir_missing_programs_                            \
                        << " (scripts/packages.txt lists the packages)"

// Skips the test everywhere, CI included, for a limit of this machine (listed above); stream the
// details into it.
#define DUDIR_SKIP_MACHINE(limit) \
    return GTEST_MESSAGE_(::testsupport::machineLimitText(limit), ::testing::TestPartResult::kSkip)
