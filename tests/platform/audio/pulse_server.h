#pragma once
// A private PulseAudio server for tests that capture from one, and what they count of the capture.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// "Mic_A" the default source; with setPipeSource(true) also a pipe source (pipe()), a microphone fed
// through a FIFO. Started again after stop(), it comes back at the same socket.
class PulseServer {
  public:
    ~PulseServer() { stop(); }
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
        dir();
        fs::create_directories(dir_ / "xdg");
        fs::create_directories(dir_ / "home");
        chmod((dir_ / "xdg").c_str(), 0700);
        // The pipe source makes its FIFO afresh (a server killed leaves its FIFO behind).
        fs::remove(pipe());
        testsupport::writeFile(
            dir_ / "pa.pa",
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
            "set-default-sink a\n" +
                (pipeSource_ ? "load-module module-pipe-source source_name=pipe file=" + pipe().string() +
                                   " format=s16le rate=44100 channels=1\n"
                             : std::string()));
        pid_ = spawnLogged(
            {"pulseaudio", "-n", "-F", (dir_ / "pa.pa").string(), "--exit-idle-time=-1", "--daemonize=no"},
            {"XDG_RUNTIME_DIR=" + (dir_ / "xdg").string(), "HOME=" + (dir_ / "home").string()},
            dir_ / "pa.log");
        const fs::path socket = dir_ / "xdg" / "pulse" / "native";
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            if (fs::exists(socket) && (!pipeSource_ || fs::exists(pipe())) &&
                pactl("list short sources") == 0)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        *why = "no PulseAudio server could run here: " + testsupport::readFile(dir_ / "pa.log");
        return false;
    }
    // Where the server answers, the same at every start (known before the first).
    const std::string& address() {
        dir();
        return server_;
    }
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
    // Ends the server (with `signal`: SIGTERM as pulseaudio -k does, SIGKILL as a crash) and what
    // plays into it.
    void stop(int signal = SIGTERM) {
        for (auto& p : players_) endSpawned(p);
        players_.clear();
        endSpawned(pid_, signal);
    }
    // Whether the next start loads the pipe source.
    void setPipeSource(bool on) { pipeSource_ = on; }
    // The pipe source's FIFO; SDL lists the source as "Unix FIFO source " and this path.
    fs::path pipe() { return dir() / "mic.fifo"; }
    // Unloads the module that made the source of that server name; false when none did.
    bool unloadSource(const std::string& source) const {
        std::string modules;
        if (pactl("list short modules", &modules) != 0) return false;
        // The module's number starts its line.
        std::istringstream lines(modules);
        for (std::string line; std::getline(lines, line);)
            if (line.find("source_name=" + source + " ") != std::string::npos)
                return pactl("unload-module " + line.substr(0, line.find('\t'))) == 0;
        return false;
    }

  private:
    const fs::path& dir() {
        if (dir_.empty()) {
            dir_ = testsupport::tempDir() / "pa";
            server_ = "unix:" + (dir_ / "xdg" / "pulse" / "native").string();
        }
        return dir_;
    }
    fs::path dir_;
    std::string server_;
    pid_t pid_ = -1;
    std::vector<pid_t> players_;
    bool pipeSource_ = false;
};

// Writes a sine into a FIFO as a microphone delivers it (a buffer every 23 ms), on a thread of its
// own, for as long as it lives; while nobody reads the FIFO (the server that made it is gone) it
// tries again every few milliseconds.
class PipeFeeder {
  public:
    PipeFeeder(fs::path fifo, int hz)
        : thread_([this, fifo = std::move(fifo), tone = sineSecond(hz)] {
              // A write after the reader went fails with EPIPE rather than ending the process.
              sigset_t pipeSignal;
              sigemptyset(&pipeSignal);
              sigaddset(&pipeSignal, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
              std::size_t at = 0;
              int fd = -1;
              while (running_) {
                  if (fd < 0) fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      constexpr std::size_t kChunk = 1024 * 2;
                      std::string piece = tone.substr(at, kChunk);
                      if (piece.size() < kChunk) piece += tone.substr(0, kChunk - piece.size());
                      at = (at + kChunk) % tone.size();
                      if (::write(fd, piece.data(), piece.size()) < 0 && errno != EAGAIN) {
                          ::close(fd);  // the reader went: open again once one is there
                          fd = -1;
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(23));
              }
              if (fd >= 0) ::close(fd);
          }) {}
    ~PipeFeeder() {
        running_ = false;
        thread_.join();
    }
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

  private:
    std::atomic<bool> running_{true};
    std::thread thread_;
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
