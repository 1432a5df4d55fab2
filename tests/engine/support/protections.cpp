#include "support/protections.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

namespace halvern::test {

namespace {

// The files of the protections, in the order of PROTECTIONS.
constexpr const char* PATHS[] = {"/proc/sys/fs/protected_symlinks", "/proc/sys/fs/protected_regular",
                                 "/proc/sys/fs/protected_fifos"};
// The id of the machine's current boot, and the name of its line in a
// saved file.
constexpr const char* BOOT_ID = "/proc/sys/kernel/random/boot_id";
constexpr std::string_view BOOT = "boot";

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A level as the kernel reads it: "N\n" (a buffer of 16 bytes holds any).
std::size_t level_text(int level, char* text) {
    return static_cast<std::size_t>(std::snprintf(text, 16, "%d\n", level));
}

// Writes `length` bytes of `text` to the file at `path`: whether they all
// went. Safe in a signal handler.
bool write_file(const char* path, const char* text, std::size_t length) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

// What a saved file holds.
struct Saved {
    Levels levels{};
    std::optional<std::string> boot;  // none where it names no boot
};

// A saved file's text read: a line "NAME VALUE" for each of the three
// protections once, its value a number of at most 9 digits, and at most one
// line "boot ID" (ID of at most 64 lowercase hexadecimal digits and
// dashes); lines of other names are passed over. None where it is not so.
std::optional<Saved> parse_saved(std::string_view text) {
    Saved saved;
    bool seen[3] = {};
    if (text.empty() || text.back() != '\n') return std::nullopt;
    while (!text.empty()) {
        const std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(line.size() + 1);
        const std::size_t space = line.find(' ');
        if (space == 0 || space == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, space), value = line.substr(space + 1);
        if (name == BOOT) {
            if (saved.boot || value.empty() || value.size() > 64 ||
                value.find_first_not_of("0123456789abcdef-") != std::string_view::npos) {
                return std::nullopt;
            }
            saved.boot = std::string(value);
            continue;
        }
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < PROTECTIONS.size(); ++i) {
            if (name != PROTECTIONS[i]) continue;
            if (seen[i]) return std::nullopt;
            seen[i] = true;
            saved.levels[i] = std::stoi(std::string(value));
        }
    }
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    return saved;
}

// The signals that put the levels back, and what the handler puts back,
// prepared while nothing is changed yet.
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t SIGNAL_COUNT = std::size(SIGNALS);
struct PuttingBack {
    char texts[3][16];
    std::size_t lengths[3];
    int folder;
    char name[64];
    void (*first)();
    pid_t installer;
    struct sigaction previous[SIGNAL_COUNT];
};
PuttingBack putting_back;

// Writes the prepared levels back and removes the saved file; safe in a
// signal handler.
bool put_back_prepared() {
    bool all = true;
    for (std::size_t i = 0; i < 3; ++i) {
        all = write_file(PATHS[i], putting_back.texts[i], putting_back.lengths[i]) && all;
    }
    if (all) ::unlinkat(putting_back.folder, putting_back.name, 0);
    return all;
}

void on_signal(int signal) {
    const int error = errno;
    std::size_t which = 0;
    while (SIGNALS[which] != signal) ++which;
    if (::getpid() == putting_back.installer) {
        if (putting_back.first) putting_back.first();
        put_back_prepared();
        ::sigaction(signal, &putting_back.previous[which], nullptr);
    } else {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        ::sigaction(signal, &plain, nullptr);
    }
    // Blocked until the handler returns, then taken as it would have been.
    ::raise(signal);
    errno = error;
}

// For as long as this lives, the signals of SIGNALS call `first` (where
// given), write `levels` back, remove the file `name` from the held lock's
// folder, and end the process as the signal would have ended it without
// this; one the process ignores stays ignored. In a child forked meanwhile
// they end the child alone, as they would. One lives at a time.
class PutBackOnSignal {
  public:
    PutBackOnSignal(const Levels& levels, const ProtectionsLock& lock, const char* name, void (*first)()) {
        for (std::size_t i = 0; i < 3; ++i) putting_back.lengths[i] = level_text(levels[i], putting_back.texts[i]);
        putting_back.folder = ::fcntl(lock.folder(), F_DUPFD_CLOEXEC, 0);
        std::snprintf(putting_back.name, sizeof putting_back.name, "%s", name);
        putting_back.first = first;
        putting_back.installer = ::getpid();
        struct sigaction handler {};
        handler.sa_handler = on_signal;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        for (const int signal : SIGNALS) sigaddset(&handler.sa_mask, signal);
        for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
            ::sigaction(SIGNALS[i], nullptr, &putting_back.previous[i]);
            if (putting_back.previous[i].sa_handler != SIG_IGN) ::sigaction(SIGNALS[i], &handler, nullptr);
        }
    }
    PutBackOnSignal(const PutBackOnSignal&) = delete;
    PutBackOnSignal& operator=(const PutBackOnSignal&) = delete;
    ~PutBackOnSignal() {
        for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) ::sigaction(SIGNALS[i], &putting_back.previous[i], nullptr);
        ::close(putting_back.folder);
    }
    // Writes the levels back and removes the file now, as a signal would:
    // whether every level was written (the file is kept where not, for the
    // next run to write back).
    bool put_back() const { return put_back_prepared(); }
};

// What the HeldProtections living in this process hold together.
struct Hold {
    int holders = 0;
    std::optional<ProtectionsLock> lock;
    std::optional<PutBackOnSignal> on_signal;
};
Hold hold;

// Takes the lock, puts back what a run that did not end left, and saves
// the levels found, for a first holder: none, or why it could not.
std::optional<std::string> take_hold(void (*first)()) {
    if (hold.holders > 0) {
        ++hold.holders;
        return std::nullopt;
    }
    hold.lock.emplace();
    std::optional<std::string> failure;
    Levels found;
    if (!hold.lock->held()) {
        failure = hold.lock->why();
    } else if (!(failure = put_back_left(*hold.lock, PROTECTIONS_SAVED)) && !(failure = read_levels(found)) &&
               !(failure = save_levels(*hold.lock, PROTECTIONS_SAVED, found))) {
        hold.on_signal.emplace(found, *hold.lock, PROTECTIONS_SAVED, first);
        hold.holders = 1;
        return std::nullopt;
    }
    hold.lock.reset();
    return failure;
}

// Lets the last holder's hold go, the levels found put back.
void give_back_hold() {
    if (--hold.holders > 0) return;
    if (!hold.on_signal->put_back()) {
        try {
            ADD_FAILURE() << "cannot put the machine's protections back; they stay in "
                          << hold.lock->path_of(PROTECTIONS_SAVED) << " for the next run: " << std::strerror(errno);
        } catch (...) {
            std::fprintf(stderr, "cannot put the machine's protections back\n");
        }
    }
    hold.on_signal.reset();
    hold.lock.reset();
}

}  // namespace

bool asked_to_change_protections() {
    const char* asked = std::getenv("HALVERN_TESTS_SET_PROTECTIONS");
    return asked && std::string_view(asked) == "1";
}

std::optional<std::string> why_protections_stay() {
    if (!asked_to_change_protections()) return std::string(NOT_ASKED_TO_CHANGE_PROTECTIONS);
    for (const char* path : PATHS) {
        const bool readable = ::access(path, R_OK) == 0;
        if (!readable || ::access(path, W_OK) != 0) {
            return failed(std::string(readable ? "cannot set " : "cannot read ") + path);
        }
    }
    return std::nullopt;
}

std::string protections_folder() {
    const char* named = std::getenv(PROTECTIONS_FOLDER_VARIABLE);
    return named && *named ? named : DEFAULT_PROTECTIONS_FOLDER;
}

ProtectionsLock::ProtectionsLock(std::string path) : path_(std::move(path)) {
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
        why_ = failed("cannot make " + path_);
        return;
    }
    folder_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (folder_ < 0 || ::fstat(folder_, &st) != 0) {
        why_ = failed("cannot open " + path_);
        return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why_ = path_ + " is not a folder of the superuser's that no one else may write";
        return;
    }
    const int file = ::openat(folder_, "protections.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        why_ = failed("cannot open " + path_of("protections.lock"));
        return;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why_ = failed("cannot lock " + path_of("protections.lock"));
        } else if (std::chrono::steady_clock::now() > give_up) {
            why_ = "another test run held the protections lock for 600 s";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            continue;
        }
        ::close(file);
        return;
    }
    lock_ = file;
}

ProtectionsLock::~ProtectionsLock() {
    if (lock_ >= 0) ::close(lock_);
    if (folder_ >= 0) ::close(folder_);
}

std::optional<std::string> read_levels(Levels& levels) {
    for (std::size_t i = 0; i < PROTECTIONS.size(); ++i) {
        std::ifstream in(PATHS[i]);
        if (!(in >> levels[i])) return std::string("cannot read ") + PATHS[i];
    }
    return std::nullopt;
}

std::optional<std::string> write_level(std::size_t which, int level) {
    char text[16];
    if (!write_file(PATHS[which], text, level_text(level, text))) {
        return failed(std::string("cannot set ") + PATHS[which]);
    }
    return std::nullopt;
}

std::optional<std::string> read_boot(std::string& boot) {
    std::ifstream in(BOOT_ID);
    if (!(in >> boot)) return std::string("cannot read ") + BOOT_ID;
    return std::nullopt;
}

std::optional<std::string> save_levels(const ProtectionsLock& lock, const char* name, const Levels& levels) {
    std::string boot;
    if (std::optional<std::string> unread = read_boot(boot)) return unread;
    std::string text = std::string(BOOT) + " " + boot + "\n";
    for (std::size_t i = 0; i < PROTECTIONS.size(); ++i) {
        text += std::string(PROTECTIONS[i]) + " " + std::to_string(levels[i]) + "\n";
    }
    const std::string temporary = std::string(name) + ".tmp";
    const int folder = lock.folder();
    const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool saved = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    saved = saved && ::renameat(folder, temporary.c_str(), folder, name) == 0 && ::fsync(folder) == 0;
    if (!saved) return failed("cannot save the protections found in " + lock.path_of(name));
    return std::nullopt;
}

std::string of_another_boot(const std::string& path) {
    return path +
           ", left by a run that did not end, was kept in another boot of the machine or names none: it is "
           "removed and none of its levels written";
}

std::optional<std::string> put_back_left(const ProtectionsLock& lock, const char* name) {
    const int fd = ::openat(lock.folder(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return failed("cannot open " + lock.path_of(name));
    }
    std::string text;
    char block[1024];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0 && text.size() <= 4096) text.append(block, static_cast<std::size_t>(n));
    const int error = errno;
    ::close(fd);
    errno = error;
    if (n < 0) return failed("cannot read " + lock.path_of(name));
    const std::optional<Saved> saved = parse_saved(text);
    if (!saved) {
        return lock.path_of(name) +
               ", left by a run that did not end, is not a saved set of protections: put the machine's "
               "protections back by hand and remove it";
    }
    std::string boot;
    if (std::optional<std::string> unread = read_boot(boot)) return unread;
    if (saved->boot != boot) {
        if (::unlinkat(lock.folder(), name, 0) != 0) return failed("cannot remove " + lock.path_of(name));
        std::fprintf(stderr, "%s\n", of_another_boot(lock.path_of(name)).c_str());
        return std::nullopt;
    }
    for (std::size_t i = 0; i < PROTECTIONS.size(); ++i) {
        if (std::optional<std::string> refused = write_level(i, saved->levels[i])) return refused;
    }
    if (::unlinkat(lock.folder(), name, 0) != 0) return failed("cannot remove " + lock.path_of(name));
    return std::nullopt;
}

HeldProtections::HeldProtections(void (*first)()) : failure_(take_hold(first)) {}

HeldProtections::~HeldProtections() {
    if (!failure_) give_back_hold();
}

const ProtectionsLock& HeldProtections::lock() const { return *hold.lock; }

Protection::Protection(const char* name, int level) {
    while (which_ < PROTECTIONS.size() && std::string_view(name) != PROTECTIONS[which_]) ++which_;
    if (which_ == PROTECTIONS.size()) {
        why_ = std::string("no protection is named ") + name;
        ADD_FAILURE() << why_;
        return;
    }
    if (std::optional<std::string> stay = why_protections_stay()) {
        why_ = *stay;
        return;
    }
    held_.emplace();
    if (held_->failure()) {
        why_ = *held_->failure();
        held_.reset();
        ADD_FAILURE() << why_;
        return;
    }
    if (std::optional<std::string> refused = write_level(which_, level)) {
        why_ = *refused;
        held_.reset();
    }
}

Protection::~Protection() = default;

bool Protection::set(int level) {
    if (!held_) return false;
    if (std::optional<std::string> refused = write_level(which_, level)) {
        why_ = *refused;
        return false;
    }
    return true;
}

}  // namespace halvern::test
