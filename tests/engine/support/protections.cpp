#include "support/protections.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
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

// What the keeper is given, made ready before the fork: after a fork in a
// process of many threads the child may call only what is safe in a signal
// handler (no allocation).
struct KeeperBrief {
    char texts[3][16];  // the levels found, as the kernel reads them
    std::size_t lengths[3];
    char saved[64];    // the saved file's name in the lock folder
    char runs[256];    // the runs' lock folder's name in it; empty where none
    char stay[1024];   // what it tells where a level could not be written back
    char late[1024];   // what it tells where the runs held their lock too long
};

// The keeper's descriptors, placed so: the pipe that tells the run's end,
// the pipe it reports on, the lock folder and the lock file.
constexpr int KEEPER_END = 3, KEEPER_REPORT = 4, KEEPER_FOLDER = 5, KEEPER_LOCK = 6;
// What goes over the pipes: the keeper is ready; the run ended normally;
// the levels were put back; they were not.
constexpr char READY = 'R', ENDED = 'E', PUT_BACK = 'P', NOT_PUT_BACK = 'F';
// How long a run waits for its keeper to be ready, and, once it ended
// normally, for its report (past the keeper's own wait for the runs).
constexpr int KEEPER_START_SECONDS = 30;
constexpr int KEEPER_REPORT_SECONDS = KEEPER_WAITS_FOR_RUNS + 30;
static_assert(KEEPER_REPORT_SECONDS > KEEPER_WAITS_FOR_RUNS,
              "a run that ended normally waits for its keeper longer than the keeper waits for its runs");

void tell(const char* text) {
    const std::size_t length = std::strlen(text);
    [[maybe_unused]] const ssize_t told = ::write(2, text, length);
}

double monotonic_seconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The lock of the runs' folder `brief.runs` in the lock folder, taken (up
// to KEEPER_WAITS_FOR_RUNS seconds): its file, or -1 where there is none
// or it was not taken in time.
int runs_lock_taken(const KeeperBrief& brief) {
    const int runs = ::openat(KEEPER_FOLDER, brief.runs, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (runs < 0) return -1;
    const int lock = ::openat(runs, "protections.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ::close(runs);
    if (lock < 0) return -1;
    const double give_up = monotonic_seconds() + KEEPER_WAITS_FOR_RUNS;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || monotonic_seconds() > give_up) {
            if (errno == EWOULDBLOCK || errno == EINTR) tell(brief.late);
            ::close(lock);
            return -1;
        }
        const struct timespec pause = {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return lock;
}

// The keeper, in the forked child, its descriptors placed: waits for the
// run's end, then for its runs, writes the levels found back, removes the
// saved file where they all were, lets the locks go, reports and ends.
[[noreturn]] void keep(const KeeperBrief& brief) {
    char byte;
    while (::read(KEEPER_END, &byte, 1) < 0 && errno == EINTR) {
    }
    const int runs_lock = brief.runs[0] ? runs_lock_taken(brief) : -1;
    bool all = true;
    for (std::size_t i = 0; i < 3; ++i) all = write_file(PATHS[i], brief.texts[i], brief.lengths[i]) && all;
    if (all) {
        ::unlinkat(KEEPER_FOLDER, brief.saved, 0);
    } else {
        tell(brief.stay);
    }
    ::close(KEEPER_LOCK);
    if (runs_lock >= 0) ::close(runs_lock);
    const char report = all ? PUT_BACK : NOT_PUT_BACK;
    [[maybe_unused]] const ssize_t reported = ::write(KEEPER_REPORT, &report, 1);
    ::_exit(0);
}

// In the forked child: a session of its own, deaf to the terminal's
// signals, no signal held, and no descriptor but `kept` (placed at
// KEEPER_END onwards), the standard error, and /dev/null for the standard
// input and output.
bool become_keeper(const int (&kept)[4]) {
    if (::setsid() < 0) return false;
    struct sigaction deaf {};
    deaf.sa_handler = SIG_IGN;
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        if (::sigaction(signal, &deaf, nullptr) != 0) return false;
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return false;
    // Out of the way of the places first, then into them.
    int moved[4];
    for (int i = 0; i < 4; ++i) {
        if ((moved[i] = ::fcntl(kept[i], F_DUPFD, KEEPER_LOCK + 1)) < 0) return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (::dup2(moved[i], KEEPER_END + i) < 0) return false;
    }
    if (::close_range(KEEPER_LOCK + 1, ~0U, 0) != 0) return false;
    const int nothing = ::open("/dev/null", O_RDWR);
    return nothing >= 0 && ::dup2(nothing, 0) == 0 && ::dup2(nothing, 1) == 1 && ::close(nothing) == 0;
}

// Reads what the keeper reports on `report` until it closes it (or, where
// `until_ready`, until it is ready) or `seconds` pass: what it reported,
// or none where the time ran out.
std::optional<std::string> keeper_report(int report, int seconds, bool until_ready) {
    std::string got;
    const double give_up = monotonic_seconds() + seconds;
    for (;;) {
        const double left = give_up - monotonic_seconds();
        if (left <= 0) return std::nullopt;
        struct pollfd ready = {report, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno != EINTR) return got;
        if (n <= 0) continue;
        char block[16];
        const ssize_t r = ::read(report, block, sizeof block);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return got;
        got.append(block, static_cast<std::size_t>(r));
        if (until_ready && got.find(READY) != std::string::npos) return got;
    }
}

// The keeper of a hold: its process, the write end of the pipe that tells
// it the run's end, the read end of the one it reports on, and the process
// that started it (a child forked meanwhile shares the pipes but is not
// the run).
struct Keeper {
    pid_t pid = -1;
    int end = -1;
    int report = -1;
    pid_t run = -1;
};

// Starts the keeper of the held `lock`, which puts `found` back: it, or
// why it could not be started (nothing of it is left then).
std::optional<std::string> start_keeper(const ProtectionsLock& lock, const Levels& found, const char* runs,
                                        Keeper& keeper) {
    KeeperBrief brief{};
    for (std::size_t i = 0; i < 3; ++i) brief.lengths[i] = level_text(found[i], brief.texts[i]);
    std::snprintf(brief.saved, sizeof brief.saved, "%s", PROTECTIONS_SAVED);
    std::snprintf(brief.runs, sizeof brief.runs, "%s", runs ? runs : "");
    std::snprintf(brief.stay, sizeof brief.stay,
                  "cannot put the machine's protections back; they stay in %s for the next run\n",
                  lock.path_of(PROTECTIONS_SAVED).c_str());
    std::snprintf(brief.late, sizeof brief.late,
                  "the runs of %s/%s held their protections lock for %d s: the levels found before them are "
                  "put back all the same\n",
                  lock.path().c_str(), brief.runs, KEEPER_WAITS_FOR_RUNS);
    int end[2], report[2];
    if (::pipe2(end, O_CLOEXEC) != 0) return failed("cannot start the protections' keeper");
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const std::string why = failed("cannot start the protections' keeper");
        ::close(end[0]);
        ::close(end[1]);
        return why;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int kept[4] = {end[0], report[1], lock.folder(), lock.file()};
        if (!become_keeper(kept)) ::_exit(127);
        [[maybe_unused]] const ssize_t ready = ::write(KEEPER_REPORT, &READY, 1);
        keep(brief);
    }
    const int error = errno;
    ::close(end[0]);
    ::close(report[1]);
    keeper = {pid, end[1], report[0], ::getpid()};
    std::optional<std::string> report_got;
    if (pid > 0) report_got = keeper_report(keeper.report, KEEPER_START_SECONDS, true);
    if (pid > 0 && report_got && report_got->find(READY) != std::string::npos) return std::nullopt;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(keeper.end);
    ::close(keeper.report);
    keeper = {};
    errno = error;
    if (pid < 0) return failed("cannot start the protections' keeper");
    return std::string("the protections' keeper ") +
           (report_got ? "ended before it was ready"
                       : "was not ready within " + std::to_string(KEEPER_START_SECONDS) + " s");
}

// Tells the keeper the run ended normally and waits for it to put the
// levels back: none, or why they were not.
std::optional<std::string> end_with_keeper(Keeper& keeper, const std::string& saved) {
    [[maybe_unused]] const ssize_t told = ::write(keeper.end, &ENDED, 1);
    ::close(keeper.end);
    const std::optional<std::string> report = keeper_report(keeper.report, KEEPER_REPORT_SECONDS, false);
    ::close(keeper.report);
    // Reaped here, unless a wait for any child of this process took it.
    if (report) ::waitpid(keeper.pid, nullptr, 0);
    keeper = {};
    if (!report) {
        return "the protections' keeper did not put the levels back within " +
               std::to_string(KEEPER_REPORT_SECONDS) + " s";
    }
    if (report->find(PUT_BACK) == std::string::npos) {
        return "cannot put the machine's protections back; they stay in " + saved + " for the next run";
    }
    return std::nullopt;
}

// What the HeldProtections living in this process hold together.
struct Hold {
    int holders = 0;
    std::optional<ProtectionsLock> lock;
    Keeper keeper;
};
Hold hold;

// Takes the lock, puts back what a run that did not end left, saves the
// levels found and starts the keeper, for a first holder: none, or why it
// could not (nothing is changed then, and the lock let go).
std::optional<std::string> take_hold(const char* runs) {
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
        if (!(failure = start_keeper(*hold.lock, found, runs, hold.keeper))) {
            hold.holders = 1;
            return std::nullopt;
        }
        ::unlinkat(hold.lock->folder(), PROTECTIONS_SAVED, 0);
    }
    hold.lock.reset();
    return failure;
}

// Lets the last holder's hold go, its keeper having put the levels found
// back. In a child forked meanwhile, it lets go of its share alone.
void give_back_hold() {
    if (--hold.holders > 0) return;
    if (hold.keeper.run != ::getpid()) {
        ::close(hold.keeper.end);
        ::close(hold.keeper.report);
        hold.keeper = {};
    } else if (const std::optional<std::string> failure =
                   end_with_keeper(hold.keeper, hold.lock->path_of(PROTECTIONS_SAVED))) {
        try {
            ADD_FAILURE() << *failure;
        } catch (...) {
            std::fprintf(stderr, "%s\n", failure->c_str());
        }
    }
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

HeldProtections::HeldProtections(const char* runs) : failure_(take_hold(runs)) {}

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
