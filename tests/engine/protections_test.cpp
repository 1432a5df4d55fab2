// The image file tests' guard of the machine's protections of shared
// sticky folders, seen from outside: runs of image_file_test stopped
// part-way by a signal, or killed and followed by another run, two runs at
// once, and a run that is not asked to change the protections. Each leaves
// the levels as they were before it and no process of its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
// The file in the lock's folder that keeps the machine's own levels while
// these tests have theirs set up (they let the lock go for the runs); the
// next of these tests writes them back where one did not end.
constexpr const char* MACHINES = "protections.machine";

// The levels a run saves while it has them changed.
const std::string RUNS_SAVED = std::string(PROTECTIONS_FOLDER) + "/" + PROTECTIONS_SAVED;

// The runs going, which a signal to this process ends first.
pid_t runs_going[2] = {0, 0};

// Kills the runs going and what they started, and removes the levels they
// saved (those set up here); safe in a signal handler.
void end_runs_going() {
    for (pid_t& run : runs_going) {
        if (run <= 0) continue;
        ::kill(-run, SIGKILL);
        ::kill(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
        run = 0;
        ::unlink(RUNS_SAVED.c_str());
    }
}

// A run of image_file_test filtered to `filter`, in a session of its own
// (whose id is the run's), its output kept. It is asked to change the
// protections or not, whatever this process was asked.
class TestRun {
  public:
    TestRun(const char* filter, bool asked) {
        output_ = ::memfd_create("output", MFD_CLOEXEC);
        std::vector<std::string> texts;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("HALVERN_TESTS_SET_PROTECTIONS=")) texts.emplace_back(*e);
        }
        if (asked) texts.emplace_back("HALVERN_TESTS_SET_PROTECTIONS=1");
        std::vector<char*> env;
        for (std::string& t : texts) env.push_back(t.data());
        env.push_back(nullptr);
        std::string program = HALVERN_IMAGE_FILE_TEST, only = std::string("--gtest_filter=") + filter;
        char* argv[] = {program.data(), only.data(), nullptr};
        pid_ = fork_child();
        if (pid_ == 0) {
            if (::setsid() < 0 || ::dup2(output_, 1) < 0 || ::dup2(output_, 2) < 0) ::_exit(127);
            // The run takes the signals this test sends it as a plain run
            // does, however this process was started (a shell's background
            // job ignores SIGINT, and so would the run).
            sigset_t stopping;
            sigemptyset(&stopping);
            struct sigaction plain {};
            plain.sa_handler = SIG_DFL;
            for (const int signal : {SIGINT, SIGTERM}) {
                sigaddset(&stopping, signal);
                if (::sigaction(signal, &plain, nullptr) != 0) ::_exit(127);
            }
            if (::sigprocmask(SIG_UNBLOCK, &stopping, nullptr) != 0) ::_exit(127);
            ::execve(argv[0], argv, env.data());
            ::_exit(127);
        }
        for (pid_t& going : runs_going) {
            if (going != 0 || pid_ <= 0) continue;
            going = pid_;
            break;
        }
    }
    TestRun(const TestRun&) = delete;
    TestRun& operator=(const TestRun&) = delete;
    ~TestRun() {
        if (going()) end();
        ::close(output_);
    }

    pid_t pid() const { return pid_; }
    // Whether it has not ended yet.
    bool going() {
        int status = 0;
        if (pid_ <= 0) return false;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            forget();
        }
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
        forget();
    }
    void forget() {
        for (pid_t& going : runs_going) {
            if (going == pid_) going = 0;
        }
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

// The ids of the processes in the session `session`.
std::vector<pid_t> in_session(pid_t session) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // "pid (name) state ppid pgrp session ...": the name may hold
        // anything but ends at the last parenthesis.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0, group = 0, its = 0;
        if (rest >> state >> parent >> group >> its && its == session) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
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

// Whether the run has the protections lock's file open.
bool has_the_lock_open(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return false;
    bool open = false;
    while (const dirent* e = ::readdir(dir)) {
        char to[256] = {};
        if (::readlinkat(::dirfd(dir), e->d_name, to, sizeof to - 1) > 0) {
            open = open || std::string(to) == std::string(PROTECTIONS_FOLDER) + "/protections.lock";
        }
    }
    ::closedir(dir);
    return open;
}

class ProtectionsAroundRuns : public ::testing::Test {
  protected:
    // Saves the machine's levels and sets up SET_UP, holding the lock.
    void SetUp() override {
        if (!asked_to_change_protections()) GTEST_SKIP() << NOT_ASKED_TO_CHANGE_PROTECTIONS;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        ProtectionsLock lock;
        ASSERT_TRUE(lock.held()) << lock.why();
        for (const char* left : {PROTECTIONS_SAVED, MACHINES}) {
            const std::optional<std::string> failed = put_back_left(lock.folder(), left);
            ASSERT_FALSE(failed) << *failed;
        }
        Levels machines;
        const std::optional<std::string> unread = read_levels(machines);
        ASSERT_FALSE(unread) << *unread;
        const std::optional<std::string> unsaved = save_levels(lock.folder(), MACHINES, machines);
        ASSERT_FALSE(unsaved) << *unsaved;
        on_signal_.emplace(machines, lock.folder(), MACHINES, end_runs_going);
        ASSERT_NO_FATAL_FAILURE(set_up(lock));
    }
    // Puts the machine's levels back, holding the lock, after those a run
    // ended here left.
    void TearDown() override {
        if (!on_signal_) return;
        ProtectionsLock lock;
        ASSERT_TRUE(lock.held()) << lock.why();
        const std::optional<std::string> failed = put_back_left(lock.folder(), PROTECTIONS_SAVED);
        EXPECT_FALSE(failed) << *failed;
        EXPECT_TRUE(on_signal_->put_back()) << "cannot put the machine's protections back";
        on_signal_.reset();
    }

    static void set_up(const ProtectionsLock& lock) {
        ASSERT_TRUE(lock.held()) << lock.why();
        for (std::size_t i = 0; i < SET_UP.size(); ++i) {
            const std::optional<std::string> refused = write_level(i, SET_UP[i]);
            ASSERT_FALSE(refused) << *refused;
        }
    }
    // Whether the levels are those set up and no saved levels are left,
    // once no run holds the lock.
    static testing::AssertionResult as_set_up() {
        ProtectionsLock lock;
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

    std::optional<PutBackOnSignal> on_signal_;
};

TEST_F(ProtectionsAroundRuns, ARunStoppedPartWayLeavesTheLevelsAsTheyWereAndNoProcessOfItsOwn) {
    // A run is stopped while it has the protections changed and its
    // children going: by SIGINT or SIGTERM, which end it as they would, or
    // by SIGKILL, after which the next run puts the levels back.
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        ASSERT_NO_FATAL_FAILURE(set_up(ProtectionsLock()));
        TestRun run(HOLDING, true);
        ASSERT_GT(run.pid(), 0);
        const bool holding = while_going(run, [&] { return levels_now() != SET_UP && in_session(run.pid()).size() >= 3; });
        ASSERT_TRUE(holding) << "the run did not change the protections and start its children; it wrote:\n"
                             << run.output();
        ASSERT_EQ(::kill(run.pid(), signal), 0);
        const std::optional<int> status = run.wait(seconds(20));
        ASSERT_TRUE(status) << "the run did not end";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "the run " << told(*status);
        EXPECT_TRUE(session_ends(run.pid()));
        if (signal == SIGKILL) {
            {
                ProtectionsLock lock;
                ASSERT_TRUE(lock.held()) << lock.why();
                ASSERT_NE(levels_now(), SET_UP) << "the run was killed after it put the levels back";
            }
            TestRun next(QUICK, true);
            EXPECT_TRUE(passed(next.wait(seconds(60)), next));
            EXPECT_TRUE(session_ends(next.pid()));
        }
        EXPECT_TRUE(as_set_up());
    }
}

TEST_F(ProtectionsAroundRuns, TwoRunsAtOnceBothPass) {
    // The first run is stopped (SIGSTOP) while it has the protections
    // changed; the second waits for the lock until the first goes on and
    // ends.
    TestRun first(HOLDING, true);
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(while_going(first, [] { return levels_now() != SET_UP; }))
        << "the first run did not change the protections; it wrote:\n" << first.output();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    TestRun second(QUICK, true);
    ASSERT_GT(second.pid(), 0);
    const bool waits = while_going(second, [&] { return has_the_lock_open(second.pid()); });
    EXPECT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_TRUE(waits) << "the second run did not wait for the lock; it wrote:\n" << second.output();
    EXPECT_TRUE(passed(first.wait(seconds(60)), first));
    EXPECT_TRUE(passed(second.wait(seconds(60)), second));
    EXPECT_TRUE(session_ends(first.pid()));
    EXPECT_TRUE(session_ends(second.pid()));
    EXPECT_TRUE(as_set_up());
}

TEST_F(ProtectionsAroundRuns, LevelsLeftByARunThatDidNotEndArePutBackOnlyWhenWhole) {
    // A saved file as a run that did not end leaves it: a run puts its
    // levels back before it looks at the machine's, and passes over lines of
    // names it does not know; a file that is not whole stops the run, which
    // fails naming it, writes no level and leaves it there.
    const struct {
        const char* name;
        const char* text;
        bool whole;
    } table[] = {
        {"the three and another name", "protected_symlinks 0\nprotected_regular 0\nprotected_other 7\nprotected_fifos 2\n",
         true},
        {"a level in words", "protected_symlinks 0\nprotected_regular zero\nprotected_fifos 2\n", false},
        {"one of the three missing", "protected_symlinks 0\nprotected_regular 0\n", false},
        {"one twice", "protected_symlinks 0\nprotected_regular 0\nprotected_fifos 2\nprotected_fifos 0\n", false},
        {"no end of line", "protected_symlinks 0\nprotected_regular 0\nprotected_fifos 2", false},
        {"nothing", "", false},
    };
    const Levels left = {0, 0, 2};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        {
            ProtectionsLock lock;
            ASSERT_NO_FATAL_FAILURE(set_up(lock));
            std::ofstream(RUNS_SAVED) << c.text;
        }
        TestRun run(QUICK, true);
        ASSERT_GT(run.pid(), 0);
        const std::optional<int> status = run.wait(seconds(60));
        const std::string output = run.output();
        ProtectionsLock lock;
        ASSERT_TRUE(lock.held()) << lock.why();
        const bool still_there = ::access(RUNS_SAVED.c_str(), F_OK) == 0;
        ::unlink(RUNS_SAVED.c_str());
        if (c.whole) {
            EXPECT_TRUE(passed(status, run));
            EXPECT_EQ(levels_now(), left) << "the levels are " << told(levels_now());
            EXPECT_FALSE(still_there);
        } else {
            ASSERT_TRUE(status) << "the run did not end";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "the run " << told(*status);
            EXPECT_NE(output.find(RUNS_SAVED + ", left by a run that did not end, is not a saved set of protections"),
                      std::string::npos)
                << output;
            EXPECT_EQ(levels_now(), SET_UP) << "the levels are " << told(levels_now());
            EXPECT_TRUE(still_there);
        }
    }
}

TEST_F(ProtectionsAroundRuns, ARunNotAskedToChangeThemChangesNothing) {
    // The levels are looked at every millisecond while the run goes on;
    // the lock held here keeps other runs from changing them meanwhile.
    ProtectionsLock lock;
    ASSERT_TRUE(lock.held()) << lock.why();
    TestRun run(HOLDING, false);
    ASSERT_GT(run.pid(), 0);
    std::optional<Levels> changed;
    const bool ended = !while_going(run, [&] {
        if (const Levels now = levels_now(); now != SET_UP) changed = now;
        return changed.has_value();
    });
    EXPECT_FALSE(changed) << "the run set the levels to " << told(*changed);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(passed(run.wait(seconds(20)), run));
    const std::string output = run.output();
    EXPECT_NE(output.find("[  SKIPPED ] 1 test"), std::string::npos) << output;
    EXPECT_NE(output.find(NOT_ASKED_TO_CHANGE_PROTECTIONS), std::string::npos) << output;
    EXPECT_EQ(levels_now(), SET_UP);
    EXPECT_NE(::faccessat(lock.folder(), PROTECTIONS_SAVED, F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace
}  // namespace halvern::test
