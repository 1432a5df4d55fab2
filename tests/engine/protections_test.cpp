// The guard of the machine's protections of shared sticky folders, seen
// from outside: runs of image_file_test that end part-way, every way a
// process ends (normally, by a signal, killed, crashed, by _exit, stopped
// and killed with its process tree, by ctest's time limit, by SIGTERM to
// all its processes and its keeper), with the levels back soon after with
// no other run; a run whose keeper is killed, followed by another; the
// descriptors a keeper keeps, with close_range and without; a keeper that
// cannot start, or cannot remove the saved levels; two runs at
// once; a run that is not asked to change the protections; saved levels a
// run that did not end left; and runs of these tests themselves: two at
// once, one killed while a run of it has the levels changed (its runs'
// keepers on time, or late), and one by a user who is not root. Each
// leaves the levels as they were before it and no process of its own.
//
// A test here holds the protections lock of the folder in force for the
// whole test, its levels saved where every guard saves them, and gives the
// runs it starts a lock folder of their own inside it ("runs"), which no
// other run sees.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/children.h"
#include "support/protections.h"

extern char** environ;

namespace halvern::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A test of image_file_test that sets protected_symlinks and
// protected_regular to 0 for about 3 s, while two children of it, other
// users, save to a file and move it (one of them for up to a minute unless
// told to stop).
constexpr const char* HOLDING = "*.AFileItsOwnerKeepsMovingIsSavedOrRefusedAsMovedNeverWithAFailedOpensError";
// One that sets both to 1 for a few milliseconds.
constexpr const char* QUICK = "*.TheKernelsProtectionsAreThoseOfTheUserTheSaveActsAsOnFiles";
// The levels set up before the runs: none that a run sets.
constexpr Levels SET_UP = {1, 2, 1};
// The user nobody.
constexpr uid_t NOBODY = 65534;

// The runs' own lock folder, in the one held, and the files a run leaves
// there.
constexpr const char* RUNS = "runs";
constexpr const char* RUNS_FILES[] = {"protections.lock", "protections.saved", "protections.saved.tmp"};
std::string runs_folder() { return protections_folder() + "/" + RUNS; }

// The test that the endings table's run ends with _exit, as a sanitizer's
// report ends a process (below; run only so).
constexpr const char* PART_WAY = "PartWay.DISABLED_EndsWithExitWhileALevelIsChanged";

// How long a removal of a runs' lock folder waits for its lock: the
// keepers of runs just killed hold it while they put their levels back.
constexpr auto REMOVAL_WAIT = seconds(30);

// The lock file `lock`, locked, waiting up to `limit`: whether it was.
bool locked_within(int lock, seconds limit) {
    const auto give_up = steady_clock::now() + limit;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Makes the folder `folder` append-only, or plain again: whether it is so.
bool make_append_only(int folder, bool append_only) {
    int flags = 0;
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) return false;
    if (((flags & FS_APPEND_FL) != 0) == append_only) return true;
    flags = append_only ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    return ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0;
}

// Removes the runs' lock folder `name` in the folder `parent`, with the
// files a run leaves there and the runs' lock folder a run of these tests
// makes in it, and so on, each under its own lock, waited for up to
// REMOVAL_WAIT: whether it is gone.
bool remove_lock_folder(int parent, const char* name) {
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT;
    // A test that did not end may have left it append-only.
    make_append_only(folder, false);
    const int lock = ::openat(folder, RUNS_FILES[0], O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    const bool free = lock < 0 ? errno == ENOENT : locked_within(lock, REMOVAL_WAIT);
    if (free && remove_lock_folder(folder, RUNS)) {
        for (const char* file : RUNS_FILES) ::unlinkat(folder, file, 0);
    }
    if (lock >= 0) ::close(lock);
    ::close(folder);
    return free && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// How a run is started.
struct Start {
    // The program, opened here: the run needs no way to it by its path.
    const char* program = HALVERN_IMAGE_FILE_TEST;
    const char* filter = QUICK;
    // Whether it is asked to change the protections, whatever this process
    // was asked, and the lock folder it is given.
    bool asked = true;
    std::string folder = runs_folder();
    // Whether it runs as nobody, with no groups but nobody's.
    bool as_nobody = false;
    // Whether it runs the filter's disabled tests too.
    bool disabled_too = false;
    // The arguments, where not those of a test program filtered so.
    std::vector<std::string> arguments = {};
    // More of its environment, as NAME=VALUE.
    std::vector<std::string> environment = {};
    // How many files it may have open, where limited.
    rlim_t files = 0;
    // Whether the kernel answers close_range as one that lacks it.
    bool without_close_range = false;
};

// Has the kernel answer close_range, for this process and all it starts,
// as a kernel that lacks it does (ENOSYS): whether it will.
bool refuse_close_range() {
#if defined(__x86_64__)
    constexpr std::uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A run of a test program filtered to `filter`, in a session of its own
// (whose id is the run's), its output kept. It ends with this process.
class TestRun {
  public:
    explicit TestRun(const Start& how) {
        output_ = ::memfd_create("output", MFD_CLOEXEC);
        std::vector<std::string> texts;
        for (char** e = environ; *e; ++e) {
            const std::string_view text(*e);
            if (!text.starts_with("HALVERN_TESTS_SET_PROTECTIONS=") &&
                !text.starts_with(std::string(PROTECTIONS_FOLDER_VARIABLE) + "=")) {
                texts.emplace_back(text);
            }
        }
        if (how.asked) texts.emplace_back("HALVERN_TESTS_SET_PROTECTIONS=1");
        texts.push_back(std::string(PROTECTIONS_FOLDER_VARIABLE) + "=" + how.folder);
        texts.insert(texts.end(), how.environment.begin(), how.environment.end());
        std::vector<char*> env;
        for (std::string& t : texts) env.push_back(t.data());
        env.push_back(nullptr);
        std::vector<std::string> arguments = {how.program};
        if (how.arguments.empty()) {
            arguments.push_back(std::string("--gtest_filter=") + how.filter);
            if (how.disabled_too) arguments.emplace_back("--gtest_also_run_disabled_tests");
        } else {
            arguments.insert(arguments.end(), how.arguments.begin(), how.arguments.end());
        }
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int program = ::open(how.program, O_RDONLY | O_CLOEXEC);
        if (program < 0 || output_ < 0) {
            ADD_FAILURE() << "cannot open " << how.program << ": " << std::strerror(errno);
            return;
        }
        pid_ = fork_child();
        if (pid_ == 0) {
            if (::setsid() < 0 || ::dup2(output_, 1) < 0 || ::dup2(output_, 2) < 0) ::_exit(127);
            // The run takes the signals this test sends it as a plain run
            // does, however this process was started (a shell's background
            // job ignores SIGINT, and so would the run), and SIGQUIT, SIGSEGV
            // and SIGABRT dump no core in the folder it runs in.
            sigset_t stopping;
            sigemptyset(&stopping);
            struct sigaction plain {};
            plain.sa_handler = SIG_DFL;
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT}) {
                sigaddset(&stopping, signal);
                if (::sigaction(signal, &plain, nullptr) != 0) ::_exit(127);
            }
            const struct rlimit no_core {}, files = {how.files, how.files};
            if (::sigprocmask(SIG_UNBLOCK, &stopping, nullptr) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
                (how.files && ::setrlimit(RLIMIT_NOFILE, &files) != 0)) {
                ::_exit(127);
            }
            if (how.without_close_range && !refuse_close_range()) ::_exit(125);
            if (how.as_nobody) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0 ||
                    ::chdir("/") != 0) {
                    ::_exit(126);
                }
                end_with_parent();
            }
            ::fexecve(program, argv.data(), env.data());
            ::_exit(127);
        }
        ::close(program);
    }
    TestRun(const TestRun&) = delete;
    TestRun& operator=(const TestRun&) = delete;
    ~TestRun() {
        if (going()) end();
        if (output_ >= 0) ::close(output_);
    }

    pid_t pid() const { return pid_; }
    // Whether it has not ended yet.
    bool going() {
        int status = 0;
        if (pid_ <= 0) return false;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }
    // Waits up to `limit` for it to end: its wait status, or none where it
    // did not end in time (its session is killed then).
    std::optional<int> wait(seconds limit) {
        const auto give_up = steady_clock::now() + limit;
        while (going()) {
            if (steady_clock::now() > give_up) {
                end();
                return std::nullopt;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return status_;
    }
    // What it wrote so far.
    std::string output() const {
        std::string text(4096, '\0');
        std::string all;
        ssize_t n;
        while ((n = ::pread(output_, text.data(), text.size(), static_cast<off_t>(all.size()))) > 0) {
            all.append(text, 0, static_cast<std::size_t>(n));
        }
        return all;
    }

  private:
    // Kills it and its session (which it may not have made yet).
    void end() {
        int status = 0;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<int> status_;
};

std::string told(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("died of ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

testing::AssertionResult passed(const std::optional<int>& status, const TestRun& run) {
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the run " << (status ? told(*status) : "did not end in time")
                                       << "; it wrote:\n" << run.output();
}

// The ids of the processes of which `holds` is true.
std::vector<pid_t> processes_where(const std::function<bool(pid_t)>& holds) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid > 0 && holds(pid)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// What the kernel tells of a process: its parent and its session.
struct ProcessStat {
    pid_t parent = 0;
    pid_t session = 0;
};

// Process `pid`'s, or none where it is gone.
std::optional<ProcessStat> stat_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    // "pid (name) state ppid pgrp session ...": the name may hold anything
    // but ends at the last parenthesis.
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t group = 0;
    ProcessStat got;
    if (!(rest >> state >> got.parent >> group >> got.session)) return std::nullopt;
    return got;
}

// The ids of the processes in the session `session`.
std::vector<pid_t> in_session(pid_t session) {
    return processes_where([&](pid_t pid) {
        const std::optional<ProcessStat> stat = stat_of(pid);
        return stat && stat->session == session;
    });
}

// Process `pid` and every process descended from it.
std::vector<pid_t> tree_of(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
    processes_where([&](pid_t each) {
        if (const std::optional<ProcessStat> stat = stat_of(each)) parents.emplace_back(each, stat->parent);
        return false;
    });
    std::vector<pid_t> tree = {pid};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : parents) {
            if (parent == tree[i]) tree.push_back(child);
        }
    }
    return tree;
}

// Stops process `pid` and every process descended from it (SIGSTOP, until
// no new one shows), then kills them all (SIGKILL), as a test runner's time
// limit does.
void stop_and_kill_tree(pid_t pid) {
    std::vector<pid_t> tree;
    for (std::vector<pid_t> seen = tree_of(pid); seen != tree; seen = tree_of(pid)) {
        tree = seen;
        for (const pid_t each : tree) ::kill(each, SIGSTOP);
    }
    for (const pid_t each : tree) ::kill(each, SIGKILL);
}

// The name process `pid` goes by, as the kernel keeps it.
std::string name_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Whether every process of the session `session` ends within 10 s (what
// remains then is killed). The processes a run leaves are this process's
// children (it reaps for its descendants), reaped here.
testing::AssertionResult session_ends(pid_t session) {
    const auto give_up = steady_clock::now() + seconds(10);
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<pid_t> left = in_session(session);
        if (left.empty()) return testing::AssertionSuccess();
        if (steady_clock::now() > give_up) {
            for (const pid_t pid : left) ::kill(pid, SIGKILL);
            return testing::AssertionFailure() << left.size() << " processes of the run's session were left";
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Whether `holds` comes true, looked at every millisecond, within 20 s
// while `run` goes on.
bool while_going(TestRun& run, const std::function<bool()>& holds) {
    const auto give_up = steady_clock::now() + seconds(20);
    while (run.going() && steady_clock::now() < give_up) {
        if (holds()) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

Levels levels_now() {
    Levels levels{};
    if (std::optional<std::string> unread = read_levels(levels)) ADD_FAILURE() << *unread;
    return levels;
}

std::string told(const Levels& levels) {
    return std::to_string(levels[0]) + " " + std::to_string(levels[1]) + " " + std::to_string(levels[2]);
}

// The first levels other than those set up seen while `run` goes on,
// looked at every millisecond for up to 20 s: none where none was.
std::optional<Levels> changed_while_going(TestRun& run) {
    std::optional<Levels> changed;
    while_going(run, [&] {
        if (const Levels now = levels_now(); now != SET_UP) changed = now;
        return changed.has_value();
    });
    return changed;
}

// The processes that have the file at `path` open.
std::vector<pid_t> having_open(const std::string& path) {
    return processes_where([&](pid_t pid) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) return false;
        bool open = false;
        while (const dirent* e = ::readdir(dir)) {
            char to[256] = {};
            open = open || (::readlinkat(::dirfd(dir), e->d_name, to, sizeof to - 1) > 0 && path == to);
        }
        ::closedir(dir);
        return open;
    });
}

std::string lock_of(const std::string& folder) { return folder + "/protections.lock"; }

// The keepers of the runs that hold the lock folder `folder`: processes
// named as a keeper names itself, with its lock open.
std::vector<pid_t> keepers_of(const std::string& folder) {
    std::vector<pid_t> keepers = having_open(lock_of(folder));
    std::erase_if(keepers, [](pid_t pid) { return name_of(pid) != "halvern-keeper"; });
    return keepers;
}

// Whether `holds` comes true, looked at every 5 ms, within `limit`.
bool within(seconds limit, const std::function<bool()>& holds) {
    const auto give_up = steady_clock::now() + limit;
    while (!holds()) {
        if (steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Whether the lock folder `path` is there.
bool exists(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; }

// What keeps the lock folder `folder` from being as no run holds it: its
// lock held, saved levels there, or a process with its lock open. None
// where nothing does.
std::optional<std::string> still_held(const std::string& folder) {
    if (exists(folder + "/" + PROTECTIONS_SAVED)) return "saved levels are left in " + folder;
    const int lock = ::open(lock_of(folder).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0) {
        const bool free = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        ::close(lock);
        if (!free) return "the lock of " + folder + " is held";
    }
    if (const std::vector<pid_t> having = having_open(lock_of(folder)); !having.empty()) {
        return std::to_string(having.size()) + " processes have the lock of " + folder + " open";
    }
    return std::nullopt;
}

// Whether, within `limit` and with no other run, the levels come to be
// `expected` and each of `folders` as no run holds it (still_held); the
// processes left to this one meanwhile are reaped.
testing::AssertionResult back_within(const Levels& expected, const std::vector<std::string>& folders,
                                     seconds limit) {
    const auto give_up = steady_clock::now() + limit;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::optional<std::string> left;
        if (const Levels now = levels_now(); now != expected) {
            left = "the levels are " + told(now) + ", not " + told(expected);
        }
        for (const std::string& folder : folders) {
            if (!left) left = still_held(folder);
        }
        if (!left) return testing::AssertionSuccess();
        if (steady_clock::now() > give_up) {
            return testing::AssertionFailure() << *left << " " << limit.count() << " s on";
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

class ProtectionsAroundRuns : public ::testing::Test {
  protected:
    // Holds the protections lock, its keeper waiting for the runs' lock
    // folder, and sets up SET_UP, the machine's levels saved as every guard
    // saves them; removes what a test that did not end left of its runs'
    // lock folder.
    void SetUp() override {
        if (std::optional<std::string> stay = why_protections_stay()) GTEST_SKIP() << *stay;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        held_.emplace(RUNS);
        if (held_->failure()) {
            const std::string failure = *held_->failure();
            held_.reset();
            FAIL() << failure;
        }
        ASSERT_TRUE(remove_lock_folder(held_->lock().folder(), RUNS))
            << runs_folder() << " holds what no run leaves there: remove it by hand";
        set_up();
    }
    // Removes the runs' lock folder, once their keepers are done, and puts
    // the machine's levels back.
    void TearDown() override {
        if (!held_) return;
        EXPECT_TRUE(remove_lock_folder(held_->lock().folder(), RUNS))
            << runs_folder() << " was left holding what no run leaves there";
        held_.reset();
    }

    // Sets the levels to `levels`, where no run holds the runs' lock.
    static void set_up(const Levels& levels = SET_UP) {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const std::optional<std::string> refused = write_level(i, levels[i]);
            ASSERT_FALSE(refused) << *refused;
        }
    }
    // Whether the levels are those set up and no saved levels are left in
    // the runs' lock folder, once no run holds its lock.
    static testing::AssertionResult as_set_up() {
        ProtectionsLock lock(runs_folder());
        if (!lock.held()) return testing::AssertionFailure() << lock.why();
        if (levels_now() != SET_UP) {
            return testing::AssertionFailure() << "the levels are " << told(levels_now()) << ", set up "
                                               << told(SET_UP);
        }
        if (::faccessat(lock.folder(), PROTECTIONS_SAVED, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            return testing::AssertionFailure() << "saved levels were left";
        }
        return testing::AssertionSuccess();
    }
    // Starts a run of the test that holds the protections for about 3 s
    // with children of its own going (as `how` has it, and `processes` in
    // its session then), and waits until it has them changed and its
    // children started.
    static void start_holding(std::optional<TestRun>& run, const Start& how = {.filter = HOLDING},
                              std::size_t processes = 3) {
        run.emplace(how);
        ASSERT_GT(run->pid(), 0);
        const bool holding = while_going(
            *run, [&] { return levels_now() != SET_UP && in_session(run->pid()).size() >= processes; });
        ASSERT_TRUE(holding) << "the run did not change the protections and start its children; it wrote:\n"
                             << run->output();
    }

    std::optional<HeldProtections> held_;
};

// How long after a run's end its keeper has put its levels back, at most,
// as the tests here wait for it.
constexpr auto KEEPER_DONE = seconds(10);

testing::AssertionResult died_of(const std::optional<int>& status, int signal, const TestRun& run) {
    if (!status) return testing::AssertionFailure() << "the run did not end";
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == signal) return testing::AssertionSuccess();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer takes SIGSEGV itself, reports it and exits with 1.
    if (signal == SIGSEGV && WIFEXITED(*status) && WEXITSTATUS(*status) == 1 &&
        run.output().find("ERROR: AddressSanitizer: SEGV") != std::string::npos) {
        return testing::AssertionSuccess();
    }
#endif
    return testing::AssertionFailure() << "the run " << told(*status) << "; it wrote:\n" << run.output();
}

TEST_F(ProtectionsAroundRuns, ARunEndedAnyWayPartWayHasTheLevelsBackSoonWithNoOtherRunAndLeavesNoProcess) {
    // A run ends while it has the protections changed and its children
    // going: normally, where it waits for its keeper, so that the levels are
    // back and the lock free as soon as it has ended; by a signal sent to it then
    // (SIGINT, SIGTERM, SIGHUP and SIGQUIT as from a terminal, SIGKILL,
    // SIGSEGV and SIGABRT as a crash); stopped and killed with every process
    // descended from it, as a test runner's time limit does; or by SIGTERM
    // to every process of it and to its keeper, as a stop of a program by
    // its name or of every process does. Its keeper puts the levels back,
    // with no other run, lets the lock go and ends, and so do its children.
    enum class End { Normally, BySignal, TreeStoppedAndKilled, TermToAll };
    const struct {
        const char* name;
        End end;
        int signal;  // the one the run dies of
    } endings[] = {
        {"a normal end", End::Normally, 0},
        {"SIGINT", End::BySignal, SIGINT},
        {"SIGTERM", End::BySignal, SIGTERM},
        {"SIGHUP", End::BySignal, SIGHUP},
        {"SIGQUIT", End::BySignal, SIGQUIT},
        {"SIGKILL", End::BySignal, SIGKILL},
        {"SIGSEGV", End::BySignal, SIGSEGV},
        {"SIGABRT", End::BySignal, SIGABRT},
        {"its process tree stopped and killed", End::TreeStoppedAndKilled, SIGKILL},
        {"SIGTERM to every process of it and to its keeper", End::TermToAll, SIGTERM},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        ASSERT_NO_FATAL_FAILURE(set_up());
        std::optional<TestRun> run;
        ASSERT_NO_FATAL_FAILURE(start_holding(run));
        switch (ending.end) {
            case End::Normally: {
                // Its keeper is held still until the run has nothing left
                // to do but wait for it (its children ended, and half a
                // second more), or for 5 s: a run that ended meanwhile did
                // not wait.
                const std::vector<pid_t> keepers = keepers_of(runs_folder());
                ASSERT_EQ(keepers.size(), 1u) << "the run's keeper is not the one named so with its lock open";
                ASSERT_EQ(::kill(keepers[0], SIGSTOP), 0);
                within(seconds(5), [&] { return !run->going() || in_session(run->pid()).size() == 1; });
                std::this_thread::sleep_for(milliseconds(500));
                const bool ended_first = !run->going();
                EXPECT_EQ(::kill(keepers[0], SIGCONT), 0);
                EXPECT_FALSE(ended_first) << "the run ended while its keeper was held still";
                EXPECT_TRUE(passed(run->wait(seconds(60)), *run));
                EXPECT_TRUE(back_within(SET_UP, {runs_folder()}, seconds(0)));
                break;
            }
            case End::BySignal:
                ASSERT_EQ(::kill(run->pid(), ending.signal), 0);
                break;
            case End::TreeStoppedAndKilled:
                stop_and_kill_tree(run->pid());
                break;
            case End::TermToAll: {
                std::vector<pid_t> every = tree_of(run->pid());
                const std::vector<pid_t> keepers = keepers_of(runs_folder());
                EXPECT_EQ(keepers.size(), 1u) << "the run's keeper is not the one named so with its lock open";
                every.insert(every.end(), keepers.begin(), keepers.end());
                for (const pid_t pid : every) ::kill(pid, SIGTERM);
                break;
            }
        }
        if (ending.end != End::Normally) {
            EXPECT_TRUE(died_of(run->wait(seconds(20)), ending.signal, *run));
        }
        EXPECT_TRUE(session_ends(run->pid()));
        EXPECT_TRUE(back_within(SET_UP, {runs_folder()}, KEEPER_DONE));
    }
    // And one that ends with _exit from inside a test, as a sanitizer's
    // report ends a process.
    SCOPED_TRACE("_exit");
    TestRun run({.program = "/proc/self/exe", .filter = PART_WAY, .disabled_too = true});
    const std::optional<int> status = run.wait(seconds(60));
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "the run " << told(*status) << "; it wrote:\n"
                                                                   << run.output();
    EXPECT_NE(run.output().find("changed protected_symlinks"), std::string::npos) << run.output();
    EXPECT_TRUE(session_ends(run.pid()));
    EXPECT_TRUE(back_within(SET_UP, {runs_folder()}, KEEPER_DONE));
}

TEST_F(ProtectionsAroundRuns, ARunStoppedAtCtestsTimeLimitHasTheLevelsBackSoonWithNoOtherRun) {
    // ctest runs the holding test with a time limit, and the run is held
    // still (SIGSTOP) once it has the levels changed, so that the limit
    // strikes then: ctest kills the run with every process descended from
    // it. Its keeper, which is not one of them, puts the levels back.
    char made[] = "/tmp/halvern-ctest-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr) << std::strerror(errno);
    const std::filesystem::path folder = made;
    struct Removed {
        std::filesystem::path path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{folder};
    {
        std::ofstream tests(folder / "CTestTestfile.cmake");
        tests << "add_test(holding \"" << HALVERN_IMAGE_FILE_TEST << "\" \"--gtest_filter=" << HOLDING << "\")\n"
              << "set_tests_properties(holding PROPERTIES TIMEOUT 10)\n";
        ASSERT_TRUE(tests.good());
    }
    std::optional<TestRun> ctest;
    // ctest, the run and its two children.
    ASSERT_NO_FATAL_FAILURE(start_holding(
        ctest, {.program = HALVERN_CTEST, .arguments = {"--test-dir", folder.string(), "--output-on-failure"}}, 4));
    std::vector<pid_t> runs = tree_of(ctest->pid());
    std::erase_if(runs, [&](pid_t pid) { return stat_of(pid).value_or(ProcessStat{}).parent != ctest->pid(); });
    ASSERT_EQ(runs.size(), 1u) << "ctest has not the one run";
    ASSERT_EQ(::kill(runs[0], SIGSTOP), 0);
    const std::optional<int> status = ctest->wait(seconds(60));
    ASSERT_TRUE(status) << "ctest did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "ctest " << told(*status);
    EXPECT_NE(ctest->output().find("***Timeout"), std::string::npos) << ctest->output();
    EXPECT_TRUE(session_ends(ctest->pid()));
    EXPECT_TRUE(back_within(SET_UP, {runs_folder()}, KEEPER_DONE));
}

TEST_F(ProtectionsAroundRuns, ARunWhoseKeeperIsKilledLeavesItsLevelsSavedForTheNextRunToPutBack) {
    // SIGKILL to the keeper, as the out-of-memory killer would; then the run
    // is killed too, as where all of a container's processes are, or goes
    // on to its normal end, where its test fails saying so (an exit status,
    // not a signal). Either way the levels stay changed, saved, until the
    // next run puts them back before it looks at the machine's.
    for (const bool run_killed : {true, false}) {
        SCOPED_TRACE(run_killed ? "the run killed too" : "the run going on to its end");
        ASSERT_NO_FATAL_FAILURE(set_up());
        std::optional<TestRun> run;
        ASSERT_NO_FATAL_FAILURE(start_holding(run));
        const std::vector<pid_t> keepers = keepers_of(runs_folder());
        ASSERT_EQ(keepers.size(), 1u) << "the run's keeper is not the one named so with its lock open";
        ASSERT_EQ(::kill(keepers[0], SIGKILL), 0);
        const std::string saved = runs_folder() + "/" + PROTECTIONS_SAVED;
        if (run_killed) {
            ASSERT_EQ(::kill(run->pid(), SIGKILL), 0);
            EXPECT_TRUE(died_of(run->wait(seconds(20)), SIGKILL, *run));
        } else {
            const std::optional<int> status = run->wait(seconds(60));
            ASSERT_TRUE(status) << "the run did not end";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "the run " << told(*status);
            EXPECT_NE(run->output().find("the keeper of the machine's protections ended before the run; they stay in " +
                                         saved + " for the next run"),
                      std::string::npos)
                << run->output();
        }
        EXPECT_TRUE(session_ends(run->pid()));
        {
            ProtectionsLock lock(runs_folder());
            ASSERT_TRUE(lock.held()) << lock.why();
            EXPECT_NE(levels_now(), SET_UP) << "the levels were put back";
            EXPECT_TRUE(exists(saved)) << "the levels found were not left saved";
        }
        TestRun next(Start{});
        EXPECT_TRUE(passed(next.wait(seconds(60)), next));
        EXPECT_TRUE(session_ends(next.pid()));
        EXPECT_TRUE(as_set_up());
    }
}

TEST_F(ProtectionsAroundRuns, AKeeperKeepsNoDescriptorOfItsRunsButItsOwnWhereTheKernelLacksCloseRangeToo) {
    // The keeper closes every descriptor it does not keep: at once with
    // close_range, or one by one where the kernel lacks it (answered so
    // here). It has its own seven open while its run holds the levels, and
    // the run passes with the levels back.
    for (const bool without_close_range : {false, true}) {
        SCOPED_TRACE(without_close_range ? "without close_range" : "with close_range");
        ASSERT_NO_FATAL_FAILURE(set_up());
        std::optional<TestRun> run;
        ASSERT_NO_FATAL_FAILURE(start_holding(run, {.filter = HOLDING, .without_close_range = without_close_range}));
        const std::vector<pid_t> keepers = keepers_of(runs_folder());
        ASSERT_EQ(keepers.size(), 1u) << "the run's keeper is not the one named so with its lock open";
        std::vector<int> open;
        const std::string fds = "/proc/" + std::to_string(keepers[0]) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds)) {
            open.push_back(std::stoi(entry.path().filename().string()));
        }
        std::sort(open.begin(), open.end());
        EXPECT_EQ(open, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_TRUE(passed(run->wait(seconds(60)), *run));
        EXPECT_TRUE(session_ends(run->pid()));
        EXPECT_TRUE(back_within(SET_UP, {runs_folder()}, seconds(0)));
    }
}

TEST_F(ProtectionsAroundRuns, ARunWhoseKeeperCannotStartFailsSayingWhyAndChangesNothing) {
    // The run may have few files open: enough for its lock and its keeper's
    // pipes, too few for the keeper to place its descriptors, so that the
    // keeper reports why it cannot start. The run's test fails saying so,
    // the levels, looked at every millisecond, are never changed, and
    // nothing is left saved.
    TestRun run({.files = 10});
    ASSERT_GT(run.pid(), 0);
    const std::optional<Levels> changed = changed_while_going(run);
    const std::optional<int> status = run.wait(seconds(60));
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "the run " << told(*status);
    EXPECT_NE(run.output().find("the keeper of the machine's protections could not be started; nothing was changed: "
                                "cannot place its descriptors: Too many open files"),
              std::string::npos)
        << run.output();
    EXPECT_FALSE(changed) << "the run set the levels to " << told(*changed);
    EXPECT_TRUE(session_ends(run.pid()));
    EXPECT_TRUE(as_set_up());
}

TEST_F(ProtectionsAroundRuns, ARunWhoseSavedLevelsCannotBeRemovedFailsSayingSo) {
    // The runs' lock folder is made append-only while a run has the levels
    // changed: at the run's normal end its keeper puts them back but cannot
    // remove the saved file, says so, and the run's test fails.
    std::optional<TestRun> run;
    ASSERT_NO_FATAL_FAILURE(start_holding(run));
    const int folder = ::open(runs_folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(folder, 0) << std::strerror(errno);
    const bool append_only = make_append_only(folder, true);
    const int error = errno;
    const std::optional<int> status = run->wait(seconds(60));
    EXPECT_TRUE(make_append_only(folder, false)) << std::strerror(errno);
    ::close(folder);
    ASSERT_TRUE(append_only) << "cannot make " << runs_folder() << " append-only: " << std::strerror(error);
    ASSERT_TRUE(status) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "the run " << told(*status);
    const std::string saved = runs_folder() + "/" + PROTECTIONS_SAVED;
    EXPECT_NE(run->output().find("the machine's protections are back, but " + saved +
                                 " cannot be removed: Operation not permitted"),
              std::string::npos)
        << run->output();
    EXPECT_TRUE(session_ends(run->pid()));
    EXPECT_EQ(levels_now(), SET_UP) << "the levels are " << told(levels_now());
    EXPECT_TRUE(exists(saved)) << "the saved levels were removed";
}

TEST_F(ProtectionsAroundRuns, TwoRunsAtOnceBothPass) {
    // The first run is stopped (SIGSTOP) while it has the protections
    // changed; the second waits for the lock until the first goes on and
    // ends.
    TestRun first({.filter = HOLDING});
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(while_going(first, [] { return levels_now() != SET_UP; }))
        << "the first run did not change the protections; it wrote:\n" << first.output();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    TestRun second(Start{});
    ASSERT_GT(second.pid(), 0);
    const bool waits = while_going(second, [&] {
        const std::vector<pid_t> having = having_open(lock_of(runs_folder()));
        return std::find(having.begin(), having.end(), second.pid()) != having.end();
    });
    EXPECT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_TRUE(waits) << "the second run did not wait for the lock; it wrote:\n" << second.output();
    EXPECT_TRUE(passed(first.wait(seconds(60)), first));
    EXPECT_TRUE(passed(second.wait(seconds(60)), second));
    EXPECT_TRUE(session_ends(first.pid()));
    EXPECT_TRUE(session_ends(second.pid()));
    EXPECT_TRUE(as_set_up());
}

TEST_F(ProtectionsAroundRuns, LevelsLeftByARunThatDidNotEndArePutBackOnlyWhenWholeAndOfThisBoot) {
    // A saved file as a run that did not end leaves it: a run puts its
    // levels back before it looks at the machine's, and passes over lines of
    // names it does not know. One kept in another boot, or naming none (the
    // system's settings have had their say since), is removed with a line
    // on the standard error and nothing written. A file that is not whole
    // stops the run, which fails naming it, writes no level and leaves it
    // there.
    std::string boot;
    const std::optional<std::string> unread = read_boot(boot);
    ASSERT_FALSE(unread) << *unread;
    const std::string now = "boot " + boot + "\n", other = "boot 00000000-0000-0000-0000-000000000000\n";
    const std::string levels = "protected_symlinks 0\nprotected_regular 0\nprotected_fifos 2\n";
    enum Outcome { PutBack, Removed, Stopped };
    const struct {
        const char* name;
        std::string text;
        Outcome outcome;
    } table[] = {
        {"the three and another name",
         now + "protected_symlinks 0\nprotected_regular 0\nprotected_other 7\nprotected_fifos 2\n", PutBack},
        {"the boot named last", levels + now, PutBack},
        {"of another boot", other + levels, Removed},
        {"naming no boot", levels, Removed},
        {"a level in words", now + "protected_symlinks 0\nprotected_regular zero\nprotected_fifos 2\n", Stopped},
        {"one of the three missing", now + "protected_symlinks 0\nprotected_regular 0\n", Stopped},
        {"one twice", now + levels + "protected_fifos 0\n", Stopped},
        {"the boot named twice", now + levels + now, Stopped},
        {"a boot in capitals", "boot " + std::string(boot.size(), 'A') + "\n" + levels, Stopped},
        {"no end of line", now + levels.substr(0, levels.size() - 1), Stopped},
        {"nothing", "", Stopped},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        std::string saved;
        {
            ProtectionsLock lock(runs_folder());
            ASSERT_TRUE(lock.held()) << lock.why();
            ASSERT_NO_FATAL_FAILURE(set_up());
            saved = lock.path_of(PROTECTIONS_SAVED);
            const int fd = ::openat(lock.folder(), PROTECTIONS_SAVED, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const bool written = ::write(fd, c.text.data(), c.text.size()) == static_cast<ssize_t>(c.text.size());
            ::close(fd);
            ASSERT_TRUE(written);
        }
        TestRun run(Start{});
        ASSERT_GT(run.pid(), 0);
        const std::optional<int> status = run.wait(seconds(60));
        const std::string output = run.output();
        ProtectionsLock lock(runs_folder());
        ASSERT_TRUE(lock.held()) << lock.why();
        const bool still_there = ::faccessat(lock.folder(), PROTECTIONS_SAVED, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
        ::unlinkat(lock.folder(), PROTECTIONS_SAVED, 0);
        const bool told_removed = output.find(of_another_boot(saved)) != std::string::npos;
        if (c.outcome == Stopped) {
            ASSERT_TRUE(status) << "the run did not end";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "the run " << told(*status);
            EXPECT_NE(output.find(saved + ", left by a run that did not end, is not a saved set of protections"),
                      std::string::npos)
                << output;
            EXPECT_EQ(levels_now(), SET_UP) << "the levels are " << told(levels_now());
            EXPECT_TRUE(still_there);
        } else {
            EXPECT_TRUE(passed(status, run));
            const Levels expected = c.outcome == PutBack ? Levels{0, 0, 2} : SET_UP;
            EXPECT_EQ(levels_now(), expected) << "the levels are " << told(levels_now());
            EXPECT_FALSE(still_there);
            EXPECT_EQ(told_removed, c.outcome == Removed) << output;
        }
    }
}

TEST_F(ProtectionsAroundRuns, ARunNotAskedToChangeThemChangesNothingAndMakesNoFolder) {
    // The levels are looked at every millisecond while the run goes on;
    // the lock held here keeps other runs from changing them meanwhile.
    TestRun run({.filter = HOLDING, .asked = false});
    ASSERT_GT(run.pid(), 0);
    const std::optional<Levels> changed = changed_while_going(run);
    EXPECT_FALSE(changed) << "the run set the levels to " << told(*changed);
    EXPECT_FALSE(run.going()) << "the run went on for the whole watch";
    EXPECT_TRUE(passed(run.wait(seconds(20)), run));
    const std::string output = run.output();
    EXPECT_NE(output.find("[  SKIPPED ] 1 test"), std::string::npos) << output;
    EXPECT_NE(output.find(NOT_ASKED_TO_CHANGE_PROTECTIONS), std::string::npos) << output;
    EXPECT_EQ(levels_now(), SET_UP);
    EXPECT_FALSE(exists(runs_folder())) << "the run made its lock folder";
}

TEST_F(ProtectionsAroundRuns, TheseTestsRunAsAUserWhoIsNotRootSkipAndChangeNothing) {
    // A run of these tests as nobody, asked to change the protections,
    // which it may not write: each test skips, saying so, before it takes a
    // lock or makes a folder (its lock folder would be made in a folder
    // everyone may write), and the levels, looked at every millisecond, are
    // never changed.
    char made[] = "/tmp/halvern-protections-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr) << std::strerror(errno);
    const std::filesystem::path open_to_all = made;
    ASSERT_EQ(::chmod(made, 0777), 0);
    const std::string folder = (open_to_all / "lock").string();
    TestRun run({.program = "/proc/self/exe", .filter = "ProtectionsAroundRuns.*", .folder = folder, .as_nobody = true});
    const std::optional<Levels> changed = changed_while_going(run);
    const std::optional<int> status = run.wait(seconds(60));
    const std::string output = run.output();
    const bool folder_made = exists(folder);
    std::filesystem::remove_all(open_to_all);
    EXPECT_FALSE(changed) << "the run set the levels to " << told(*changed);
    EXPECT_TRUE(passed(status, run));
    const int tests = testing::UnitTest::GetInstance()->current_test_suite()->total_test_count();
    EXPECT_NE(output.find("[  SKIPPED ] " + std::to_string(tests) + " tests"), std::string::npos) << output;
    EXPECT_NE(output.find("cannot set /proc/sys/fs/protected_symlinks: Permission denied"), std::string::npos)
        << output;
    EXPECT_FALSE(folder_made) << "the run made its lock folder";
    EXPECT_EQ(levels_now(), SET_UP);
}

TEST_F(ProtectionsAroundRuns, TwoRunsOfTheseTestsAtOnceBothPass) {
    // Two runs of the other tests here at once, given the runs' lock folder
    // as theirs: each holds it for a test at a time, with the runs of its
    // own in a folder inside it, so that neither meets what the other
    // keeps. Both pass, and leave the levels as set up and nothing behind.
    const char* others = "ProtectionsAroundRuns.*-*OfTheseTests*:*NotRoot*";
    TestRun first({.program = "/proc/self/exe", .filter = others});
    TestRun second({.program = "/proc/self/exe", .filter = others});
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    // Both are waited for before what is left of their sessions is reaped.
    for (TestRun* run : {&first, &second}) {
        EXPECT_TRUE(passed(run->wait(seconds(300)), *run));
        const std::string output = run->output();
        EXPECT_NE(output.find("[  PASSED  ] 9 tests."), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    }
    EXPECT_TRUE(session_ends(first.pid()));
    EXPECT_TRUE(session_ends(second.pid()));
    EXPECT_TRUE(as_set_up());
    EXPECT_FALSE(exists(runs_folder() + "/" + RUNS)) << "a run left its runs' lock folder";
}

TEST_F(ProtectionsAroundRuns, ARunOfTheseTestsKilledWhileARunOfItsHasTheLevelsChangedLeavesThoseFoundBeforeIt) {
    // A run of TwoRunsAtOnceBothPass, given the runs' lock folder as its
    // own, is killed once a run of its own has the levels changed: its runs
    // end with it, their keepers put back the levels they found (those it
    // set up), and its keeper, which waits for them, puts back those found
    // before it, set up here to differ from both; with no other run. A run
    // of its own keeps the levels it found before it changes them, so that
    // the levels seen are not its set-up half written (the levels are
    // written one by one).
    constexpr Levels BEFORE_THE_RUN = {1, 1, 2};
    static_assert(BEFORE_THE_RUN != SET_UP, "the order of the put-backs is seen");
    ASSERT_NO_FATAL_FAILURE(set_up(BEFORE_THE_RUN));
    TestRun run({.program = "/proc/self/exe", .filter = "ProtectionsAroundRuns.TwoRunsAtOnceBothPass"});
    ASSERT_GT(run.pid(), 0);
    const std::string kept_by_its_runs = runs_folder() + "/" + RUNS + "/" + PROTECTIONS_SAVED;
    const bool changed = while_going(run, [&] {
        if (!exists(kept_by_its_runs)) return false;
        const Levels now = levels_now();
        return now != BEFORE_THE_RUN && now != SET_UP;
    });
    ASSERT_TRUE(changed) << "no run of it changed the levels; it wrote:\n" << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_TRUE(died_of(run.wait(seconds(20)), SIGKILL, run));
    EXPECT_TRUE(session_ends(run.pid()));
    EXPECT_TRUE(back_within(BEFORE_THE_RUN, {runs_folder(), runs_folder() + "/" + RUNS}, 2 * KEEPER_DONE));
}

TEST_F(ProtectionsAroundRuns, ARunOfTheseTestsWhoseRunsKeepersAreLateLeavesItsLevelsSavedForTheNextRun) {
    // A run of TwoRunsAtOnceBothPass, whose keeper waits 1 s for its runs'
    // keepers, is killed while a run of its own has the levels changed and
    // that run's keeper is held still (SIGSTOP). Its keeper, past its wait,
    // puts back the levels found before it but keeps them saved, saying so;
    // the late keeper then puts back those it found (the run's set-up), and
    // the next run puts the saved ones back: the machine ends at the levels
    // found before the run of these tests.
    constexpr Levels BEFORE_THE_RUN = {1, 1, 2};
    static_assert(BEFORE_THE_RUN != SET_UP, "the order of the put-backs is seen");
    ASSERT_NO_FATAL_FAILURE(set_up(BEFORE_THE_RUN));
    TestRun run({.program = "/proc/self/exe",
                 .filter = "ProtectionsAroundRuns.TwoRunsAtOnceBothPass",
                 .environment = {"HALVERN_TESTS_KEEPER_RUNS_WAIT=1"}});
    ASSERT_GT(run.pid(), 0);
    const std::string its_runs = runs_folder() + "/" + RUNS;
    const bool changed = while_going(run, [&] {
        if (!exists(its_runs + "/" + PROTECTIONS_SAVED)) return false;
        const Levels now = levels_now();
        return now != BEFORE_THE_RUN && now != SET_UP;
    });
    ASSERT_TRUE(changed) << "no run of it changed the levels; it wrote:\n" << run.output();
    const std::vector<pid_t> late = keepers_of(its_runs);
    ASSERT_EQ(late.size(), 1u) << "its run's keeper is not the one named so with its lock open";
    ASSERT_EQ(::kill(late[0], SIGSTOP), 0);
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_TRUE(died_of(run.wait(seconds(20)), SIGKILL, run));
    EXPECT_TRUE(session_ends(run.pid()));
    const bool its_keeper_ended = within(KEEPER_DONE, [&] { return keepers_of(runs_folder()).empty(); });
    EXPECT_EQ(::kill(late[0], SIGCONT), 0);
    ASSERT_TRUE(its_keeper_ended) << "its keeper did not give up waiting for its runs";
    EXPECT_NE(run.output().find(lock_of(its_runs) +
                                " was held for 1 s: the machine's protections are put back without waiting for the "
                                "runs that hold it, and stay in " +
                                runs_folder() + "/" + PROTECTIONS_SAVED + " for the next run to put back after them"),
              std::string::npos)
        << run.output();
    EXPECT_TRUE(within(KEEPER_DONE, [&] { return keepers_of(its_runs).empty(); })) << "the late keeper did not end";
    EXPECT_EQ(levels_now(), SET_UP) << "the late keeper did not put back the levels it found";
    EXPECT_TRUE(exists(runs_folder() + "/" + PROTECTIONS_SAVED)) << "the levels found before the run were not kept";
    TestRun next(Start{});
    EXPECT_TRUE(passed(next.wait(seconds(60)), next));
    EXPECT_TRUE(session_ends(next.pid()));
    EXPECT_TRUE(back_within(BEFORE_THE_RUN, {runs_folder(), its_runs}, seconds(0)));
}

// Run by the endings table alone: changes a level, then ends the process
// with _exit from inside the test, as a sanitizer's report does.
TEST(PartWay, DISABLED_EndsWithExitWhileALevelIsChanged) {
    Protection symlinks("protected_symlinks", 0);
    if (!symlinks.held()) GTEST_SKIP() << symlinks.why();
    std::printf("changed protected_symlinks\n");
    std::fflush(stdout);
    ::_exit(3);
}

}  // namespace
}  // namespace halvern::test
