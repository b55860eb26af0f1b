// What the update screen costs in memory for a large version feed: the built application, as a
// build outside the store, gets the feed from a local service, shows the update alert, and its
// "Show" opens the update screen; the peak resident size of the whole run is read from the
// kernel (ru_maxrss of the ended child, as /usr/bin/time -v reports it), and the preferences file
// it left is weighed (with the copies of it a start kept aside). Each feed is served to two starts in a row
// (the second reads what the first kept), with a snapshot of the screen from each.
//
//   bench_update_notes [FEED...]     FEED: 50x80k (default), 1x31m, 20x170k, 10x2k
//   UPDATE_NOTES_APP=OTHER/Dudir     measure another build (default: this build's)
//   UPDATE_NOTES_DEVICE=ipad         the device preset (default iphone)
//   UPDATE_NOTES_KEEP=DIR            keep the homes, logs and snapshots there
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/httpservice/test_http_service.h"

namespace fs = std::filesystem;

namespace {

struct Feed {
    std::string name;
    int versions;
    std::size_t noteBytes;
};

std::optional<Feed> feedNamed(const std::string& name) {
    int versions = 0;
    std::size_t size = 0;
    char unit = 0;
    if (std::sscanf(name.c_str(), "%dx%zu%c", &versions, &size, &unit) != 3 || versions < 1)
        return std::nullopt;
    if (unit == 'k')
        size *= 1000;
    else if (unit == 'm')
        size *= 1000 * 1000;
    else
        return std::nullopt;
    return Feed{name, versions, size};
}

// Release notes as a service writes them: headings, paragraphs, lists, bold and links, to `bytes`.
std::string notesOf(std::size_t bytes, int version) {
    std::string notes = "<h3>What is new in " + std::to_string(version) + "</h3>";
    int n = 0;
    while (notes.size() < bytes) {
        ++n;
        notes += "<p>Change " + std::to_string(n) +
                 ": the <b>Stage</b> screen reads low strings sooner, and the needle settles "
                 "without jumping between octaves.</p><ul><li>Calibration from 380 to 480 Hz</li>"
                 "<li>See <a href=\"https://example.org/notes/" +
                 std::to_string(n) + "\">the details</a></li></ul>";
    }
    notes.resize(bytes);
    return notes;
}

std::string feedJSON(const Feed& f) {
    std::string json = "{\"company\":\"Dudir\",\"versions\":[";
    for (int i = 0; i < f.versions; ++i) {
        const int build = 1000 - i;
        std::string notes = notesOf(f.noteBytes, build);
        std::string escaped;
        escaped.reserve(notes.size() + 64);
        for (char c : notes) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        if (i) json += ',';
        json += "{\"title\":\"Dudir\",\"version\":\"" + std::to_string(build) + "\",\"shortversion\":\"" +
                std::to_string(build / 100) + "." + std::to_string(build % 100) +
                "\",\"timestamp\":" + std::to_string(1710497430 - i * 86400) +
                ",\"id\":" + std::to_string(build) + ",\"appsize\":15728640,\"notes\":\"" + escaped + "\"}";
    }
    return json + "]}";
}

int run(const std::string& command, long* maxRssKB) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    *maxRssKB = usage.ru_maxrss;  // the largest of the shell and the application: the application's
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The bundle with a provisioning profile beside the executable: a build outside the store.
fs::path outsideStoreBundle(const fs::path& app, const fs::path& dir) {
    fs::path bundle = dir / "Dudir.app";
    fs::create_directories(bundle);
    for (const auto& e : fs::directory_iterator(app.parent_path())) {
        if (e.path().filename() == "Dudir" || e.path().filename() == "embedded.mobileprovision") continue;
        fs::create_symlink(e.path(), bundle / e.path().filename());
    }
    fs::copy_file(app, bundle / "Dudir");
    std::ofstream(bundle / "embedded.mobileprovision") << "a provisioning profile";
    return bundle / "Dudir";
}

// Ten seconds of silence as a recording (16-bit mono WAV): the application listens to it in
// place of a microphone, which a machine running benchmarks may lack.
void writeSilence(const fs::path& path) {
    const std::uint32_t rate = 44100, bytes = rate * 2 * 10;
    auto le = [](std::ofstream& o, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::ofstream o(path, std::ios::binary);
    o << "RIFF";
    le(o, 36 + bytes, 4);
    o << "WAVEfmt ";
    le(o, 16, 4);
    le(o, 1, 2);  // PCM
    le(o, 1, 2);  // mono
    le(o, rate, 4);
    le(o, rate * 2, 4);
    le(o, 2, 2);
    le(o, 16, 2);
    o << "data";
    le(o, bytes, 4);
    o << std::string(bytes, '\0');
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) names.push_back(argv[i]);
    if (names.empty()) names.push_back("50x80k");
    const char* appEnv = std::getenv("UPDATE_NOTES_APP");
    const fs::path app = appEnv ? fs::path(appEnv) : fs::path(DUDIR_BENCH_BUNDLE) / "Dudir";
    if (!fs::exists(app)) {
        std::fprintf(stderr, "no application at %s\n", app.c_str());
        return 2;
    }
    const char* deviceEnv = std::getenv("UPDATE_NOTES_DEVICE");
    const std::string device = deviceEnv ? deviceEnv : "iphone";
    const char* keepEnv = std::getenv("UPDATE_NOTES_KEEP");
    std::string pattern = (fs::temp_directory_path() / "update-notes-XXXXXX").string();
    if (!keepEnv && !mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot make a folder from %s: %s\n", pattern.c_str(), std::strerror(errno));
        return 2;
    }
    const fs::path dir = keepEnv ? fs::path(keepEnv) : fs::path(pattern);
    fs::create_directories(dir);
    fs::remove_all(dir / "bundle");
    const fs::path exe = outsideStoreBundle(app, dir / "bundle");
    const fs::path silence = dir / "silence.wav";
    writeSilence(silence);

    std::printf("%-8s %-5s %12s %14s %10s %10s %s\n", "feed", "start", "feed MB", "peak RSS MB", "prefs KB",
                "kept aside", "exit");
    int failures = 0;
    for (const std::string& name : names) {
        auto feed = feedNamed(name);
        if (!feed) {
            std::fprintf(stderr, "not a feed: %s (VERSIONSxSIZE with k or m, e.g. 50x80k)\n", name.c_str());
            return 2;
        }
        testhttp::TestHttpService service;
        const std::string body = feedJSON(*feed);
        service.setDefaultReply(testhttp::Reply::withStatus(200, body));
        const fs::path home = dir / ("home-" + name);
        fs::remove_all(home);
        for (int start = 1; start <= 2; ++start) {
            const fs::path shot = dir / ("update-" + name + "-" + std::to_string(start) + ".png");
            const fs::path log = dir / ("log-" + name + "-" + std::to_string(start) + ".txt");
            // The check goes out 1.5 s after the start; its answer brings the alert, whose second
            // button ("Show") opens the screen.
            const std::string script =
                "wait 2; wait-network; wait 0.5; alert-button 1; wait 1; snapshot " + shot.string();
            const std::string cmd =
                "cd '" + dir.string() + "' && exec env -u DUDIR_BUNDLE DUDIR_HOME='" + home.string() +
                "' DUDIR_SERVICE_URL='" + service.baseURL() +
                "' DUDIR_TELEMETRY_URL=http://127.0.0.1:9/ DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9 '" +
                exe.string() + "' --headless --device " + device + " --input '" + silence.string() +
                "' --script '" + script + "' >'" + log.string() + "' 2>&1";
            long rss = 0;
            const int code = run(cmd, &rss);
            // The preferences file, and the copies a start kept aside as unreadable or too large.
            std::uintmax_t prefs = 0;
            int aside = 0;
            for (const auto& e : fs::directory_iterator(home / "Library/Preferences")) {
                if (e.path().extension() == ".plist")
                    prefs = std::max(prefs, fs::file_size(e.path()));
                else
                    ++aside;
            }
            std::printf("%-8s %-5d %12.1f %14.1f %10.1f %10d %d\n", name.c_str(), start, body.size() / 1e6,
                        rss / 1024.0, prefs / 1024.0, aside, code);
            std::fflush(stdout);
            if (code != 0) {
                ++failures;
                std::fprintf(stderr, "the run failed; its log: %s\n", log.c_str());
            }
        }
    }
    if (!keepEnv) fs::remove_all(dir);
    return failures ? 1 : 0;
}
