/*
 * Keeps keychain items in one JSON file, with their data in base64, and offers adding, finding,
 * updating and removing them. Each operation takes mutex_ against other threads, opens the folder,
 * takes a FileLock against other processes, loads the whole file, works on the list in memory and,
 * if something changed, saves the whole list again. Nothing is cached between calls, so changes by
 * other processes are seen. load and save take no locks themselves and rely on the caller holding
 * both. A file that cannot be decoded is moved aside and the keychain continues empty.
 */
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::string& in) {
    std::string out;
    // Every started group of three bytes becomes four characters: 2 bytes give (2 + 2) / 3 * 4 =
    // 4.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i < in.size()) {
        // One or two bytes are left. For "Ma" the bits of 77 and 97 give the indexes 19, 22 and 4,
        // and one '=' fills up: "TWE=". A single byte gives two characters and "==".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict reader: a length that is not a multiple of four, an unknown character (line breaks too)
// or misplaced padding refuses the whole text. Empty input decodes to an empty string.
std::optional<std::string> base64Decode(const std::string& in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        int v;
        if (c == '=') {
            // Padding may stand only in the last two places: in "TWE=" the '=' has i = 3 and
            // passes, while at i = 1 it would be refused.
            if (i + 2 < in.size()) return std::nullopt;
            ++pad;
            continue;
        }
        // No data may follow padding, so "TQ=A" is refused.
        if (pad) return std::nullopt;
        // Searching exactly 64 characters leaves out the array's terminating zero, which strchr
        // would have accepted as a match.
        const char* p = std::char_traits<char>::find(kBase64, 64, c);
        if (!p) return std::nullopt;
        v = static_cast<int>(p - kBase64);
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Each character adds 6 bits and a byte leaves as soon as 8 are there. In "TWE=" W brings
        // 12 bits, giving 77 and leaving 4; E makes 10, giving 97 and leaving 2 that are dropped.
        // Older bits shifted out of acc no longer matter.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// A field the query leaves unset matches anything, so an empty query matches every item; update
// and remove then act on the whole keychain.
bool matches(const KeychainItem& item, const KeychainQuery& q) {
    if (q.service && *q.service != item.service) return false;
    if (q.account && *q.account != item.account) return false;
    if (q.accessible && *q.accessible != item.accessible) return false;
    return true;
}

// Makes a regular file readable by its owner only; through no link, and only a file of ours.
void makePrivate(const Folder& folder, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a link. A
    // failure is ignored: the caller goes on with the mode as it is.
    int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    // The check and the change use the same descriptor, so the file cannot be swapped between
    // them. The mask covers group, other and the special bits: 0644 leaves 044 and is changed,
    // 0600 leaves 0 and is not.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07077) != 0 && st.st_uid == ::geteuid())
        ::fchmod(fd, 0600);
    ::close(fd);
}

// An advisory lock on "<file>.lock", held while it lives. The lock file is opened through no link;
// something else in its place (a link, a folder) is kept aside once and a new lock file made.
class FileLock {
  public:
    // The lock sits on a separate file because save renames a new file over the keychain; a lock
    // on the keychain itself would stay with the replaced one. Each FileLock opens its own
    // descriptor, so a second one in the same process would wait for the first: methods that run
    // under the lock must not take it again.
    FileLock(const Folder& folder, const std::string& fileName, bool exclusive) {
        const std::string lockName = fileName + ".lock";
        const fs::path lockPath = folder.path() / lockName;
        // The second attempt is for creating a new lock file after the first has moved something
        // else away.
        for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
            int fd = ::openat(folder.fd(), lockName.c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
            // With these flags ELOOP means a link, EISDIR a folder and ENXIO a socket or similar.
            // Other errors, such as a missing permission, are not cured by moving anything, so the
            // loop ends and ok() stays false.
            bool notAFile = fd < 0 && (errno == ELOOP || errno == EISDIR || errno == ENXIO);
            if (fd >= 0) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    fd_ = fd;
                    break;
                }
                ::close(fd);
                // A FIFO or a device may open without an error, so the type is checked on the
                // descriptor too.
                notAFile = true;
            }
            if (!notAFile) break;
            Error error;
            auto aside = moveToFreeName(lockPath, lockName + ".unreadable", &error);
            logFormat(
                "Keychain lock %s is not a regular file; %s", lockPath.c_str(),
                aside ? ("kept as " + aside->string()).c_str() : ("left as it is: " + error.text).c_str());
            if (!aside) break;
        }
        if (fd_ >= 0) {
            // flock waits until the other holders are gone; a signal can interrupt that wait,
            // which is then started again.
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// write may take only part of the bytes, so the loop goes on from where it stopped, and an
// interrupted call is repeated.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary files left by a writer that was killed mid-write ("<file>.tmp.<pid>.<n>" of a process
// that no longer exists) are removed.
void removeOrphanedTemporaries(const Folder& folder, const std::string& fileName) {
    const std::string prefix = fileName + ".tmp.";
    for (const FolderEntry& entry : listFolder(folder.path()).value_or(std::vector<FolderEntry>())) {
        if (entry.name.rfind(prefix, 0) != 0 || !entry.isFile()) continue;
        // strtol stops at the next dot: "keychain.json.tmp.4242.7" gives 4242. A name without a
        // number gives 0 and is skipped, which also matters because kill treats 0 and negative
        // numbers as process groups.
        long pid = std::strtol(entry.name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only asks whether the process exists. Only ESRCH proves that it is gone; EPERM
        // means it runs under another user, and its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(folder.fd(), entry.name.c_str(), 0);
    }
}

// Whether the keychain file exists in its folder (the folder reached through no link).
bool exists(const Folder& folder, const fs::path& file) {
    struct stat st {};
    return folder.look(file.filename().string(), &st);
}

}  // namespace

Keychain& Keychain::standard() {
    static std::mutex mutex;
    static std::map<fs::path, std::unique_ptr<Keychain>> byFile;
    fs::path file = homeRoot() / "Keychains" / "keychain.json";
    std::lock_guard<std::mutex> lock(mutex);
    // One object per path, kept until the process ends, so that callers share its mutex_ and
    // returned references stay valid. When homeRoot() changes, the next call gets another object
    // and the earlier one remains.
    auto& slot = byFile[file];
    if (!slot) slot = std::make_unique<Keychain>(file);
    return *slot;
}

Keychain::Keychain(fs::path file) : file_(std::move(file)) {}

std::uint64_t Keychain::writeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// Fills items, or tells the caller to stop. Success with an empty list means there is no file yet
// or an unreadable one was moved aside; in both cases the caller may go on and save. Needs the
// exclusive file lock, because it may move the file.
KeychainStatus Keychain::load(const Folder& folder, std::vector<KeychainItem>* items) {
    items->clear();
    Error error;
    DataFile file = readDataFile(folder, file_.filename().string(), kKeychainMaxFileBytes, &error);
    switch (file.state) {
        case DataFileState::Missing:
            return errSecSuccess;
        case DataFileState::Failed:
            // The file stays where it is: it may be sound although this read failed. Callers
            // return this status before they reach save, which would otherwise replace the stored
            // items with a nearly empty list.
            return errSecIO;
        case DataFileState::NotAFile:
            // A link (never followed: where it points is neither read nor re-moded) or a folder
            // cannot be read as a keychain.
            return setAsideUnreadable(".unreadable", error.text);
        case DataFileState::TooLarge:
            return setAsideUnreadable(".too-large", error.text);
        case DataFileState::Read:
            break;
    }
    // Secrets are for the owner's eyes only, whatever mode the file was given meanwhile (opened again
    // only when its mode needs changing).
    if ((file.mode & 07077) != 0) makePrivate(folder, file_.filename().string());
    if (decode(file.bytes, items)) return errSecSuccess;
    // decode may have added items before it met the bad one; they must not pass for the content of
    // the new keychain.
    items->clear();
    return setAsideUnreadable();
}

bool Keychain::decode(const std::string& text, std::vector<KeychainItem>* items) {
    // The false turns exceptions off; malformed text gives a discarded value, tested next.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("items") || !doc["items"].is_array())
        return false;
    for (const auto& j : doc["items"]) {
        if (!j.is_object()) return false;
        KeychainItem item;
        // A missing key is accepted and leaves the field at its default; a value of another type
        // fails the whole file, as any bad item does. Skipping such an item instead would drop it
        // for good at the next save.
        auto text = [&](const char* key, std::string* out) {
            auto it = j.find(key);
            if (it == j.end()) return true;
            if (!it->is_string()) return false;
            *out = it->get<std::string>();
            return true;
        };
        if (!text("service", &item.service) || !text("account", &item.account) ||
            !text("label", &item.label) || !text("accessible", &item.accessible))
            return false;
        // Without this key item.data stays unset, which differs from an empty string: addOrUpdate
        // fills in unset data even when it may not update.
        auto d = j.find("data");
        if (d != j.end()) {
            if (!d->is_string()) return false;
            auto decoded = base64Decode(d->get<std::string>());
            if (!decoded) return false;
            item.data = std::move(*decoded);
        }
        items->push_back(std::move(item));
    }
    return true;
}

// A file that cannot be read as a keychain (cut short, overwritten, not UTF-8, a link, a folder, far
// too large) would otherwise make
// every later write fail. It is kept beside as "keychain.json.unreadable" (numbered when that name
// is taken, never overwritten) and readable by its owner only; the keychain starts empty. Runs
// under the exclusive file lock.
KeychainStatus Keychain::setAsideUnreadable(const char* suffix, const std::string& why) {
    Error error;
    const std::string keptName = file_.filename().string() + suffix;
    auto aside = moveToFreeName(file_, keptName, &error);
    const std::string reason = why.empty() ? std::string() : " (" + why + ")";
    if (!aside) {
        // The file is still in place, so each later operation fails the same way; the flag keeps
        // that to one log line.
        if (!unreadableLogged_) {
            logFormat("Keychain %s could not be read%s and could not be kept aside (%s)", file_.c_str(),
                      reason.c_str(), error.text.c_str());
            unreadableLogged_ = true;
        }
        return errSecDecode;
    }
    // The copy kept may still hold secrets, so its mode is narrowed as well. If it is a link,
    // makePrivate does not open it and its target keeps its mode.
    makePrivate(Folder::open(aside->parent_path()), aside->filename().string());
    logFormat("Keychain %s could not be read%s; kept as %s, a new keychain is started", file_.c_str(),
              reason.c_str(), aside->c_str());
    // Of the copies kept, the newest few stay: a keychain damaged at every start does not fill the disk.
    for (const auto& dropped : dropOldestKeptAside(file_.parent_path(), keptName, kKeptAsideCopies))
        logFormat("Keychain: deleted %s, the oldest of more than %zu copies kept aside", dropped.c_str(),
                  kKeptAsideCopies);
    // Success, although the file was unreadable: load's caller goes on with an empty list.
    return errSecSuccess;
}

// Replaces the whole file with these items: a temporary file is written, flushed and then renamed
// over the old one, so readers find either the old content or the new. A failure before the rename
// leaves the old file as it was.
KeychainStatus Keychain::save(const Folder& folder, const std::vector<KeychainItem>& items) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json j = {{"service", item.service},
                            {"account", item.account},
                            {"label", item.label},
                            {"accessible", item.accessible}};
        if (item.data) j["data"] = base64Encode(*item.data);
        list.push_back(std::move(j));
    }
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8. The data cannot cause this, being
        // base64 by now, and nothing on disk has been touched yet.
        text = nlohmann::json{{"version", 1}, {"items", std::move(list)}}.dump(1, '\t');
    } catch (const nlohmann::json::exception&) {
        return errSecParam;  // a name that is not UTF-8 text
    }
    text += '\n';

    const std::string name = file_.filename().string();
    removeOrphanedTemporaries(folder, name);
    // Shared by all Keychain objects of the process; together with the process id it gives each
    // write its own name, such as "keychain.json.tmp.4242.0". removeOrphanedTemporaries reads the
    // id back from that name, so the two must change together.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    // O_EXCL refuses a name that already exists instead of writing into a file someone else made.
    int fd = ::openat(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errSecIO;
    ::fchmod(fd, 0600);  // whatever the umask says
    // The bytes must be on disk before the rename; otherwise a crash could leave the keychain's
    // name on an incomplete file.
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is closed after a failed write
    // too; its own error also counts as a failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::renameat(folder.fd(), tmp.c_str(), folder.fd(), name.c_str()) != 0) {
        ::unlinkat(folder.fd(), tmp.c_str(), 0);
        return errSecIO;
    }
    ::fsync(folder.fd());
    // Counts completed replacements only. The caller holds mutex_, which writeCount also takes.
    ++writes_;
    return errSecSuccess;
}

KeychainStatus Keychain::add(const KeychainItem& item) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Through no link: a link in place of the keychain's folder leaves it absent, and nothing is kept.
    const Folder folder = Folder::open(file_.parent_path(), true);
    if (!folder) return errSecIO;
    // The lock is taken before load and held until save returns, so no other process can write in
    // between and have its change overwritten.
    FileLock lock(folder, file_.filename().string(), true);
    if (!lock.ok()) return errSecIO;
    std::vector<KeychainItem> items;
    if (KeychainStatus s = load(folder, &items); s != errSecSuccess) return s;
    // Service and account together identify an item; a different label or accessible does not make
    // it a new one.
    for (const auto& existing : items)
        if (existing.service == item.service && existing.account == item.account) return errSecDuplicateItem;
    items.push_back(item);
    return save(folder, items);
}

KeychainStatus Keychain::addOrUpdate(const KeychainItem& item, bool updateExisting) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Through no link: a link in place of the keychain's folder leaves it absent, and nothing is kept.
    const Folder folder = Folder::open(file_.parent_path(), true);
    if (!folder) return errSecIO;
    FileLock lock(folder, file_.filename().string(), true);
    if (!lock.ok()) return errSecIO;
    std::vector<KeychainItem> items;
    if (KeychainStatus s = load(folder, &items); s != errSecSuccess) return s;
    for (auto& existing : items) {
        if (existing.service != item.service || existing.account != item.account) continue;
        // Data already stored is kept when updating is not wanted, and equal data needs no write;
        // both count as success. An item without data goes on and is filled in whatever
        // updateExisting says.
        if (existing.data && (!updateExisting || existing.data == item.data)) return errSecSuccess;
        // Only data and accessible are taken over; the label stays as stored.
        existing.data = item.data;
        existing.accessible = item.accessible;
        return save(folder, items);
    }
    items.push_back(item);
    return save(folder, items);
}

KeychainStatus Keychain::copyMatching(const KeychainQuery& query, KeychainItem* out) {
    std::vector<KeychainItem> all;
    KeychainStatus s = copyAllMatching(query, &all);
    // copyAllMatching never reports success with an empty list, so front() exists. It also takes
    // mutex_ itself, which must therefore not be held here.
    if (s == errSecSuccess && out) *out = std::move(all.front());
    return s;
}

KeychainStatus Keychain::copyAllMatching(const KeychainQuery& query, std::vector<KeychainItem>* out) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Folder folder = Folder::open(file_.parent_path());
    // Asked before FileLock, which would create a lock file even where there is no keychain.
    // Should the file vanish after this check, load gives an empty list and the answer is the
    // same.
    if (!exists(folder, file_)) return errSecItemNotFound;
    // Exclusive: a file that cannot be read is set aside here too.
    FileLock lock(folder, file_.filename().string(), true);
    if (!lock.ok()) return errSecIO;
    std::vector<KeychainItem> items;
    if (KeychainStatus s = load(folder, &items); s != errSecSuccess) return s;
    std::vector<KeychainItem> found;
    for (auto& item : items)
        if (matches(item, query)) found.push_back(std::move(item));
    if (found.empty()) return errSecItemNotFound;
    // A null out makes this a plain test for a match; on failure the caller's list is left
    // untouched.
    if (out) *out = std::move(found);
    return errSecSuccess;
}

KeychainStatus Keychain::update(const KeychainQuery& query, const std::optional<std::string>& data,
                                const std::optional<std::string>& accessible) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Folder folder = Folder::open(file_.parent_path());
    if (!exists(folder, file_)) return errSecItemNotFound;
    FileLock lock(folder, file_.filename().string(), true);
    if (!lock.ok()) return errSecIO;
    std::vector<KeychainItem> items;
    if (KeychainStatus s = load(folder, &items); s != errSecSuccess) return s;
    bool any = false;
    for (auto& item : items) {
        if (!matches(item, query)) continue;
        any = true;
        // An unset argument leaves its field alone, so this method can replace data but not take
        // it away. All matching items are changed and then saved together.
        if (data) item.data = data;
        if (accessible) item.accessible = *accessible;
    }
    // Without a match the file is not rewritten.
    if (!any) return errSecItemNotFound;
    return save(folder, items);
}

KeychainStatus Keychain::remove(const KeychainQuery& query) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Folder folder = Folder::open(file_.parent_path());
    if (!exists(folder, file_)) return errSecItemNotFound;
    FileLock lock(folder, file_.filename().string(), true);
    if (!lock.ok()) return errSecIO;
    std::vector<KeychainItem> items;
    if (KeychainStatus s = load(folder, &items); s != errSecSuccess) return s;
    std::size_t before = items.size();
    std::erase_if(items, [&](const KeychainItem& item) { return matches(item, query); });
    // An unchanged size means nothing matched, so nothing is written. Removing the last item still
    // saves a file, with an empty list.
    if (items.size() == before) return errSecItemNotFound;
    return save(folder, items);
}

}  // namespace platform
