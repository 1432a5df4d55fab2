// Image files: saves to and loads from a path, with their locks, leases
// and waits, and pipes and devices.
//
// Sections: descriptors and the system's texts; sinks and sources; waits,
// locks and leases; the target a save examines; the writers; loading.
#include "image_file.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "image_file_source.h"
#include "os_random.h"

namespace halvern::blobmap {

bool Waits::pass(void (*stretch)(void*), void* context) const {
    stretch(context);
    return true;
}

// ---------------------------------------------------------------------------
// Descriptors and the system's texts

namespace {

std::string os_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

IoError os_error(int code) noexcept { return IoError{code, os_text(code)}; }

// A failure of the system on the file `path` names it.
IoError failure_at(const std::string& path, int code) { return IoError{code, path + ": " + os_text(code)}; }

constexpr const char* NUL_IN_NAME = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// Closes a descriptor on scope exit unless released.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the close's own failure (0 or errno).
    int close() noexcept {
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// The link in /proc/self/fd that leads to what the descriptor `fd` holds,
// and to nothing else while it is held.
std::string link_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What a step of a load or a save gives: its value, or the failure.
template <class T>
using Outcome = std::variant<T, IoError>;
// What a step that gives no value gives: none, or the failure.
using Failure = std::optional<IoError>;
// How a save goes on from one of its writers other than to its end: its
// path is examined again (something was made at its name meanwhile), or
// its file is written in place (its folder keeps it from being replaced).
enum class GoOn : uint8_t { ExamineAgain, KeepInPlace };
template <class T>
using Progress = std::variant<T, GoOn, IoError>;

}  // namespace

// ---------------------------------------------------------------------------
// Sinks and sources

bool FileSource::read(uint64_t at, void* dst, std::size_t n) noexcept {
    if (at > length_ || n > length_ - at) return false;
    auto* p = static_cast<unsigned char*>(dst);
    while (n != 0) {
        const ssize_t got = ::pread(fd_, p, n > SSIZE_MAX ? SSIZE_MAX : n, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;  // the file ends before its length: it shrank
        p += got;
        at += static_cast<uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

namespace {

// Runs `stretch` as one stretch of a wait through `waits`: whether the wait
// goes on.
template <class Stretch>
bool run_stretch(const Waits& waits, Stretch& stretch) {
    return waits.pass([](void* context) { (*static_cast<Stretch*>(context))(); }, &stretch);
}

IoError wait_stopped() { return IoError{WAIT_STOPPED, "the wait was stopped"}; }

// Whether a read of `fd` would not wait, after waiting up to `timeout_ms`
// for that: it has bytes, or its end or a failure to report. A pipe that no
// writer has opened yet is not readable, though a read would report its end.
bool readable(int fd, int timeout_ms) noexcept {
    struct pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeout_ms) > 0;
}

// Whether a write to `fd` would not wait, after waiting up to `timeout_ms`
// for that: it has room, or a failure to report (a pipe whose readers have
// all gone).
bool writable(int fd, int timeout_ms) noexcept {
    struct pollfd ready{fd, POLLOUT, 0};
    return ::poll(&ready, 1, timeout_ms) > 0;
}

// Buffered writes to an open file descriptor: a write interrupted by a
// signal is repeated, one that takes no bytes fails with "failed to write
// whole buffer". What the file takes is written at once; only once it
// takes nothing (a pipe or a device opened without blocking, while full)
// does the write wait, in stretches through `waits`, each of which writes
// what it takes while it lasts (a stopped wait fails with WAIT_STOPPED).
// The caller calls flush() at the end.
class FdSink {
  public:
    FdSink(int fd, const Waits& waits) noexcept : fd_(fd), waits_(waits) {}
    bool write(const void* data, std::size_t size);
    bool flush();
    const IoError& failure() const noexcept { return failure_; }

  private:
    // One write of what the file takes, from `data` on; `data` and `size`
    // move past the bytes taken.
    enum class Step : uint8_t { Wrote, Full, Failed };  // Failed: the failure is kept
    Step write_some(const unsigned char*& data, std::size_t& size) noexcept;
    bool write_through(const unsigned char* data, std::size_t size);

    static constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;
    int fd_;
    const Waits& waits_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t filled_ = 0;
    IoError failure_{0, {}};
};

FdSink::Step FdSink::write_some(const unsigned char*& data, std::size_t& size) noexcept {
    for (;;) {
        const ssize_t n = ::write(fd_, data, size > SSIZE_MAX ? SSIZE_MAX : size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            return Step::Wrote;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Step::Full;
        failure_ = n < 0 ? os_error(errno) : IoError{0, "failed to write whole buffer"};
        return Step::Failed;
    }
}

bool FdSink::write_through(const unsigned char* data, std::size_t size) {
    using clock = std::chrono::steady_clock;
    while (size != 0) {
        // What the file takes is written at once. Only a file opened
        // without blocking, a pipe or a device, takes nothing while full.
        Step step = write_some(data, size);
        if (step == Step::Failed) return false;
        if (step == Step::Wrote) continue;
        // Full: wait in a stretch, which writes what the file takes until
        // it has lasted WAIT_STRETCH, so that a reader a little slower than
        // this writer costs one stretch in a while rather than one a write.
        auto stretch = [&] {
            const clock::time_point until = clock::now() + WAIT_STRETCH;
            while (size != 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
                if (left.count() <= 0 || !writable(fd_, static_cast<int>(left.count()))) return;
                step = write_some(data, size);
                if (step == Step::Failed) return;
            }
        };
        if (!run_stretch(waits_, stretch)) {
            failure_ = wait_stopped();
            return false;
        }
        if (step == Step::Failed) return false;
    }
    return true;
}

bool FdSink::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) unsigned char[BUFFER_BYTES]);
        if (!buffer_) return write_through(p, size);
    }
    if (size > BUFFER_BYTES - filled_) {
        if (!flush()) return false;
        if (size >= BUFFER_BYTES) return write_through(p, size);
    }
    std::memcpy(buffer_.get() + filled_, p, size);
    filled_ += size;
    return true;
}

bool FdSink::flush() {
    const std::size_t n = std::exchange(filled_, 0);
    return n == 0 || write_through(buffer_.get(), n);
}

// Passes an image on to a file with its header as zeros (NO_IMAGE_HEADER,
// which no load takes for an image), and keeps the header to be written
// last.
class HeaderLastSink {
  public:
    HeaderLastSink(int fd, const Waits& waits) noexcept : out_(fd, waits) {}

    bool write(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        if (held_ < sizeof header_) {
            const std::size_t n = size < sizeof header_ - held_ ? size : sizeof header_ - held_;
            std::memcpy(header_ + held_, p, n);
            if (!out_.write(NO_IMAGE_HEADER, n)) return false;
            held_ += n;
            p += n;
            size -= n;
        }
        return size == 0 || out_.write(p, size);
    }
    bool flush() { return out_.flush(); }
    const IoError& failure() const noexcept { return out_.failure(); }
    const unsigned char* header() const noexcept { return header_; }

  private:
    FdSink out_;
    unsigned char header_[IMAGE_HEADER_BYTES] = {};
    std::size_t held_ = 0;
};

// Bytes read from an open file, in one block that grows as they come.
class FileBytes {
  public:
    // Reads on until `limit` bytes are held in all or the file ends;
    // `expected` (0 when unknown) sizes the first block. Bytes the file has
    // are read at once; only once it has none (nor its end) does the read
    // wait, in stretches through `waits`, each of which reads what comes
    // while it lasts.
    enum class Status : uint8_t { Done, Failed, Stopped };  // Failed: a read or an allocation
    Status read_up_to(int fd, uint64_t limit, const Waits& waits, std::size_t expected = 0);
    // Reads on until n more bytes have been read or the file ends, and
    // drops them, through a scratch piece of SKIP_PIECE bytes. They are read
    // only in stretches through `waits`, even while the file has them at
    // once, so that a long skip lets other threads run and may be stopped.
    Status skip(int fd, uint64_t n, const Waits& waits);

    Bytes bytes() const noexcept { return Bytes(data_.get(), size_); }
    // How many bytes were read and dropped.
    uint64_t skipped() const noexcept { return skipped_; }

  private:
    struct Free {
        void operator()(unsigned char* p) const noexcept { std::free(p); }
    };
    // One read of what the file has: while a skip has bytes to drop, into
    // the scratch piece; else into the block (grown first when it is full),
    // without passing `limit`.
    enum class Step : uint8_t { Read, Nothing, End, Failed };  // Nothing: a signal or another reader came first
    Step read_some(int fd, uint64_t limit, std::size_t expected) noexcept;
    // One stretch of a wait: reads what comes, until it has lasted
    // WAIT_STRETCH, `limit` bytes are held and no more are to be dropped,
    // or the file ends or fails. The last read's step (Nothing: none).
    Step read_for_a_stretch(int fd, uint64_t limit, std::size_t expected) noexcept;
    static constexpr std::size_t SKIP_PIECE = std::size_t{1} << 20;
    std::unique_ptr<unsigned char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::unique_ptr<unsigned char[]> scratch_;
    uint64_t dropping_ = 0;  // bytes the skip under way has still to drop
    uint64_t skipped_ = 0;
};

FileBytes::Step FileBytes::read_some(int fd, uint64_t limit, std::size_t expected) noexcept {
    unsigned char* into;
    std::size_t room;
    if (dropping_ != 0) {
        // Bytes to drop go to a scratch piece, whatever the block holds.
        if (!scratch_) scratch_.reset(new (std::nothrow) unsigned char[SKIP_PIECE]);
        if (!scratch_) return Step::Failed;
        into = scratch_.get();
        room = dropping_ < SKIP_PIECE ? static_cast<std::size_t>(dropping_) : SKIP_PIECE;
    } else {
        if (size_ == capacity_) {
            // Sized from the file, one byte over so that the end shows at
            // once; doubled while more comes; never past the limit.
            std::size_t grown;
            if (capacity_ == 0) {
                grown = expected > 0 && expected < SIZE_MAX ? expected + 1 : 4096;
            } else {
                if (capacity_ > SIZE_MAX / 2) return Step::Failed;
                grown = capacity_ * 2;
            }
            if (grown > limit) grown = static_cast<std::size_t>(limit);
            auto* block = static_cast<unsigned char*>(std::realloc(data_.get(), grown));
            if (block == nullptr) return Step::Failed;
            (void)data_.release();
            data_.reset(block);
            capacity_ = grown;
        }
        into = data_.get() + size_;
        room = capacity_ - size_;
    }
    const ssize_t n = ::read(fd, into, room);
    if (n > 0) {
        if (dropping_ != 0) {
            dropping_ -= static_cast<uint64_t>(n);
            skipped_ += static_cast<uint64_t>(n);
        } else {
            size_ += static_cast<std::size_t>(n);
        }
        return Step::Read;
    }
    if (n == 0) return Step::End;
    return errno == EINTR || errno == EAGAIN ? Step::Nothing : Step::Failed;
}

FileBytes::Step FileBytes::read_for_a_stretch(int fd, uint64_t limit, std::size_t expected) noexcept {
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + WAIT_STRETCH;
    Step step = Step::Nothing;
    while (size_ < limit || dropping_ != 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) break;
        step = read_some(fd, limit, expected);
        if (step == Step::End || step == Step::Failed) break;
    }
    return step;
}

FileBytes::Status FileBytes::read_up_to(int fd, uint64_t limit, const Waits& waits, std::size_t expected) {
    Step step = Step::Read;
    while (size_ < limit && step != Step::End && step != Step::Failed) {
        // Whatever the file has is read at once. A regular file always has
        // bytes (or its end).
        if (readable(fd, 0)) {
            step = read_some(fd, limit, expected);
            if (step != Step::Nothing) continue;
        }
        // Nothing there: wait in a stretch, which reads what comes until it
        // has lasted WAIT_STRETCH, so that a writer a little slower than
        // this reader costs one stretch in a while rather than one a read.
        auto stretch = [&] { step = read_for_a_stretch(fd, limit, expected); };
        if (!run_stretch(waits, stretch)) return Status::Stopped;
    }
    return step == Step::Failed ? Status::Failed : Status::Done;
}

FileBytes::Status FileBytes::skip(int fd, uint64_t n, const Waits& waits) {
    // Only in stretches: however long the skip, and however fast the file
    // gives its bytes, other threads run meanwhile and the caller may stop
    // it.
    dropping_ = n;
    Step step = Step::Read;
    while (dropping_ != 0 && step != Step::End && step != Step::Failed) {
        auto stretch = [&] { step = read_for_a_stretch(fd, size_, 0); };
        if (!run_stretch(waits, stretch)) {
            dropping_ = 0;
            return Status::Stopped;
        }
    }
    dropping_ = 0;
    return step == Step::Failed ? Status::Failed : Status::Done;
}

// ---------------------------------------------------------------------------
// Waits, locks and leases

// What a wait for a file is for: its lock, or a lease on it to be given up.
enum class Awaited : uint8_t { Lock, Lease };

// What the waits of one call for a file (for leases on it to be given up,
// and for its lock) may still take: all of them together go on for
// waits.lock_bound(), and the wait that finds nothing left gives up.
class WaitAllowance {
  public:
    explicit WaitAllowance(const Waits& waits) noexcept : waits_(waits), left_(waits.lock_bound()) {}
    WaitAllowance(const WaitAllowance&) = delete;
    WaitAllowance& operator=(const WaitAllowance&) = delete;

    // The caller's waits, for a wait of the call that has no bound of its
    // own but theirs (a pipe's reader, or room in it).
    const Waits& waits() const noexcept { return waits_; }
    bool spent() const noexcept { return left_ <= clock::duration::zero(); }
    // Runs `stretch` as one stretch of a wait for `awaited` through the
    // waits, drawing the time it takes from the allowance: whether the wait
    // goes on.
    template <class Stretch>
    bool draw(Stretch& stretch, Awaited awaited) {
        waited_[static_cast<std::size_t>(awaited)] = true;
        const clock::time_point start = clock::now();
        const bool goes_on = run_stretch(waits_, stretch);
        left_ -= clock::now() - start;
        return goes_on;
    }
    // The failure of the call once the allowance is spent, found so by a
    // wait for `awaited` on the file at `path`: EAGAIN with a text naming
    // the file and what the call waited for, both where it waited for a
    // lease and for the lock.
    IoError gave_up(const std::string& path, Awaited awaited) const {
        const std::chrono::duration<double> bound = waits_.lock_bound();
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", bound.count());
        const std::string after = std::string(": gave up after waiting ") + waited + " s for its ";
        const Awaited other = awaited == Awaited::Lock ? Awaited::Lease : Awaited::Lock;
        if (waited_[static_cast<std::size_t>(other)]) {
            return IoError{EAGAIN, path + " is leased and locked" + after + "lease to be given up and its lock"};
        }
        if (awaited == Awaited::Lock) return IoError{EAGAIN, path + " is locked" + after + "lock"};
        return IoError{EAGAIN, path + " is leased" + after + "lease to be given up"};
    }

  private:
    using clock = std::chrono::steady_clock;
    const Waits& waits_;
    clock::duration left_;
    bool waited_[2] = {false, false};  // by Awaited: whether the call has waited for it
};

// A pause of less than a second.
void sleep_for(std::chrono::milliseconds pause) noexcept {
    const struct timespec t{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    ::nanosleep(&t, nullptr);
}

// Tells a wait for a file's lock when the file is closed anywhere: a lock
// ends with its description's last close, so that is when another try may
// win. An inotify watch on the open file, or none where it cannot be had
// (then the wait only pauses).
class CloseWatch {
  public:
    explicit CloseWatch(int fd) noexcept : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (watch_.get() < 0) return;
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::inotify_add_watch(watch_.get(), self, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) (void)watch_.close();
    }
    // Waits up to `pause` for a close (without a watch, the whole pause).
    void wait(std::chrono::milliseconds pause) noexcept {
        if (watch_.get() < 0) {
            sleep_for(pause);
            return;
        }
        struct pollfd closed{watch_.get(), POLLIN, 0};
        if (::poll(&closed, 1, static_cast<int>(pause.count())) <= 0) return;
        alignas(struct inotify_event) char events[4096];
        while (::read(watch_.get(), events, sizeof events) > 0) {
        }
    }

  private:
    Fd watch_;
};

// Takes a lock over the whole of an open file, a read lock (F_RDLCK) or a
// write lock (F_WRLCK), owned by its open file description: it ends when
// the description's last descriptor is closed. While another holds one that
// conflicts, the lock is tried again whenever the file is closed somewhere
// and at the latest after a pause (1 ms, doubling up to WAIT_STRETCH), each
// wait drawn from `allowance`, until it is spent; then EAGAIN with a text
// naming `path`. None when the lock is held, or when the file system has no
// such locks, where the file is used without one.
std::optional<IoError> lock_file(int fd, short type, const std::string& path, WaitAllowance& allowance) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
    std::optional<CloseWatch> closes;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return std::nullopt;
        if (!closes) {
            // Watched from before the next try, so that no close between
            // the two goes unseen.
            closes.emplace(fd);
            continue;
        }
        if (allowance.spent()) return allowance.gave_up(path, Awaited::Lock);
        auto wait = [&] { closes->wait(pause); };
        if (!allowance.draw(wait, Awaited::Lock)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

// Opens a file through `open_once` (a descriptor, or -1 with errno set),
// whose flags hold O_NONBLOCK. Such an open of a regular file under a
// lease that another holds (the file's owner, or a file server) fails with
// EWOULDBLOCK while the kernel asks the holder to give the lease up, and
// succeeds once it has: the open is then tried again after pauses (1 ms,
// doubling up to WAIT_STRETCH), each drawn from `allowance`, until it is
// spent; then it gives up as lock_file does, its text naming the lease and
// the file by `shown`. Only regular files carry leases, so anything else
// (`regular()` false) that answers EWOULDBLOCK (a busy device) fails at
// once. The open's own failure is `refusal(errno)`.
template <class OpenOnce, class Regular, class Refusal>
Outcome<Fd> open_after_lease_breaks(OpenOnce open_once, Regular regular, Refusal refusal, const std::string& shown,
                                    WaitAllowance& allowance) {
    std::chrono::milliseconds pause{1};
    for (;;) {
        const int fd = open_once();
        if (fd >= 0) return Fd(fd);
        if (errno != EWOULDBLOCK || !regular()) return refusal(errno);
        if (allowance.spent()) return allowance.gave_up(shown, Awaited::Lease);
        auto wait = [&] { sleep_for(pause); };
        if (!allowance.draw(wait, Awaited::Lease)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

// ---------------------------------------------------------------------------
// The target a save examines

// How often a save examines its path again when something is made at its
// name between its look and its rename, before it gives up; and how many
// symbolic links it follows at the path's end, as the kernel's lookups do.
constexpr int EXAMINE_ATTEMPTS = 8;
constexpr int LINKS_FOLLOWED = 40;

// A path's folder part ("." where it has none) and its last name (empty
// where the path ends with a slash).
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the folder `folder` names from `at` (O_PATH), every link on the way
// followed as a plain open follows a middle name: the kernel's protection
// of links in shared sticky folders holds for a path's last name alone, so
// the folder is opened as "FOLDER/.", where its own last name is a middle
// one.
Fd open_folder(int at, const std::string& folder) {
    return Fd(::openat(at, (folder + "/.").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Whether `st` is the file `examined`, by device and inode.
bool same_file(const struct stat& st, const struct stat& examined) noexcept {
    return st.st_dev == examined.st_dev && st.st_ino == examined.st_ino;
}

// Whether the folder `folder` lies in /proc, whose links (/proc/self/fd/N)
// lead to objects by the kernel's own means and not by their text.
bool in_proc(int folder) noexcept {
    struct statfs fs;
    return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the folder `folder` takes nothing but new names (append-only):
// it keeps every name it has, so a file there can be neither replaced nor
// removed. Read from the descriptor held, which needs no right to read the
// folder (a drop box the saver may write and search alone is asked as any
// other); false where the look fails or the file system does not tell.
bool append_only(int folder) noexcept {
    struct statx stx {};
    return ::statx(folder, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, 0, &stx) == 0 &&
           (stx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// What a save writes, as it examined it: descriptors it resolved through,
// never a path read back from the kernel. `folder` holds the folder the
// last name was met in, `name` that name there, and `object` (O_PATH, not
// following) what the name holds, for the whole save: its inode cannot pass
// to another file meanwhile, and every open of the object for writing is
// by its name in the held folder without following and is checked to reach
// it. None is held where the name holds nothing yet: the save makes a new
// file there. An object reached through a link in /proc (/proc/self/fd/N,
// /dev/stdout) has no folder: it is opened through the held descriptor's
// own link, which leads to it and nothing else while it is held.
struct Target {
    std::string path;  // the path as the caller gave it, which every message names
    Fd folder{-1};
    std::string name;
    Fd object{-1};
    struct stat examined {};  // what `object` is, as examined
    // Of the held folder: sticky, where the kernel protects what others own
    // from a creating open; taking nothing but new names.
    bool sticky = false;
    bool append_only = false;

    bool exists() const noexcept { return object.get() >= 0; }
    bool named() const noexcept { return folder.get() >= 0; }
    IoError failure(int code) const { return failure_at(path, code); }
    // A failure of a write into it: named, unless a wait was stopped.
    IoError failure(const IoError& e) const {
        return e.code == WAIT_STOPPED ? e : IoError{e.code, path + ": " + e.message};
    }
};

IoError is_a_directory(const std::string& path) { return IoError{EISDIR, path + " is a directory"}; }

// Examines what the walk met: `object` (its `st`) held, by `name` in
// `folder`, or with no folder where a link in /proc led to it, or nothing
// by `name`. Folders and sockets are refused.
Progress<Target> examine_object(Target t) {
    if (t.named()) {
        struct stat folder;
        if (::fstat(t.folder.get(), &folder) != 0) return t.failure(errno);
        t.sticky = (folder.st_mode & S_ISVTX) != 0;
        t.append_only = append_only(t.folder.get());
    }
    if (!t.exists()) return t;
    switch (t.examined.st_mode & S_IFMT) {
        case S_IFDIR:
            return is_a_directory(t.path);
        case S_IFSOCK:
            return IoError{ENXIO, t.path + " is a socket"};
        default:
            return t;
    }
}

// What the kernel reaches by the whole path as given, resolved as a plain
// open resolves it (O_PATH, following links): the object, with what it is
// in `st`; none where the path names nothing (ENOENT); or the failure, of
// the path (a link it will not follow, too many links along it, a name too
// long, a folder it may not search) or of the system.
Outcome<Fd> kernel_reaches(const Target& t, struct stat& st) {
    Fd reached(::open(t.path.c_str(), O_PATH | O_CLOEXEC));
    if (reached.get() < 0 ? errno != ENOENT : ::fstat(reached.get(), &st) != 0) return t.failure(errno);
    return reached;
}

// Examines `path` for a save, in three steps:
// - the folder: the kernel resolves the path's folder part, every link in
//   it followed as a plain open follows a middle name, and it is held;
// - the links: the last name is met in the held folder without following;
//   a symbolic link there is first followed by the kernel from the held
//   folder, which judges it as the walk meets it (its protection of links
//   in shared sticky folders, its count), then by hand, its text read from
//   the held link, into the next held folder, LINKS_FOLLOWED at most; what
//   a link in /proc leads to is what the kernel reaches by the path, with
//   nothing of the save's open (its own descriptors would stand in the
//   kernel's table);
// - the object: what the last name holds, or nothing.
// The kernel's resolution of the whole path (kernel_reaches) comes after
// the walk in time (once the walk has ended or failed) and first in
// precedence: what the kernel refuses, the save refuses with its error,
// whatever the walk met; the walk's own failure is the save's only where
// the kernel resolves the path without one. So a link the kernel refused
// as the walk met it refuses the save, even where by the time the whole
// path is resolved the name holds another link, one the kernel follows.
// Where the walk followed links by hand, it must end at the object the
// kernel reached, or at nothing where that found nothing, else the path
// changed between the two and is examined again. A walk that followed none
// is the kernel's own resolution in two steps, the folder and the name in
// it: a difference between the two is a name that changed between them,
// and the opens by that name are judged as they meet it.
// A path that ends in a slash names a folder, as a plain creating open
// takes it, once the kernel has resolved its folder part.
Progress<Target> examine(const std::string& path) {
    Target t;
    t.path = path;
    if (path.empty()) return t.failure(ENOENT);
    if (path.back() == '/') {
        // The name is a folder's, whatever it holds; only the folder part
        // is looked up.
        if (path.size() >= PATH_MAX) return t.failure(ENAMETOOLONG);
        const std::size_t last = path.find_last_not_of('/');
        if (last != std::string::npos && open_folder(AT_FDCWD, directory_of(path.substr(0, last + 1))).get() < 0) {
            return t.failure(errno);
        }
        return is_a_directory(path);
    }
    struct stat reached_st {};
    // A failure of the walk, where the kernel finds none in the path.
    auto walk_failed = [&](int code) -> Progress<Target> {
        (void)t.object.close();
        (void)t.folder.close();
        Outcome<Fd> reached = kernel_reaches(t, reached_st);
        if (IoError* e = std::get_if<IoError>(&reached)) return std::move(*e);
        return t.failure(code);
    };
    t.folder = open_folder(AT_FDCWD, directory_of(path));
    if (!t.named()) return walk_failed(errno);
    t.name = name_of(path);
    bool followed = false;  // whether the walk followed a link by hand
    for (int links = 0;; ++links) {
        if (t.name.empty()) return is_a_directory(path);
        t.object = Fd(::openat(t.folder.get(), t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!t.exists() && errno != ENOENT) return walk_failed(errno);
        if (!t.exists()) break;
        if (::fstat(t.object.get(), &t.examined) != 0) return walk_failed(errno);
        if (!S_ISLNK(t.examined.st_mode)) break;
        if (links == LINKS_FOLLOWED) return walk_failed(ELOOP);
        if (in_proc(t.folder.get())) {
            (void)t.object.close();
            (void)t.folder.close();
            t.name.clear();
            Outcome<Fd> reached = kernel_reaches(t, t.examined);
            if (IoError* e = std::get_if<IoError>(&reached)) return std::move(*e);
            t.object = std::move(std::get<Fd>(reached));
            if (!t.exists()) return t.failure(ENOENT);
            return examine_object(std::move(t));
        }
        if (Fd(::openat(t.folder.get(), t.name.c_str(), O_PATH | O_CLOEXEC)).get() < 0 && errno != ENOENT) {
            return walk_failed(errno);
        }
        char to[PATH_MAX];
        const ssize_t n = ::readlinkat(t.object.get(), "", to, sizeof to);
        if (n < 0) return walk_failed(errno);
        if (n == 0) return walk_failed(ENOENT);
        if (static_cast<std::size_t>(n) == sizeof to) return walk_failed(ENAMETOOLONG);
        const std::string link(to, static_cast<std::size_t>(n));
        Fd next = open_folder(t.folder.get(), directory_of(link));
        if (next.get() < 0) return walk_failed(errno);
        t.folder = std::move(next);
        t.name = name_of(link);
        followed = true;
    }
    Outcome<Fd> reached = kernel_reaches(t, reached_st);
    if (IoError* e = std::get_if<IoError>(&reached)) return std::move(*e);
    const bool kernel_found = std::get<Fd>(reached).get() >= 0;
    if (followed && (kernel_found != t.exists() || (kernel_found && !same_file(reached_st, t.examined)))) {
        return GoOn::ExamineAgain;
    }
    return examine_object(std::move(t));
}

// The refusals of a save whose path no longer reaches the object it holds:
// its name now holds something other than a regular file (a link, a
// pipe), or another file, or nothing.
IoError not_a_regular_file(const std::string& path) { return IoError{EINVAL, path + " is no longer a regular file"}; }
IoError not_the_file_examined(const std::string& path) {
    return IoError{EINVAL, path + " is no longer the file the save examined"};
}

// Whether a lookup's failure says that what the path names changed (a name
// gone, a link, folder or other object met where there was none), rather
// than that the system failed the lookup itself (no descriptors, no
// memory, a failing disk).
bool shows_a_change(int code) noexcept {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EISDIR:
        case ENXIO:
        case EACCES:
        case EPERM:
        case ESTALE:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

// What the name in the held folder holds now: the object held, another
// regular file, or something else (nothing, a link, a pipe, a device, a
// folder; or the look failed).
enum class AtName : uint8_t { Object, AnotherFile, SomethingElse };

AtName at_name(const Target& t) noexcept {
    struct stat now;
    if (::fstatat(t.folder.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return AtName::SomethingElse;
    if (same_file(now, t.examined)) return AtName::Object;
    return S_ISREG(now.st_mode) ? AtName::AnotherFile : AtName::SomethingElse;
}

// Whether the path still reaches the object the save holds: its name in
// the held folder holds it, and the path met again the same way reaches it
// in the same folder. None; the refusal; or the system's failure to look.
Failure path_still_reaches(const Target& t) {
    if (t.named()) {
        struct stat now;
        if (::fstatat(t.folder.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            return shows_a_change(errno) ? not_the_file_examined(t.path) : t.failure(errno);
        }
        if (S_ISREG(t.examined.st_mode) && !S_ISREG(now.st_mode)) return not_a_regular_file(t.path);
        if (!same_file(now, t.examined)) return not_the_file_examined(t.path);
    }
    Progress<Target> again = examine(t.path);
    if (const IoError* e = std::get_if<IoError>(&again)) {
        if (!shows_a_change(e->code)) return *e;
    }
    const Target* a = std::get_if<Target>(&again);
    if (a == nullptr || !a->exists() || !same_file(a->examined, t.examined) || a->named() != t.named()) {
        return not_the_file_examined(t.path);
    }
    if (t.named()) {
        struct stat was, now;
        if (::fstat(t.folder.get(), &was) != 0 || ::fstat(a->folder.get(), &now) != 0) return t.failure(errno);
        if (!same_file(now, was)) return not_the_file_examined(t.path);
    }
    return std::nullopt;
}

// How a save uses the object it holds once it has it open for writing.
enum class Use : uint8_t {
    Probe,    // only to learn that it may be written, and what it is
    Write,    // a pipe or a device, written as it is
    Rewrite,  // a regular file rewritten in place under its write lock
};

// The filesystem user id of the calling thread, which owns what its opens
// make: read without changing it, as setfsuid answers an id it refuses
// ((uid_t)-1) with the one in force.
uid_t filesystem_uid() noexcept { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// An open of the held object by its name made a file where the name had
// emptied: in a sticky folder the open creates, as a plain open does, and
// what it makes is the saver's own (its filesystem user id's), empty, with
// no permission bits. A file of any other look is not taken for it: a
// saver that passes over permission bits (the superuser) opens another's
// file, or one of its own holding bytes or with permission bits, as it
// finds it. Such a file is removed where the name still holds it. On a file
// system that does not give a new file to its maker (NFS with root
// squashing gives the superuser's to nobody) the file made is not known for
// the saver's, and stays.
void remove_if_made(const Target& t, const struct stat& met) noexcept {
    if (!t.sticky || !S_ISREG(met.st_mode) || (met.st_mode & 07777) != 0 || met.st_size != 0 ||
        met.st_uid != filesystem_uid()) {
        return;
    }
    struct stat now;
    if (::fstatat(t.folder.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, met)) {
        ::unlinkat(t.folder.get(), t.name.c_str(), 0);
    }
}

// Whether an open by the name that failed with `code` met something passing
// there (nothing, a symbolic link, a folder, a socket or a pipe no one
// reads) rather than being refused by what it opened.
bool met_a_passing_change(int code, const Target& t) noexcept {
    switch (code) {
        case ENOENT:
        case ELOOP:
        case EISDIR:
        case ENOTDIR:
            return true;
        case ENXIO:
            return S_ISREG(t.examined.st_mode);
        default:
            return false;
    }
}

// How a save goes on once its open by the name met something else there:
// refused where the path no longer reaches the object held, else, the name
// holding it again, examined again.
template <class T>
Progress<T> after_a_change(const Target& t) {
    if (Failure gone = path_still_reaches(t)) return std::move(*gone);
    return GoOn::ExamineAgain;
}

// One open of the held object for writing: without blocking, truncating
// anything, or making a terminal the controlling one; by its name in the
// held folder without following, or through the held descriptor's link
// where it has no folder; a lease's break is waited for. In a sticky folder
// the open carries O_CREAT, as a plain open does, so that the kernel itself
// judges it by its protections of what others own there
// (fs.protected_regular, fs.protected_fifos, and its rule for other
// objects), with the ids it holds.
Outcome<Fd> open_once_held(const Target& t, WaitAllowance& allowance) {
    constexpr int FLAGS = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    auto open_once = [&] {
        if (!t.named()) return ::open(link_of(t.object.get()).c_str(), FLAGS);
        return ::openat(t.folder.get(), t.name.c_str(), FLAGS | O_NOFOLLOW | (t.sticky ? O_CREAT : 0), 0);
    };
    auto leased_kind = [&] { return S_ISREG(t.examined.st_mode); };
    auto refusal = [&](int code) { return t.failure(code); };
    return open_after_lease_breaks(open_once, leased_kind, refusal, t.path, allowance);
}

// Opens the object the save holds for writing (open_once_held), for `use`,
// and confirms that the path still reaches it: every writer's one way to
// its object.
//
// A name seen to hold something other than the object or another regular
// file is not opened: a pipe put there would show its reader a writer come
// and go, and the open of a regular file changes nothing (it is judged by
// what it meets). Where the open is refused, the refusal is the save's;
// where it meets nothing or something passing (met_a_passing_change), or
// another object (a file it made is removed), the path is looked at: once
// it no longer reaches the object, the save is refused; where the name
// holds it again, the path is examined again. In a sticky folder the
// kernel refuses a creating open of another's link or device at the name
// (EACCES) before it would say what it is: there a refusal is the save's
// only where the name holds a regular file, the object itself only once
// its opens were refused REFUSED_OPENS times over.
//
// A FIFO with no reader yet (ENXIO) is opened again after pauses (1 ms,
// doubling up to WAIT_STRETCH) run through the caller's waits, with no
// bound but theirs; after each the path must still reach it.
//
// Once it is open, but for a probe, the path must still reach it; a
// regular file to rewrite is then locked (lock_file) and the path must
// still reach it with the lock held.
Progress<Fd> open_held(const Target& t, WaitAllowance& allowance, Use use) {
    constexpr int REFUSED_OPENS = 8;
    std::chrono::milliseconds pause{1};
    for (int refused = 1;;) {
        if (t.named() && at_name(t) == AtName::SomethingElse) return after_a_change<Fd>(t);
        Outcome<Fd> opened = open_once_held(t, allowance);
        if (IoError* e = std::get_if<IoError>(&opened)) {
            if (e->code == ENXIO && S_ISFIFO(t.examined.st_mode)) {
                auto wait = [&] { sleep_for(pause); };
                if (!run_stretch(allowance.waits(), wait)) return wait_stopped();
                pause = std::min(pause * 2, WAIT_STRETCH);
                if (Failure gone = path_still_reaches(t)) return std::move(*gone);
                continue;
            }
            if (!t.named()) return std::move(*e);
            if (met_a_passing_change(e->code, t)) {
                if (at_name(t) == AtName::Object) return GoOn::ExamineAgain;
                return after_a_change<Fd>(t);
            }
            if (t.sticky && e->code == EACCES) {
                const AtName now = at_name(t);
                if (now == AtName::SomethingElse) return after_a_change<Fd>(t);
                if (now == AtName::Object && refused++ < REFUSED_OPENS) continue;
            }
            return std::move(*e);
        }
        Fd& fd = std::get<Fd>(opened);
        struct stat met;
        if (::fstat(fd.get(), &met) != 0) return t.failure(errno);
        if (!same_file(met, t.examined)) {
            if (!t.named()) return not_the_file_examined(t.path);
            remove_if_made(t, met);
            return after_a_change<Fd>(t);
        }
        if (use == Use::Probe) return std::move(fd);
        if (Failure gone = path_still_reaches(t)) return std::move(*gone);
        if (use == Use::Write) return std::move(fd);
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return t.failure(errno);
        if (Failure not_had = lock_file(fd.get(), F_WRLCK, t.path, allowance)) return std::move(*not_had);
        if (Failure gone = path_still_reaches(t)) return std::move(*gone);
        return std::move(fd);
    }
}

// How a step that gave no value goes on, as a step of another kind.
template <class T, class U>
Progress<T> goes_on_as(Progress<U>&& step) {
    if (const GoOn* go_on = std::get_if<GoOn>(&step)) return *go_on;
    return std::move(std::get<IoError>(step));
}

// ---------------------------------------------------------------------------
// The writers

// Writes the image into `fd` through an FdSink: its length, or the failure
// named as the target's.
Outcome<uint64_t> write_image(const HalvernBlobMap& map, const Target& t, int fd, const Waits& waits) {
    FdSink sink(fd, waits);
    const std::optional<uint64_t> total = map.save_to_writer(sink);
    if (!total || !sink.flush()) return t.failure(sink.failure());
    return *total;
}

// Writes all `size` bytes at `at`, under the rules of FdSink: none, or the
// failure named as the target's.
Failure write_at(const Target& t, int fd, const void* data, std::size_t size, uint64_t at) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size != 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return t.failure(errno);
        }
        if (n == 0) return t.failure(EIO);
        p += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Reserves the blocks of the file's first `total` bytes, growing it to that
// length when it is shorter: none, or the failure named as the target's.
// Nothing is written: the old bytes stay as they are, and a reservation
// that fails part-way has the file's old length put back. A file system
// that cannot reserve refuses (EOPNOTSUPP).
Failure reserve(const Target& t, int fd, uint64_t old_length, uint64_t total) {
    // Called directly: the C library's fallback for file systems without
    // it writes into the file.
    while (::fallocate(fd, 0, 0, static_cast<off_t>(total)) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        if (total > old_length) (void)::ftruncate(fd, static_cast<off_t>(old_length));
        return t.failure(code);
    }
    return std::nullopt;
}

// Whether the process's file size limit lets a file be `length` bytes
// long. The reservation meets the limit only where the file grows, while a
// write past it fails wherever it lies.
bool within_size_limit(uint64_t length) noexcept {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || length <= limit.rlim_cur;
}

// Whether the open file `fd`, `length` bytes long, refuses to be rewritten
// as an image `total` bytes long by its seals (a memfd's): sealed against
// writing; against shrinking while it holds anything, as a plain
// truncating open is refused; against growing where the image is longer.
bool seals_refuse_rewrite(int fd, uint64_t length, uint64_t total) noexcept {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0) return false;
    return (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0 || ((seals & F_SEAL_SHRINK) != 0 && length != 0) ||
           ((seals & F_SEAL_GROW) != 0 && total > length);
}

// The characters of a temporary file's random part: letters, digits, '-'
// and '_', none that a shell or a path treats apart.
constexpr char TEMPORARY_NAME_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
static_assert(sizeof(TEMPORARY_NAME_CHARACTERS) == 65, "64 characters: six random bits pick one");

// Makes a rename into the folder `folder` durable; a folder that cannot be
// read (and so synced) still holds the complete file.
void sync_folder(int folder) noexcept {
    const Fd synced(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (synced.get() >= 0) ::fsync(synced.get());
}

// A new file in the target's folder under a name no other process can
// guess (".halvern-", twelve random characters, ".tmp"), which holds an
// image until it is renamed to the target's name; its name is removed
// unless a rename took it, and a removal that fails is reported
// (settled()).
class TemporaryFile {
  public:
    // Makes the file, with `mode` before the file-creation mask.
    static Outcome<TemporaryFile> create(const Target& t, mode_t mode) {
        constexpr int ATTEMPTS = 100;
        TemporaryFile file(t);
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            unsigned char random[12];
            os_random::fill(random, sizeof random);
            std::string name = ".halvern-";
            for (const unsigned char r : random) name += TEMPORARY_NAME_CHARACTERS[r & 63];
            name += ".tmp";
            file.fd_ = Fd(::openat(t.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (file.fd_.get() >= 0) {
                file.name_ = std::move(name);
                return file;
            }
            if (errno != EEXIST) return t.failure(errno);
        }
        return t.failure(EEXIST);
    }
    TemporaryFile(TemporaryFile&& other) noexcept
        : target_(other.target_), fd_(std::move(other.fd_)), name_(std::move(other.name_)) {
        other.name_.clear();
    }
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) ::unlinkat(dir(), name_.c_str(), 0);
    }

    int fd() const noexcept { return fd_.get(); }
    // Writes the image, syncs and closes the file: the image length, or the
    // failure named as the target's.
    Outcome<uint64_t> write(const HalvernBlobMap& map, const Waits& waits) {
        Outcome<uint64_t> r = write_image(map, target_, fd_.get(), waits);
        if (std::holds_alternative<IoError>(r)) return r;
        if (::fsync(fd_.get()) != 0) return target_.failure(errno);
        if (const int code = fd_.close()) return target_.failure(code);
        return r;
    }
    // Renames the file over the target's name: 0 or the errno value.
    int replace_name() noexcept { return took(::renameat(dir(), name_.c_str(), dir(), target_.name.c_str())); }
    // Renames the file to the target's name where that holds nothing, EEXIST
    // where it holds something: 0 or the errno value.
    int take_free_name() noexcept {
        if (::renameat2(dir(), name_.c_str(), dir(), target_.name.c_str(), RENAME_NOREPLACE) == 0) return took(0);
        const int code = errno;
        if (code != EINVAL && code != ENOSYS) return code;
        // A file system without such renames: a second name, which fails
        // where something is there (the temporary name is then removed as
        // ever); one without second names either takes a plain rename.
        if (::linkat(dir(), name_.c_str(), dir(), target_.name.c_str(), 0) == 0) return 0;
        if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        return replace_name();
    }
    // How a writer that made this file ends: where its temporary name is
    // still there once the writer went another way than to its end, the
    // name is removed, and a removal that fails fails the save, its text
    // saying that the file was left.
    Progress<uint64_t> settled(Progress<uint64_t> outcome) {
        if (name_.empty() || std::holds_alternative<uint64_t>(outcome)) return outcome;
        if (::unlinkat(dir(), name_.c_str(), 0) == 0 || errno == ENOENT) {
            name_.clear();
            return outcome;
        }
        const int code = errno;
        const std::string left =
            "the temporary file " + std::exchange(name_, {}) + " beside it could not be removed: " + os_text(code);
        if (const IoError* e = std::get_if<IoError>(&outcome)) return IoError{e->code, e->message + " (" + left + ")"};
        return IoError{code, target_.path + ": " + left};
    }

  private:
    explicit TemporaryFile(const Target& t) noexcept : target_(t) {}
    int dir() const noexcept { return target_.folder.get(); }
    // The outcome of a rename: once it is made, the name is the target's.
    int took(int rc) noexcept {
        if (rc != 0) return errno;
        name_.clear();
        return 0;
    }

    const Target& target_;
    Fd fd_{-1};
    std::string name_;
};

// The extended attribute that holds a file's access ACL: entries for the
// owner, the owning group and others, which the mode bits mirror, and for
// named users and groups, bounded by a mask that the group bits then mirror.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
static_assert(ENOTSUP == EOPNOTSUPP, "one errno value tells a file system without ACLs");

// The access ACL of the open file `fd`, as the file system stores it: its
// bytes, none (empty) where the file has only its mode bits or the file
// system keeps no ACLs, or no value when it cannot be read.
std::optional<std::vector<char>> access_acl(int fd) {
    // No extended attribute is longer than XATTR_SIZE_MAX, so one read of
    // that size takes the whole ACL.
    std::vector<char> acl(XATTR_SIZE_MAX);
    const ssize_t size = ::fgetxattr(fd, ACCESS_ACL, acl.data(), acl.size());
    if (size < 0) {
        if (errno != ENODATA && errno != ENOTSUP) return std::nullopt;
        acl.clear();
    } else {
        acl.resize(static_cast<std::size_t>(size));
    }
    return acl;
}

// Gives the new file `fd` the access ACL `acl` of the file it replaces, or
// where that file has none, takes away the one the folder's default ACL
// gave the new file. True when the two files' ACLs are now alike.
bool carry_access_acl(int fd, const std::vector<char>& acl) noexcept {
    if (acl.empty()) return ::fremovexattr(fd, ACCESS_ACL) == 0 || errno == ENODATA || errno == ENOTSUP;
    return ::fsetxattr(fd, ACCESS_ACL, acl.data(), acl.size(), 0) == 0;
}

// Gives the new file `fd`, which only its owner can open, the owner, group,
// ACL (`acl`, read before the new file was made) and permission bits of the
// file `old` it replaces, as far as the process may set them, and never
// access that the old file denied:
// - owner and group first, so that the bits and ACL entries of the owner
//   and the owning group reach no one else in between; where the process
//   may set only the group, the new file stays the saver's;
// - without the old group the new file has the saver's group, which gets
//   no group bits, and `other` no more than the old group had, as the old
//   group's members now count as others;
// - the ACL before the bits, so that an ACL's mask, which the group bits
//   then stand for, is never taken for the owning group's bits. Where the
//   two files' ACLs cannot be made alike (the old one cannot be read, or
//   the new file refuses it), or the old group:: entry would go to another
//   group, the new file keeps the owner's bits alone;
// - never a set-ID or sticky bit.
// Each step is best effort: one the process may not take leaves the file
// with less access, never more.
void carry_access(int fd, const struct stat& old, const std::optional<std::vector<char>>& acl) noexcept {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    struct stat now;
    const bool same_group = ::fstat(fd, &now) == 0 && now.st_gid == old.st_gid;
    mode_t mode = old.st_mode & 0777;
    if (!acl || (!acl->empty() && !same_group) || !carry_access_acl(fd, *acl)) {
        mode &= 0700;
    } else if (!same_group) {
        mode = (mode & 0700) | (mode & (mode >> 3) & 0007);
    }
    (void)::fchmod(fd, mode);
}

// The writers of an image file, one per way of writing a target, each
// given the target as examine() found it; save_target picks one.
//
// save_as_new: a name that holds nothing yet (at the path's end, or where
// its last symbolic link leads). The image goes into a temporary file in
// the held folder, synced, then renamed to the name without replacing
// anything: where something is there by then, the path is examined again.
// The file gets 0666 before the file-creation mask.
//
// save_new_by_name: a name that holds nothing yet in a folder that takes
// nothing but new names, where a temporary file could be neither renamed
// nor removed. The file is made by the name itself (where something is
// there by then, the path is examined again), with 0666 before the
// file-creation mask, and rewritten as in place.
//
// save_straight: a target with nothing to keep, a device or a pipe: the
// image is written into the object held and nothing else, once the path is
// seen still to reach it. It is written without blocking, and waited for,
// through `waits` and without a bound, only while it is a pipe no one
// reads or it is full.
//
// save_by_replacing: a regular file with a name. The image goes into a
// temporary file in the held folder, synced, then renamed over the name: a
// reader sees the old image or the new one, and a failure leaves the old
// file as it was. The new file is readable by its owner alone until it has
// the old file's owner and group, then its ACL and permission bits, as far
// as the process may set them and never granting access the old file
// denied (carry_access). A folder that takes no new file, or refuses the
// rename (a sticky folder, a file mounted over), keeps the file from being
// replaced: it is written in place.
//
// save_in_place: a regular file that cannot be replaced (its folder takes
// nothing but new names, or refused), or that has no folder (reached
// through a link in /proc). It is opened for rewriting (open_held), so that
// the path is seen to reach it before it is locked and again before it is
// written: its owner may have put a pipe, a symbolic link or another file
// under its name meanwhile. Then rewrite().
//
// Every regular file is first opened for writing as a plain open would
// (probe): that refuses what the save may not write, gives the owner,
// group, mode and ACL a replacement carries, and, closed at once, ends the
// process's own process-owned locks on the file, whichever way it is then
// written.

// Rewrites the regular file `fd` (locked against loads) as the image: a
// file size limit below the image's length, seals that refuse it, and a
// disk without room for it fail the save before a byte changes. Then the
// header is made invalid and synced, the rest written, the file cut to the
// image's length and synced, and the header written last, so that a write
// that stops part-way leaves a file every load refuses, never one that
// mixes two images.
Progress<uint64_t> rewrite(const HalvernBlobMap& map, const Target& t, Fd fd, const Waits& waits) {
    // The length as it is once the lock is held.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return t.failure(errno);
    const uint64_t total = map.image_length();
    const auto length = static_cast<uint64_t>(st.st_size);
    if (!within_size_limit(total)) return t.failure(EFBIG);
    if (seals_refuse_rewrite(fd.get(), length, total)) return t.failure(EPERM);
    if (Failure e = reserve(t, fd.get(), length, total)) return std::move(*e);

    if (Failure e = write_at(t, fd.get(), NO_IMAGE_HEADER, IMAGE_HEADER_BYTES, 0)) return std::move(*e);
    if (::fdatasync(fd.get()) != 0) return t.failure(errno);
    HeaderLastSink sink(fd.get(), waits);
    if (!map.save_to_writer(sink) || !sink.flush()) return t.failure(sink.failure());
    if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return t.failure(errno);
    if (::fdatasync(fd.get()) != 0) return t.failure(errno);
    if (Failure e = write_at(t, fd.get(), sink.header(), IMAGE_HEADER_BYTES, 0)) return std::move(*e);
    if (::fsync(fd.get()) != 0) return t.failure(errno);
    if (const int code = fd.close()) return t.failure(code);
    return total;
}

Progress<uint64_t> save_as_new(const HalvernBlobMap& map, const Target& t, const Waits& waits) {
    Outcome<TemporaryFile> made = TemporaryFile::create(t, 0666);
    if (IoError* e = std::get_if<IoError>(&made)) return std::move(*e);
    TemporaryFile& file = std::get<TemporaryFile>(made);
    auto saved = [&]() -> Progress<uint64_t> {
        Outcome<uint64_t> written = file.write(map, waits);
        if (IoError* e = std::get_if<IoError>(&written)) return std::move(*e);
        const int code = file.take_free_name();
        if (code == EEXIST) return GoOn::ExamineAgain;
        if (code != 0) return t.failure(code);
        sync_folder(t.folder.get());
        return std::get<uint64_t>(written);
    };
    return file.settled(saved());
}

Progress<uint64_t> save_new_by_name(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    Fd fd(::openat(t.folder.get(), t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return errno == EEXIST ? Progress<uint64_t>(GoOn::ExamineAgain) : t.failure(errno);
    if (Failure not_had = lock_file(fd.get(), F_WRLCK, t.path, allowance)) return std::move(*not_had);
    return rewrite(map, t, std::move(fd), allowance.waits());
}

Progress<uint64_t> save_straight(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    Progress<Fd> opened = open_held(t, allowance, Use::Write);
    Fd* fd = std::get_if<Fd>(&opened);
    if (fd == nullptr) return goes_on_as<uint64_t>(std::move(opened));
    Outcome<uint64_t> written = write_image(map, t, fd->get(), allowance.waits());
    if (IoError* e = std::get_if<IoError>(&written)) return std::move(*e);
    if (const int code = fd->close()) return t.failure(code);
    return std::get<uint64_t>(written);
}

// What the probe of a regular file found: the file as its open saw it, and
// its ACL.
struct Probed {
    struct stat st;
    std::optional<std::vector<char>> acl;
};

Progress<Probed> probe(const Target& t, WaitAllowance& allowance) {
    Progress<Fd> opened = open_held(t, allowance, Use::Probe);
    const Fd* fd = std::get_if<Fd>(&opened);
    if (fd == nullptr) return goes_on_as<Probed>(std::move(opened));
    Probed found{};
    if (::fstat(fd->get(), &found.st) != 0) return t.failure(errno);
    found.acl = access_acl(fd->get());
    return found;
}

Progress<uint64_t> save_by_replacing(const HalvernBlobMap& map, const Target& t, const Probed& old,
                                     const Waits& waits) {
    Outcome<TemporaryFile> made = TemporaryFile::create(t, 0600);
    if (IoError* e = std::get_if<IoError>(&made)) {
        if (e->code == EACCES || e->code == EPERM) return GoOn::KeepInPlace;
        return std::move(*e);
    }
    TemporaryFile& file = std::get<TemporaryFile>(made);
    auto saved = [&]() -> Progress<uint64_t> {
        carry_access(file.fd(), old.st, old.acl);
        Outcome<uint64_t> written = file.write(map, waits);
        if (IoError* e = std::get_if<IoError>(&written)) return std::move(*e);
        const int code = file.replace_name();
        if (code == EPERM || code == EACCES || code == EBUSY) return GoOn::KeepInPlace;
        if (code != 0) return t.failure(code);
        sync_folder(t.folder.get());
        return std::get<uint64_t>(written);
    };
    return file.settled(saved());
}

Progress<uint64_t> save_in_place(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    Progress<Fd> opened = open_held(t, allowance, Use::Rewrite);
    Fd* fd = std::get_if<Fd>(&opened);
    if (fd == nullptr) return goes_on_as<uint64_t>(std::move(opened));
    return rewrite(map, t, std::move(*fd), allowance.waits());
}

// How a target is written, by what examine() found.
enum class Writer : uint8_t { AsNew, NewByName, Straight, ByReplacing, InPlace };

Writer writer_for(const Target& t) noexcept {
    if (!t.exists()) return t.append_only ? Writer::NewByName : Writer::AsNew;
    if (!S_ISREG(t.examined.st_mode)) return Writer::Straight;
    return t.named() && !t.append_only ? Writer::ByReplacing : Writer::InPlace;
}

Progress<uint64_t> save_target(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    const Writer writer = writer_for(t);
    switch (writer) {
        case Writer::AsNew:
            return save_as_new(map, t, allowance.waits());
        case Writer::NewByName:
            return save_new_by_name(map, t, allowance);
        case Writer::Straight:
            return save_straight(map, t, allowance);
        case Writer::ByReplacing:
        case Writer::InPlace:
            break;
    }
    Progress<Probed> probed = probe(t, allowance);
    const Probed* found = std::get_if<Probed>(&probed);
    if (found == nullptr) return goes_on_as<uint64_t>(std::move(probed));
    if (writer == Writer::ByReplacing) {
        Progress<uint64_t> replaced = save_by_replacing(map, t, *found, allowance.waits());
        const GoOn* go_on = std::get_if<GoOn>(&replaced);
        if (go_on == nullptr || *go_on != GoOn::KeepInPlace) return replaced;
    }
    return save_in_place(map, t, allowance);
}

// How a path with a NUL byte, which no system call takes, is shown: each
// NUL as "\0".
std::string shown_with_nul(std::string_view path) {
    std::string shown;
    for (const char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

std::variant<uint64_t, IoError> save_image_file(const HalvernBlobMap& map, std::string_view path_view,
                                                const Waits& waits) {
    try {
        if (has_nul(path_view)) return IoError{EINVAL, shown_with_nul(path_view) + ": " + NUL_IN_NAME};
        const std::string path(path_view);
        WaitAllowance allowance(waits);
        for (int attempt = 0; attempt < EXAMINE_ATTEMPTS; ++attempt) {
            Progress<Target> examined = examine(path);
            if (IoError* e = std::get_if<IoError>(&examined)) return std::move(*e);
            const Target* t = std::get_if<Target>(&examined);
            if (t == nullptr) continue;  // GoOn::ExamineAgain: the path changed as it was examined
            Progress<uint64_t> saved = save_target(map, *t, allowance);
            if (IoError* e = std::get_if<IoError>(&saved)) return std::move(*e);
            if (const uint64_t* total = std::get_if<uint64_t>(&saved)) return *total;
            // GoOn::ExamineAgain: the name changed under the save.
        }
        return IoError{EAGAIN, path + " kept changing while the save examined it"};
    } catch (const std::bad_alloc&) {
        return os_error(ENOMEM);
    }
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Opens a file to read an image from, and fills `st`: the descriptor, or
// none where it cannot be opened (a directory among them), or the failure
// of a wait. Opened without blocking, so that a pipe with no writer yet is
// opened at once and waited for as its reads are: a read waits for the
// file to be readable first, and a pipe is readable once a writer has
// written or gone. A write lease's break is waited for, drawing on
// `allowance`.
Outcome<std::optional<Fd>> open_image(std::string_view path_view, WaitAllowance& allowance, struct stat& st) {
    if (has_nul(path_view)) return std::nullopt;
    const std::string path(path_view);
    auto open_once = [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); };
    auto regular = [&] {
        struct stat now;
        return ::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode);
    };
    bool refused = false;
    auto refusal = [&](int code) {
        refused = true;
        return os_error(code);
    };
    Outcome<Fd> opened = open_after_lease_breaks(open_once, regular, refusal, path, allowance);
    if (IoError* e = std::get_if<IoError>(&opened)) {
        if (refused) return std::nullopt;
        return std::move(*e);
    }
    Fd& fd = std::get<Fd>(opened);
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return std::optional<Fd>(std::move(fd));
}

// The parts of an image that a stream gave, held one after another in
// `kept`: reads inside one part are answered from there, any other read
// fails.
class KeptParts final : public ImageSource {
  public:
    KeptParts(Bytes kept, const ImageReadPlan& plan) noexcept : kept_(kept), plan_(plan) {}
    uint64_t length() const noexcept override { return plan_.length; }
    bool read(uint64_t at, void* dst, std::size_t n) noexcept override {
        uint64_t from = 0;  // where the part lies in `kept`
        for (std::size_t i = 0; i < plan_.count; ++i) {
            const ImagePart& p = plan_.part[i];
            if (at >= p.at && at - p.at <= p.length && n <= p.length - (at - p.at)) {
                if (n != 0) std::memcpy(dst, kept_.data() + from + (at - p.at), n);
                return true;
            }
            from += p.length;
        }
        return false;
    }

  private:
    Bytes kept_;
    const ImageReadPlan& plan_;
};

// Loads from a file whose length shows only as it is read: the header,
// whose tests that need no length run at once, then the rest up to the
// length the header gives the image, of which only the parts the load may
// read are kept; the bytes between them are read and dropped. The answer
// waits for the image's last byte, so that it is the one the same bytes
// give from a file (a stream that ends short is refused as a truncated
// image is, even where its chunks claim more than the cap). A stream thus
// makes its load keep no more than the cap with 24 bytes a chunk, the
// entries it delivers and a skip's piece, and beside them the map built
// from them; /dev/zero, a header.
FileLoad load_stream(int fd, uint64_t max_capacity, const Waits& waits) {
    FileBytes bytes;
    auto failure = [](FileBytes::Status status) -> std::optional<FileLoad> {
        switch (status) {
            case FileBytes::Status::Done:
                return std::nullopt;
            case FileBytes::Status::Failed:
                return FileLoad(corrupted());
            case FileBytes::Status::Stopped:
                break;
        }
        return FileLoad(wait_stopped());
    };
    if (std::optional<FileLoad> failed = failure(bytes.read_up_to(fd, IMAGE_HEADER_BYTES, waits))) {
        return std::move(*failed);
    }
    if (bytes.bytes().size() < IMAGE_HEADER_BYTES) return corrupted();
    const Result<ImageReadPlan> planned = plan_image_read(bytes.bytes(), max_capacity);
    if (!planned.ok()) return planned.error();
    const ImageReadPlan& plan = planned.value();
    // How far into the image the stream has been read.
    auto position = [&] { return bytes.bytes().size() + bytes.skipped(); };
    auto skip_to = [&](uint64_t at) { return failure(bytes.skip(fd, at - position(), waits)); };
    for (std::size_t i = 0; i < plan.count; ++i) {
        const ImagePart& p = plan.part[i];
        if (p.at > position()) {
            if (std::optional<FileLoad> failed = skip_to(p.at)) return std::move(*failed);
            if (position() < p.at) return corrupted();
        }
        const uint64_t kept = bytes.bytes().size() + (p.end() - position());
        if (std::optional<FileLoad> failed = failure(bytes.read_up_to(fd, kept, waits))) return std::move(*failed);
        if (position() < p.end()) return corrupted();
    }
    if (std::optional<FileLoad> failed = skip_to(plan.length)) return std::move(*failed);
    if (position() < plan.length) return corrupted();
    KeptParts source(bytes.bytes(), plan);
    return HalvernBlobMap::from_source_with_max_capacity(source, max_capacity);
}

}  // namespace

FileLoad load_image_file(std::string_view path, uint64_t max_capacity, const Waits& waits) {
    try {
        WaitAllowance allowance(waits);
        struct stat st;
        Outcome<std::optional<Fd>> opened = open_image(path, allowance, st);
        if (IoError* e = std::get_if<IoError>(&opened)) return std::move(*e);
        const std::optional<Fd>& file = std::get<std::optional<Fd>>(opened);
        if (!file) return corrupted();
        const Fd& fd = *file;
        if (!S_ISREG(st.st_mode)) return load_stream(fd.get(), max_capacity, waits);
        // Held until the map is built: an in-place save waits for it, and
        // it for one. The length is taken once the lock is held.
        if (std::optional<IoError> not_had = lock_file(fd.get(), F_RDLCK, std::string(path), allowance)) {
            return *not_had;
        }
        if (::fstat(fd.get(), &st) != 0) return corrupted();
        if (st.st_size == 0) return load_stream(fd.get(), max_capacity, waits);
        FileSource source(fd.get(), static_cast<uint64_t>(st.st_size));
        return HalvernBlobMap::from_source_with_max_capacity(source, max_capacity);
    } catch (const std::bad_alloc&) {
        return corrupted();
    }
}

}  // namespace halvern::blobmap
