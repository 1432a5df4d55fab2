// The kernel's protections of shared sticky folders
// (/proc/sys/fs/protected_symlinks, protected_regular, protected_fifos),
// which some tests set for a while. They are the whole machine's, so a test
// changes them only where the environment asks for it
// (HALVERN_TESTS_SET_PROTECTIONS=1) and the process may write them, and
// while it has them changed:
// - it holds the protections lock, a flock of protections.lock in the lock
//   folder (/run/halvern-trie-tests), which every run that changes them
//   takes (engine tests and Python tests alike), so that two runs at once
//   never change them under each other;
// - the values it found are saved in the lock folder as protections.saved,
//   which the next run to take the lock writes back where nothing else did
//   (the machine stopped, or the keeper below was killed with the run). The
//   file names the boot it was written in, first:
//       boot 0c9e0b44-4bd6-4c4e-9a8a-3d4d7f1b0e55
//       protected_symlinks 1
//       protected_regular 2
//       protected_fifos 1
//   and one kept in another boot (or naming none) is removed unwritten:
//   since then the system's own settings, or an administrator, have had
//   their say;
// - a keeper puts them back however the run ends: a process of its own,
//   started before anything is changed, that no stop of the run reaches
//   but SIGKILL to the keeper itself. Its protocol is stated beside it, in
//   protections.cpp. A run that ends normally waits for it, so the values
//   are back when its test returns.
//
// A test that starts runs of its own gives them a lock folder inside the
// one it holds (HALVERN_TESTS_PROTECTIONS_FOLDER, read by the Python tests
// too), which no other run sees, and names it to its keeper, which waits
// for their keepers, so that the machine ends at the values found before
// the test.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace halvern::test {

// The protections, in the order of their lines in a saved file.
inline constexpr std::array<const char*, 3> PROTECTIONS = {"protected_symlinks", "protected_regular",
                                                          "protected_fifos"};
// A level for each protection, in that order.
using Levels = std::array<int, 3>;

// Why a test that would change the protections does not: the environment
// did not ask for it.
inline constexpr const char* NOT_ASKED_TO_CHANGE_PROTECTIONS =
    "changes the machine's protections of shared sticky folders (fs.protected_*): set "
    "HALVERN_TESTS_SET_PROTECTIONS=1 to let it";
// Whether the environment asks tests to change the protections.
bool asked_to_change_protections();
// Why the protections stay as they are for the tests of this process: the
// environment did not ask for a change, or they cannot be read or written
// here (a user who is not root, /proc/sys read-only). None where they may
// be changed. Looked at before any lock is taken or folder made.
std::optional<std::string> why_protections_stay();

// The lock folder in force: HALVERN_TESTS_PROTECTIONS_FOLDER where the
// environment names one, else DEFAULT_PROTECTIONS_FOLDER; and the name of
// the saved file in it.
inline constexpr const char* DEFAULT_PROTECTIONS_FOLDER = "/run/halvern-trie-tests";
inline constexpr const char* PROTECTIONS_FOLDER_VARIABLE = "HALVERN_TESTS_PROTECTIONS_FOLDER";
inline constexpr const char* PROTECTIONS_SAVED = "protections.saved";
std::string protections_folder();

// The protections lock of the lock folder `path` (made where missing), held
// for as long as this lives. It waits up to 600 s for another run to let it
// go, trying again every 30 ms (a signal meanwhile ends the process as it
// would anyway).
class ProtectionsLock {
  public:
    explicit ProtectionsLock(std::string path = protections_folder());
    ProtectionsLock(const ProtectionsLock&) = delete;
    ProtectionsLock& operator=(const ProtectionsLock&) = delete;
    ~ProtectionsLock();
    // Whether it is held; else why not.
    bool held() const { return lock_ >= 0; }
    const std::string& why() const { return why_; }
    // The lock folder, open: a folder of the superuser's that no one else
    // may write; and its path.
    int folder() const { return folder_; }
    const std::string& path() const { return path_; }
    // The path of the file `name` in it.
    std::string path_of(const char* name) const { return path_ + "/" + name; }
    // The lock file, open and locked.
    int file() const { return lock_; }

  private:
    std::string path_;
    int folder_ = -1;
    int lock_ = -1;
    std::string why_;
};

// The machine's levels of the protections, read into `levels`: none, or
// why they could not be read.
std::optional<std::string> read_levels(Levels& levels);
// Sets the protection `which` (an index into PROTECTIONS) to `level`:
// none, or why it could not.
std::optional<std::string> write_level(std::size_t which, int level);
// The id of the machine's current boot, read into `boot`: none, or why it
// could not be read.
std::optional<std::string> read_boot(std::string& boot);
// Saves `levels`, with this boot's id, as the file `name` in the held
// lock's folder, whole or not at all, on the disk before this returns:
// none, or why it could not.
std::optional<std::string> save_levels(const ProtectionsLock& lock, const char* name, const Levels& levels);
// Where the file `name` is in the held lock's folder, left by a run that
// did not end: writes its levels back to the machine and removes it. One
// of another boot, or naming none, is removed with a line on the standard
// error and nothing written. None, or why it could not (a file that is not
// as save_levels writes it is left where it is and nothing is written).
std::optional<std::string> put_back_left(const ProtectionsLock& lock, const char* name);
// The line put_back_left writes about the saved file at `path` when it
// was kept in another boot or names none.
std::string of_another_boot(const std::string& path);

// The protections free to be changed for as long as this lives: the first
// of these living at once in a process takes the protections lock of the
// folder in force, puts back what a run that did not end left, saves the
// three levels it finds and starts the keeper, which puts them back once
// the last one goes (waiting for it) or the process ends otherwise. `runs`,
// where given, names the lock folder, in the one held, of the runs this
// process starts, whose keepers the keeper waits for. Make one only where
// why_protections_stay() gives none.
class HeldProtections {
  public:
    explicit HeldProtections(const char* runs = nullptr);
    HeldProtections(const HeldProtections&) = delete;
    HeldProtections& operator=(const HeldProtections&) = delete;
    ~HeldProtections();
    // Where the lock, the saved levels or the keeper failed it, why: it is
    // not held, and nothing was changed. Where the keeper does not put the
    // levels back at the last one's end, the test fails.
    const std::optional<std::string>& failure() const { return failure_; }
    // The lock held.
    const ProtectionsLock& lock() const;

  private:
    std::optional<std::string> failure_;
};

// How long a keeper waits for the lock of its runs' folder, in seconds,
// unless the tests ask for less (HALVERN_TESTS_KEEPER_RUNS_WAIT); past that
// it puts the levels back all the same but keeps them saved, saying so.
inline constexpr int KEEPER_WAITS_FOR_RUNS = 60;

// One of the protections set for as long as this lives, under a
// HeldProtections.
class Protection {
  public:
    // Sets the protection `name` (one of PROTECTIONS) to `level`. Where
    // they stay (why_protections_stay), or the level cannot be written, it
    // is not held; where the lock or the saved levels fail it, the test
    // fails too.
    Protection(const char* name, int level);
    Protection(const Protection&) = delete;
    Protection& operator=(const Protection&) = delete;
    ~Protection();
    // Whether it was set; else why not.
    bool held() const { return held_.has_value(); }
    const std::string& why() const { return why_; }
    // Sets it to another level while it is held.
    bool set(int level);

  private:
    std::size_t which_ = 0;
    std::optional<HeldProtections> held_;
    std::string why_;
};

}  // namespace halvern::test
