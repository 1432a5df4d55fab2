// The guard of the machine's protections of shared sticky folders, seen
// from outside: runs of image_file_test that end part-way, every way a
// process ends (normally, by a signal, killed, crashed, by _exit), with
// the levels back soon after with no other run; a run killed with its
// keeper, followed by another; two runs at once; a run that is not asked
// to change the protections; saved levels a run that did not end left; and
// runs of these tests themselves: two at once, one killed while a run of
// it has the levels changed, and one by a user who is not root. Each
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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Removes the runs' lock folder `name` in the folder `parent`, with the
// files a run leaves there and the runs' lock folder a run of these tests
// makes in it, and so on, each under its own lock, waited for up to
// REMOVAL_WAIT: whether it is gone.
bool remove_lock_folder(int parent, const char* name) {
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT;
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
};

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
        std::vector<char*> env;
        for (std::string& t : texts) env.push_back(t.data());
        env.push_back(nullptr);
        std::string name = how.program, only = std::string("--gtest_filter=") + how.filter,
                    disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {name.data(), only.data(), how.disabled_too ? disabled.data() : nullptr, nullptr};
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
            const struct rlimit no_core {};
            if (::sigprocmask(SIG_UNBLOCK, &stopping, nullptr) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) {
                ::_exit(127);
            }
            if (how.as_nobody) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0 ||
                    ::chdir("/") != 0) {
                    ::_exit(126);
                }
                end_with_parent();
            }
            ::fexecve(program, argv, env.data());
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

// The ids of the processes in the session `session`.
std::vector<pid_t> in_session(pid_t session) {
    return processes_where([&](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // "pid (name) state ppid pgrp session ...": the name may hold
        // anything but ends at the last parenthesis.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0, group = 0, its = 0;
        return rest >> state >> parent >> group >> its && its == session;
    });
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
    // with children of its own going, and waits until it has them changed
    // and its children started.
    static void start_holding(std::optional<TestRun>& run) {
        run.emplace(Start{.filter = HOLDING});
        ASSERT_GT(run->pid(), 0);
        const bool holding =
            while_going(*run, [&] { return levels_now() != SET_UP && in_session(run->pid()).size() >= 3; });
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
    // going: normally, or by a signal sent then (SIGINT, SIGTERM, SIGHUP and
    // SIGQUIT as from a terminal, SIGKILL, SIGSEGV and SIGABRT as a crash),
    // which ends it as it would; its keeper puts the levels back, with no
    // other run, lets the lock go and ends, and so do its children.
    for (const int signal : {0, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal ? ::strsignal(signal) : "a normal end");
        ASSERT_NO_FATAL_FAILURE(set_up());
        std::optional<TestRun> run;
        ASSERT_NO_FATAL_FAILURE(start_holding(run));
        if (signal) {
            ASSERT_EQ(::kill(run->pid(), signal), 0);
            EXPECT_TRUE(died_of(run->wait(seconds(20)), signal, *run));
        } else {
            EXPECT_TRUE(passed(run->wait(seconds(60)), *run));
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

TEST_F(ProtectionsAroundRuns, ARunKilledWithItsKeeperLeavesItsLevelsSavedForTheNextRunToPutBack) {
    // SIGKILL to the keeper, then to the run, as where all of a
    // container's processes are killed: the levels stay changed, saved,
    // until the next run puts them back before it looks at the machine's.
    std::optional<TestRun> run;
    ASSERT_NO_FATAL_FAILURE(start_holding(run));
    const std::vector<pid_t> in_run = in_session(run->pid());
    std::vector<pid_t> keepers;
    for (const pid_t pid : having_open(lock_of(runs_folder()))) {
        if (std::find(in_run.begin(), in_run.end(), pid) == in_run.end()) keepers.push_back(pid);
    }
    ASSERT_EQ(keepers.size(), 1u) << "the run's keeper is not the one process outside its session with the lock open";
    ASSERT_EQ(::kill(keepers[0], SIGKILL), 0);
    ASSERT_EQ(::kill(run->pid(), SIGKILL), 0);
    EXPECT_TRUE(died_of(run->wait(seconds(20)), SIGKILL, *run));
    EXPECT_TRUE(session_ends(run->pid()));
    {
        ProtectionsLock lock(runs_folder());
        ASSERT_TRUE(lock.held()) << lock.why();
        EXPECT_NE(levels_now(), SET_UP) << "the levels were put back";
        EXPECT_TRUE(exists(lock.path_of(PROTECTIONS_SAVED))) << "the levels found were not left saved";
    }
    TestRun next(Start{});
    EXPECT_TRUE(passed(next.wait(seconds(60)), next));
    EXPECT_TRUE(session_ends(next.pid()));
    EXPECT_TRUE(as_set_up());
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
        EXPECT_NE(output.find("[  PASSED  ] 5 tests."), std::string::npos) << output;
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
