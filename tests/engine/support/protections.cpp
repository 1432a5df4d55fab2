#include "support/protections.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// went. It allocates nothing, so the forked keeper may call it.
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

// The keeper's protocol, the same for the engine's tests and the Python tests:
// - The run starts it once it holds the protections lock and has saved the
//   values found, before it changes any. It is not the run's descendant: the
//   run starts a middle process, which forks the keeper and ends at once, and
//   reaps it, so that a kill of the run's process tree (a test runner's time
//   limit, a job cancelled) does not reach the keeper. The run learns that
//   its keeper ended from the report pipe alone.
// - The keeper runs in a session of its own, named halvern-keeper, and
//   ignores SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU and
//   SIGPIPE: only SIGKILL ends it. It holds the lock folder and the lock file
//   (the run's open file, so that the lock is free only once both let it go),
//   the standard error the user sees, its end of the end channel and the
//   write end of the report pipe; nothing else.
// - It reports "R" on the report pipe once it is ready; where it cannot
//   start, "X" and why, and it ends.
// - The end channel is a socket pair. The run sends "E" on it at its normal
//   end; any other end (an exception, any signal, SIGKILL, a crash, _exit)
//   closes it with nothing sent. The keeper goes on either way.
// - Where the run starts runs of its own, in a lock folder it names, the
//   keeper first takes that folder's lock, which the runs' keepers hold while
//   they put back theirs, waiting up to 60 s (HALVERN_TESTS_KEEPER_RUNS_WAIT
//   seconds where the tests set it). Past that it goes on, but keeps the
//   saved file, so that the next run writes those values after the late
//   keepers.
// - It writes the values found, removes the saved file where every value was
//   written and it did not give up waiting, and lets the locks go. Then it
//   says on the standard error what it could not do, reports "P" where it did
//   all, else "F" and why, and ends.
// - A run that ended normally waits up to 90 s for the report and the pipe's
//   end, which comes once the keeper has ended. It fails, with the keeper's
//   reason, on anything but "P", and where the keeper had ended before it
//   sent "E" (the send fails, with no SIGPIPE).
//
// Here the middle process and the keeper are forks of the run. After a fork
// in a process of many threads the child may call only what is safe in a
// signal handler: no allocation, no locale (strerrordesc_np, not strerror),
// so all they need is made ready before the fork.

// What goes over the report pipe and the end channel.
constexpr char READY = 'R', CANNOT_START = 'X', ENDED = 'E', PUT_BACK = 'P', NOT_PUT_BACK = 'F';
// The name the keeper goes by (at most 15 characters, as the kernel keeps).
constexpr char KEEPER_NAME[] = "halvern-keeper";
static_assert(sizeof KEEPER_NAME <= 16, "the kernel keeps a process name of at most 15 characters");
// The variable that shortens the keeper's wait for its runs, for the tests
// alone, and what it may be set to.
constexpr const char* RUNS_WAIT_VARIABLE = "HALVERN_TESTS_KEEPER_RUNS_WAIT";
// How long a run waits for its keeper to be ready, and, once it ended
// normally, for its report and end.
constexpr int KEEPER_START_SECONDS = 30;
constexpr int KEEPER_END_SECONDS = KEEPER_WAITS_FOR_RUNS + 30;
static_assert(KEEPER_END_SECONDS > KEEPER_WAITS_FOR_RUNS,
              "a run that ended normally waits for its keeper longer than the keeper waits for its runs");

// A line of text built without allocating: what does not fit is cut.
class Line {
  public:
    Line& operator<<(char c) {
        if (length_ + 1 < sizeof text_) text_[length_++] = c;
        text_[length_] = '\0';
        return *this;
    }
    Line& operator<<(const char* text) {
        while (*text) *this << *text++;
        return *this;
    }
    Line& operator<<(int number) {
        if (number < 0) *this << '-';
        unsigned value = number < 0 ? 0U - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0) *this << digits[--n];
        return *this;
    }
    const char* text() const { return text_; }
    std::size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }

  private:
    char text_[2048] = {};
    std::size_t length_ = 0;
};

// The text of `error`, safe after a fork.
const char* error_text(int error) {
    const char* text = ::strerrordesc_np(error);
    return text ? text : "Unknown error";
}

// What the keeper is given, made ready before the fork.
struct KeeperBrief {
    char texts[3][16];  // the levels found, as the kernel reads them
    std::size_t lengths[3];
    char runs[256];          // the runs' lock folder's name in the lock folder; empty where none
    int runs_wait;           // how long it waits for their lock, in seconds
    char saved_path[1024];   // the saved file's path, for what it says
    char runs_lock[1024];    // the runs' lock file's path, likewise
};

// The keeper's descriptors, placed so: its end of the end channel, the
// report pipe, the lock folder and the lock file; the standard error stays.
constexpr int KEEPER_END = 3, KEEPER_REPORT = 4, KEEPER_FOLDER = 5, KEEPER_LOCK = 6;
constexpr int KEEPER_KEPT = 4;
static_assert(KEEPER_END + KEEPER_KEPT - 1 == KEEPER_LOCK, "the kept descriptors are placed one after another");

// Says `line` on the standard error, as a line.
void tell(const Line& line) {
    [[maybe_unused]] const ssize_t told = ::write(2, line.text(), line.length());
    [[maybe_unused]] const ssize_t ended = ::write(2, "\n", 1);
}

double monotonic_seconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The lock of the runs' folder `brief.runs` in the lock folder, taken,
// waiting up to `brief.runs_wait` seconds: its file, or -1 where there is
// none to take or it was not taken in time (`late` is set then).
int runs_lock_taken(const KeeperBrief& brief, bool& late) {
    const int runs = ::openat(KEEPER_FOLDER, brief.runs, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (runs < 0) return -1;
    const int lock = ::openat(runs, "protections.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ::close(runs);
    if (lock < 0) return -1;
    const double give_up = monotonic_seconds() + brief.runs_wait;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || monotonic_seconds() > give_up) {
            late = errno == EWOULDBLOCK || errno == EINTR;
            ::close(lock);
            return -1;
        }
        const struct timespec pause = {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return lock;
}

// The keeper, its descriptors placed: waits for the run's end, then for its
// runs, writes the levels found back, removes the saved file where it may,
// lets the locks go, says what it could not do, reports and ends.
[[noreturn]] void keep(const KeeperBrief& brief) {
    char byte;
    while (::read(KEEPER_END, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(KEEPER_END);
    bool late = false;
    const int runs_lock = brief.runs[0] ? runs_lock_taken(brief, late) : -1;
    Line unwritten;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!write_file(PATHS[i], brief.texts[i], brief.lengths[i])) {
            const int error = errno;
            unwritten << (unwritten.empty() ? "" : "; ") << PROTECTIONS[i] << ": " << error_text(error);
        }
    }
    int unremoved = 0;
    if (unwritten.empty() && !late && ::unlinkat(KEEPER_FOLDER, PROTECTIONS_SAVED, 0) != 0 && errno != ENOENT) {
        unremoved = errno;
    }
    if (runs_lock >= 0) ::close(runs_lock);
    ::close(KEEPER_LOCK);
    ::close(KEEPER_FOLDER);
    // What it says comes after every write, so that a closed standard error
    // stops none of them.
    Line lines[3];
    if (!unwritten.empty()) {
        lines[0] << "cannot put the machine's protections back; they stay in " << brief.saved_path
                 << " for the next run: " << unwritten.text();
    }
    if (late) {
        lines[1] << brief.runs_lock << " was held for " << brief.runs_wait
                 << " s: the machine's protections are put back without waiting for the runs that hold it, and "
                    "stay in "
                 << brief.saved_path << " for the next run to put back after them";
    }
    if (unremoved) {
        lines[2] << "the machine's protections are back, but " << brief.saved_path
                 << " cannot be removed: " << error_text(unremoved);
    }
    Line report;
    for (const Line& line : lines) {
        if (line.empty()) continue;
        if (report.empty()) {
            report << NOT_PUT_BACK;
        } else {
            report << "; ";
        }
        report << line.text();
        tell(line);
    }
    if (report.empty()) report << PUT_BACK;
    [[maybe_unused]] const ssize_t reported = ::write(KEEPER_REPORT, report.text(), report.length());
    ::_exit(0);
}

// Reports on `report` that the keeper cannot start, at `step`, for
// `error`, and ends the process.
[[noreturn]] void cannot_start(int report, const char* step, int error) {
    Line why;
    why << CANNOT_START << step << ": " << error_text(error);
    [[maybe_unused]] const ssize_t reported = ::write(report, why.text(), why.length());
    ::_exit(1);
}

// Closes every descriptor above KEEPER_LOCK: at once where the kernel can,
// else one by one as /proc lists them: whether it did.
bool close_the_rest() {
    if (::close_range(KEEPER_LOCK + 1, ~0U, 0) == 0) return true;
    if (errno != ENOSYS) return false;
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    alignas(8) char entries[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            int fd = 0;
            const char* digit = entry->d_name;
            if (*digit < '0' || *digit > '9') continue;
            while (*digit >= '0' && *digit <= '9') fd = fd * 10 + (*digit++ - '0');
            if (fd > KEEPER_LOCK && fd != listing) ::close(fd);
        }
    }
    const bool listed = got == 0;
    ::close(listing);
    return listed;
}

// In the forked keeper: a name and a session of its own, deaf to SIGTERM,
// the terminal's signals and SIGPIPE, none held, and no descriptor but
// `kept` (placed at KEEPER_END onwards), the standard error, and /dev/null
// for the standard input and output. Where a step fails it reports why on
// `kept`'s report pipe and ends.
void become_keeper(const int (&kept)[KEEPER_KEPT]) {
    int report = kept[KEEPER_REPORT - KEEPER_END];
    if (::prctl(PR_SET_NAME, KEEPER_NAME, 0, 0, 0) != 0) cannot_start(report, "cannot name itself", errno);
    if (::setsid() < 0) cannot_start(report, "cannot start a session of its own", errno);
    struct sigaction deaf {};
    deaf.sa_handler = SIG_IGN;
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        if (::sigaction(signal, &deaf, nullptr) != 0) cannot_start(report, "cannot ignore the signals", errno);
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) cannot_start(report, "cannot unblock its signals", errno);
    // Out of the way of the places first, then into them.
    int moved[KEEPER_KEPT];
    for (int i = 0; i < KEEPER_KEPT; ++i) {
        if ((moved[i] = ::fcntl(kept[i], F_DUPFD, KEEPER_LOCK + 1)) < 0) {
            cannot_start(report, "cannot place its descriptors", errno);
        }
    }
    report = moved[KEEPER_REPORT - KEEPER_END];
    for (int i = 0; i < KEEPER_KEPT; ++i) {
        if (::dup2(moved[i], KEEPER_END + i) < 0) cannot_start(report, "cannot place its descriptors", errno);
    }
    report = KEEPER_REPORT;
    if (!close_the_rest()) cannot_start(report, "cannot close the run's descriptors", errno);
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing < 0 || ::dup2(nothing, 0) != 0 || ::dup2(nothing, 1) != 1 || ::close(nothing) != 0) {
        cannot_start(report, "cannot open /dev/null", errno);
    }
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
        char block[256];
        const ssize_t r = ::read(report, block, sizeof block);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return got;
        got.append(block, static_cast<std::size_t>(r));
        if (until_ready && got.front() == READY) return got;
    }
}

// The keeper of a hold, as its run knows it: its end of the end channel,
// the read end of the report pipe, and the process that started it (a
// child forked meanwhile shares them but is not the run).
struct Keeper {
    int end = -1;
    int report = -1;
    pid_t run = -1;
};

// How long the keeper waits for the runs' lock: KEEPER_WAITS_FOR_RUNS, or
// less where the tests ask.
int runs_wait() {
    const char* asked = std::getenv(RUNS_WAIT_VARIABLE);
    if (!asked) return KEEPER_WAITS_FOR_RUNS;
    char* end = nullptr;
    const long seconds = std::strtol(asked, &end, 10);
    return end != asked && *end == '\0' && seconds > 0 && seconds < KEEPER_WAITS_FOR_RUNS
               ? static_cast<int>(seconds)
               : KEEPER_WAITS_FOR_RUNS;
}

std::string could_not_start(const std::string& why) {
    return "the keeper of the machine's protections could not be started; nothing was changed: " + why;
}

// Starts the middle process, whose child is the keeper, with this process's
// mark as a subreaper lifted meanwhile, so that the keeper, orphaned at
// once, goes to a process above this one; and reaps it. The middle's pid,
// or -1 with errno.
pid_t start_middle(const KeeperBrief& brief, const int (&kept)[KEEPER_KEPT]) {
    int subreaper = 0;
    const bool lifted = ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper &&
                        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0) == 0;
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            become_keeper(kept);
            const char ready = READY;
            [[maybe_unused]] const ssize_t told = ::write(KEEPER_REPORT, &ready, 1);
            keep(brief);
        }
        if (keeper < 0) cannot_start(kept[KEEPER_REPORT - KEEPER_END], "cannot fork", errno);
        ::_exit(0);
    }
    const int error = errno;
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (lifted) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    errno = error;
    return middle;
}

// Starts the keeper of the held `lock`, which puts `found` back: none, or
// why it could not be started (nothing of it is left then but a keeper not
// ready in time, which holds the lock until it has put back the levels
// found, unchanged).
std::optional<std::string> start_keeper(const ProtectionsLock& lock, const Levels& found, const char* runs,
                                        Keeper& keeper) {
    KeeperBrief brief{};
    for (std::size_t i = 0; i < 3; ++i) brief.lengths[i] = level_text(found[i], brief.texts[i]);
    std::snprintf(brief.runs, sizeof brief.runs, "%s", runs ? runs : "");
    brief.runs_wait = runs_wait();
    std::snprintf(brief.saved_path, sizeof brief.saved_path, "%s", lock.path_of(PROTECTIONS_SAVED).c_str());
    std::snprintf(brief.runs_lock, sizeof brief.runs_lock, "%s/%s/protections.lock", lock.path().c_str(),
                  brief.runs);
    int end[2], report[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, end) != 0) {
        return could_not_start(failed("cannot make its end channel"));
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const std::string why = could_not_start(failed("cannot make its report pipe"));
        ::close(end[0]);
        ::close(end[1]);
        return why;
    }
    const int kept[KEEPER_KEPT] = {end[0], report[1], lock.folder(), lock.file()};
    const pid_t middle = start_middle(brief, kept);
    const std::string unforked = middle < 0 ? failed("cannot fork") : "";
    ::close(end[0]);
    ::close(report[1]);
    keeper = {end[1], report[0], ::getpid()};
    std::optional<std::string> got;
    if (middle > 0) got = keeper_report(keeper.report, KEEPER_START_SECONDS, true);
    if (got && !got->empty() && got->front() == READY) return std::nullopt;
    ::close(keeper.end);
    ::close(keeper.report);
    keeper = {};
    if (middle < 0) return could_not_start(unforked);
    if (!got) return could_not_start("it was not ready within " + std::to_string(KEEPER_START_SECONDS) + " s");
    if (!got->empty() && got->front() == CANNOT_START) return could_not_start(got->substr(1));
    return could_not_start("it ended before it was ready");
}

// Tells the keeper the run ended normally and waits for it to put the
// levels back and end: none, or why they were not.
std::optional<std::string> end_with_keeper(Keeper& keeper, const std::string& saved) {
    const bool told = ::send(keeper.end, &ENDED, 1, MSG_NOSIGNAL) == 1;
    ::close(keeper.end);
    const std::optional<std::string> report = keeper_report(keeper.report, KEEPER_END_SECONDS, false);
    ::close(keeper.report);
    keeper = {};
    if (!report) {
        return "the keeper of the machine's protections did not report and end within " +
               std::to_string(KEEPER_END_SECONDS) + " s; they stay in " + saved + " for the next run";
    }
    if (!told || report->empty()) {
        return "the keeper of the machine's protections ended before the run; they stay in " + saved +
               " for the next run";
    }
    if (report->front() == PUT_BACK) return std::nullopt;
    return report->substr(1);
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
