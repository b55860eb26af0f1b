#pragma once
// The crash tests' helper programs run as children: spawned with their stdout (and, when asked,
// their stdin) on pipes, read to the end, and reaped. A guard kills a child that hangs; it signals
// only a child not yet reaped, so it can never hit another process that took the number over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace crashtest {

class HelperChild {
  public:
    // Starts `program` with `args` (not counting the program's own name). With `withStdin` the
    // child reads a pipe that stays open until closeStdin() or finish(): a child that waits for
    // its stdin to end can be held where it stands.
    HelperChild(const std::string& program, const std::vector<std::string>& args, bool withStdin = false,
                std::chrono::seconds guard = std::chrono::seconds(60)) {
        std::vector<std::string> strings;
        strings.push_back(program);
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        int out[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0 || (withStdin && pipe2(in, O_CLOEXEC) != 0)) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (withStdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (withStdin) close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << strerror(rc);
            pid_ = -1;
            return;
        }
        guard_ = std::thread([this, guard] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!exited_.wait_for(lock, guard, [this] { return ended_; })) kill(pid_, SIGKILL);
        });
    }
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;
    ~HelperChild() { finish(); }

    pid_t pid() const { return pid_; }

    // One line the child printed (without its newline); empty at the end of its output.
    std::string readLine() {
        std::string line;
        char c;
        while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    void closeStdin() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Ends the child's stdin, reads the rest of its output, waits for it to end and reaps it.
    // Returns the wait status.
    int finish() {
        closeStdin();
        if (out_ >= 0) {
            char buf[256];
            ssize_t n;
            while ((n = read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
            close(out_);
            out_ = -1;
        }
        if (pid_ > 0) {
            // Waits without reaping: until the guard has stood down the number stays the child's.
            siginfo_t info;
            while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_ = true;
            }
            exited_.notify_all();
            guard_.join();
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status;
    }

    std::string out;  // everything the child printed on stdout (complete after finish())
    int status = 0;   // its wait status (after finish())

  private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::thread guard_;
    std::mutex mutex_;
    std::condition_variable exited_;
    bool ended_ = false;
};

}  // namespace crashtest
