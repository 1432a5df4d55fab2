// Image files: how a blob map's image is saved to a path and loaded from
// one. The image format, and the reader and writer over memory, are
// blobmap's; this layer adds the file system: what a save does with each
// kind of target, the locks and leases it meets, the waits they cause, and
// pipes and devices, whose length shows only as they are read.
//
// Saving replaces an existing file by renaming a complete, synced new one
// over it, so a reader sees the old image or the new one. Where that cannot
// be done (the folder takes no new file, takes nothing but new names, or
// refuses the rename: a sticky folder, a file mounted over) the file
// is rewritten in place under a write lock over the whole file, after the
// checks that a file size limit and a full disk could fail, so that these
// fail the save with the old image untouched; its header is invalid from
// the first byte written until the rest is synced and goes last, so a write
// that stops part-way leaves a file every load refuses, never a mix of two
// images. A load of a regular file holds a read lock over the whole file
// for its whole read.
//
// The locks are record locks (fcntl), so that only someone who could write
// the file can make a load wait: a read lock needs the file open for
// reading, a write lock open for writing, while flock takes any lock on any
// open descriptor, letting a reader stop every load. They are open file
// description locks (F_OFD_SETLK), not process-owned ones (F_SETLK): a
// process-owned lock never conflicts with another of the same process, so
// a load on one thread would read a file another thread is rewriting in
// place, and any close of the file anywhere in the process (the caller's
// own) drops it in the middle of a save. A description lock conflicts with
// every other description, in this process too, and ends only when its own
// description is closed. Neither kind meets a caller's flock on a local
// file system, so a program's own flock on its image stops neither its load
// nor its save. A program's own description lock makes them wait as any
// other holder's does. Its own process-owned lock is dropped by the first
// close of the file in the process: a load waits out a process-owned write
// lock (its read lock is taken before any close), while an in-place save
// goes ahead, its probe open's close having dropped the lock.
// A wait for a conflicting lock is a series of tries, with pauses between
// them that Waits runs. All the waits of one load or save, for its lock and
// for leases (below), draw on one allowance of Waits::lock_bound(): the wait
// that finds it spent gives up with EAGAIN and a text that names the file
// and what it waited for ("PATH is locked: gave up after waiting 20 s for
// its lock", "PATH is leased: ... for its lease to be given up", or, when
// it waited for both, "PATH is leased and locked: ... for its lease to be
// given up and its lock"), so that a call waits that long at most in all. Every holder holds its lock
// for one load or save that needs nothing from the waiter, and one thread
// never holds a lock while it waits for another. A file system without
// such locks is read and written without them.
//
// A load, and a save's opens of an existing regular file, open it without
// blocking. Such an open of a file under a lease another holds (the file's
// owner, or a file server) fails while the kernel asks the holder to give
// the lease up; it is tried again after pauses run through Waits, drawing
// on the same allowance: the load's open, a save's probe of the file and an
// in-place save's open of it.
//
// A save meets its target once, and holds it, knowing where it lies only
// by the descriptors it resolved through; it reads no path back from the
// kernel. The kernel resolves the path's folder part (O_PATH), following
// the links in it as a plain open follows a middle name, and that folder is
// held. The last name is met in the held folder without following: a
// symbolic link there is first followed by the kernel from the held folder,
// which judges it (fs.protected_symlinks, its count of links), then by
// hand, at most 40 links, its text read from the held link, into the next
// held folder; what a link in /proc (/proc/self/fd/N, and so /dev/stdout and
// /dev/fd/N) leads to is what the kernel reaches by the path. Then the
// kernel resolves the whole path as a plain open resolves it: what it
// refuses (a link it will not follow, more than 40 links along the whole
// path, a name too long, a folder it may not search) the save refuses with
// its error; where the save followed links by hand, it must have reached
// the object the kernel reached (or nothing where it found nothing), else
// the path is examined again. A path that ends in a slash is a folder's,
// as a plain creating open takes it. What the last name holds is held
// (O_PATH) for the whole save, so that its inode cannot pass to another
// file meanwhile. Every open of it for writing (the probe that checks a
// regular file may be written, whose descriptor gives the owner, group,
// mode and ACL a replacement carries; an in-place save's open; a pipe's or
// device's open) is by its name in the held folder without following, is
// made only while the name holds the object or another regular file, and
// must reach the object held; such an open truncates nothing and makes no
// terminal the controlling one. The temporary file is made in the held
// folder and renamed to the name there. So no /proc is needed where the
// path does not go through it. A rename, which cannot be made on a
// condition, replaces whatever the name holds by then with the file made
// from what was examined. What a link in /proc reaches is written as a
// plain open through that link writes it: a regular file in place, whether
// a name is left to it or not, a pipe or device as any, through the held
// descriptor's own link, which leads to it and to nothing else while it is
// held. Every message names the path as the caller gave it (a NUL byte,
// which no system call takes, shown as "\0").
//
// Before an in-place save locks its file and again before it writes it,
// and while a save waits for a FIFO's reader after every pause and again
// before it writes, the path must still reach the object held: its name in
// the held folder holds it, and the path met again the same way reaches it
// in the same folder; else the save is refused (EINVAL, with a text naming
// the file) having written nothing: a file's owner may put a pipe (whose
// blocking open would wait for a reader without end), a symbolic link to a
// file of the saver's or another file in its place, or move its folder,
// meanwhile. An open by the name that meets nothing or something passing
// there (a link, a folder) while the name holds the object again has the
// path examined again; the save's own failures as it looks (no
// descriptors, no memory) are reported as what they are.
//
// The kernel judges its protections of shared sticky folders itself, with
// the ids it holds, whatever /proc shows: in a sticky folder, every open of
// an existing object for writing carries O_CREAT, as a plain open's does, so
// that fs.protected_regular, fs.protected_fifos and its rule for other
// objects refuse it where they would refuse the plain open; should the name
// have emptied meanwhile, what such an open makes (an empty file of the
// saver's own, without permission bits) is removed again, and nothing else
// it meets there. A memfd sealed against writing, against shrinking while
// it holds anything (as a plain truncating open is refused), or against
// growing where the image is longer, refuses the save (EPERM) before a
// byte or its length changes.
// A path that names nothing yet is made as a new file: a temporary file in
// the held folder where it is to be, synced, renamed to its name without
// replacing anything (RENAME_NOREPLACE); something there by then has the
// path examined again, a few times at most. In a folder that takes nothing
// but new names (append-only, as the held folder's own attributes say,
// which the saver need not be able to read), where a temporary file could
// be neither renamed nor removed, an existing file is written in place and
// a new one made by its name (O_EXCL) and written as in place, header
// last. A temporary file is removed whenever the save ends without
// renaming it; one that cannot be removed fails the save, its text saying
// so.
//
// A file whose length shows only as it is read (a pipe, a device, a size-0
// file) is read as far as its header says the image goes, and no further
// once the header is refused. Of what it reads, the load keeps only what it
// may read again: the header, the entries and the chunk records, each as
// far as the header's counts reach; other bytes, and every byte past the
// header when the chunks claim more than the cap, are read and dropped. The
// chunk records' part is sized from the header's counts, not from the
// records, and the kept bytes stay until the map is built from them. So a
// stream makes its load keep no more than the cap (with 24 bytes a chunk
// record) and the entries it has delivered, and then the map built from
// them beside them, while the answer, which waits for the image's last
// byte, is the one the same bytes give from a file: a
// stream that ends early is refused as a truncated file is, whatever its
// chunks claim. What it has to keep is read at once; only a wait for it to
// deliver more goes through Waits, in stretches that read what comes while
// they last. Bytes it drops are read in such stretches only, however fast
// they come, so that a load made to drop a stream without end still lets
// other threads run and may be stopped.
//
// A save into a pipe or a device opens and writes it in the same way,
// without blocking: what it takes is written at once, and only two waits go
// through Waits. While a pipe has no reader, its open for writing fails
// (ENXIO) and is tried again after pauses, each followed by a look at the
// path: once it no longer reaches the pipe held, the save is refused
// having written nothing. While the pipe is full, the save waits in
// stretches that write what it takes while they last. Like a stream's,
// these waits have no bound but the caller's Waits: a reader may come, or
// read on, at any time.
//
// Every refusal of a save's target, and every failure of the system while
// a save writes it, names the file. Every refusal of the image itself is
// blobmap's ArenaError value, and no routine here throws; only an unwind
// out of a caller's Waits passes through them.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "blobmap.h"

namespace halvern::blobmap {

// An I/O failure: the errno value (0 when the failure has none) and its text.
struct IoError {
    int code;
    std::string message;
};

// How long a load or a save waits in all, for leases on the image file to
// be given up and (a load or an in-place save) for a lock another holds on
// it, before it gives up: several times what an in-place save of a 1 GiB
// image takes on a local disk.
inline constexpr std::chrono::milliseconds LOCK_WAIT_BOUND{20000};
// The longest stretch of a wait between two calls of Waits::pass.
inline constexpr std::chrono::milliseconds WAIT_STRETCH{50};
// The code of an IoError that a Waits ended: the caller holds its reason.
inline constexpr int WAIT_STOPPED = EINTR;

// What the caller of the file routines does while they wait, for a lock, a
// lease's break, a stream to deliver or a pipe to be read. They cut every
// wait into stretches of at most WAIT_STRETCH, each made of system calls
// that call nothing out (a stream's stretch reads what comes while it
// lasts, a full pipe's writes what it takes), and run each
// through pass(), which may let the process's other threads run meanwhile
// and then says whether to go on; a false answer ends the wait with an
// IoError of code WAIT_STOPPED. This class only waits and never stops.
// pass() may unwind (as may every routine that calls it): nothing on the
// way is noexcept.
class Waits {
  public:
    explicit Waits(std::chrono::milliseconds lock_bound = LOCK_WAIT_BOUND) noexcept : lock_bound_(lock_bound) {}
    Waits(const Waits&) = delete;
    Waits& operator=(const Waits&) = delete;
    virtual ~Waits() = default;

    // How long the waits of one call for a file's lock and for leases on it
    // go on in all before it gives up.
    std::chrono::milliseconds lock_bound() const noexcept { return lock_bound_; }
    // Runs stretch(context), then answers whether the wait goes on.
    virtual bool pass(void (*stretch)(void*), void* context) const;

  private:
    std::chrono::milliseconds lock_bound_;
};

// Saves the image to `path` without losing a previous file there on
// failure (see the design note for the ways it writes). Returns the image
// length or the I/O failure, whose text names the file; a path with a NUL
// byte fails as an invalid file name. A save waits through `waits` for a
// lease on the file to be given up, an in-place save also for the file's
// lock, for at most waits.lock_bound() in all; one that gives up or is
// stopped has written nothing into the file at the path. A save into a
// pipe or a device waits through `waits` for a reader and for room,
// without a bound of its own; one stopped there has written what the
// target took so far.
std::variant<uint64_t, IoError> save_image_file(const HalvernBlobMap& map, std::string_view path,
                                                const Waits& waits = Waits());

// What a load of an image file gives: the image's outcome, or the failure
// to have the file in time (its lock or a lease held past the bound: EAGAIN; a wait
// the caller's Waits stopped: WAIT_STOPPED).
using FileLoad = std::variant<Result<HalvernBlobMap>, IoError>;

// Loads the image file at `path` with the given cap. A regular file is read
// through a FileSource of the length it has once its read lock is held;
// anything else is read as far as its header says the image goes, keeping
// only the parts the load reads (see the design note). Waits go through
// `waits`, those for a lease and the lock for at most waits.lock_bound() in
// all. A file that cannot be read is refused as CorruptedHeader, as a
// damaged image is.
FileLoad load_image_file(std::string_view path, uint64_t max_capacity, const Waits& waits = Waits());

}  // namespace halvern::blobmap