#pragma once
// A private PulseAudio server for tests that capture from one, and what they count of the capture.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cannot_run.h"
#include "tests/support/test_support.h"

namespace pulsetest {

namespace fs = std::filesystem;
using testsupport::endSpawned;
using testsupport::spawnLogged;

// One second of a sine (a whole number of periods, so it loops without a click).
inline std::string sineSecond(int hz) {
    std::string out(44100 * 2, '\0');
    for (int i = 0; i < 44100; ++i) {
        const auto v = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * hz * i / 44100.0));
        std::memcpy(&out[static_cast<std::size_t>(i) * 2], &v, 2);
    }
    return out;
}

// A private PulseAudio server: two null sinks "a" and "b", the microphones "Mic_A" (a's monitor),
// "USB_Audio_Mic" (b's) and a second "USB_Audio_Mic" (a's again; listed as "USB_Audio_Mic (2)"),
// "Mic_A" the default source.
class PulseServer {
  public:
    ~PulseServer() {
        for (auto& p : players_) endSpawned(p);
        endSpawned(pid_);
    }
    // The programs a server needs (pulseaudio, pulseaudio-utils).
    static std::string missingPrograms() {
        return testsupport::missingPrograms({"pulseaudio", "pacat", "pactl"});
    }
    // False, with the reason, when no server can run here (or its programs are missing).
    bool start(std::string* why) {
        if (const std::string missing = missingPrograms(); !missing.empty()) {
            *why = "not installed: " + missing;
            return false;
        }
        dir_ = testsupport::tempDir() / "pa";
        fs::create_directories(dir_ / "xdg");
        fs::create_directories(dir_ / "home");
        chmod((dir_ / "xdg").c_str(), 0700);
        testsupport::writeFile(dir_ / "pa.pa",
                               "load-module module-native-protocol-unix auth-anonymous=1\n"
                               "load-module module-null-sink sink_name=a rate=44100\n"
                               "load-module module-null-sink sink_name=b rate=44100\n"
                               "load-module module-remap-source master=a.monitor source_name=mica "
                               "source_properties=device.description=\"Mic_A\"\n"
                               "load-module module-remap-source master=b.monitor source_name=usbmic "
                               "source_properties=device.description=\"USB_Audio_Mic\"\n"
                               "load-module module-remap-source master=a.monitor source_name=usbmic2 "
                               "source_properties=device.description=\"USB_Audio_Mic\"\n"
                               "set-default-source mica\n"
                               "set-default-sink a\n");
        pid_ = spawnLogged(
            {"pulseaudio", "-n", "-F", (dir_ / "pa.pa").string(), "--exit-idle-time=-1", "--daemonize=no"},
            {"XDG_RUNTIME_DIR=" + (dir_ / "xdg").string(), "HOME=" + (dir_ / "home").string()},
            dir_ / "pa.log");
        const fs::path socket = dir_ / "xdg" / "pulse" / "native";
        server_ = "unix:" + socket.string();
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            if (fs::exists(socket) && pactl("list short sources") == 0) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        *why = "no PulseAudio server could run here: " + testsupport::readFile(dir_ / "pa.log");
        return false;
    }
    const std::string& address() const { return server_; }
    int pactl(const std::string& args, std::string* out = nullptr) const {
        return testsupport::runCommand("PULSE_SERVER='" + server_ + "' pactl " + args + " 2>&1", out);
    }
    // Plays a sine into a sink for as long as the server runs.
    void play(const std::string& sink, int hz) {
        playLoop(sink, "tone" + std::to_string(hz), sineSecond(hz));
    }
    // Plays raw mono 16-bit samples into a sink over and over, for as long as the server runs.
    void playLoop(const std::string& sink, const std::string& name, const std::string& samples) {
        const fs::path tone = dir_ / (name + ".raw");
        testsupport::writeFile(tone, samples);
        players_.push_back(spawnLogged(
            {"sh", "-c",
             "while cat '" + tone.string() + "'; do :; done | exec pacat --playback --device=" + sink +
                 " --rate=44100 --channels=1 --format=s16le --raw"},
            {"PULSE_SERVER=" + server_}, dir_ / "pacat.log"));
    }
    void killHard() { endSpawned(pid_, SIGKILL); }

  private:
    fs::path dir_;
    std::string server_;
    pid_t pid_ = -1;
    std::vector<pid_t> players_;
};

// Voluntary context switches of this process's capture thread so far (-1: no such thread).
inline long captureThreadWakeups() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (testsupport::readFile(task.path() / "comm") != "dudir.pulse.in\n") continue;
        std::istringstream status(testsupport::readFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

}  // namespace pulsetest

// Ends the test when no server runs: missing programs are missing (a failure under CI), a server
// that does not start is this machine's limit.
#define END_WITHOUT_SERVER(why)                                                               \
    do {                                                                                      \
        if (!::pulsetest::PulseServer::missingPrograms().empty()) DUDIR_MISSING() << (why);   \
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoSoundServer) << (why);                \
    } while (false)
