#include "platform/audio/pulse_capture.h"

#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/audio/audio_session.h"
#include "platform/audio/engine.h"
#include "platform/dispatch/dispatch_queue.h"

// libpulse's event objects as our loop keeps them (the library sees them as opaque handles).
struct pa_io_event {
    platform::audio::detail::PulseLoop* loop;
    int fd;
    int watched;       // the descriptor the loop's epoll set holds for it (fd or a duplicate), or -1
    std::uint64_t id;  // what the epoll set reports it by
    pa_io_event_flags_t events;
    pa_io_event_cb_t callback;
    void* userdata;
    pa_io_event_destroy_cb_t destroy;
    bool dead;
};

struct pa_time_event {
    platform::audio::detail::PulseLoop* loop;
    bool enabled;
    std::int64_t deadline;  // CLOCK_MONOTONIC nanoseconds
    timeval when;           // as the library gave it, handed back to the callback
    pa_time_event_cb_t callback;
    void* userdata;
    pa_time_event_destroy_cb_t destroy;
    bool dead;
};

struct pa_defer_event {
    platform::audio::detail::PulseLoop* loop;
    bool enabled;
    pa_defer_event_cb_t callback;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy;
    bool dead;
};

namespace platform::audio::detail {

namespace {

std::int64_t clockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// libpulse marks a deadline on the monotonic clock with this bit in tv_usec (a value no wall-clock
// time has); other deadlines are wall-clock times.
constexpr long kMonotonicMark = 1L << 30;

std::int64_t deadlineOf(const timeval& tv) {
    const bool monotonic = (tv.tv_usec & kMonotonicMark) != 0;
    const std::int64_t ns =
        (static_cast<std::int64_t>(tv.tv_sec) * 1000000 + (tv.tv_usec & ~kMonotonicMark)) * 1000;
    if (monotonic) return ns;
    return clockNs(CLOCK_MONOTONIC) + (ns - clockNs(CLOCK_REALTIME));
}

std::uint32_t epollEvents(pa_io_event_flags_t f) {
    return ((f & PA_IO_EVENT_INPUT) ? EPOLLIN : 0u) | ((f & PA_IO_EVENT_OUTPUT) ? EPOLLOUT : 0u) |
           ((f & PA_IO_EVENT_HANGUP) ? EPOLLHUP : 0u) | ((f & PA_IO_EVENT_ERROR) ? EPOLLERR : 0u);
}

pa_io_event_flags_t ioFlags(std::uint32_t events) {
    return static_cast<pa_io_event_flags_t>(
        ((events & EPOLLIN) ? PA_IO_EVENT_INPUT : 0) | ((events & EPOLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
        ((events & EPOLLHUP) ? PA_IO_EVENT_HANGUP : 0) | ((events & EPOLLERR) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// The event loop libpulse runs on: file descriptors, timers and deferred calls, one thread at a
// time (the opener, then the capture thread). Unlike libpulse's own loop it does not wake itself
// through a pipe when the library enables a deferred call from inside the loop; only wake(), from
// another thread, writes to its eventfd. The descriptors are kept in an epoll set, changed only when
// the library adds, changes or frees one: a wait does not hand the kernel the whole list again.
class PulseLoop {
  public:
    PulseLoop()
        : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
          dozeFd_(epoll_create1(EPOLL_CLOEXEC)),
          wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (epollFd_ >= 0 && dozeFd_ >= 0 && wakeFd_ >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = 0;  // the wake-up; events count from 1
            watching_ = epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) == 0 &&
                        epoll_ctl(dozeFd_, EPOLL_CTL_ADD, wakeFd_, &ev) == 0;
        }
        api_.userdata = this;
        api_.io_new = ioNew;
        api_.io_enable = ioEnable;
        api_.io_free = ioFree;
        api_.io_set_destroy = ioSetDestroy;
        api_.time_new = timeNew;
        api_.time_restart = timeRestart;
        api_.time_free = timeFree;
        api_.time_set_destroy = timeSetDestroy;
        api_.defer_new = deferNew;
        api_.defer_enable = deferEnable;
        api_.defer_free = deferFree;
        api_.defer_set_destroy = deferSetDestroy;
        api_.quit = [](pa_mainloop_api*, int) {};
    }
    ~PulseLoop() {
        for (auto* e : ios_) {
            unwatch(e);
            e->dead = true;
        }
        unwatched_.clear();
        for (auto* e : times_) e->dead = true;
        for (auto* e : defers_) e->dead = true;
        dead_ = true;
        collect();
        if (wakeFd_ >= 0) close(wakeFd_);
        if (dozeFd_ >= 0) close(dozeFd_);
        if (epollFd_ >= 0) close(epollFd_);
    }
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    bool ok() const { return watching_; }
    pa_mainloop_api* api() { return &api_; }

    // Any thread: ends the current (or the next) wait.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }

    // Sleeps through whatever the server sends until wake(), one of the library's timers or at most
    // timeoutNs: what came meanwhile waits in the connection for the next iterate().
    void doze(std::int64_t timeoutNs) {
        std::int64_t wait = timeoutNs;
        if (armedTimes_ > 0) {
            const std::int64_t now = clockNs(CLOCK_MONOTONIC);
            for (auto* e : times_)
                if (!e->dead && e->enabled)
                    wait = std::min(wait, std::max<std::int64_t>(0, e->deadline - now));
        }
        if (enabledDefers_ > 0 || !unwatched_.empty() || wait <= 0) return;
        const int ms = static_cast<int>(std::min<std::int64_t>((wait + 999999) / 1000000, 1 << 30));
        epoll_event ev;
        if (epoll_wait(dozeFd_, &ev, 1, ms) > 0) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
        }
    }

    // Runs the deferred calls, waits for a descriptor, a timer or wake() (at most timeoutNs, below 0
    // without limit), and dispatches what came. While capturing, no deferred call and no timer is
    // usually pending: a round is then the poll and the callbacks of the descriptors that woke it,
    // without reading the clock or walking the event lists. Answers how many descriptors were ready.
    int iterate(std::int64_t timeoutNs) {
        if (enabledDefers_ > 0) {
            for (std::size_t i = 0; i < defers_.size(); ++i) {
                pa_defer_event* e = defers_[i];
                if (!e->dead && e->enabled) e->callback(&api_, e, e->userdata);
            }
        }
        if (dead_) collect();

        std::int64_t wait = enabledDefers_ > 0 || !unwatched_.empty() ? 0 : timeoutNs;
        if (armedTimes_ > 0) {
            const std::int64_t now = clockNs(CLOCK_MONOTONIC);
            for (auto* e : times_) {
                if (e->dead || !e->enabled) continue;
                const std::int64_t left = std::max<std::int64_t>(0, e->deadline - now);
                if (wait < 0 || left < wait) wait = left;
            }
        }
        const int ready = waitFor(wait);
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t id = ready_[i].data.u64;
            if (id == 0) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
                continue;
            }
            // An event freed by an earlier callback of this round is dead (and no longer watched).
            pa_io_event* e = nullptr;
            for (auto* candidate : ios_)
                if (candidate->id == id) e = candidate;
            if (e && !e->dead) e->callback(&api_, e, e->fd, ioFlags(ready_[i].events), e->userdata);
        }
        // A descriptor epoll cannot watch is reported as failed, once: the library then gives up
        // the connection it belongs to, as when the server hangs up.
        while (!unwatched_.empty()) {
            pa_io_event* e = unwatched_.back();
            unwatched_.pop_back();
            if (!e->dead) e->callback(&api_, e, e->fd, PA_IO_EVENT_ERROR, e->userdata);
        }
        if (armedTimes_ > 0) {
            const std::int64_t after = clockNs(CLOCK_MONOTONIC);
            for (std::size_t i = 0; i < times_.size(); ++i) {
                pa_time_event* e = times_[i];
                if (e->dead || !e->enabled || e->deadline > after) continue;
                e->enabled = false;
                --armedTimes_;
                e->callback(&api_, e, &e->when, e->userdata);
            }
        }
        if (dead_) collect();
        return ready;
    }

  private:
    static PulseLoop* of(pa_mainloop_api* a) { return static_cast<PulseLoop*>(a->userdata); }

    // Waits at most waitNs (below 0: without limit) for the epoll set; the count of ready entries.
    int waitFor(std::int64_t waitNs) {
        static std::atomic<bool> noPwait2{false};
        if (!noPwait2.load(std::memory_order_relaxed)) {
            timespec ts{};
            if (waitNs >= 0) {
                ts.tv_sec = static_cast<time_t>(waitNs / 1000000000);
                ts.tv_nsec = static_cast<long>(waitNs % 1000000000);
            }
            const int n = epoll_pwait2(epollFd_, ready_, kReady, waitNs >= 0 ? &ts : nullptr, nullptr);
            if (n >= 0 || errno != ENOSYS) return std::max(n, 0);
            noPwait2.store(true, std::memory_order_relaxed);  // a kernel before 5.11
        }
        // Whole milliseconds, rounded up: a timer is never run early, and a short wait never spins.
        const int ms =
            waitNs < 0 ? -1 : static_cast<int>(std::min<std::int64_t>((waitNs + 999999) / 1000000, 1 << 30));
        return std::max(epoll_wait(epollFd_, ready_, kReady, ms), 0);
    }

    void watch(pa_io_event* e) {
        epoll_event ev{};
        ev.events = epollEvents(e->events);
        ev.data.u64 = e->id;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, e->fd, &ev) == 0) {
            e->watched = e->fd;
            return;
        }
        // The same descriptor for two events: the set holds a duplicate for the second one.
        if (errno == EEXIST) {
            const int copy = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0 && epoll_ctl(epollFd_, EPOLL_CTL_ADD, copy, &ev) == 0) {
                e->watched = copy;
                return;
            }
            if (copy >= 0) close(copy);
        }
        unwatched_.push_back(e);
    }
    // Called as the library frees the event, while its descriptor is normally still open. Had the
    // library closed it first and a newer event been given the same number, the entry is that
    // event's: it is left alone (the old one went with the close).
    void unwatch(pa_io_event* e) {
        if (e->watched < 0) return;
        bool reused = false;
        for (auto* other : ios_)
            reused = reused || (other != e && !other->dead && other->watched == e->watched);
        if (!reused) epoll_ctl(epollFd_, EPOLL_CTL_DEL, e->watched, nullptr);
        if (e->watched != e->fd) close(e->watched);
        e->watched = -1;
    }

    // Frees the events the library freed (their destroy callbacks may free more).
    void collect() {
        while (dead_) {
            dead_ = false;
            std::vector<pa_io_event*> ios;
            std::vector<pa_time_event*> times;
            std::vector<pa_defer_event*> defers;
            auto split = [](auto& all, auto& gone) {
                auto keep = std::stable_partition(all.begin(), all.end(), [](auto* e) { return !e->dead; });
                gone.assign(keep, all.end());
                all.erase(keep, all.end());
            };
            split(ios_, ios);
            split(times_, times);
            split(defers_, defers);
            for (auto* e : ios) {
                if (e->destroy) e->destroy(&api_, e, e->userdata);
                delete e;
            }
            for (auto* e : times) {
                if (e->destroy) e->destroy(&api_, e, e->userdata);
                delete e;
            }
            for (auto* e : defers) {
                if (e->destroy) e->destroy(&api_, e, e->userdata);
                delete e;
            }
        }
    }

    static pa_io_event* ioNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                              void* userdata) {
        PulseLoop* loop = of(a);
        auto* e = new pa_io_event{loop, fd, -1, ++loop->lastId_, events, cb, userdata, nullptr, false};
        loop->ios_.push_back(e);
        loop->watch(e);
        return e;
    }
    static void ioEnable(pa_io_event* e, pa_io_event_flags_t events) {
        if (e->events == events) return;
        e->events = events;
        if (e->watched < 0) return;
        epoll_event ev{};
        ev.events = epollEvents(events);
        ev.data.u64 = e->id;
        epoll_ctl(e->loop->epollFd_, EPOLL_CTL_MOD, e->watched, &ev);
    }
    static void ioFree(pa_io_event* e) {
        auto& unwatched = e->loop->unwatched_;
        unwatched.erase(std::remove(unwatched.begin(), unwatched.end(), e), unwatched.end());
        e->loop->unwatch(e);
        e->dead = true;
        e->loop->dead_ = true;
    }
    static void ioSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

    static pa_time_event* timeNew(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb,
                                  void* userdata) {
        PulseLoop* loop = of(a);
        auto* e = new pa_time_event{loop, false, 0, timeval{}, cb, userdata, nullptr, false};
        loop->times_.push_back(e);
        timeRestart(e, tv);
        return e;
    }
    // Sets an event's `enabled` and keeps `count` equal to the number of live events that have it set.
    static void setEnabled(bool& enabled, bool on, bool dead, std::size_t& count) {
        if (!dead && on != enabled) {
            if (on)
                ++count;
            else
                --count;
        }
        enabled = on;
    }
    static void timeRestart(pa_time_event* e, const timeval* tv) {
        setEnabled(e->enabled, tv != nullptr, e->dead, e->loop->armedTimes_);
        if (!tv) return;
        e->when = *tv;
        e->deadline = deadlineOf(*tv);
    }
    static void timeFree(pa_time_event* e) {
        if (!e->dead && e->enabled) --e->loop->armedTimes_;
        e->dead = true;
        e->loop->dead_ = true;
    }
    static void timeSetDestroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) { e->destroy = cb; }

    static pa_defer_event* deferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
        PulseLoop* loop = of(a);
        auto* e = new pa_defer_event{loop, true, cb, userdata, nullptr, false};
        loop->defers_.push_back(e);
        ++loop->enabledDefers_;
        return e;
    }
    static void deferEnable(pa_defer_event* e, int enable) {
        setEnabled(e->enabled, enable != 0, e->dead, e->loop->enabledDefers_);
    }
    static void deferFree(pa_defer_event* e) {
        if (!e->dead && e->enabled) --e->loop->enabledDefers_;
        e->dead = true;
        e->loop->dead_ = true;
    }
    static void deferSetDestroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { e->destroy = cb; }

    pa_mainloop_api api_{};
    int epollFd_;
    int dozeFd_;  // an epoll set of the wake-up alone
    int wakeFd_;
    bool watching_ = false;  // the wake-up is in the epoll set
    std::uint64_t lastId_ = 0;
    static constexpr int kReady = 8;
    epoll_event ready_[kReady];
    std::vector<pa_io_event*> unwatched_;  // to be told they failed
    std::vector<pa_io_event*> ios_;
    std::vector<pa_time_event*> times_;
    std::vector<pa_defer_event*> defers_;
    bool dead_ = false;
    // Live events that want to run: deferred calls enabled, timers armed.
    std::size_t enabledDefers_ = 0;
    std::size_t armedTimes_ = 0;
};

namespace {

struct Source {
    std::uint32_t index;
    std::string name;
    std::string description;
};

struct SourceList {
    std::vector<Source> sources;
    bool done = false;
    static void add(pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* list = static_cast<SourceList*>(self);
        if (eol != 0 || !info) {
            list->done = true;
            return;
        }
        // SDL lists no monitors as microphones; neither does the session.
        if (info->monitor_of_sink != PA_INVALID_INDEX) return;
        list->sources.push_back(
            Source{info->index, info->name ? info->name : "",
                   info->description ? info->description : (info->name ? info->name : "")});
    }
};

// The server's name of the source the session lists as `shown`: the first source of that
// description, or for "Description (N)" the N-th source of that description in the server's order.
std::string resolveSource(std::vector<Source> sources, const std::string& shown) {
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.index < b.index; });
    for (const auto& s : sources)
        if (s.description == shown) return s.name;
    const auto open = shown.rfind(" (");
    if (open == std::string::npos || shown.size() < open + 4 || shown.back() != ')') return "";
    const std::string digits = shown.substr(open + 2, shown.size() - open - 3);
    if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return "";
    const int wanted = std::stoi(digits);
    const std::string base = shown.substr(0, open);
    int seen = 0;
    for (const auto& s : sources)
        if (s.description == base && ++seen == wanted && wanted >= 2) return s.name;
    return "";
}

std::string contextError(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

}  // namespace

PulseCapture::PulseCapture(std::uint32_t frames, Deliver deliver, void* target)
    : frames_(frames), deliver_(deliver), target_(target), buffer_(frames, 0) {}

PulseCapture::OpenResult PulseCapture::open(const std::string& name, std::uint32_t frames,
                                            std::uint32_t buffersPerWakeup, Deliver deliver, void* target,
                                            std::unique_ptr<PulseCapture>* out, std::string* error) {
    std::unique_ptr<PulseCapture> c(new PulseCapture(frames, deliver, target));
    auto failWith = [&](OpenResult result, std::string text) {
        if (error) *error = std::move(text);
        return result;
    };
    c->loop_ = std::make_unique<PulseLoop>();
    if (!c->loop_->ok())
        return failWith(OpenResult::Unavailable, std::string("no event descriptor: ") + strerror(errno));
    PulseLoop& loop = *c->loop_;
    const auto deadline = clockNs(CLOCK_MONOTONIC) + static_cast<std::int64_t>(kAnswerSeconds * 1e9);
    // Runs the loop until `done` holds; false when the server took too long.
    auto runUntil = [&](auto done) {
        while (!done()) {
            const std::int64_t left = deadline - clockNs(CLOCK_MONOTONIC);
            if (left <= 0) return false;
            loop.iterate(left);
        }
        return true;
    };

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Dudir");
    c->context_ = pa_context_new_with_proplist(loop.api(), "Dudir", props);
    pa_proplist_free(props);
    if (!c->context_) return failWith(OpenResult::Unavailable, "no sound server connection could be made");
    pa_context_set_state_callback(c->context_, &PulseCapture::onContextState, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return failWith(OpenResult::Unavailable, "no sound server: " + contextError(c->context_));
    pa_context* context = c->context_;
    const bool answered = runUntil([&] {
        const pa_context_state_t s = pa_context_get_state(context);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!answered) return failWith(OpenResult::Failed, "the sound server did not answer");
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        return failWith(OpenResult::Unavailable, "no sound server: " + contextError(context));

    SourceList list;
    pa_operation* op = pa_context_get_source_info_list(context, &SourceList::add, &list);
    if (!op)
        return failWith(OpenResult::Failed, "the sound server lists no sources: " + contextError(context));
    const bool listed =
        runUntil([&] { return list.done || pa_context_get_state(context) != PA_CONTEXT_READY; });
    if (!list.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!listed || !list.done)
        return failWith(OpenResult::Failed, "the sound server did not list its sources");
    // A server with no source but the monitors of its outputs has no microphone: its default source
    // would be what the machine plays.
    if (list.sources.empty()) return failWith(OpenResult::Failed, "the sound server has no microphone");
    std::string source;
    if (!name.empty()) {
        source = resolveSource(list.sources, name);
        if (source.empty()) return failWith(OpenResult::Unavailable, "no source named " + name);
    }

    const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(kSampleRate), 1};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    c->stream_ = pa_stream_new(context, "Tuner input", &spec, &map);
    if (!c->stream_) return failWith(OpenResult::Failed, "no capture stream: " + contextError(context));
    pa_stream_set_state_callback(c->stream_, &PulseCapture::onStreamState, c.get());
    pa_stream_set_read_callback(c->stream_, &PulseCapture::onRead, c.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The server turns the fragment size into the source's latency in whole microseconds, rounding
    // down, and the source then hands over blocks of that latency in whole frames: asked for
    // exactly N buffers it sends N buffers less a frame each time, so that nearly every buffer
    // straddles two blocks and waits for the second one. One frame more comes back as blocks of
    // exactly N buffers, each delivered in the wake-up that brought it.
    c->buffersPerWakeup_ = std::clamp<std::uint32_t>(buffersPerWakeup, 1, 8);
    attr.fragsize = (frames * c->buffersPerWakeup_ + 1) * 2;
    // A chosen source that goes away ends the stream (the session then hears of it, as SDL tells
    // of a lost device); the default source is followed wherever the server moves it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                      (source.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(c->stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0)
        return failWith(OpenResult::Failed, "no capture stream: " + contextError(context));
    pa_stream* stream = c->stream_;
    const bool ready = runUntil([&] {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready) return failWith(OpenResult::Failed, "the sound server did not open the capture stream");
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
        return failWith(OpenResult::Failed, "no capture stream on " +
                                                (name.empty() ? "the default source" : name) + ": " +
                                                contextError(context));
    if (const pa_buffer_attr* agreed = pa_stream_get_buffer_attr(stream))
        c->fragmentBytes_.store(agreed->fragsize);
    if (const char* device = pa_stream_get_device_name(stream); device && !source.empty())
        c->sourceName_ = device;

    c->armed_ = true;
    PulseCapture* self = c.get();
    c->thread_ = startThread("dudir.pulse.in", [self] { self->run(); });
    *out = std::move(c);
    return OpenResult::Opened;
}

PulseCapture::~PulseCapture() {
    stop();
    if (thread_.joinable()) {
        quit_.store(true);
        loop_->wake();
        thread_.join();
    }
    // The capture thread is gone: this thread owns the loop now. Nothing is told any more.
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
}

void PulseCapture::start() {
    enabled_.store(true);
    loop_->wake();
}

void PulseCapture::stop() {
    enabled_.store(false);
    // A buffer on its way to the callback is waited for (a few microseconds of copying and the
    // callback's own work); from inside that hand-over there is nothing to wait for.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
        while (busy_.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (loop_ && thread_.joinable()) loop_->wake();
}

void PulseCapture::run() {
    while (!quit_.load()) {
        // The server sends nothing while the stream is corked: a stopped unit costs no wake-ups.
        const bool corked = !enabled_.load();
        if (corked != corked_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            if (pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr))
                pa_operation_unref(op);
            corked_ = corked;
        }
        const bool wantFewerWakeups = quietRun_ >= kQuietBuffersBeforeFewerWakeups;
        if (wantFewerWakeups != dozing_.load() && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            askForFragments(wantFewerWakeups ? std::max(buffersPerWakeup_, kQuietBuffersPerWakeup)
                                             : buffersPerWakeup_);
            dozing_.store(wantFewerWakeups);
        }
        if (corked_) {
            loop_->iterate(-1);
            answerFetches(fetchesAsked_.load());
            continue;
        }
        // The thread sleeps through what the server sends and takes it once a fragment's time (a
        // source with a latency of its own, such as a pipe, hands over every block it reads,
        // however large the fragments asked for), every kDozeSeconds while the input is quiet, and
        // at once when fetch() asks for it before a measurement.
        const double period =
            dozing_.load() ? kDozeSeconds : static_cast<double>(buffersPerWakeup_) * frames_ / kSampleRate;
        const std::int64_t left =
            lastTake_.load() + static_cast<std::int64_t>(period * 1e9) - clockNs(CLOCK_MONOTONIC);
        if (left > 0 && fetchesAsked_.load() == fetchesAnswered_) loop_->doze(left);
        const std::uint64_t asked = fetchesAsked_.load();
        // A few rounds take everything waiting in the connection (each round reads what its
        // descriptors hold; the library's notifications and the fragments come in order).
        for (int round = 0; round < 64 && loop_->iterate(0) > 0; ++round) {
        }
        lastTake_.store(clockNs(CLOCK_MONOTONIC));
        answerFetches(asked);
    }
    dozing_.store(false);
    answerFetches(fetchesAsked_.load());
}

void PulseCapture::answerFetches(std::uint64_t asked) {
    if (asked == fetchesAnswered_) return;
    {
        std::lock_guard<std::mutex> lock(fetchMutex_);
        fetchesAnswered_ = asked;
    }
    fetched_.notify_all();
}

bool PulseCapture::fetch() {
    if (!enabled_.load() || !thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return true;
    // What was taken a moment ago is as fresh as what a wake-up would bring.
    if (clockNs(CLOCK_MONOTONIC) - lastTake_.load() < static_cast<std::int64_t>(kFreshSeconds * 1e9)) return true;
    const std::uint64_t ticket = fetchesAsked_.fetch_add(1) + 1;
    loop_->wake();
    std::unique_lock<std::mutex> lock(fetchMutex_);
    return fetched_.wait_for(lock, std::chrono::duration<double>(kFetchWaitSeconds),
                             [&] { return fetchesAnswered_ >= ticket; });
}

void PulseCapture::fetchSoon() {
    if (!enabled_.load() || !thread_.joinable()) return;
    fetchesAsked_.fetch_add(1);
    loop_->wake();
}

// Capture thread: what the server sent, into the buffer being filled; a full buffer goes to the
// callback while deliveries are wanted, otherwise what came is dropped and the next buffer starts
// empty.
void PulseCapture::take(const std::uint8_t* data, std::size_t bytes) {
    busy_.store(true);
    if (!enabled_.load()) {
        filledBytes_ = 0;
        busy_.store(false);
        return;
    }
    const std::size_t full = static_cast<std::size_t>(frames_) * 2;
    auto* storage = reinterpret_cast<std::uint8_t*>(buffer_.data());
    while (bytes > 0) {
        const std::size_t n = std::min(bytes, full - filledBytes_);
        if (data) {
            std::memcpy(storage + filledBytes_, data, n);
            data += n;
        } else {
            std::memset(storage + filledBytes_, 0, n);  // a gap the server reported: silence
        }
        filledBytes_ += n;
        bytes -= n;
        if (filledBytes_ == full) {
            filledBytes_ = 0;
            if (deliver_(target_, buffer_.data(), frames_)) {
                if (quietRun_ < kQuietBuffersBeforeFewerWakeups) ++quietRun_;
            } else {
                quietRun_ = 0;
            }
        }
    }
    busy_.store(false);
}

void PulseCapture::onRead(pa_stream* stream, std::size_t bytes, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    // Each fragment is peeked and dropped once; `bytes` says how much is there, so no empty peek
    // ends the round.
    while (bytes > 0) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
        c->take(static_cast<const std::uint8_t*>(data), length);
        pa_stream_drop(stream);
        bytes = length < bytes ? bytes - length : 0;
    }
}

void PulseCapture::askForFragments(std::uint32_t buffers) {
    const pa_buffer_attr* now = pa_stream_get_buffer_attr(stream_);
    if (!now) return;
    pa_buffer_attr attr = *now;
    attr.fragsize = (frames_ * buffers + 1) * 2;  // a frame more, as at open
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, &PulseCapture::onBufferAttr, this))
        pa_operation_unref(op);
}

void PulseCapture::onBufferAttr(pa_stream* stream, int success, void* self) {
    if (!success) return;  // the fragments stay as they were
    if (const pa_buffer_attr* agreed = pa_stream_get_buffer_attr(stream))
        static_cast<PulseCapture*>(self)->fragmentBytes_.store(agreed->fragsize);
}

void PulseCapture::noteFailure() {
    if (!armed_ || lost_.exchange(true)) return;
    // As when SDL loses an open device: the unit lost its input.
    postOnMain(kInterruptionNotification, 1);
    postOnMain(kRouteChangeNotification);
}

void PulseCapture::onContextState(pa_context* context, void* self) {
    const pa_context_state_t s = pa_context_get_state(context);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) static_cast<PulseCapture*>(self)->noteFailure();
}

void PulseCapture::onStreamState(pa_stream* stream, void* self) {
    const pa_stream_state_t s = pa_stream_get_state(stream);
    if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) static_cast<PulseCapture*>(self)->noteFailure();
}

}  // namespace platform::audio::detail
