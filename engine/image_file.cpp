// Image files: saves to and loads from a path, with their locks, leases
// and waits, and pipes and devices.
#include "image_file.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "os_random.h"

namespace halvern::blobmap {

template std::optional<uint64_t> HalvernBlobMap::save_to_writer<FdSink>(FdSink&) const;

bool Waits::pass(void (*stretch)(void*), void* context) const {
    stretch(context);
    return true;
}

namespace {

std::string os_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

IoError os_error(int code) noexcept { return IoError{code, os_text(code)}; }

}  // namespace

// ---------------------------------------------------------------------------
// Reading a regular file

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

// ---------------------------------------------------------------------------
// Files

namespace {

constexpr const char* NUL_IN_NAME = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

// Closes a descriptor on scope exit unless released.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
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

// Runs `stretch` as one stretch of a wait through `waits`: whether the wait
// goes on.
template <class Stretch>
bool pass(const Waits& waits, Stretch& stretch) {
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

}  // namespace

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
        if (!pass(waits_, stretch)) {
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

namespace {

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
    bool pass(Stretch& stretch, Awaited awaited) {
        waited_[static_cast<std::size_t>(awaited)] = true;
        const clock::time_point start = clock::now();
        const bool goes_on = blobmap::pass(waits_, stretch);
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
        if (!allowance.pass(wait, Awaited::Lock)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

// Opens `name` in the directory `dir` (or AT_FDCWD) with `flags`, which
// hold O_NONBLOCK, setting `fd` to the descriptor, or to -1 with errno set
// when the open fails. Such an open of a regular file under a lease that
// another holds (the file's owner, or a file server) fails with
// EWOULDBLOCK while the kernel asks the holder to give the lease up, and
// succeeds once it has: the open is then tried again after pauses (1 ms,
// doubling up to WAIT_STRETCH), each drawn from `allowance`, until it is
// spent; then it gives up as lock_file does, its text naming the lease and
// the file by `shown`. Only regular files carry leases, so anything else
// that answers EWOULDBLOCK (a busy device) fails at once. Returns the
// failure of a wait that gave up or was stopped, else none.
std::optional<IoError> open_after_lease_breaks(int dir, const char* name, const std::string& shown, int flags,
                                               WaitAllowance& allowance, int& fd) {
    const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    std::chrono::milliseconds pause{1};
    for (;;) {
        fd = ::openat(dir, name, flags);
        if (fd >= 0 || errno != EWOULDBLOCK) return std::nullopt;
        struct stat st;
        if (::fstatat(dir, name, &st, follow) != 0 || !S_ISREG(st.st_mode)) {
            errno = EWOULDBLOCK;
            return std::nullopt;
        }
        if (allowance.spent()) return allowance.gave_up(shown, Awaited::Lease);
        auto wait = [&] { sleep_for(pause); };
        if (!allowance.pass(wait, Awaited::Lease)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
    }
}

std::variant<uint64_t, IoError> write_image(const HalvernBlobMap& map, int fd, const Waits& waits) {
    FdSink sink(fd, waits);
    const std::optional<uint64_t> total = map.save_to_writer(sink);
    if (!total || !sink.flush()) return sink.failure();
    return *total;
}

// Writes all `size` bytes at `at`, under the rules of FdSink; none or the
// failure.
std::optional<IoError> write_at(int fd, const void* data, std::size_t size, uint64_t at) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size != 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return IoError{0, "failed to write whole buffer"};
        p += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// Passes an image on to a file with its header as zeros, which no load
// takes for an image, and keeps the header to be written last.
class HeaderLastSink {
  public:
    HeaderLastSink(int fd, const Waits& waits) noexcept : out_(fd, waits) {}

    bool write(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        if (held_ < sizeof header_) {
            const std::size_t n = size < sizeof header_ - held_ ? size : sizeof header_ - held_;
            std::memcpy(header_ + held_, p, n);
            if (!out_.write(NO_HEADER, n)) return false;
            held_ += n;
            p += n;
            size -= n;
        }
        return size == 0 || out_.write(p, size);
    }
    bool flush() { return out_.flush(); }
    const IoError& failure() const noexcept { return out_.failure(); }
    const unsigned char* header() const noexcept { return header_; }

    static constexpr unsigned char NO_HEADER[IMAGE_HEADER_BYTES] = {};

  private:
    FdSink out_;
    unsigned char header_[IMAGE_HEADER_BYTES] = {};
    std::size_t held_ = 0;
};

// Reserves the blocks of the file's first `total` bytes, growing it to that
// length when it is shorter; 0 or the errno value. Nothing is written: the
// old bytes stay as they are, and a reservation that fails part-way has the
// file's old length put back. A file system that cannot reserve refuses
// (EOPNOTSUPP).
int reserve(int fd, uint64_t old_length, uint64_t total) noexcept {
    // Called directly: the C library's fallback for file systems without
    // it writes into the file.
    while (::fallocate(fd, 0, 0, static_cast<off_t>(total)) != 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        if (total > old_length) (void)::ftruncate(fd, static_cast<off_t>(old_length));
        return code;
    }
    return 0;
}

// Whether the process's file size limit lets a file be `length` bytes
// long. The reservation meets the limit only where the file grows, while a
// write past it fails wherever it lies.
bool within_size_limit(uint64_t length) noexcept {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || length <= limit.rlim_cur;
}

// Creates a new file in the directory `dir` under a name no other process
// can guess (".halvern-", twelve random characters, ".tmp") with the given
// mode before the file-creation mask; its name goes to `name`. The
// descriptor, or -1 with errno set.
int create_temporary(int dir, mode_t mode, std::string& name) {
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        unsigned char random[12];  // six bits of each byte pick one character
        os_random::fill(random, sizeof random);
        name = ".halvern-";
        for (const unsigned char r : random) name += ALPHABET[r & 63];
        name += ".tmp";
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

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
// where that file has none, takes away the one the directory's default ACL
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

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last name of a path ("." for the root).
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash + 1 == path.size() ? "." : path.substr(slash + 1);
}

// What a save writes: the directory that holds it, opened (O_PATH), and
// its name there, as the save examined them; `shown`, the path that names
// it in messages; and the file the name held when examined (none when
// nothing was there, `behind_link` telling a file a symbolic link names
// that is not there yet). Every later step looks the name up in `dir`,
// never the path again.
struct Target {
    Fd dir{-1};
    std::string name;
    std::string shown;
    std::optional<struct stat> examined;
    bool behind_link = false;
    // A pipe, socket or device that the path reaches through a link but
    // that has no name of its own to look up (/dev/stdout of an unnamed
    // pipe): held by this descriptor (O_PATH), and `dir` and `name` its
    // link in /proc/self/fd, which names it as long as it is held.
    Fd unnamed{-1};
};

// How often a save examines its path again when a name on it changes
// between its resolution and the look at what it holds, before it gives
// up; and how many symbolic links to a file not there yet it follows, as
// the kernel's lookups do.
constexpr int EXAMINE_ATTEMPTS = 8;
constexpr int LINKS_FOLLOWED = 40;

// Whether `st` is the file `examined`, by device and inode.
bool same_file(const struct stat& st, const struct stat& examined) noexcept {
    return st.st_dev == examined.st_dev && st.st_ino == examined.st_ino;
}

// What a path that realpath cannot resolve reaches all the same, where
// that is a pipe, socket or device with no name of its own: a link to it
// in /proc/self/fd (/dev/stdout, /proc/self/fd/N of an unnamed pipe). It is
// examined through a descriptor that holds it, and written through that
// descriptor's link, so that it is the object written. None otherwise:
// nothing there, or a file or directory (the path then goes on to be
// examined by its names).
std::optional<Target> unnamed_object(const std::string& where, const std::string& shown) {
    Fd held(::open(where.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    const std::string name = std::to_string(held.get());
    Target t{Fd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)), name, shown, st, false, std::move(held)};
    if (t.dir.get() < 0) return std::nullopt;
    return t;
}

// Examines `path` for a save: resolves it once, every symbolic link
// followed (realpath), opens the directory that holds what it names, and
// looks the name up there without following a link. Sets `target`, or
// leaves it empty where a name changed in between (a link there now, or
// nothing where something was: it is examined again). Where the path names
// nothing, its own directory and name are looked up; a symbolic link there
// names a file not there yet, and is followed by hand to where that file
// would be. The failure of a lookup, else none.
std::optional<IoError> examine(const std::string& path, std::optional<Target>& target) {
    std::string where = path;
    bool behind_link = false;
    for (int links = 0;; ++links) {
        bool resolved = false;
        if (char* real = ::realpath(where.c_str(), nullptr)) {
            where = real;
            std::free(real);
            resolved = true;
        } else if (errno != ENOENT) {
            return os_error(errno);
        } else if (std::optional<Target> unnamed = unnamed_object(where, path)) {
            target.emplace(std::move(*unnamed));
            return std::nullopt;
        }
        Target t{Fd(::open(directory_of(where).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), name_of(where), where,
                 std::nullopt, behind_link};
        if (t.dir.get() < 0) return os_error(errno);
        struct stat st;
        if (::fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return os_error(errno);
            if (!resolved) target.emplace(std::move(t));
            return std::nullopt;
        }
        if (resolved && !S_ISLNK(st.st_mode)) {
            t.examined = st;
            target.emplace(std::move(t));
            return std::nullopt;
        }
        // A link put there since the path was resolved, or something where
        // nothing was.
        if (resolved || !S_ISLNK(st.st_mode)) return std::nullopt;
        if (links == LINKS_FOLLOWED) return os_error(ELOOP);
        char to[PATH_MAX];
        const ssize_t n = ::readlinkat(t.dir.get(), t.name.c_str(), to, sizeof to);
        if (n < 0) return errno == EINVAL ? std::nullopt : std::optional<IoError>(os_error(errno));
        if (static_cast<std::size_t>(n) == sizeof to) return os_error(ENAMETOOLONG);
        const std::string link(to, static_cast<std::size_t>(n));
        where = link.starts_with('/') ? link : directory_of(where) + "/" + link;
        behind_link = true;
    }
}

// The refusals of a save whose target has become something other than a
// regular file, or another file, since the save examined it.
IoError not_a_regular_file(const std::string& path) { return IoError{EINVAL, path + " is no longer a regular file"}; }
IoError not_the_file_examined(const std::string& path) {
    return IoError{EINVAL, path + " is no longer the file the save examined"};
}

// Opens the file `t` examined for writing, setting `fd`: by its name in its
// directory, without following a link, without blocking, without creating
// or truncating anything and without making a terminal the controlling
// one; a lease's break is waited for (open_after_lease_breaks). What it
// opens is refused unless it is the file examined, by device and inode,
// and an open that cannot have it is refused as a change of the name where
// it shows one (nothing there, a link, a pipe or socket in a regular file's
// place); every other failure names the path. While the file is a pipe no
// one reads, the open fails (ENXIO) and is tried again after pauses (1 ms,
// doubling up to WAIT_STRETCH), each run through the caller's waits, with
// no bound but theirs; after each pause the name is looked up again, and
// unless it still holds the pipe examined the save is refused.
std::optional<IoError> open_examined(const Target& t, WaitAllowance& allowance, int& fd) {
    const struct stat& examined = *t.examined;
    // An unnamed object's link is followed: it leads to the object held.
    const bool follow = t.unnamed.get() >= 0;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (std::optional<IoError> not_had = open_after_lease_breaks(
                t.dir.get(), t.name.c_str(), t.shown,
                O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW), allowance, fd)) {
            return not_had;
        }
        if (fd >= 0) break;
        const int code = errno;
        if (S_ISREG(examined.st_mode) && (code == ENXIO || code == ELOOP)) return not_a_regular_file(t.shown);
        if (code == ENOENT || code == ELOOP) return not_the_file_examined(t.shown);
        if (code != ENXIO || !S_ISFIFO(examined.st_mode)) return IoError{code, t.shown + ": " + os_text(code)};
        auto wait = [&] { sleep_for(pause); };
        if (!pass(allowance.waits(), wait)) return wait_stopped();
        pause = std::min(pause * 2, WAIT_STRETCH);
        struct stat now;
        if (::fstatat(t.dir.get(), t.name.c_str(), &now, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(now, examined)) {
            return not_the_file_examined(t.shown);
        }
    }
    Fd opened(fd);
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return os_error(errno);
    if (S_ISREG(examined.st_mode) && !S_ISREG(st.st_mode)) return not_a_regular_file(t.shown);
    if (!same_file(st, examined)) return not_the_file_examined(t.shown);
    fd = opened.release();
    return std::nullopt;
}

// The writers of an image file, one per kind of target, each given the
// target as save_image_file examined it; each returns the image length or
// the failure.
//
// save_direct: a target with nothing to keep, a device or a pipe, opened
// as open_examined does: the image is written into the object examined
// and nothing else. It is written without blocking, and waited for,
// through `waits` and without a bound, only while it is a pipe no one
// reads or it is full.
//
// save_behind_link: a file not yet there behind a symbolic link, created
// where the link leads (O_EXCL, not following a link; with the mode 0666
// before the file-creation mask) and written straight. Where something is
// there by then, the path is examined again.
//
// save_by_rename: a regular file, or no file at the path. The image goes
// into a new file in the same directory, synced, then renamed over the
// name: a reader sees the old image or the new one, and a failure leaves
// the old file as it was. Replacing a file, the new one is readable by its
// owner alone until it has the old file's owner and group, then its ACL and
// permission bits, as far as the process may set them and never granting
// access the old file denied (carry_access); a new file gets 0666 before
// the file-creation mask.
//
// save_in_place: a regular file the directory keeps from being replaced.
// What the name holds by then is refused unless it is still the file the
// save examined (its owner may have put a pipe, a symbolic link or another
// file there), before it is locked or written. The file is rewritten under
// an exclusive lock, which loads wait for. A file size limit below the
// image's length and a disk without room for it fail the save before a
// byte changes. Then the header is made invalid and synced, the rest
// written, the file cut to the image's length and synced, and the header
// written last, so that a write that stops part-way leaves a file every
// load refuses, never one that mixes the two images.

// Writes the image into the open `fd` and closes it.
std::variant<uint64_t, IoError> write_and_close(const HalvernBlobMap& map, Fd& fd, const Waits& waits) {
    std::variant<uint64_t, IoError> r = write_image(map, fd.get(), waits);
    if (std::holds_alternative<uint64_t>(r)) {
        if (const int code = fd.close()) return os_error(code);
    }
    return r;
}

std::variant<uint64_t, IoError> save_direct(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    int opened;
    if (std::optional<IoError> refused = open_examined(t, allowance, opened)) return *refused;
    Fd fd(opened);
    return write_and_close(map, fd, allowance.waits());
}

// None, with `target` left as it is, where something is there by then.
std::optional<std::variant<uint64_t, IoError>> save_behind_link(const HalvernBlobMap& map, const Target& t,
                                                                const Waits& waits) {
    Fd fd(::openat(t.dir.get(), t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                   0666));
    if (fd.get() < 0) {
        if (errno == EEXIST) return std::nullopt;
        return os_error(errno);
    }
    return write_and_close(map, fd, waits);
}

std::variant<uint64_t, IoError> save_in_place(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    // The file's owner may have put something else in its place while the
    // temporary file was written; open_examined refuses it.
    int opened;
    if (std::optional<IoError> refused = open_examined(t, allowance, opened)) return *refused;
    Fd fd(opened);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
    if (std::optional<IoError> not_had = lock_file(fd.get(), F_WRLCK, t.shown, allowance)) return *not_had;
    // The length as it is once the lock is held.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    const uint64_t total = map.image_length();
    if (!within_size_limit(total)) return os_error(EFBIG);
    if (const int code = reserve(fd.get(), static_cast<uint64_t>(st.st_size), total)) return os_error(code);

    if (std::optional<IoError> e = write_at(fd.get(), HeaderLastSink::NO_HEADER, IMAGE_HEADER_BYTES, 0)) return *e;
    if (::fdatasync(fd.get()) != 0) return os_error(errno);
    HeaderLastSink sink(fd.get(), allowance.waits());
    if (!map.save_to_writer(sink) || !sink.flush()) return sink.failure();
    if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return os_error(errno);
    if (::fdatasync(fd.get()) != 0) return os_error(errno);
    if (std::optional<IoError> e = write_at(fd.get(), sink.header(), IMAGE_HEADER_BYTES, 0)) return *e;
    if (::fsync(fd.get()) != 0) return os_error(errno);
    if (const int code = fd.close()) return os_error(code);
    return total;
}

// `existing`: the file examined, as its probe found it, and its ACL (none
// when there is no file to replace).
std::variant<uint64_t, IoError> save_by_rename(const HalvernBlobMap& map, const Target& t,
                                               const struct stat* existing,
                                               const std::optional<std::vector<char>>& acl,
                                               WaitAllowance& allowance) {
    std::string temp;
    Fd fd(create_temporary(t.dir.get(), existing ? 0600 : 0666, temp));
    if (fd.get() < 0) {
        const int code = errno;
        // A directory that takes no new file, holding a file that may be
        // written: write that file itself.
        if (existing && (code == EACCES || code == EPERM)) return save_in_place(map, t, allowance);
        return os_error(code);
    }
    auto fail = [&](IoError e) -> std::variant<uint64_t, IoError> {
        ::unlinkat(t.dir.get(), temp.c_str(), 0);
        return e;
    };
    if (existing) carry_access(fd.get(), *existing, acl);
    std::variant<uint64_t, IoError> r = write_image(map, fd.get(), allowance.waits());
    if (IoError* e = std::get_if<IoError>(&r)) return fail(std::move(*e));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (const int code = fd.close()) return fail(os_error(code));
    if (::renameat(t.dir.get(), temp.c_str(), t.dir.get(), t.name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(t.dir.get(), temp.c_str(), 0);
        // A sticky directory keeps another user's file from being
        // replaced, though it may still be written where it is.
        if (existing && (code == EPERM || code == EACCES)) return save_in_place(map, t, allowance);
        return os_error(code);
    }
    // Make the rename itself durable; a directory that cannot be read (and
    // so synced) still holds the complete file.
    Fd dir(::openat(t.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return r;
}

// Saves over the existing target `t`, by its kind.
std::variant<uint64_t, IoError> save_over(const HalvernBlobMap& map, const Target& t, WaitAllowance& allowance) {
    const mode_t kind = t.examined->st_mode & S_IFMT;
    if (kind == S_IFDIR) return IoError{EISDIR, t.shown + " is a directory"};
    if (kind == S_IFSOCK) return IoError{ENXIO, t.shown + " is a socket"};
    if (kind != S_IFREG) return save_direct(map, t, allowance);
    // Refused wherever writing the file itself would be refused. The probe
    // reads the file's owner, group, mode and ACL for its replacement.
    int opened;
    if (std::optional<IoError> refused = open_examined(t, allowance, opened)) return *refused;
    Fd probe(opened);
    struct stat st;
    if (::fstat(probe.get(), &st) != 0) return os_error(errno);
    const std::optional<std::vector<char>> acl = access_acl(probe.get());
    (void)probe.close();
    return save_by_rename(map, t, &st, acl, allowance);
}

}  // namespace

std::variant<uint64_t, IoError> save_image_file(const HalvernBlobMap& map, std::string_view path_view,
                                                const Waits& waits) {
    if (has_nul(path_view)) return IoError{EINVAL, NUL_IN_NAME};
    try {
        const std::string path(path_view);
        WaitAllowance allowance(waits);
        for (int attempt = 0; attempt < EXAMINE_ATTEMPTS; ++attempt) {
            std::optional<Target> t;
            if (std::optional<IoError> failed = examine(path, t)) return *failed;
            if (!t) continue;
            if (t->examined) return save_over(map, *t, allowance);
            if (!t->behind_link) return save_by_rename(map, *t, nullptr, std::nullopt, allowance);
            if (auto r = save_behind_link(map, *t, waits)) return std::move(*r);
        }
        return IoError{EAGAIN, path + " kept changing while the save examined it"};
    } catch (const std::bad_alloc&) {
        return os_error(ENOMEM);
    }
}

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

FileBytes::Outcome FileBytes::read_up_to(int fd, uint64_t limit, const Waits& waits, std::size_t expected) {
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
        if (!pass(waits, stretch)) return Outcome::Stopped;
    }
    return step == Step::Failed ? Outcome::Failed : Outcome::Done;
}

FileBytes::Outcome FileBytes::skip(int fd, uint64_t n, const Waits& waits) {
    // Only in stretches: however long the skip, and however fast the file
    // gives its bytes, other threads run meanwhile and the caller may stop
    // it.
    dropping_ = n;
    Step step = Step::Read;
    while (dropping_ != 0 && step != Step::End && step != Step::Failed) {
        auto stretch = [&] { step = read_for_a_stretch(fd, size_, 0); };
        if (!pass(waits, stretch)) {
            dropping_ = 0;
            return Outcome::Stopped;
        }
    }
    dropping_ = 0;
    return step == Step::Failed ? Outcome::Failed : Outcome::Done;
}

namespace {

// Opens a file to read an image from, setting `fd` to the descriptor, or
// to -1 when it cannot be opened or is a directory, and fills `st`. Opened
// without blocking, so that a pipe with no writer yet is opened at once and
// waited for as its reads are: a read waits for the file to be readable
// first, and a pipe is readable once a writer has written or gone. A write
// lease's break is waited for, drawing on `allowance`; returns the failure
// of that wait, else none.
std::optional<IoError> open_image(std::string_view path_view, WaitAllowance& allowance, struct stat& st, int& fd) {
    fd = -1;
    if (has_nul(path_view)) return std::nullopt;
    int opened;
    const std::string path(path_view);
    if (std::optional<IoError> not_had = open_after_lease_breaks(AT_FDCWD, path.c_str(), path,
                                                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                                                                 allowance, opened)) {
        return not_had;
    }
    Fd held(opened);
    if (held.get() >= 0 && ::fstat(held.get(), &st) == 0 && !S_ISDIR(st.st_mode)) fd = held.release();
    return std::nullopt;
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
    auto failure = [](FileBytes::Outcome outcome) -> std::optional<FileLoad> {
        switch (outcome) {
            case FileBytes::Outcome::Done:
                return std::nullopt;
            case FileBytes::Outcome::Failed:
                return FileLoad(corrupted());
            case FileBytes::Outcome::Stopped:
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

std::optional<FileBytes> read_image_file(std::string_view path) noexcept {
    try {
        const Waits waits;
        WaitAllowance allowance(waits);
        struct stat st;
        int opened;
        if (open_image(path, allowance, st, opened)) return std::nullopt;
        const Fd fd(opened);
        if (fd.get() < 0) return std::nullopt;
        FileBytes out;
        const std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
        if (out.read_up_to(fd.get(), UINT64_MAX, waits, expected) != FileBytes::Outcome::Done) return std::nullopt;
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

FileLoad load_image_file(std::string_view path, uint64_t max_capacity, const Waits& waits) {
    try {
        WaitAllowance allowance(waits);
        struct stat st;
        int opened;
        if (std::optional<IoError> not_had = open_image(path, allowance, st, opened)) return *not_had;
        const Fd fd(opened);
        if (fd.get() < 0) return corrupted();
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
