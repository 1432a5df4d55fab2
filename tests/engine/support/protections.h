// The kernel's protections of shared sticky folders
// (/proc/sys/fs/protected_symlinks, protected_regular, protected_fifos),
// which some tests set for a while. They are the whole machine's, so a test
// changes them only where the environment asks for it
// (HALVERN_TESTS_SET_PROTECTIONS=1), and while it has them changed:
// - it holds the protections lock, a flock of
//   /run/halvern-trie-tests/protections.lock, which every run that changes
//   them takes (engine tests and Python tests alike), so that two runs at
//   once never change them under each other;
// - the values it found are saved in /run/halvern-trie-tests/
//   protections.saved ("NAME VALUE" a line), which the next run to take
//   the lock writes back where a run did not end (it was killed);
// - SIGINT and SIGTERM put the values found back before the process ends
//   as the signal would.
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

// The folder of the protections lock and of the values saved while they
// are changed, and the name of that saved file in it.
inline constexpr const char* PROTECTIONS_FOLDER = "/run/halvern-trie-tests";
inline constexpr const char* PROTECTIONS_SAVED = "protections.saved";

// The protections lock, held for as long as this lives. It waits up to
// 600 s for another run to let it go, trying again every 30 ms (a signal
// meanwhile ends the process as it would anyway).
class ProtectionsLock {
  public:
    ProtectionsLock();
    ProtectionsLock(const ProtectionsLock&) = delete;
    ProtectionsLock& operator=(const ProtectionsLock&) = delete;
    ~ProtectionsLock();
    // Whether it is held; else why not.
    bool held() const { return lock_ >= 0; }
    const std::string& why() const { return why_; }
    // The lock's folder, open: a folder of the superuser's that no one else
    // may write.
    int folder() const { return folder_; }

  private:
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
// Saves `levels` as the file `name` in the lock's `folder`, whole or not at
// all, on the disk before this returns: none, or why it could not.
std::optional<std::string> save_levels(int folder, const char* name, const Levels& levels);
// Where the file `name` is in the lock's `folder`, left by a run that did
// not end: writes its levels back to the machine and removes it. None, or
// why it could not (a file that is not as save_levels writes it is left
// where it is and nothing is written).
std::optional<std::string> put_back_left(int folder, const char* name);

// For as long as this lives, SIGINT and SIGTERM call `first` (where given;
// it must be safe in a signal handler), write `levels` back to the
// machine, remove the file `name` from the lock's `folder`, and end the
// process as the signal would have ended it without this; one the process
// ignores stays ignored. In a child forked meanwhile they end the child
// alone, as they would. One lives at a time in a process.
class PutBackOnSignal {
  public:
    PutBackOnSignal(const Levels& levels, int folder, const char* name, void (*first)() = nullptr);
    PutBackOnSignal(const PutBackOnSignal&) = delete;
    PutBackOnSignal& operator=(const PutBackOnSignal&) = delete;
    ~PutBackOnSignal();
    // Writes the levels back and removes the file now, as a signal would:
    // whether every level was written (the file is kept where not, for the
    // next run to write back).
    bool put_back() const;
};

// One of the protections set for as long as this lives. The first of the
// guards living at once in a process takes the protections lock, saves the
// three levels it finds and has SIGINT and SIGTERM put them back; the last
// one to go puts them back and lets the lock go.
class Protection {
  public:
    // Sets the protection `name` (one of PROTECTIONS) to `level`. Where the
    // environment does not ask for it, or the protections cannot be read or
    // written here, it is not held; where the lock or the saved levels fail
    // it, the test fails too.
    Protection(const char* name, int level);
    Protection(const Protection&) = delete;
    Protection& operator=(const Protection&) = delete;
    ~Protection();
    // Whether it was set; else why not.
    bool held() const { return held_; }
    const std::string& why() const { return why_; }
    // Sets it to another level while it is held.
    bool set(int level);

  private:
    std::size_t which_ = 0;
    bool held_ = false;
    std::string why_;
};

}  // namespace halvern::test
