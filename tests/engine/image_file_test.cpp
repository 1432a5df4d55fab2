// Image files: saves and loads through paths, as the bytes in memory load
// (also while the file shrinks), streams and pipes, and the file save that
// must not lose an older image, nor hand another user's file bits to the
// saving process, nor grant access the old file denied; locks, leases and
// the waits they cause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "blobmap.h"
#include "image_file.h"
#include "image_file_source.h"
#include "support/blob_images.h"
#include "support/children.h"
#include "support/protections.h"
#include "support/state_access.h"

namespace halvern {
namespace {

using namespace test;

// ---------------------------------------------------------------------------
// Files

constexpr uid_t NOBODY = 65534;

// Exit statuses of children that the tracer following them reaped (a traced
// child's end shows in the tracer's own wait, at_opens), kept for the next
// wait for that child until the test that made them ends.
std::map<pid_t, int>& reaped_while_traced() {
    static std::map<pid_t, int> statuses;
    return statuses;
}

// Waits for the child `pid` as waitpid does (`options` as there), handing
// back first a status a tracer reaped: `pid` once it has ended, its status
// in `status`; 0 while it goes on (WNOHANG); -1 where it cannot be waited
// for (it is no child of this process, or was reaped and its status lost).
pid_t wait_for_child(pid_t pid, int& status, int options = 0) {
    if (const auto kept = reaped_while_traced().find(pid); kept != reaped_while_traced().end()) {
        status = kept->second;
        reaped_while_traced().erase(kept);
        return pid;
    }
    pid_t got;
    do {
        got = ::waitpid(pid, &status, options);
    } while (got < 0 && errno == EINTR);
    return got;
}

class BlobFiles : public ::testing::Test {
  protected:
    // A fresh directory of its own, which other users may enter.
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "image_file_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
        ASSERT_EQ(::chmod(name.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        reaped_while_traced().clear();
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::vector<unsigned char> contents(const std::string& p) const {
        std::ifstream f(p, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }

    // Starts `body` in a child process as user `uid` with group `gid` alone;
    // its id.
    static pid_t start_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
        const pid_t pid = fork_child();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
            end_with_parent();
            ::_exit(body());
        }
        return pid;
    }
    // Starts `body` in a child process as user and group NOBODY; its id.
    static pid_t start_as_nobody(const std::function<int()>& body) { return start_as(NOBODY, NOBODY, body); }
    // Waits for a child: its exit status, or -1 when it did not start, could
    // not become the user it was to act as, died, or cannot be waited for.
    static int exit_status(pid_t pid) {
        int status = 0;
        if (pid < 0 || wait_for_child(pid, status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
            return -1;
        }
        return WEXITSTATUS(status);
    }
    // Runs `body` in a child process as user and group NOBODY: its exit
    // status, or -1 as exit_status gives it.
    static int as_nobody(const std::function<int()>& body) { return exit_status(start_as_nobody(body)); }
    // Runs `body` in a child process as user `uid` with group `gid` alone:
    // its exit status, or -1 as exit_status gives it.
    static int as_user(uid_t uid, gid_t gid, const std::function<int()>& body) {
        return exit_status(start_as(uid, gid, body));
    }
    // 0 when the save succeeds, else its errno value (at most 254).
    static int save_status(const HalvernBlobMap& m, const std::string& p) {
        const auto r = blobmap::save_image_file(m, p);
        if (std::holds_alternative<uint64_t>(r)) return 0;
        const int code = std::get<blobmap::IoError>(r).code;
        return code > 0 && code < 255 ? code : 254;
    }

    std::filesystem::path dir_;
};

// The whole of the file at `p`, read through a plain open of the path, or
// none when it cannot be opened or read (nothing there, a directory, a NUL
// byte in the name).
std::optional<std::vector<unsigned char>> read_whole_file(const std::string& p) {
    if (p.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<unsigned char> out;
    unsigned char block[65536];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0) out.insert(out.end(), block, block + n);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
}

// The names in the directory `dir` that begin with `prefix`.
std::set<std::string> names_in(const std::filesystem::path& dir, const std::string& prefix = "") {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) names.insert(std::move(name));
    }
    return names;
}

// A load of an image file that gets at the file: the image's outcome (a
// failure to get at it fails the test and reads as a refusal).
blobmap::Result<HalvernBlobMap> load_file(const std::string& p, uint64_t cap) {
    blobmap::FileLoad r = blobmap::load_image_file(p, cap);
    if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
        ADD_FAILURE() << "the file was not had: " << e->message;
        return ArenaError{ArenaErrorKind::CorruptedHeader};
    }
    return std::move(std::get<0>(r));
}

// n keys with 200-byte payloads; maps of the same n have the same layout
// whatever their first letter.
HalvernBlobMap sample_map(int n, char first = 'a') {
    HalvernBlobMap m(KIB4, uint64_t{1} << 30);
    for (int k = 0; k < n; ++k) put(m, uint64_t(k), std::string(200, char(first + k % 26)), uint32_t(k));
    return m;
}

TEST_F(BlobFiles, SaveWritesTheImageAndLoadReadsIt) {
    const HalvernBlobMap m = sample_map(50);
    const std::string p = path("image.bin");
    const auto r = blobmap::save_image_file(m, p);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(r));
    EXPECT_EQ(std::get<uint64_t>(r), m.image_length());
    EXPECT_EQ(contents(p), image_of(m));
    EXPECT_EQ(entries(), 1u) << "no temporary file left behind";
    const auto read_back = read_whole_file(p);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, image_of(m));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(BlobFiles, ReplacingKeepsModeAndFollowsSymlinks) {
    const std::string p = path("image.bin");
    const std::string link = path("link.bin");
    ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(sample_map(1), p)));
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    std::filesystem::create_symlink(p, link);
    const HalvernBlobMap m = sample_map(3);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(m, link)));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(contents(p), image_of(m));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 2u);

    // A link whose file does not exist yet: the file is created behind it.
    const std::string dangling = path("dangling.bin");
    std::filesystem::create_symlink(path("later.bin"), dangling);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(m, dangling)));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(contents(path("later.bin")), image_of(m));
}

TEST_F(BlobFiles, SavesWhereOnlyTheFileItselfIsWritable) {
    // A name as long as a directory entry may be still saves.
    const std::string long_name = path(std::string(255, 'n').c_str());
    const HalvernBlobMap m = sample_map(2);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(m, long_name)));
    EXPECT_EQ(contents(long_name), image_of(m));
    // A directory that refuses new files: the writable file is written in
    // place. Directory permissions do not bind the superuser, who saves as
    // NOBODY in a child process.
    ::chmod(long_name.c_str(), 0666);
    ::chmod(dir_.c_str(), 0555);
    const HalvernBlobMap other = sample_map(5);
    const int status = ::geteuid() == 0 ? as_nobody([&] { return save_status(other, long_name); })
                                        : save_status(other, long_name);
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(long_name), image_of(other));
    EXPECT_EQ(entries(), 1u) << "no temporary file";
}

TEST_F(BlobFiles, FailedSaveKeepsThePreviousImage) {
    const std::string p = path("image.bin");
    const HalvernBlobMap small = sample_map(2);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(small, p)));
    const std::vector<unsigned char> before = contents(p);
    // A file size limit makes the write of a larger image fail part-way.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit limited = old;
    limited.rlim_cur = before.size() + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto r = blobmap::save_image_file(sample_map(100), p);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).code, EFBIG);
    EXPECT_EQ(contents(p), before);
    EXPECT_EQ(entries(), 1u) << "the temporary file is removed";
}

TEST_F(BlobFiles, PathsThatCannotBeUsed) {
    const HalvernBlobMap m = sample_map(1);
    const std::string with_nul = path("a") + std::string(1, '\0') + "b";
    auto r = blobmap::save_image_file(m, with_nul);
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).code, EINVAL);
    EXPECT_EQ(std::get<blobmap::IoError>(r).message, path("a") + "\\0b: file name contained an unexpected NUL byte");
    EXPECT_EQ(entries(), 0u) << "no shortened path was written";
    EXPECT_FALSE(read_whole_file(with_nul));

    r = blobmap::save_image_file(m, path("missing/dir/image.bin"));
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).code, ENOENT);

    std::filesystem::create_directory(path("sub"));
    r = blobmap::save_image_file(m, path("sub"));
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).message, path("sub") + " is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(path("sub")));
    EXPECT_EQ(entries(), 1u);

    EXPECT_FALSE(read_whole_file(path("sub")));
    EXPECT_FALSE(read_whole_file(path("nothing")));

    // Not a regular file: written in place, never replaced.
    r = blobmap::save_image_file(m, "/dev/null");
    ASSERT_TRUE(std::holds_alternative<uint64_t>(r));
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A file size limit on this process while it lives, with SIGXFSZ ignored,
// so that a write past it fails (EFBIG) rather than ending the process;
// both are put back as they were.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        held_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0 && ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
        struct rlimit limited = old_;
        limited.rlim_cur = bytes;
        held_ = held_ && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    bool held() const { return held_; }

  private:
    struct rlimit old_ {};
    struct sigaction previous_ {};
    bool held_ = false;
};

TEST_F(BlobFiles, EveryRefusalNamesThePath) {
    // The path as the caller gave it, through a link too; a file size limit
    // fails a save that replaces a file or makes one having changed
    // nothing.
    const std::string p = path("image.bin");
    ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(sample_map(2), p)));
    std::filesystem::create_symlink("image.bin", path("link.bin"));
    const std::vector<unsigned char> before = contents(p);
    const HalvernBlobMap m = sample_map(100);
    const rlim_t small = before.size() + 100;
    ASSERT_GT(m.image_length(), small);
    const struct {
        const char* name;
        std::string path;
        rlim_t limit;
        int code;
        std::string message;
    } table[] = {
        {"a missing directory", path("missing/dir/image.bin"), RLIM_INFINITY, ENOENT,
         path("missing/dir/image.bin") + ": No such file or directory (os error 2)"},
        {"a full device", "/dev/full", RLIM_INFINITY, ENOSPC, "/dev/full: No space left on device (os error 28)"},
        {"a file size limit, replacing a file", p, small, EFBIG, p + ": File too large (os error 27)"},
        {"a file size limit, replacing a file through a link", path("link.bin"), small, EFBIG,
         path("link.bin") + ": File too large (os error 27)"},
        {"a file size limit, making a new file", path("new.bin"), small, EFBIG,
         path("new.bin") + ": File too large (os error 27)"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        if (c.path == "/dev/full" && !std::filesystem::exists("/dev/full")) continue;
        std::variant<uint64_t, blobmap::IoError> r;
        if (c.limit == RLIM_INFINITY) {
            r = blobmap::save_image_file(m, c.path);
        } else {
            const FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.held());
            r = blobmap::save_image_file(m, c.path);
        }
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, c.code);
            EXPECT_EQ(e->message, c.message);
        }
        EXPECT_EQ(contents(p), before);
        EXPECT_EQ(names_in(dir_), (std::set<std::string>{"image.bin", "link.bin"})) << "no file made, none left";
    }
}

TEST_F(BlobFiles, ASaveThroughALinkToAFileNotThereYetMakesItAsANewFile) {
    // The link in this directory, the file it names in `to`: written
    // whole beside where the link leads and only then put there, so that
    // a file size limit below the image's length leaves no file at all,
    // where a file written in its place would be left part-way, a valid
    // header first. Made, the file has the mode a new file gets.
    const std::filesystem::path to = dir_ / "to";
    ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
    const std::string link = path("link.bin"), target = (to / "later.bin").string();
    std::filesystem::create_symlink(target, link);
    const HalvernBlobMap m = sample_map(100);
    {
        SCOPED_TRACE("a file size limit below the image's length");
        std::variant<uint64_t, blobmap::IoError> r;
        {
            const FileSizeLimit limit(m.image_length() / 2);
            ASSERT_TRUE(limit.held());
            r = blobmap::save_image_file(m, link);
        }
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, EFBIG);
            EXPECT_EQ(e->message, link + ": File too large (os error 27)");
        }
        EXPECT_EQ(names_in(to), std::set<std::string>{}) << "a file was left where the link leads";
        EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link.bin", "to"}));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        for (const auto& left : std::filesystem::directory_iterator(to)) std::filesystem::remove(left.path());
    }
    const mode_t mask = ::umask(0);
    for (const mode_t masked : {mode_t{0}, mode_t{027}}) {
        SCOPED_TRACE(testing::Message() << "made under the umask " << std::oct << masked);
        ::umask(masked);
        const auto r = blobmap::save_image_file(m, link);
        ::umask(0);
        if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
            ADD_FAILURE() << "refused: " << e->message;
        } else {
            EXPECT_EQ(std::get<uint64_t>(r), m.image_length());
        }
        EXPECT_EQ(contents(target), image_of(m));
        struct stat st;
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~masked);
        EXPECT_EQ(names_in(to), std::set<std::string>{"later.bin"}) << "no temporary file";
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        ::unlink(target.c_str());
    }
    ::umask(mask);
}

// ---------------------------------------------------------------------------
// Loading from files: the reader over a file gives what it gives over the
// same bytes in memory.

using Contents = std::vector<std::tuple<uint64_t, std::string, uint32_t>>;

Contents contents_of(const HalvernBlobMap& m) {
    Contents out;
    m.scan_filtered(
        0, ~uint64_t{0}, [](uint64_t, uint32_t) { return true; },
        [&](uint64_t key, blobmap::Bytes payload, uint32_t meta) {
            out.emplace_back(key, std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), meta);
            return true;
        });
    return out;
}

// What a load gave: its error, or the map's entries and arena figures.
struct LoadOutcome {
    std::optional<ArenaError> error;
    Contents entries;
    uint64_t len = 0;
    uint64_t live = 0;
    uint64_t mem_used = 0;
    bool operator==(const LoadOutcome&) const = default;
};

LoadOutcome outcome(const blobmap::Result<HalvernBlobMap>& r) {
    if (!r.ok()) return LoadOutcome{r.error(), {}, 0, 0, 0};
    const HalvernBlobMap& m = r.value();
    return LoadOutcome{std::nullopt, contents_of(m), m.len(), m.arena().live_bytes(), m.mem_used()};
}

void write_file(const std::string& p, const std::vector<unsigned char>& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ::close(fd);
}

TEST_F(BlobFiles, RandomMapsRoundTripThroughFiles) {
    const std::string p = path("image.bin");
    for (uint64_t seed : {11, 12, 13}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        HalvernBlobMap m(KIB4, 64 * MIB2);
        std::map<uint64_t, Stored> model;
        // Rounds of growing size: a root leaf first, then trees.
        for (int ops : {0, 20, 300, 3000}) {
            for (int i = 0; i < ops; ++i) {
                const uint64_t key = rng() % 4 == 0 ? rng() : rng() % 5000;
                if (rng() % 5 == 0) {
                    EXPECT_EQ(m.remove(key), model.erase(key) == 1);
                } else {
                    const std::string payload = random_payload(rng);
                    const uint32_t meta = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % (blobmap::META_MAX + 1)) : 0;
                    put(m, key, payload, meta);
                    model[key] = Stored{payload, meta};
                }
            }
            const auto saved = blobmap::save_image_file(m, p);
            ASSERT_TRUE(std::holds_alternative<uint64_t>(saved));
            auto loaded = load_file(p, 64 * MIB2);
            ASSERT_TRUE(loaded.ok()) << loaded.error().text();
            HalvernBlobMap& back = loaded.value();
            check_against(back, model);
            map::HalvernMap& trie = test::StateAccess::map(back);
            EXPECT_EQ(trie.validate_defensive(), std::nullopt);
            // The trie is the one inserting the saved entries in file order
            // makes, to the byte.
            map::HalvernMap in_order;
            for (const auto& [key, stored] : model) in_order.insert(key, *m.slot(key));
            EXPECT_EQ(trie.mem_used(), in_order.mem_used());
            EXPECT_EQ(back.arena().allocated_bytes(), m.arena().allocated_bytes());
            EXPECT_EQ(outcome(loaded), outcome(HalvernBlobMap::from_bytes_slice_with_max_capacity(image_of(m), 64 * MIB2)));
            m = std::move(back);
        }
    }
}

// Loads `bytes` as a stream from a pipe that holds them all, its writing
// end closed, before the load starts; none when a pipe cannot hold them.
std::optional<blobmap::Result<HalvernBlobMap>> load_from_filled_pipe(const std::vector<unsigned char>& bytes,
                                                                      uint64_t cap) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    std::optional<blobmap::Result<HalvernBlobMap>> out;
    const int room = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(std::max<std::size_t>(bytes.size(), 4096)));
    if (room >= 0 && static_cast<std::size_t>(room) >= bytes.size() &&
        (bytes.empty() || ::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))) {
        ::close(std::exchange(ends[1], -1));
        out.emplace(load_file("/proc/self/fd/" + std::to_string(ends[0]), cap));
    }
    ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return out;
}

// The sample image's entries and chunk records placed anew: the entries at
// `entries_at`, then the chunk records at `chunks_at` over whatever they
// meet, zeros between; total_length says `length`, which may fall short of
// the bytes or past them.
std::vector<unsigned char> rearranged(uint64_t entries_at, uint64_t chunks_at, uint64_t length) {
    const std::vector<unsigned char> sample = sample_image();
    const ParsedImage p = parse_image(sample);
    const auto entries = sample.begin() + static_cast<std::ptrdiff_t>(p.entries_offset);
    const auto chunks = sample.begin() + static_cast<std::ptrdiff_t>(p.chunks_offset);
    const uint64_t entry_bytes = p.chunks_offset - p.entries_offset;
    const uint64_t chunk_bytes = sample.size() - p.chunks_offset;
    std::vector<unsigned char> img(std::max(entries_at + entry_bytes, chunks_at + chunk_bytes), 0);
    std::copy(sample.begin(), sample.begin() + 64, img.begin());
    std::copy(entries, chunks, img.begin() + static_cast<std::ptrdiff_t>(entries_at));
    std::copy(chunks, sample.end(), img.begin() + static_cast<std::ptrdiff_t>(chunks_at));
    set64(img, 24, entries_at);
    set64(img, 32, chunks_at);
    set64(img, 40, length);
    return img;
}

TEST_F(BlobFiles, DamagedTruncatedAndRearrangedImagesLoadAsTheirBytesDoFromFilesAndStreams) {
    const std::string p = path("image.bin");
    // The sample's two 4 KiB chunks fit the first cap, fill the second and
    // claim more than the third: a stream then keeps nothing past the
    // header, and is refused as truncated unless it holds every byte.
    const uint64_t caps[] = {MIB2, 2 * KIB4, KIB4};
    auto same_as_in_memory = [&](const std::vector<unsigned char>& img) -> testing::AssertionResult {
        write_file(p, img);
        for (const uint64_t cap : caps) {
            const LoadOutcome in_memory = outcome(HalvernBlobMap::from_bytes_slice_with_max_capacity(img, cap));
            if (outcome(load_file(p, cap)) != in_memory) return testing::AssertionFailure() << "file, cap " << cap;
            const auto streamed = load_from_filled_pipe(img, cap);
            if (!streamed) return testing::AssertionFailure() << "no pipe holds " << img.size() << " bytes";
            if (outcome(*streamed) != in_memory) return testing::AssertionFailure() << "stream, cap " << cap;
        }
        return testing::AssertionSuccess();
    };
    const std::vector<unsigned char> full = sample_image();
    for (std::size_t n = 0; n <= full.size(); ++n) {
        std::vector<unsigned char> img(full.begin(), full.begin() + n);
        ASSERT_TRUE(same_as_in_memory(img)) << n;
        if (n >= 64) {
            set64(img, 40, n);
            ASSERT_TRUE(same_as_in_memory(img)) << n << ", claiming only what is there";
        }
    }
    std::mt19937_64 rng(5);
    for (int i = 0; i < 1500; ++i) {
        std::vector<unsigned char> img = full;
        for (int f = 0, flips = 1 + int(rng() % 4); f < flips; ++f) img[rng() % img.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        ASSERT_TRUE(same_as_in_memory(img)) << i;
    }
    // The entries and the chunk records in either order, with gaps before
    // and between them, touching or overlapping; the image ending with the
    // later one, short of it or past it; some damaged too.
    const ParsedImage parsed = parse_image(full);
    const uint64_t entry_bytes = parsed.chunks_offset - parsed.entries_offset;
    const uint64_t chunk_bytes = full.size() - parsed.chunks_offset;
    int loaded = 0;
    for (int i = 0; i < 1500; ++i) {
        const bool chunks_first = rng() % 2 == 0;
        const uint64_t first_at = 64 + (rng() % 3 == 0 ? 0 : rng() % 1000);
        const uint64_t first_end = first_at + (chunks_first ? chunk_bytes : entry_bytes);
        const uint64_t second_at = rng() % 4 == 0 ? first_end - rng() % 64 : first_end + (rng() % 3 == 0 ? 0 : rng() % 1000);
        const uint64_t end = second_at + (chunks_first ? entry_bytes : chunk_bytes);
        const uint64_t length = rng() % 2 == 0 ? end : end - 48 + rng() % 96;
        std::vector<unsigned char> img = chunks_first ? rearranged(second_at, first_at, length)
                                                      : rearranged(first_at, second_at, length);
        if (rng() % 4 == 0) img[rng() % img.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        ASSERT_TRUE(same_as_in_memory(img)) << i;
        loaded += HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2).ok();
    }
    EXPECT_GT(loaded, 300) << "most images rearranged whole load";
    // Entries out of order, a key twice: inserted one by one, the later slot kept.
    std::vector<unsigned char> img = sample_image();
    set64(img, 64, 25);
    set64(img, 64 + 16 * 3, 20);
    ASSERT_TRUE(same_as_in_memory(img));
    auto r = load_file(p, MIB2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().len(), 3u);
    EXPECT_EQ(test::StateAccess::map(r.value()).validate_defensive(), std::nullopt);
}

TEST_F(BlobFiles, LoadedChunksAreZeroPastTheirUsedBytes) {
    // Records appended after loading leave their padding as the chunk had
    // it, so the images of the loaded and the original map stay equal; a
    // chunk mostly filled from the file and one mostly empty.
    const std::string p = path("image.bin");
    for (const std::size_t first : {3000u, 100u}) {
        SCOPED_TRACE(first);
        HalvernBlobMap m(KIB4, MIB2);
        put(m, 1, std::string(first, 'f'));
        ASSERT_TRUE(std::holds_alternative<uint64_t>(blobmap::save_image_file(m, p)));
        auto loaded = load_file(p, MIB2);
        ASSERT_TRUE(loaded.ok());
        for (uint64_t k = 2; k < 40; ++k) {
            const std::string payload(9 + 7 * k, static_cast<char>('a' + k % 26));
            put(m, k, payload);
            put(loaded.value(), k, payload);
        }
        EXPECT_EQ(image_of(loaded.value()), image_of(m));
    }
}

TEST_F(BlobFiles, AnImageThatComesThroughAPipeLoads) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const HalvernBlobMap m = sample_map(30);
    const std::vector<unsigned char> img = image_of(m);
    const pid_t writer = fork_child();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        bool ok = fd >= 0;
        for (std::size_t done = 0; ok && done < img.size();) {
            const ssize_t n = ::write(fd, img.data() + done, img.size() - done);
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
        ::_exit(ok ? 0 : 1);
    }
    auto r = load_file(fifo, MIB2);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(contents_of(r.value()), contents_of(m));
}

TEST_F(BlobFiles, StreamsAreReadNoFurtherThanTheirHeaderSays) {
    // The writer offers its bytes, then up to 16 MiB of zeros: the load
    // stops after a refused header, or after the image its header gives,
    // and closes the pipe on the rest.
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const HalvernBlobMap m = sample_map(30);
    const std::vector<unsigned char> img = image_of(m);
    std::vector<unsigned char> version3(img.begin(), img.begin() + 64);
    set32(version3, 8, 3);
    std::vector<unsigned char> claims_2_63(img.begin(), img.begin() + 64);
    set64(claims_2_63, 40, uint64_t{1} << 63);
    constexpr std::size_t ZEROS = std::size_t{16} << 20;
    const struct {
        const char* name;
        std::vector<unsigned char> head;
        std::optional<ArenaError> error;  // none: loads as m
    } table[] = {
        {"zeros", {}, ArenaError{ArenaErrorKind::CorruptedHeader}},
        {"a header of another version", version3, ArenaError{ArenaErrorKind::UnsupportedVersion, 3, 2}},
        {"a header claiming 2^63 bytes, more than its counts hold", claims_2_63, ArenaError{ArenaErrorKind::CorruptedHeader}},
        {"an image", img, std::nullopt},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const pid_t writer = fork_child();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            std::vector<unsigned char> bytes = c.head;
            bytes.resize(bytes.size() + ZEROS);
            std::size_t done = 0;
            while (fd >= 0 && done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 65536));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(fd >= 0 && done < c.head.size() + ZEROS / 8 ? 0 : 1);
        }
        auto r = load_file(fifo, MIB2);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer was not cut short";
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(contents_of(r.value()), contents_of(m));
        }
    }
    // A device that never ends is refused after its first 64 bytes.
    const auto r = load_file("/dev/zero", MIB2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ArenaError{ArenaErrorKind::CorruptedHeader});
}

// Loads `bytes` as a writer process offers them through the pipe `fifo`.
blobmap::Result<HalvernBlobMap> load_through_pipe(const std::string& fifo, const std::vector<unsigned char>& bytes) {
    const pid_t writer = fork_child();
    if (writer == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    EXPECT_GT(writer, 0);
    auto r = load_file(fifo, MIB2);
    ::waitpid(writer, nullptr, 0);
    return r;
}

TEST_F(BlobFiles, AnImageIsAsLongAsItsHeaderSaysHoweverItIsRead) {
    // The same bytes in memory, in a file and through a pipe give one
    // answer: what lies past total_length is not the image.
    const std::string p = path("image.bin");
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<unsigned char> sample = sample_image();
    // The entries once more at the end, half of them past total_length.
    std::vector<unsigned char> entries_cut = sample;
    entries_cut.insert(entries_cut.end(), sample.begin() + 64, sample.begin() + 128);
    set64(entries_cut, 24, sample.size());
    set64(entries_cut, 40, sample.size() + 32);
    std::vector<unsigned char> chunk_cut = sample;
    set64(chunk_cut, 40, sample.size() - 16);
    std::vector<unsigned char> trailing = sample;
    trailing.insert(trailing.end(), 100, 0xEE);
    const struct {
        const char* name;
        const std::vector<unsigned char>& img;
        bool loads;
    } table[] = {
        {"entries running past total_length", entries_cut, false},
        {"the last chunk's data running past total_length", chunk_cut, false},
        {"bytes after total_length", trailing, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        write_file(p, c.img);
        const LoadOutcome in_memory = outcome(HalvernBlobMap::from_bytes_slice_with_max_capacity(c.img, MIB2));
        EXPECT_EQ(!in_memory.error, c.loads);
        EXPECT_EQ(outcome(load_file(p, MIB2)), in_memory);
        EXPECT_EQ(outcome(load_through_pipe(fifo, c.img)), in_memory);
    }
}

// A file source whose file is cut to `cut` bytes just before its read
// number `cut_before`; it records every read asked of it.
class ShrinkingSource final : public blobmap::ImageSource {
  public:
    ShrinkingSource(int fd, uint64_t length, std::size_t cut_before, uint64_t cut)
        : file_(fd, length), fd_(fd), cut_before_(cut_before), cut_(cut) {}
    uint64_t length() const noexcept override { return file_.length(); }
    bool read(uint64_t at, void* dst, std::size_t n) noexcept override {
        asked(at, n);
        return file_.read(at, dst, n);
    }
    const std::vector<std::pair<uint64_t, std::size_t>>& reads() const { return reads_; }

  private:
    void asked(uint64_t at, std::size_t n) noexcept {
        if (reads_.size() == cut_before_ && ::ftruncate(fd_, static_cast<off_t>(cut_)) != 0) std::abort();
        reads_.emplace_back(at, n);
    }
    blobmap::FileSource file_;
    int fd_;
    std::size_t cut_before_;
    uint64_t cut_;
    std::vector<std::pair<uint64_t, std::size_t>> reads_;
};

TEST_F(BlobFiles, AFileThatShrinksWhileLoadingIsRefusedAsATruncatedOne) {
    const std::vector<unsigned char> img = sample_image();
    const std::string p = path("image.bin");
    auto load = [&](std::size_t cut_before, uint64_t cut, std::vector<std::pair<uint64_t, std::size_t>>* reads) {
        write_file(p, img);
        const int fd = ::open(p.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        ShrinkingSource source(fd, img.size(), cut_before, cut);
        auto r = HalvernBlobMap::from_source_with_max_capacity(source, MIB2);
        if (reads) *reads = source.reads();
        ::close(fd);
        return r;
    };
    // The reads of a whole load, in the order the loader asks for them.
    std::vector<std::pair<uint64_t, std::size_t>> reads;
    ASSERT_TRUE(load(SIZE_MAX, 0, &reads).ok());
    ASSERT_GE(reads.size(), 4u) << "header, two chunk records and their bytes, the entries";
    for (const uint64_t cut : {uint64_t{0}, uint64_t{64}, uint64_t{img.size() / 2}, uint64_t{img.size() - 1}}) {
        for (std::size_t k = 0; k < reads.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "cut to " << cut << " before read " << k);
            // Refused exactly when a read from the k-th on needs a byte past the cut.
            const bool short_read = std::any_of(reads.begin() + static_cast<std::ptrdiff_t>(k), reads.end(),
                                                [&](const auto& r) { return r.first + r.second > cut; });
            const auto r = load(k, cut, nullptr);
            if (short_read) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(), ArenaError{ArenaErrorKind::CorruptedHeader});
            } else {
                ASSERT_TRUE(r.ok()) << r.error().text();
                EXPECT_EQ(contents_of(r.value()), contents_of(HalvernBlobMap::from_bytes_slice_with_max_capacity(img, MIB2).value()));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Saving where the process is not the file's owner: the superuser makes
// files for another user and acts as that user in a child process.

class BlobFilesAcrossUsers : public BlobFiles {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to act for another user";
        BlobFiles::SetUp();
    }

    uid_t owner(const std::string& p) const {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_uid;
    }
    // Makes the folder `p` with this owner and mode (set after the owner,
    // so that no bit of it is lost).
    static bool made_folder(const std::string& p, uid_t owner, mode_t mode) {
        return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), owner, owner) == 0 && ::chmod(p.c_str(), mode) == 0;
    }
    // Makes the file `p` holding `bytes`, with this owner and mode.
    static bool made_file(const std::string& p, const std::vector<unsigned char>& bytes, uid_t owner, mode_t mode) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return written && ::chown(p.c_str(), owner, owner) == 0 && ::chmod(p.c_str(), mode) == 0;
    }
};

TEST_F(BlobFilesAcrossUsers, InPlaceSavesReserveTheWholeLengthFirst) {
    // The other user may write the image but not add a file beside it, so
    // the save writes the image in place.
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(20), p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const uint64_t old_length = contents(p).size();
    const struct {
        const char* name;
        int entries;
        char first;
        rlim_t limit;
        int status;
    } table[] = {
        {"longer image past the file size limit", 100, 'a', old_length + 100, EFBIG},
        {"limit one byte below the longer image", 100, 'a', sample_map(100).image_length() - 1, EFBIG},
        // The file need not grow, so only the limit itself can refuse.
        {"image as long as the old one, limit below both", 20, 'k', old_length - 1000, EFBIG},
        {"shorter image under a limit below the old length", 4, 'a', old_length - 1000, 0},
        {"shorter image", 3, 'a', RLIM_INFINITY, 0},
        {"longer image", 100, 'a', RLIM_INFINITY, 0},
        {"shorter image again, the file cut to its length", 5, 'a', RLIM_INFINITY, 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> before = contents(p);
        const HalvernBlobMap m = sample_map(c.entries, c.first);
        const int status = as_nobody([&] {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            struct rlimit limit;
            if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0 || ::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 254;
            limit.rlim_cur = c.limit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 254;
            return save_status(m, p);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(contents(p), c.status == 0 ? image_of(m) : before);
        EXPECT_TRUE(load_file(p, MIB2).ok());
        EXPECT_EQ(entries(), 1u) << "no temporary file";
        EXPECT_EQ(owner(p), NOBODY);
    }
}

TEST_F(BlobFilesAcrossUsers, ReplacingAnotherUsersFileKeepsItsOwnerButNoSetIdBit) {
    const struct {
        mode_t mode;
        mode_t kept;
    } table[] = {{04755, 0755}, {02750, 0750}, {06711, 0711}, {01644, 0644}, {0640, 0640}};
    const std::string p = path("image.bin");
    for (const auto& c : table) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(save_status(sample_map(1), p), 0);
        ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        const HalvernBlobMap m = sample_map(5);
        ASSERT_EQ(save_status(m, p), 0);
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.kept);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_gid, NOBODY);
        EXPECT_EQ(contents(p), image_of(m));
    }
}

TEST_F(BlobFilesAcrossUsers, InAStickyDirectoryAnotherUsersFileIsWrittenInPlace) {
    // The other user may add files here and write the image, but not rename
    // over a file it does not own.
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(40), p), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    for (int n : {7, 60}) {
        const HalvernBlobMap m = sample_map(n);
        EXPECT_EQ(as_nobody([&] { return save_status(m, p); }), 0);
        EXPECT_EQ(contents(p), image_of(m));
        auto loaded = load_file(p, MIB2);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(contents_of(loaded.value()), contents_of(m));
        EXPECT_EQ(owner(p), 0u);
        EXPECT_EQ(entries(), 1u) << "the refused temporary file is removed";
    }
}

// Removes a capability from the calling process for good.
bool drop_capability(unsigned cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(BlobFilesAcrossUsers, AReplacementIsReadableByItsOwnerAloneUntilItHasTheOldBits) {
    // A process that may give a file away (CAP_CHOWN) but not set the bits
    // of another user's file (no CAP_FOWNER): the new file it hands to the
    // old owner keeps the mode it was made with, as any replacement has it
    // until it takes the old file's bits.
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(1), p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    const HalvernBlobMap m = sample_map(5);
    const pid_t pid = fork_child();
    if (pid == 0) {
        ::umask(0);
        if (!drop_capability(CAP_FOWNER)) ::_exit(255);
        ::_exit(save_status(m, p));
    }
    ASSERT_EQ(exit_status(pid), 0);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(contents(p), image_of(m));
}

// POSIX ACLs as the kernel keeps them in an extended attribute: version 2,
// then (tag, permissions, id) entries in tag order; the id counts only for
// named users and groups.
namespace acl {
constexpr const char* ACCESS = "system.posix_acl_access";
constexpr const char* DEFAULT = "system.posix_acl_default";
constexpr uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, MASK = 0x10, OTHER = 0x20;
constexpr uint16_t R = 4, W = 2, X = 1;
struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id = UINT32_MAX;
};
std::string bytes(std::initializer_list<Entry> entries) {
    std::string out;
    auto put = [&out](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(uint32_t{2});
    for (const Entry& e : entries) {
        put(e.tag);
        put(e.perm);
        put(e.id);
    }
    return out;
}
// The ACL `name` of the file at `path`; empty where it has none.
std::string of(const std::string& path, const char* name = ACCESS) {
    std::string value(65536, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
}
// Sets (or with an empty `value` removes) an ACL; 0 or the errno value.
int set(const std::string& path, const std::string& value, const char* name = ACCESS) {
    const int rc = value.empty() ? ::removexattr(path.c_str(), name)
                                 : ::setxattr(path.c_str(), name, value.data(), value.size(), 0);
    return rc == 0 || (value.empty() && errno == ENODATA) ? 0 : errno;
}
}  // namespace acl

TEST_F(BlobFilesAcrossUsers, AReplacementHasTheOldFilesAclAndNoOther) {
    // Users the ACLs below name or leave out: the owner, a named user, a
    // member of the owning group and someone else.
    constexpr uid_t NAMED = 1234, STRANGER = 4321;
    const std::pair<uid_t, gid_t> people[] = {{NOBODY, NOBODY}, {NAMED, NAMED}, {STRANGER, NOBODY}, {STRANGER, STRANGER}};
    using acl::R, acl::W, acl::X;
    const struct {
        const char* name;
        std::string directory_default;  // the directory's default ACL, or none
        std::string file;               // the old file's ACL, or none
        mode_t mode;                    // the old file's bits where it has no ACL
    } table[] = {
        {"a named user may write, the owning group nothing", "",
         acl::bytes({{acl::USER_OBJ, R | W}, {acl::USER, R | W, NAMED}, {acl::GROUP_OBJ, 0}, {acl::MASK, R | W}, {acl::OTHER, 0}}), 0},
        {"a named user shut out of what others may read", "",
         acl::bytes({{acl::USER_OBJ, R | W}, {acl::USER, 0, NAMED}, {acl::GROUP_OBJ, R}, {acl::MASK, R}, {acl::OTHER, R}}), 0},
        // A new file takes the directory's default ACL, bounded by the mode
        // it is made with; the file it replaces had none.
        {"no ACL, in a directory whose default ACL names a user",
         acl::bytes({{acl::USER_OBJ, R | W | X}, {acl::USER, R | W | X, NAMED}, {acl::GROUP_OBJ, R | X}, {acl::MASK, R | W | X}, {acl::OTHER, 0}}),
         "", 0640},
    };
    const std::string p = path("image.bin");
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(acl::set(dir_.string(), c.directory_default, acl::DEFAULT), 0);
        ASSERT_EQ(save_status(sample_map(1), p), 0);
        ASSERT_EQ(acl::set(p, ""), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        if (const int code = acl::set(p, c.file); code == ENOTSUP) {
            GTEST_SKIP() << "the file system of " << dir_ << " keeps no ACLs";
        } else {
            ASSERT_EQ(code, 0);
        }
        ASSERT_EQ(acl::of(p), c.file);
        struct stat before;
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        // Who may open the file for reading (1) and for writing (2).
        auto access = [&] {
            std::vector<int> may;
            for (const auto& [uid, gid] : people) {
                may.push_back(as_user(uid, gid, [&] {
                    int fd_r = ::open(p.c_str(), O_RDONLY), fd_w = ::open(p.c_str(), O_WRONLY);
                    return (fd_r >= 0 ? 1 : 0) | (fd_w >= 0 ? 2 : 0);
                }));
            }
            return may;
        };
        const std::vector<int> access_before = access();

        const HalvernBlobMap m = sample_map(5);
        ASSERT_EQ(save_status(m, p), 0);
        EXPECT_EQ(contents(p), image_of(m));
        EXPECT_EQ(acl::of(p), c.file);
        struct stat after;
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(after.st_uid, NOBODY);
        EXPECT_EQ(after.st_gid, NOBODY);
        EXPECT_EQ(access(), access_before) << "owner, named user, owning group, other";
        ASSERT_EQ(acl::set(dir_.string(), "", acl::DEFAULT), 0);
    }
}

TEST_F(BlobFilesAcrossUsers, WithoutTheOldGroupTheReplacementGivesNoGroupBits) {
    // The owner saves, into a directory it may write, a file whose group it
    // is not in: the new file has the owner's own group, which must not get
    // the old group's bits, and the old group's members, now others, must
    // get no more than they had.
    constexpr uid_t OWNER = 1234;
    constexpr gid_t OLD_GROUP = 4242;
    using acl::R, acl::W;
    const struct {
        mode_t mode;
        std::string file_acl;
        mode_t kept;
    } table[] = {
        {0660, "", 0600},
        {0640, "", 0600},
        {0664, "", 0604},
        {0604, "", 0600},
        {0755, "", 0705},
        // The group:: entry would go to the owner's group: the ACL is left
        // off and the owner alone keeps access.
        {0, acl::bytes({{acl::USER_OBJ, R | W}, {acl::USER, R | W, 5555}, {acl::GROUP_OBJ, R | W}, {acl::MASK, R | W}, {acl::OTHER, R}}), 0600},
    };
    const std::string p = path("image.bin");
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode << (c.file_acl.empty() ? "" : " and an ACL"));
        ASSERT_EQ(save_status(sample_map(1), p), 0);
        ASSERT_EQ(::chown(p.c_str(), OWNER, OLD_GROUP), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        if (const int code = acl::set(p, c.file_acl); code == ENOTSUP) {
            GTEST_SKIP() << "the file system of " << dir_ << " keeps no ACLs";
        } else {
            ASSERT_EQ(code, 0);
        }
        const HalvernBlobMap m = sample_map(5);
        ASSERT_EQ(as_user(OWNER, OWNER, [&] { return save_status(m, p); }), 0);
        EXPECT_EQ(contents(p), image_of(m));
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, OWNER);
        EXPECT_EQ(st.st_gid, OWNER);
        EXPECT_EQ(st.st_mode & 07777, c.kept);
        EXPECT_EQ(acl::of(p), "");
        EXPECT_EQ(entries(), 1u) << "no temporary file";
    }
}

// Takes a lock over the whole of an open file: by its open file
// description (F_OFD_SETLK, as loads and in-place saves take theirs) or by
// the process (F_SETLK). Whether it is held.
bool record_lock(int fd, short type, int command = F_OFD_SETLK) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, command, &whole) == 0;
}

TEST_F(BlobFilesAcrossUsers, LoadsAndInPlaceSavesWaitForEachOther) {
    const std::string p = path("image.bin");
    const HalvernBlobMap first = sample_map(30);
    const HalvernBlobMap second = sample_map(30, 'k');
    const HalvernBlobMap third = sample_map(40);
    ASSERT_EQ(save_status(first, p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    constexpr auto PAUSE = std::chrono::milliseconds(300);

    // A save in place waits while a load holds its shared lock.
    const int reader = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(record_lock(reader, F_RDLCK));
    const pid_t saver = start_as_nobody([&] {
        ::close(reader);  // the lock is the open file's: the child must not keep it
        return save_status(second, p);
    });
    std::this_thread::sleep_for(PAUSE);
    EXPECT_EQ(::waitpid(saver, nullptr, WNOHANG), 0) << "the save went on";
    EXPECT_EQ(contents(p), image_of(first));
    ::close(reader);
    EXPECT_EQ(exit_status(saver), 0);
    EXPECT_EQ(contents(p), image_of(second));

    // A load waits while a save in place holds its exclusive lock, and
    // reads what that save wrote.
    const int writer = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(record_lock(writer, F_WRLCK));
    const Contents expected = contents_of(third);
    const pid_t loader = fork_child();
    if (loader == 0) {
        ::close(writer);
        const auto r = load_file(p, MIB2);
        ::_exit(r.ok() && contents_of(r.value()) == expected ? 0 : 1);
    }
    std::this_thread::sleep_for(PAUSE);
    EXPECT_EQ(::waitpid(loader, nullptr, WNOHANG), 0) << "the load went on";
    const std::vector<unsigned char> img = image_of(third);
    EXPECT_EQ(::pwrite(writer, img.data(), img.size(), 0), static_cast<ssize_t>(img.size()));
    EXPECT_EQ(::ftruncate(writer, static_cast<off_t>(img.size())), 0);
    ::close(writer);
    EXPECT_EQ(exit_status(loader), 0);
}

TEST_F(BlobFilesAcrossUsers, InPlaceSavesNeverLoadAsAMixOfTwoImages) {
    // Two maps of one layout, saved in place by another user over and over:
    // a load beside the saves, or after one is killed part-way, gives one
    // of them whole or a refusal, never entries of both.
    const std::string p = path("image.bin");
    const HalvernBlobMap maps[2] = {sample_map(20000), sample_map(20000, 'k')};
    const Contents expected[2] = {contents_of(maps[0]), contents_of(maps[1])};
    ASSERT_EQ(save_status(maps[0], p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    // The saver counts the saves it has made where this process reads them.
    void* const shared = ::mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic_ref<unsigned> saves(*static_cast<unsigned*>(shared));
    auto start_saving = [&] {
        return start_as_nobody([&] {
            for (unsigned i = 1;; ++i) {
                if (save_status(maps[i % 2], p) != 0) return 1;
                saves.fetch_add(1);
            }
        });
    };
    enum Outcome { FIRST, SECOND, REFUSED, MIXED };
    auto load = [&] {
        const auto r = load_file(p, 64 * MIB2);
        if (!r.ok()) return REFUSED;
        const Contents c = contents_of(r.value());
        return c == expected[0] ? FIRST : c == expected[1] ? SECOND : MIXED;
    };

    // Beside the saves, every load waits for a whole image. The loads go on
    // until one has met the saver's first image and the saver has saved
    // over it, 1000 loads at most; the saver is still saving when they end.
    pid_t saver = start_saving();
    int seen[4] = {};
    for (int i = 0; i < 100 || ((seen[SECOND] == 0 || saves.load() < 2) && i < 1000); ++i) ++seen[load()];
    const unsigned saved = saves.load();
    EXPECT_EQ(::waitpid(saver, nullptr, WNOHANG), 0) << "the saver stopped";
    ::kill(saver, SIGKILL);
    ::waitpid(saver, nullptr, 0);
    EXPECT_GE(saved, 2u) << "saves made beside the loads";
    EXPECT_GT(seen[SECOND], 0) << "no load met the saver's image";
    EXPECT_EQ(seen[REFUSED], 0);
    EXPECT_EQ(seen[MIXED], 0);

    // A save killed part-way leaves a whole image or a refused file.
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i) {
        saver = start_saving();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        ::kill(saver, SIGKILL);
        ::waitpid(saver, nullptr, 0);
        EXPECT_NE(load(), MIXED) << i;
    }
    ::munmap(shared, sizeof(unsigned));
}

// ---------------------------------------------------------------------------
// Locks: whom a load or an in-place save waits for, and how long.

// Waits that count their stretches and stop the wait at the `stop_at`-th
// (never when 0). `before`, when given, runs before the `before_pass`-th
// stretch (the first unless told otherwise).
class CountingWaits final : public blobmap::Waits {
  public:
    CountingWaits(std::chrono::milliseconds bound, int stop_at, std::function<void()> before = {},
                  int before_pass = 1)
        : Waits(bound), stop_at_(stop_at), before_(std::move(before)), before_pass_(before_pass) {}
    bool pass(void (*stretch)(void*), void* context) const override {
        if (passes_ + 1 == before_pass_ && before_) before_();
        stretch(context);
        return ++passes_ != stop_at_;
    }
    int passes() const { return passes_; }

  private:
    int stop_at_;
    std::function<void()> before_;
    int before_pass_;
    mutable int passes_ = 0;
};

class BlobLocks : public BlobFilesAcrossUsers {
  protected:
    // Starts `hold` in a child process (as NOBODY when `as_other_user`),
    // which takes its locks and reports; returns once it holds them. The
    // child keeps them until it is killed.
    pid_t start_holding(const std::function<bool()>& hold, bool as_other_user) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        auto body = [&] {
            const char held = hold() ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1) return 1;
            for (;;) ::pause();
        };
        const pid_t pid = as_other_user ? start_as_nobody(body) : fork_child();
        if (pid == 0) ::_exit(body());
        ::close(ready[1]);
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(held, 'y') << "the holder did not get its locks";
        holders_.push_back(pid);
        return pid;
    }
    // Ends every holding child: its locks and leases go with it.
    void stop_holding() {
        for (const pid_t pid : holders_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        holders_.clear();
    }
    void TearDown() override {
        stop_holding();
        BlobFilesAcrossUsers::TearDown();
    }
    // Runs `body` in a child process given up to `limit`: its exit status,
    // or -1 when it did not end in time (it is killed) or died.
    static int within(std::chrono::milliseconds limit, const std::function<int()>& body) {
        const pid_t pid = fork_child();
        if (pid == 0) ::_exit(body());
        return exit_status_within(pid, limit);
    }
    // The exit status of a child given up to `limit` to end, or -1 when it
    // did not end in time (it is killed), died, or cannot be waited for
    // (never read as a success).
    static int exit_status_within(pid_t pid, std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t ended;
        while ((ended = wait_for_child(pid, status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ended != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<pid_t> holders_;
};

// Generous for a load of a small image: loads that do not wait end far sooner.
constexpr auto AT_ONCE = std::chrono::seconds(5);

TEST_F(BlobLocks, NoLockThatReadAccessAllowsMakesALoadWait) {
    // Another user who may only read the image takes every lock it can:
    // flock's exclusive lock and read locks of both kinds. A
    // write lock needs the file open for writing, which it cannot have.
    const std::string p = path("image.bin");
    const HalvernBlobMap m = sample_map(30);
    ASSERT_EQ(save_status(m, p), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    start_holding(
        [&] {
            if (::open(p.c_str(), O_RDWR) >= 0 || ::open(p.c_str(), O_WRONLY) >= 0) return false;
            int fd[3];
            for (int& f : fd) f = ::open(p.c_str(), O_RDONLY);
            return fd[0] >= 0 && fd[1] >= 0 && fd[2] >= 0 && ::flock(fd[0], LOCK_EX | LOCK_NB) == 0 &&
                   record_lock(fd[1], F_RDLCK) && record_lock(fd[2], F_RDLCK, F_SETLK) &&
                   !record_lock(fd[1], F_WRLCK) && !record_lock(fd[2], F_WRLCK, F_SETLK);
        },
        true);
    const Contents expected = contents_of(m);
    EXPECT_EQ(within(AT_ONCE,
                     [&] {
                         auto r = load_file(p, MIB2);
                         return r.ok() && contents_of(r.value()) == expected ? 0 : 1;
                     }),
              0);
}

TEST_F(BlobLocks, AWriterMakesALoadWaitUpToTheBound) {
    // Any holder of a write lock, this process's own record lock included.
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(30), p), 0);
    const int writer = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(record_lock(writer, F_WRLCK));
    constexpr auto BOUND = std::chrono::milliseconds(300);

    const auto start = std::chrono::steady_clock::now();
    const CountingWaits waits(BOUND, 0);
    blobmap::FileLoad r = blobmap::load_image_file(p, MIB2, waits);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).code, EAGAIN);
    EXPECT_EQ(std::get<blobmap::IoError>(r).message, p + " is locked: gave up after waiting 0.3 s for its lock");
    EXPECT_GE(waited, BOUND);
    EXPECT_LT(waited, BOUND + std::chrono::seconds(2));
    // Cut into stretches: 1, 2, 4 ... ms, then WAIT_STRETCH at most.
    EXPECT_GE(waits.passes(), 1 + int(BOUND / blobmap::WAIT_STRETCH));

    // Stopped by its Waits, the wait ends at once.
    const CountingWaits stops(std::chrono::seconds(60), 3);
    r = blobmap::load_image_file(p, MIB2, stops);
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).code, blobmap::WAIT_STOPPED);
    EXPECT_EQ(stops.passes(), 3);

    // The lock let go, the load goes on.
    ::close(writer);
    EXPECT_TRUE(load_file(p, MIB2).ok());
}

TEST_F(BlobLocks, AnInPlaceSaveBesideAReadersLockGivesUpHavingWrittenNothing) {
    // The other user may write the image but not add a file beside it; a
    // reader holds a read lock, and does not let it go within the bound.
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(30), p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const std::vector<unsigned char> before = contents(p);
    start_holding(
        [&] {
            const int fd = ::open(p.c_str(), O_RDONLY);
            return fd >= 0 && record_lock(fd, F_RDLCK);
        },
        false);
    for (const int n : {10, 60}) {  // a shorter and a longer image
        const HalvernBlobMap m = sample_map(n, 'k');
        EXPECT_EQ(as_nobody([&] {
                      const CountingWaits waits(std::chrono::milliseconds(300), 0);
                      const auto r = blobmap::save_image_file(m, p, waits);
                      return std::holds_alternative<blobmap::IoError>(r) ? std::get<blobmap::IoError>(r).code : 0;
                  }),
                  EAGAIN);
        EXPECT_EQ(contents(p), before);
        EXPECT_EQ(entries(), 1u) << "no temporary file";
    }
}

TEST_F(BlobLocks, AProgramsOwnFlockStopsNeitherItsLoadNorItsSave) {
    // The program locks its image with flock around a read-modify-write, as
    // is usual; its save goes in place (it may not add a file beside it).
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(30), p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    for (const int operation : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(operation == LOCK_EX ? "LOCK_EX" : "LOCK_SH");
        const HalvernBlobMap m = sample_map(40, operation == LOCK_EX ? 'k' : 'q');
        const Contents expected = contents_of(m);
        EXPECT_EQ(within(AT_ONCE,
                         [&] {
                             if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 2;
                             end_with_parent();
                             const int guard = ::open(p.c_str(), O_RDWR);
                             if (guard < 0 || ::flock(guard, operation | LOCK_NB) != 0) return 3;
                             if (!load_file(p, MIB2).ok()) return 4;
                             if (save_status(m, p) != 0) return 5;
                             auto r = load_file(p, MIB2);
                             return r.ok() && contents_of(r.value()) == expected ? 0 : 6;
                         }),
                  0);
        EXPECT_EQ(contents(p), image_of(m));
    }
}

// ---------------------------------------------------------------------------
// Streams: a load waits, in stretches, only while the stream has nothing to
// read; what it has is read at once.

TEST_F(BlobFiles, AStreamIsWaitedForOnlyWhileItHasNothingToRead) {
    // A writer holds the pipe open (unless none has come) with `ahead`
    // bytes of the image in it when the load starts, and writes the rest
    // before the load's first stretch when `rest_at_first_wait`. A load
    // that waits on is stopped at its third stretch.
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const HalvernBlobMap m = sample_map(30);
    const std::vector<unsigned char> img = image_of(m);
    constexpr int STOP_AT = 3;
    const struct {
        const char* name;
        bool writer;
        std::size_t ahead;
        bool rest_at_first_wait;
        int stretches;  // below STOP_AT: the image loads
    } table[] = {
        {"every byte in the pipe", true, img.size(), false, 0},
        {"the rest comes while the load waits", true, 100, true, 1},
        {"no writer yet", false, 0, false, STOP_AT},
        {"the writer stops mid-image", true, 100, false, STOP_AT},
        {"the writer stops one byte short", true, img.size() - 1, false, STOP_AT},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // Opened for reading and writing, the pipe does not wait for a
        // reader; writes that would not fit fail rather than wait.
        int writer = -1;
        if (c.writer) {
            writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ASSERT_GE(::fcntl(writer, F_SETPIPE_SZ, 65536), static_cast<int>(img.size()));
            ASSERT_EQ(::write(writer, img.data(), c.ahead), static_cast<ssize_t>(c.ahead));
        }
        const CountingWaits waits(std::chrono::seconds(60), STOP_AT, [&] {
            if (!c.rest_at_first_wait) return;
            const std::size_t rest = img.size() - c.ahead;
            ASSERT_EQ(::write(writer, img.data() + c.ahead, rest), static_cast<ssize_t>(rest));
        });
        blobmap::FileLoad r = blobmap::load_image_file(fifo, MIB2, waits);
        if (writer >= 0) ::close(writer);
        EXPECT_EQ(waits.passes(), c.stretches);
        if (c.stretches < STOP_AT) {
            ASSERT_EQ(r.index(), 0u) << std::get<blobmap::IoError>(r).message;
            ASSERT_TRUE(std::get<0>(r).ok()) << std::get<0>(r).error().text();
            EXPECT_EQ(contents_of(std::get<0>(r).value()), contents_of(m));
        } else {
            ASSERT_EQ(r.index(), 1u);
            EXPECT_EQ(std::get<blobmap::IoError>(r).code, blobmap::WAIT_STOPPED);
        }
    }
}

TEST_F(BlobFiles, BytesAStreamLoadDropsAreReadInStretchesThatMayStopIt) {
    // Every byte of the stream is in the pipe when the load starts: bytes it
    // keeps it reads at once (above), but bytes it drops, however many the
    // stream has ready, only in stretches, so that a load made to drop a
    // stream without end still lets other threads run and may be stopped.
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr uint64_t LENGTH = 64 + 16 * 32768;  // 512 KiB and the header
    std::vector<unsigned char> over_cap = image_of(HalvernBlobMap(KIB4, KIB4));
    set64(over_cap, 40, LENGTH);
    set64(over_cap, 56, 256);  // chunks of 1 MiB in all, against a cap of one
    over_cap.resize(LENGTH);
    // 32768 entries, of which the last 16 bytes hold one: the bytes before
    // them lie between the image's parts.
    std::vector<unsigned char> gap = image_of(HalvernBlobMap(KIB4, KIB4));
    set64(gap, 16, 32768);
    set64(gap, 24, LENGTH - 16);
    set64(gap, 40, LENGTH);
    gap.resize(LENGTH);
    set64(gap, LENGTH - 16, 1);
    set64(gap, LENGTH - 8, 0x6101);
    const struct {
        const char* name;
        const std::vector<unsigned char>& img;
        ArenaError error;
    } table[] = {
        {"chunks that claim more than the cap", over_cap, ArenaError{ArenaErrorKind::CapRefused}},
        {"a gap before the entries", gap, ArenaError{ArenaErrorKind::CorruptedHeader}},
    };
    for (const auto& c : table) {
        for (const int stop_at : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << (stop_at ? ", stopped at the first stretch" : ""));
            const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ASSERT_GE(::fcntl(writer, F_SETPIPE_SZ, static_cast<int>(LENGTH)), static_cast<int>(LENGTH));
            ASSERT_EQ(::write(writer, c.img.data(), c.img.size()), static_cast<ssize_t>(c.img.size()));
            const CountingWaits waits(std::chrono::seconds(60), stop_at);
            blobmap::FileLoad r = blobmap::load_image_file(fifo, KIB4, waits);
            ::close(writer);
            EXPECT_GE(waits.passes(), 1);
            if (stop_at == 0) {
                ASSERT_EQ(r.index(), 0u) << std::get<blobmap::IoError>(r).message;
                ASSERT_FALSE(std::get<0>(r).ok());
                EXPECT_EQ(std::get<0>(r).error(), c.error);
            } else {
                ASSERT_EQ(r.index(), 1u);
                EXPECT_EQ(std::get<blobmap::IoError>(r).code, blobmap::WAIT_STOPPED);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Pipes: a save into one waits, in stretches, only while no one reads it or
// it is full; what it takes is written at once.

TEST_F(BlobFiles, ASaveThroughALinkToAnUnnamedPipeWritesIntoThatPipe) {
    // /proc/self/fd/N and /dev/fd/N of a pipe's write end lead to a pipe
    // that no path names: the save writes the image into it, more than the
    // pipe holds at once, while a thread reads it.
    const HalvernBlobMap m = sample_map(2000);
    const std::vector<unsigned char> image = image_of(m);
    for (const char* links : {"/proc/self/fd/", "/dev/fd/"}) {
        SCOPED_TRACE(links);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        std::vector<unsigned char> read_out;
        std::thread reader([&] {
            unsigned char block[65536];
            ssize_t n;
            while ((n = ::read(ends[0], block, sizeof block)) > 0) read_out.insert(read_out.end(), block, block + n);
        });
        const auto r = blobmap::save_image_file(m, links + std::to_string(ends[1]));
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);
        ASSERT_TRUE(std::holds_alternative<uint64_t>(r)) << std::get<blobmap::IoError>(r).message;
        EXPECT_EQ(std::get<uint64_t>(r), image.size());
        EXPECT_EQ(read_out, image);
    }
}

TEST_F(BlobFiles, ASaveThroughALinkToAFileWithNoNameWritesThatFile) {
    // /proc/self/fd/N and /dev/fd/N of a memfd, of a file removed while
    // open and of an O_TMPFILE file lead to a regular file that no path
    // names (the link's text, "/memfd:NAME (deleted)" or "DIR/NAME
    // (deleted)", names nothing): the save writes the image into that file,
    // in place of the longer bytes it held, as a plain open of the path
    // would, and makes no file anywhere. A removed directory held so is
    // refused, naming the path as given.
    const HalvernBlobMap m = sample_map(60);
    const std::vector<unsigned char> image = image_of(m);
    const std::vector<unsigned char> longer(image.size() + 5000, 'x');
    // Files a save makes in "/" are removed after each case, and at the
    // end whatever the test asserts.
    struct RootKept {
        std::set<std::string> names = names_in("/", "memfd:");
        void restore() const {
            for (const std::string& name : names_in("/", "memfd:")) {
                if (!names.contains(name)) std::filesystem::remove("/" + name);
            }
        }
        ~RootKept() { restore(); }
    } root;
    enum class Kind { Memfd, Removed, Unnamed };
    std::vector<Kind> kinds = {Kind::Memfd, Kind::Removed};
    // Where the file system makes O_TMPFILE files.
    if (const int probe = ::open(dir_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0644); probe >= 0) {
        ::close(probe);
        kinds.push_back(Kind::Unnamed);
    }
    for (const char* links : {"/proc/self/fd/", "/dev/fd/"}) {
        for (const Kind kind : kinds) {
            SCOPED_TRACE(testing::Message() << links << (kind == Kind::Memfd     ? " of a memfd"
                                                         : kind == Kind::Removed ? " of a file removed while open"
                                                                                 : " of an O_TMPFILE file"));
            int fd = -1;
            if (kind == Kind::Memfd) {
                fd = ::memfd_create("halvern-image", MFD_CLOEXEC);
            } else if (kind == Kind::Removed) {
                fd = ::open(path("removed.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    EXPECT_EQ(::unlink(path("removed.bin").c_str()), 0);
                }
            } else {
                fd = ::open(dir_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
            }
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::write(fd, longer.data(), longer.size()), static_cast<ssize_t>(longer.size()));
            const std::string given = links + std::to_string(fd);
            const auto r = blobmap::save_image_file(m, given);
            if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
                ADD_FAILURE() << "refused: " << e->message;
            } else {
                EXPECT_EQ(std::get<uint64_t>(r), image.size());
            }
            struct stat st;
            ASSERT_EQ(::fstat(fd, &st), 0);
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), image.size());
            EXPECT_TRUE(read_whole_file(given) == image) << "the file does not hold the image";
            const auto loaded = load_file(given, MIB2);
            EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
            ::close(fd);
            EXPECT_EQ(names_in(dir_), std::set<std::string>{}) << "a file was made beside the removed one";
            EXPECT_EQ(names_in("/", "memfd:"), root.names) << "a file was made in /";
            root.restore();
            for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
        }
    }
    for (const char* links : {"/proc/self/fd/", "/dev/fd/"}) {
        SCOPED_TRACE(testing::Message() << links << " of a directory removed while open");
        ASSERT_EQ(::mkdir(path("gone").c_str(), 0755), 0);
        const int fd = ::open(path("gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::rmdir(path("gone").c_str()), 0);
        const std::string given = links + std::to_string(fd);
        const auto r = blobmap::save_image_file(m, given);
        ::close(fd);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->message, given + " is a directory");
        }
        EXPECT_EQ(names_in(dir_), std::set<std::string>{}) << "a file was made where the directory was";
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    }
}

TEST_F(BlobFiles, ASaveWaitingForAPipesReaderRefusesItOnceThePathLeadsElsewhere) {
    // A save waits for a reader of DIR/sub/pipe. At a later pause its owner
    // renames `sub` to `alt`, or exchanges the two names where `alt` is a
    // symbolic link to a directory holding another pipe, which a reader
    // holds open; then a reader opens the pipe the save examined at its new
    // place. The path no longer leads to that pipe: the save is refused
    // within a pause, naming the path it examined, and no reader gets a byte.
    const std::filesystem::path sub = dir_ / "sub", alt = dir_ / "alt", other = dir_ / "other";
    const std::string given = (sub / "pipe").string();
    const HalvernBlobMap m = sample_map(60);
    constexpr int SWAP_AT = 3, STOP_AT = 20;  // stopped at STOP_AT: 0.8 s of pauses
    for (const bool exchanged : {false, true}) {
        SCOPED_TRACE(exchanged ? "sub exchanged with a link to a directory holding another pipe" : "sub renamed");
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(given.c_str(), 0600), 0);
        int other_reader = -1;
        if (exchanged) {
            ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
            ASSERT_EQ(::mkfifo((other / "pipe").c_str(), 0600), 0);
            other_reader = ::open((other / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(other_reader, 0);
            ASSERT_EQ(::symlink("other", alt.c_str()), 0);
            // Exchanged there and back, to see that the file system can.
            for (int i = 0; i < 2; ++i) {
                if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) != 0) {
                    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
                }
            }
        }
        int reader = -1;
        const CountingWaits waits(
            std::chrono::seconds(60), STOP_AT,
            [&] {
                if (exchanged) {
                    EXPECT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE), 0);
                } else {
                    EXPECT_EQ(::rename(sub.c_str(), alt.c_str()), 0);
                }
                reader = ::open((alt / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                EXPECT_GE(reader, 0);
            },
            SWAP_AT);
        const auto start = std::chrono::steady_clock::now();
        const auto r = blobmap::save_image_file(m, given, waits);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waits.passes(), SWAP_AT) << "the save did not wait for a reader";
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, EINVAL);
            EXPECT_EQ(e->message, given + " is no longer the file the save examined");
        }
        EXPECT_LT(took, std::chrono::seconds(2));
        // Nothing in either pipe, and no writer holds one open.
        for (const int fd : {reader, other_reader}) {
            if (fd < 0) continue;
            char byte;
            EXPECT_EQ(::read(fd, &byte, 1), 0) << (fd == reader ? "the pipe examined" : "the other pipe");
            ::close(fd);
        }
        for (const auto& p : {sub, alt, other}) std::filesystem::remove_all(p);
    }
}

TEST_F(BlobFiles, ASaveWaitingForAPipesReaderLooksAtItsPathAfterEveryPause) {
    // A save waits for a reader of DIR/sub/pipe; at its third pause the
    // pipe's owner renames `sub`, and no one ever reads the pipe. Its name
    // in its directory still holds it, and it still has no reader, but the
    // path no longer leads to it: the save is refused after that pause,
    // naming the path, rather than waiting on for a reader.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::filesystem::path sub = dir / "sub", alt = dir / "alt";
    const std::string given = (sub / "pipe").string();
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(given.c_str(), 0600), 0);
    constexpr int SWAP_AT = 3, STOP_AT = 20;
    const CountingWaits waits(
        std::chrono::seconds(60), STOP_AT, [&] { EXPECT_EQ(::rename(sub.c_str(), alt.c_str()), 0); }, SWAP_AT);
    const auto r = blobmap::save_image_file(sample_map(60), given, waits);
    const auto* e = std::get_if<blobmap::IoError>(&r);
    ASSERT_TRUE(e) << "the save succeeded";
    EXPECT_EQ(e->code, EINVAL);
    EXPECT_EQ(e->message, given + " is no longer the file the save examined");
    EXPECT_EQ(waits.passes(), SWAP_AT) << "the save went on waiting";
}

TEST_F(BlobFiles, ASaveIntoAPipeWaitsOnlyWhileNoOneReadsItOrItIsFull) {
    // The image (about 94 KB) goes into a pipe that holds `room` bytes. A
    // reader holds the pipe open when the save starts (unless none has
    // come), and at the save's first stretch opens it, empties it or does
    // nothing. A save that waits on is stopped at its third stretch.
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const HalvernBlobMap m = sample_map(400);
    const std::vector<unsigned char> img = image_of(m);
    constexpr int STOP_AT = 3;
    constexpr int SMALL = 65536, LARGE = 262144;
    ASSERT_GT(img.size(), std::size_t{SMALL});
    ASSERT_LT(img.size(), std::size_t{2 * SMALL});
    enum class AtFirstWait { Nothing, Opens, Empties };
    const struct {
        const char* name;
        bool reader;
        int room;
        AtFirstWait at_first_wait;
        int stretches;  // below STOP_AT: the whole image is read out
    } table[] = {
        {"a reader, room for the whole image", true, LARGE, AtFirstWait::Nothing, 0},
        {"the reader comes while the save waits", false, LARGE, AtFirstWait::Opens, 1},
        {"the reader empties the full pipe while the save waits", true, SMALL, AtFirstWait::Empties, 1},
        {"no reader comes", false, LARGE, AtFirstWait::Nothing, STOP_AT},
        {"the reader reads nothing", true, SMALL, AtFirstWait::Nothing, STOP_AT},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> read_out;
        int reader = -1;
        // Opened without blocking, the read end does not wait for a writer.
        auto open_reader = [&] {
            reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, c.room), c.room);
        };
        auto read_what_is_there = [&] {
            unsigned char block[65536];
            ssize_t n;
            while ((n = ::read(reader, block, sizeof block)) > 0) read_out.insert(read_out.end(), block, block + n);
        };
        if (c.reader) open_reader();
        const CountingWaits waits(std::chrono::seconds(60), STOP_AT, [&] {
            if (c.at_first_wait == AtFirstWait::Opens) open_reader();
            if (c.at_first_wait == AtFirstWait::Empties) read_what_is_there();
        });
        const auto r = blobmap::save_image_file(m, fifo, waits);
        EXPECT_EQ(waits.passes(), c.stretches);
        if (reader >= 0) {
            read_what_is_there();
            ::close(reader);
        }
        if (c.stretches < STOP_AT) {
            ASSERT_TRUE(std::holds_alternative<uint64_t>(r)) << std::get<blobmap::IoError>(r).message;
            EXPECT_EQ(std::get<uint64_t>(r), img.size());
            EXPECT_TRUE(read_out == img);
        } else {
            ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
            EXPECT_EQ(std::get<blobmap::IoError>(r).code, blobmap::WAIT_STOPPED);
            // What the pipe took at once is the image's beginning.
            EXPECT_EQ(read_out.size(), c.reader ? std::size_t{SMALL} : 0);
            EXPECT_TRUE(std::equal(read_out.begin(), read_out.end(), img.begin()));
        }
    }

    // A socket answers an open as a pipe without a reader does, and is
    // never opened: the save fails at once.
    const std::string socket_path = path("socket");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
    const CountingWaits waits(std::chrono::seconds(60), STOP_AT);
    const auto r = blobmap::save_image_file(m, socket_path, waits);
    ::close(sock);
    ASSERT_TRUE(std::holds_alternative<blobmap::IoError>(r));
    EXPECT_EQ(std::get<blobmap::IoError>(r).code, ENXIO);
    EXPECT_EQ(std::get<blobmap::IoError>(r).message, socket_path + " is a socket");
    EXPECT_EQ(waits.passes(), 0);
}

// ---------------------------------------------------------------------------
// Leases: the file's owner asks the kernel to be told before anyone else
// opens the file (F_SETLEASE). The kernel refuses a non-blocking open while
// it tells the holder, and lets the next one through once the holder has
// given the lease up.

// The descriptor a holding child holds its lease on, and how long it keeps
// the lease once asked to give it up, for its SIGIO handler.
int lease_fd = -1;
struct timespec lease_kept {};

// Takes a lease of `type` (F_RDLCK or F_WRLCK) on the file at `p` in a
// holding child. Asked to give it up (SIGIO), the holder does so `kept`
// later, or, when `keeps` is set, never. With `write_locked`, it holds a
// write lock over the file as well, before the lease and after it (a write
// lease is had on a descriptor open for writing, beside no other open).
bool take_lease(const std::string& p, int type, bool keeps,
                std::chrono::milliseconds kept = std::chrono::milliseconds(50), bool write_locked = false) {
    struct sigaction on_break {};
    if (keeps) {
        on_break.sa_handler = SIG_IGN;
    } else {
        lease_kept.tv_sec = static_cast<time_t>(kept.count() / 1000);
        lease_kept.tv_nsec = static_cast<long>(kept.count() % 1000) * 1'000'000;
        on_break.sa_handler = [](int) {
            ::nanosleep(&lease_kept, nullptr);
            (void)::fcntl(lease_fd, F_SETLEASE, F_UNLCK);
        };
    }
    lease_fd = ::open(p.c_str(), write_locked ? O_RDWR : O_RDONLY);
    return lease_fd >= 0 && (!write_locked || record_lock(lease_fd, F_WRLCK)) &&
           ::sigaction(SIGIO, &on_break, nullptr) == 0 && ::fcntl(lease_fd, F_SETLEASE, type) == 0;
}

// Whether the kernel grants leases; the reason to skip when not.
std::optional<std::string> no_leases() {
    std::ifstream enabled("/proc/sys/fs/leases-enable");
    int on = 1;
    if (enabled >> on && on == 0) return "leases are turned off (fs.leases-enable is 0)";
    return std::nullopt;
}

TEST_F(BlobLocks, LoadsAndSavesWaitForALeaseToBeGivenUp) {
    if (const auto reason = no_leases()) GTEST_SKIP() << *reason;
    // A write lease stops every other open, a read lease those for writing:
    // the load's, and the save's of the file it replaces.
    const struct {
        const char* name;
        int lease;
        bool load;
    } table[] = {
        {"load under a write lease", F_WRLCK, true},
        {"save under a write lease", F_WRLCK, false},
        {"save under a read lease", F_RDLCK, false},
    };
    int row = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string p = path(("image" + std::to_string(row++) + ".bin").c_str());
        const HalvernBlobMap old_map = sample_map(30);
        ASSERT_EQ(save_status(old_map, p), 0);
        ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        start_holding([&] { return take_lease(p, c.lease, false); }, true);
        const CountingWaits waits(std::chrono::seconds(10), 0);
        std::string refusal;  // none when the call succeeded
        if (c.load) {
            blobmap::FileLoad r = blobmap::load_image_file(p, MIB2, waits);
            if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
                refusal = e->message;
            } else if (const auto& loaded = std::get<0>(r); !loaded.ok()) {
                refusal = loaded.error().text();
            } else {
                EXPECT_EQ(contents_of(loaded.value()), contents_of(old_map));
            }
        } else {
            const HalvernBlobMap m = sample_map(40, 'k');
            const auto r = blobmap::save_image_file(m, p, waits);
            if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
                refusal = e->message;
            } else {
                EXPECT_EQ(contents(p), image_of(m));
            }
        }
        EXPECT_EQ(refusal, "");
        EXPECT_GE(waits.passes(), 1) << "the open did not wait for the break";
    }
}

TEST_F(BlobLocks, ALeaseKeptPastTheBoundFailsTheOpenAsALockDoes) {
    if (const auto reason = no_leases()) GTEST_SKIP() << *reason;
    const std::string p = path("image.bin");
    ASSERT_EQ(save_status(sample_map(30), p), 0);
    ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    const std::vector<unsigned char> before = contents(p);
    start_holding([&] { return take_lease(p, F_WRLCK, true); }, true);
    constexpr auto BOUND = std::chrono::milliseconds(300);
    const HalvernBlobMap m = sample_map(40, 'k');
    for (const bool load : {true, false}) {
        SCOPED_TRACE(load ? "load" : "save");
        std::optional<blobmap::IoError> failure;
        auto run = [&](const blobmap::Waits& waits) {
            if (load) {
                blobmap::FileLoad r = blobmap::load_image_file(p, MIB2, waits);
                if (auto* e = std::get_if<blobmap::IoError>(&r)) failure = *e;
            } else {
                auto r = blobmap::save_image_file(m, p, waits);
                if (auto* e = std::get_if<blobmap::IoError>(&r)) failure = *e;
            }
        };
        const auto start = std::chrono::steady_clock::now();
        const CountingWaits waits(BOUND, 0);
        run(waits);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(failure ? failure->code : 0, EAGAIN);
        EXPECT_EQ(failure ? failure->message : "",
                  p + " is leased: gave up after waiting 0.3 s for its lease to be given up");
        EXPECT_GE(waited, BOUND);
        EXPECT_GE(waits.passes(), 1 + int(BOUND / blobmap::WAIT_STRETCH));

        // Stopped by its Waits, the wait ends at once.
        failure.reset();
        const CountingWaits stops(std::chrono::seconds(60), 3);
        run(stops);
        EXPECT_EQ(failure ? failure->code : 0, blobmap::WAIT_STOPPED);
        EXPECT_EQ(stops.passes(), 3);
    }
    // The lease gone (reading the file now would wait for its break), the
    // saves are seen to have written nothing.
    stop_holding();
    EXPECT_EQ(contents(p), before);
    EXPECT_EQ(entries(), 1u) << "no temporary file";
}

TEST_F(BlobLocks, AWaitForALeaseAndThenALockGivesUpAtTheBoundInAll) {
    if (const auto reason = no_leases()) GTEST_SKIP() << *reason;
    // The holder keeps a write lock on the file, and a write lease that it
    // gives up late in the bound once asked to: a load, and a save that the
    // directory keeps from replacing the file, wait for the lease (the
    // save's probe of the file) and then for the lock, for the bound in all,
    // and say so.
    constexpr auto BOUND = std::chrono::milliseconds(2000);
    constexpr auto LATE = std::chrono::milliseconds(1500);
    const std::string loaded = path("loaded.bin");
    const std::string saved = path("saved.bin");
    for (const std::string& p : {loaded, saved}) {
        ASSERT_EQ(save_status(sample_map(30), p), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const HalvernBlobMap m = sample_map(40, 'k');
    for (const bool load : {true, false}) {
        SCOPED_TRACE(load ? "load" : "in-place save");
        const std::string& p = load ? loaded : saved;
        const std::vector<unsigned char> before = contents(p);
        const std::string gave_up =
            p + " is leased and locked: gave up after waiting 2 s for its lease to be given up and its lock";
        start_holding([&] { return take_lease(p, F_WRLCK, false, LATE, true); }, false);
        const auto start = std::chrono::steady_clock::now();
        // 0 when the call gave up with that text, 1 when it failed otherwise,
        // 2 when it did not fail.
        const int status = as_nobody([&] {
            const CountingWaits waits(BOUND, 0);
            std::optional<blobmap::IoError> failure;
            if (load) {
                blobmap::FileLoad r = blobmap::load_image_file(p, MIB2, waits);
                if (auto* e = std::get_if<blobmap::IoError>(&r)) failure = *e;
            } else {
                auto r = blobmap::save_image_file(m, p, waits);
                if (auto* e = std::get_if<blobmap::IoError>(&r)) failure = *e;
            }
            if (!failure) return 2;
            return failure->code == EAGAIN && failure->message == gave_up ? 0 : 1;
        });
        const auto waited = std::chrono::steady_clock::now() - start;
        stop_holding();
        EXPECT_EQ(status, 0);
        EXPECT_GE(waited, BOUND);
        // A wait for the lock of its own bound would end past LATE + BOUND.
        EXPECT_LT(waited, BOUND + LATE)
            << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        EXPECT_EQ(contents(p), before);
        EXPECT_EQ(entries(), 2u) << "no temporary file";
    }
}

// ---------------------------------------------------------------------------
// A file swapped for another: a save that must write another user's file in
// place (a sticky directory keeps it from being replaced) finds something
// else there, which the file's owner put in its place while the save wrote
// its temporary file or waited for the file's lock; a save that makes a new
// file finds something made at its name meanwhile; a save into a pipe finds
// another in its place once it has opened it. The swap is made while the
// saver waits in the open of its temporary file, which an fanotify
// permission event holds up, in a wait for the lock that its Waits tells
// of, or as one of its system calls returns to it, traced (ptrace).

// An fanotify descriptor that holds up every open in `dir` until it is
// answered, or -1 (errno set) where such events cannot be had. Read ends
// are opened without blocking, so that the event of a pipe's open never
// waits for a writer.
int hold_up_opens(const std::filesystem::path& dir) {
    const int events = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_NONBLOCK | O_LARGEFILE);
    if (events >= 0) {
        EXPECT_EQ(::fanotify_mark(events, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()), 0);
    }
    return events;
}

// Lets the opens that `events` holds up go on, and runs `swap` (which puts
// something else in the target's place) before letting a temporary file's
// go on; returns once it has.
void swap_at_temporary_open(int events, const std::function<void()>& swap) {
    for (;;) {
        struct pollfd ready{events, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the saver opened nothing";
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t n = ::read(events, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        bool swapped = false;
        auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
            char name[PATH_MAX] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(e->fd);
            (void)::readlink(link.c_str(), name, sizeof name - 1);
            if (std::filesystem::path(name).filename().string().starts_with(".halvern-")) {
                swap();
                swapped = true;
            }
            const struct fanotify_response allow{e->fd, FAN_ALLOW};
            EXPECT_EQ(::write(events, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
            ::close(e->fd);
        }
        if (swapped) return;
    }
}

// Whether the process `pid` holds a descriptor of the file `st` (by
// device and inode).
bool holds(pid_t pid, const struct stat& st) {
    std::error_code failed;
    for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", failed), end;
         !failed && fd != end; fd.increment(failed)) {
        struct stat held;
        if (::stat(fd->path().c_str(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) return true;
    }
    return false;
}

// Whether what the name `p` holds now, made after the file `removed` was
// removed from it, has the removed file's inode number, as ext4 hands a
// freed number to the next file made in its directory: what a save that
// compares files by device and inode alone cannot tell apart. Where the
// saver `pid` still holds the removed file, its number is not free, and
// that is enough.
testing::AssertionResult took_the_freed_number(const std::string& p, const struct stat& removed, pid_t pid) {
    struct stat now;
    if (::lstat(p.c_str(), &now) != 0) return testing::AssertionFailure() << "nothing at " << p;
    if (now.st_dev == removed.st_dev && now.st_ino == removed.st_ino) return testing::AssertionSuccess();
    if (holds(pid, removed)) return testing::AssertionSuccess() << "the save holds the removed file";
    return testing::AssertionFailure() << "the new file has inode " << now.st_ino << ", the removed one had "
                                       << removed.st_ino << ": this file system did not hand the number on";
}

TEST_F(BlobLocks, AnInPlaceSaveRefusesAPipeItsOwnerSwappedIn) {
    for (const bool read_end_open : {false, true}) {
        SCOPED_TRACE(read_end_open ? "a reader holds the pipe open" : "no reader");
        const std::string p = path("image.bin");
        ASSERT_EQ(save_status(sample_map(40), p), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        const std::string swap = path("swap");
        ASSERT_EQ(::mkfifo(swap.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(swap.c_str(), 0666), 0);  // the saver may write it
        const int reader = read_end_open ? ::open(swap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, read_end_open);

        const int events = hold_up_opens(dir_);
        if (events < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
        const HalvernBlobMap m = sample_map(60, 'k');
        const pid_t saver = start_as_nobody([&] {
            ::close(events);  // a copy left open here would hold up its own opens for good
            return save_status(m, p);
        });
        ASSERT_GT(saver, 0);
        swap_at_temporary_open(events, [&] { EXPECT_EQ(::rename(swap.c_str(), p.c_str()), 0); });
        ::close(events);  // what it would still hold up goes on
        const int status = exit_status_within(saver, std::chrono::seconds(10));
        EXPECT_NE(status, -1) << "the save waited on for a reader of the pipe";
        EXPECT_EQ(status, EINVAL);
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was left in its place";
        EXPECT_EQ(entries(), 1u) << "no temporary file";
        if (read_end_open) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the pipe";
            ::close(reader);
        }
        ::unlink(p.c_str());
    }
}

TEST_F(BlobLocks, AnInPlaceSaveWritesOnlyIntoTheFileItExamined) {
    // Put in the file's place by its owner: a symbolic link to a file of the
    // saver's, in a directory only the saver may enter (the link is the
    // sticky directory's owner's, so the kernel lets the saver follow it),
    // another file the saver may write, or a new, empty file the saver may
    // write, made under the name once the file was removed (it has the
    // freed inode number, where nothing holds the old file; made without an
    // open, which the window would hold up).
    const std::string p = path("image.bin");
    const std::string swap = path("swap");
    const std::filesystem::path own = dir_ / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own.c_str(), NOBODY, NOBODY), 0);
    const std::string not_the_image = "bytes that are not the image\n";
    enum class Swap { Link, File, Remade };
    for (const Swap swapped : {Swap::Link, Swap::File, Swap::Remade}) {
        const bool link = swapped == Swap::Link;
        SCOPED_TRACE(link                    ? "a link to a file of the saver's"
                     : swapped == Swap::File ? "another regular file"
                                             : "the file removed and a new one made under its name");
        ASSERT_EQ(save_status(sample_map(40), p), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        const std::string refusal =
            p + (link ? " is no longer a regular file" : " is no longer the file the save examined");
        // The file the swap leaves at the path, and where it is then.
        const std::string put = link ? (own / "mine").string() : swap;
        const std::string swapped_in = link ? put : p;
        if (swapped != Swap::Remade) std::ofstream(put, std::ios::binary) << not_the_image;
        if (link) {
            ASSERT_EQ(::chown(put.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(::chmod(put.c_str(), 0600), 0);
            ASSERT_EQ(::symlink(put.c_str(), swap.c_str()), 0);
        } else if (swapped == Swap::File) {
            ASSERT_EQ(::chmod(put.c_str(), 0666), 0);
        }
        struct stat examined;
        ASSERT_EQ(::lstat(p.c_str(), &examined), 0);

        const int events = hold_up_opens(dir_);
        if (events < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
        const HalvernBlobMap m = sample_map(60, 'k');
        // 0 when the save was refused so, 1 when it failed otherwise, 2
        // when it did not fail.
        const pid_t saver = start_as_nobody([&] {
            ::close(events);  // a copy left open here would hold up its own opens for good
            const auto r = blobmap::save_image_file(m, p);
            const auto* e = std::get_if<blobmap::IoError>(&r);
            if (!e) return 2;
            return e->code == EINVAL && e->message == refusal ? 0 : 1;
        });
        ASSERT_GT(saver, 0);
        swap_at_temporary_open(events, [&] {
            if (swapped != Swap::Remade) {
                EXPECT_EQ(::rename(swap.c_str(), p.c_str()), 0);
                return;
            }
            EXPECT_EQ(::unlink(p.c_str()), 0);
            EXPECT_EQ(::mknod(p.c_str(), S_IFREG | 0666, 0), 0);
            EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
            EXPECT_TRUE(took_the_freed_number(p, examined, saver));
        });
        ::close(events);  // what it would still hold up goes on
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        const std::string left = swapped == Swap::Remade ? "" : not_the_image;
        EXPECT_EQ(contents(swapped_in), std::vector<unsigned char>(left.begin(), left.end()));
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link) << "what was swapped in was left in its place";
        EXPECT_EQ(entries(), 2u) << "no temporary file";
        ::unlink(p.c_str());
    }
}

// An open that a traced child made, as it returns: the path and flags it
// was given, and the descriptor it gave, with what that holds (the text of
// its link in /proc/PID/fd, and the object's stat), or its failure.
struct TracedOpen {
    std::string path;
    uint64_t flags = 0;
    long fd = -1;    // -1 where the open failed
    int error = 0;   // its errno value, where it failed
    std::string at;  // where the descriptor leads
    struct stat st {};
    bool for_writing() const { return fd >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY; }
};

// The string at `address` in the traced process `pid` (at most PATH_MAX
// bytes), read a word at a time.
std::string traced_string(pid_t pid, uint64_t address) {
    std::string text;
    while (text.size() < PATH_MAX) {
        errno = 0;
        const long word = ::ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
        if (errno != 0) break;
        const auto* bytes = reinterpret_cast<const char*>(&word);
        for (std::size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') return text;
            text += bytes[i];
        }
    }
    return text;
}

// In a child process: has its parent trace it, which at_opens then does
// from where it stops itself here, and lets the parent read its memory
// whatever user it acts as. Whether it is traced.
bool traced_from_here() {
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return false;
    return ::raise(SIGSTOP) == 0;
}

// Where at_opens stops a traced child's open: as it returns, or as it
// enters the kernel, its path and flags alone known (no descriptor yet),
// before the kernel has looked at the path.
enum class OpenStop : uint8_t { Returning, Entering };

// Follows the child `pid`, which asked to be traced (traced_from_here) and
// then stopped itself, from one system call to the next, and calls `opened`
// at each of its opens (as it returns, or, with OpenStop::Entering, as it
// enters), before the child goes on. Once `opened` answers true, the child
// goes on untraced, the open it is in carried on: whether it did (false
// when the child ended first or could not be followed). A child that ends
// while traced is reaped here: its status is kept for the wait that asks
// for it (wait_for_child), so that it still tells how the child ended.
bool at_opens(pid_t pid, const std::function<bool(const TracedOpen&)>& opened,
              OpenStop stop = OpenStop::Returning) {
    int status = 0;
    // Whether the child stopped; where it ended, its status is kept.
    auto stopped = [&] {
        if (::waitpid(pid, &status, 0) != pid) return false;
        if (!WIFSTOPPED(status)) reaped_while_traced()[pid] = status;
        return WIFSTOPPED(status);
    };
    if (!stopped()) return false;
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) return false;
    int signal = 0;  // a signal for the child, to deliver as it goes on
    std::optional<TracedOpen> open;  // the open the child is in
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || !stopped()) return false;
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info call {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0) return false;
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            open.reset();
            const auto* args = call.entry.args;
            auto opening = [&](uint64_t path, uint64_t flags) {
                open.emplace();
                open->path = traced_string(pid, path);
                open->flags = flags;
            };
            if (call.entry.nr == SYS_openat) {
                opening(args[1], args[2]);
            } else if (call.entry.nr == SYS_openat2) {
                errno = 0;  // struct open_how begins with the flags
                const long flags = ::ptrace(PTRACE_PEEKDATA, pid, args[2], nullptr);
                opening(args[1], errno == 0 ? static_cast<uint64_t>(flags) : 0);
#ifdef SYS_open
            } else if (call.entry.nr == SYS_open) {
                opening(args[0], args[1]);
#endif
            }
            if (stop == OpenStop::Entering && open && opened(*open)) {
                return ::ptrace(PTRACE_DETACH, pid, nullptr, 0) == 0;
            }
            continue;
        }
        if (stop == OpenStop::Entering || call.op != PTRACE_SYSCALL_INFO_EXIT || !open) continue;
        if (call.exit.is_error) {
            open->error = static_cast<int>(-call.exit.rval);
        } else {
            open->fd = static_cast<long>(call.exit.rval);
            const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(open->fd);
            char to[PATH_MAX] = {};
            if (::readlink(fd.c_str(), to, sizeof to - 1) < 0 || ::stat(fd.c_str(), &open->st) != 0) continue;
            open->at = to;
        }
        if (opened(*open)) return ::ptrace(PTRACE_DETACH, pid, nullptr, 0) == 0;
        open.reset();
    }
}

// Makes the folder "own" in `dir`, which NOBODY (the saver of these
// tests) alone may enter, holding "mine", a file of NOBODY's that only
// NOBODY may read or write: its path, or empty where it could not be made.
std::string saver_file_in_own_folder(const std::filesystem::path& dir) {
    const std::filesystem::path own = dir / "own";
    const std::string mine = (own / "mine").string();
    if (::mkdir(own.c_str(), 0700) != 0 || ::chown(own.c_str(), NOBODY, NOBODY) != 0) return {};
    if (!(std::ofstream(mine) << "the saver's own bytes\n")) return {};
    if (::chown(mine.c_str(), NOBODY, NOBODY) != 0 || ::chmod(mine.c_str(), 0600) != 0) return {};
    return mine;
}

// Whether `st` and `other` are one file, by device and inode.
bool same_object(const struct stat& st, const struct stat& other) {
    return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

TEST_F(BlobLocks, AnInPlaceSaveLooksAgainBeforeItLocksAndOnceItHasTheLock) {
    // The file's owner holds a write lock on the file, as its own in-place
    // save would, and puts another file, a symbolic link to a file of the
    // saver's or a pipe that is read in its place: while the saver writes
    // its temporary file, or as the save's open of the file for writing in
    // place returns, keeping the lock on the file it took away (a save must
    // not wait for the lock of a file its path no longer reaches), or while
    // the save waits for the lock, letting it go just after (a save must
    // look again once it holds it). The save is refused, naming the path,
    // having written nothing into any of them.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::string mine = saver_file_in_own_folder(dir);
    ASSERT_FALSE(mine.empty());
    const std::vector<unsigned char> own_bytes = contents(mine);
    const std::string not_the_image = "bytes that are not the image\n";
    const HalvernBlobMap m = sample_map(60, 'k');
    enum class When { WhileItWaitsForTheLock, AsItsOpenReturns, AtTheTemporaryOpen };
    enum class Swap { File, Link, Pipe };
    int row = 0;
    // Where fanotify cannot hold up the temporary file's open, the rows
    // before it have run.
    for (const When when : {When::WhileItWaitsForTheLock, When::AsItsOpenReturns, When::AtTheTemporaryOpen}) {
        for (const Swap swapped : {Swap::File, Swap::Link, Swap::Pipe}) {
            const bool at_open = when == When::AtTheTemporaryOpen, traced = when == When::AsItsOpenReturns;
            const bool keeps_lock = when != When::WhileItWaitsForTheLock;
            SCOPED_TRACE(testing::Message() << (at_open  ? "at the temporary file's open, "
                                                : traced ? "as the save's open of the file returns, "
                                                         : "while the save waits for the lock, ")
                                            << (swapped == Swap::File   ? "another regular file"
                                                : swapped == Swap::Link ? "a link to a file of the saver's"
                                                                        : "a pipe that is read"));
            // A sticky directory of the superuser's: the saver may make its
            // temporary file there, but not rename it over the file.
            const std::filesystem::path shared = dir / ("shared-" + std::to_string(row++));
            ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            const std::string p = (shared / "image.bin").string(), staged = (shared / "swap").string();
            ASSERT_EQ(save_status(sample_map(40), p), 0);
            ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
            const std::vector<unsigned char> before = contents(p);
            int reader = -1;
            if (swapped == Swap::File) {
                std::ofstream(staged) << not_the_image;
                ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);
            } else if (swapped == Swap::Link) {
                // The directory's owner's link, which the kernel lets the saver follow.
                ASSERT_EQ(::symlink(mine.c_str(), staged.c_str()), 0);
            } else {
                ASSERT_EQ(::mkfifo(staged.c_str(), 0666), 0);
                ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);
                reader = ::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
            }
            const std::string refusal = p + (swapped == Swap::File ? " is no longer the file the save examined"
                                                                   : " is no longer a regular file");
            const int held = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_TRUE(record_lock(held, F_WRLCK));
            int events = -1;
            if (at_open) {
                events = hold_up_opens(shared);
                if (events < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
            }
            // While it waits for the lock, the saver tells so through
            // `waiting` and goes on once told through `go_on` (or after 10
            // s). Where the swap is made before, the lock is kept, and a
            // wait for it is stopped at once.
            int waiting[2], go_on[2];
            ASSERT_EQ(::pipe2(waiting, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(go_on, O_CLOEXEC), 0);
            // 0 when the save was refused so, 1 when it failed otherwise
            // (the text on the standard error), 2 when it did not fail, 4
            // when it could not be traced.
            const pid_t saver = start_as_nobody([&] {
                ::close(held);  // the lock is the open file's: the child must not keep it
                if (events >= 0) ::close(events);  // a copy left open here would hold up its own opens for good
                if (traced && !traced_from_here()) return 4;
                const CountingWaits waits(std::chrono::seconds(60), keeps_lock ? 1 : 0, [&] {
                    if (keeps_lock) return;
                    struct pollfd told{go_on[0], POLLIN, 0};
                    if (::write(waiting[1], "w", 1) != 1 || ::poll(&told, 1, 10000) != 1) ::_exit(3);
                });
                const auto r = blobmap::save_image_file(m, p, waits);
                const auto* e = std::get_if<blobmap::IoError>(&r);
                if (!e) return 2;
                if (e->code == EINVAL && e->message == refusal) return 0;
                std::fprintf(stderr, "the save failed otherwise: %s\n", e->message.c_str());
                return 1;
            });
            ASSERT_GT(saver, 0);
            ::close(waiting[1]);
            auto swap = [&] { EXPECT_EQ(::rename(staged.c_str(), p.c_str()), 0); };
            if (at_open) {
                swap_at_temporary_open(events, swap);
                ::close(events);  // what it would still hold up goes on
            } else if (traced) {
                // The file's open for writing in place follows the
                // temporary file's (the probe's comes before).
                struct stat examined;
                ASSERT_EQ(::fstat(held, &examined), 0);
                bool made_temporary = false;
                EXPECT_TRUE(at_opens(saver, [&](const TracedOpen& o) {
                    if (!o.for_writing()) return false;
                    if (std::filesystem::path(o.at).filename().string().starts_with(".halvern-")) {
                        made_temporary = true;
                        return false;
                    }
                    if (!made_temporary || !same_object(o.st, examined)) return false;
                    swap();
                    return true;
                })) << "the save did not open the file to write it in place";
            } else {
                struct pollfd told{waiting[0], POLLIN, 0};
                char byte;
                EXPECT_EQ(::poll(&told, 1, 10000), 1) << "the save did not wait for the lock";
                EXPECT_EQ(::read(waiting[0], &byte, 1), 1);
                swap();
                EXPECT_TRUE(record_lock(held, F_UNLCK));
                EXPECT_EQ(::write(go_on[1], "g", 1), 1);
            }
            EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
            for (const int fd : {waiting[0], go_on[0], go_on[1]}) ::close(fd);
            EXPECT_TRUE(read_whole_file("/proc/self/fd/" + std::to_string(held)) == before)
                << "the file taken away was written";
            ::close(held);
            struct stat st;
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            if (swapped == Swap::File) {
                EXPECT_EQ(contents(p), std::vector<unsigned char>(not_the_image.begin(), not_the_image.end()));
            } else if (swapped == Swap::Link) {
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was left in its place";
                EXPECT_EQ(contents(mine), own_bytes);
            } else {
                EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was left in its place";
                char byte;
                EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the pipe";
                ::close(reader);
            }
            EXPECT_EQ(names_in(shared, ".halvern-"), std::set<std::string>{}) << "no temporary file";
            std::filesystem::remove_all(shared);
        }
    }
}

TEST_F(BlobLocks, AnInPlaceSaveNeverOpensWhatALinkPutInTheFilesPlaceLeadsTo) {
    // While the saver writes its temporary file, the file's owner puts in
    // its place a symbolic link (which the kernel lets the saver follow) to
    // a pipe elsewhere that the owner reads. The save is refused, naming the
    // path, and never opens the pipe: its reader never sees a writer come
    // and go (POLLHUP), as a reader blocked in its open would be let go.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::filesystem::path shared = dir / "shared", elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string p = (shared / "image.bin").string(), staged = (shared / "swap").string();
    const std::string fifo = (elsewhere / "pipe").string();
    ASSERT_EQ(save_status(sample_map(40), p), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    const std::vector<unsigned char> before = contents(p);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::symlink(fifo.c_str(), staged.c_str()), 0);
    const std::string refusal = p + " is no longer a regular file";

    const int events = hold_up_opens(shared);
    if (events < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
    const HalvernBlobMap m = sample_map(60, 'k');
    // 0 when the save was refused so, 1 when it failed otherwise (the text
    // on the standard error), 2 when it did not fail.
    const pid_t saver = start_as_nobody([&] {
        ::close(events);  // a copy left open here would hold up its own opens for good
        const auto r = blobmap::save_image_file(m, p);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        if (!e) return 2;
        if (e->code == EINVAL && e->message == refusal) return 0;
        std::fprintf(stderr, "the save failed otherwise: %s\n", e->message.c_str());
        return 1;
    });
    ASSERT_GT(saver, 0);
    swap_at_temporary_open(events, [&] { EXPECT_EQ(::rename(staged.c_str(), p.c_str()), 0); });
    ::close(events);  // what it would still hold up goes on
    EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
    struct pollfd seen{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&seen, 1, 0), 0) << "the pipe was opened for writing (events " << seen.revents << ")";
    ::close(reader);
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was left in its place";
    EXPECT_EQ(names_in(shared, ".halvern-"), std::set<std::string>{}) << "no temporary file";
}

// The audit architecture of this build's system calls, for a seccomp
// filter; 0 where this file does not know it.
#if defined(__x86_64__)
constexpr uint32_t SYSCALL_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t SYSCALL_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t SYSCALL_ARCH = 0;
#endif

// A system call that refuse_calls makes fail, and the errno value it
// then fails with.
struct Refusal {
    long call;
    int code;
};

// Makes each of `refusals` fail with its errno value in the calling process
// from now on, before the kernel looks at its arguments (a seccomp filter,
// which the process's children keep). Whether it is in force.
bool refuse_calls(const std::vector<Refusal>& refusals) {
    std::vector<struct sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYSCALL_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    for (const Refusal& r : refusals) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.call), 0, 1));
        const uint32_t fail_with = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.code) & SECCOMP_RET_DATA);
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, fail_with));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const struct sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (SYSCALL_ARCH == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return false;
    }
    // Where the filter holds, names that are not there are not looked at.
    return std::all_of(refusals.begin(), refusals.end(), [](const Refusal& r) {
        return ::syscall(r.call, AT_FDCWD, "/nonexistent/a", AT_FDCWD, "/nonexistent/b", 0) != 0 && errno == r.code;
    });
}

TEST_F(BlobLocks, ANewFileIsNeverRenamedOverWhatAppearedAtItsName) {
    // A save to a name where nothing is yet, in the saver's own directory
    // (so that a plain rename could replace whatever is there). While the
    // saver writes its temporary file, the superuser puts at the name a pipe
    // that a reader holds open, or a file of its own the saver may read but
    // not write (0644). The new file never replaces it: the save examines
    // the path again and meets what is there as it would have from the
    // start, writing the image into the pipe, or refused the file, which it
    // leaves as it was. So too where the file system takes no
    // RENAME_NOREPLACE, and the save links its temporary file to the name
    // instead.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::filesystem::path own = dir / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), NOBODY, NOBODY), 0);
    const std::string p = (own / "image.bin").string(), staged = (dir / "staged").string();
    const std::string not_the_image = "the superuser's bytes\n";
    const HalvernBlobMap m = sample_map(60, 'k');
    const std::vector<unsigned char> image = image_of(m);
    ASSERT_LT(image.size(), 65536u) << "the pipe holds the whole image";
    enum class Put { PipeBeingRead, FileNotWritable };
    for (const bool noreplace : {true, false}) {
        for (const Put put : {Put::PipeBeingRead, Put::FileNotWritable}) {
            const bool pipe = put == Put::PipeBeingRead;
            SCOPED_TRACE(testing::Message() << (pipe ? "a pipe that is read" : "a file the saver may not write")
                                            << (noreplace ? "" : ", on a file system without RENAME_NOREPLACE"));
            int reader = -1;
            if (pipe) {
                ASSERT_EQ(::mkfifo(staged.c_str(), 0666), 0);
                ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);
                reader = ::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
            } else {
                std::ofstream(staged) << not_the_image;
                ASSERT_EQ(::chmod(staged.c_str(), 0644), 0);
            }
            struct stat put_there;
            ASSERT_EQ(::lstat(staged.c_str(), &put_there), 0);
            const std::string refusal = p + ": Permission denied (os error 13)";

            const int events = hold_up_opens(own);
            if (events < 0) GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
            // 0 when the save wrote the whole image into the pipe or was
            // refused the file so, 1 when it failed otherwise (the text on
            // the standard error), 2 when it saved elsewhere, 3 when
            // renameat2 could not be refused.
            const pid_t saver = start_as_nobody([&] {
                ::close(events);  // a copy left open here would hold up its own opens for good
                // As on a file system that takes none of renameat2's flags.
                if (!noreplace && !refuse_calls({{SYS_renameat2, EINVAL}})) return 3;
                const auto r = blobmap::save_image_file(m, p);
                if (const auto* total = std::get_if<uint64_t>(&r)) return pipe && *total == image.size() ? 0 : 2;
                const auto& e = std::get<blobmap::IoError>(r);
                if (!pipe && e.code == EACCES && e.message == refusal) return 0;
                std::fprintf(stderr, "the save failed otherwise: %s\n", e.message.c_str());
                return 1;
            });
            ASSERT_GT(saver, 0);
            swap_at_temporary_open(events, [&] { EXPECT_EQ(::rename(staged.c_str(), p.c_str()), 0); });
            ::close(events);  // what it would still hold up goes on
            EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
            struct stat st;
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, put_there.st_ino) << "what was put at the name was replaced";
            if (pipe) {
                std::vector<unsigned char> got;
                unsigned char block[65536];
                ssize_t n;
                while ((n = ::read(reader, block, sizeof block)) > 0) got.insert(got.end(), block, block + n);
                EXPECT_TRUE(got == image) << "the reader got " << got.size() << " bytes, not the image";
                ::close(reader);
            } else {
                EXPECT_EQ(contents(p), std::vector<unsigned char>(not_the_image.begin(), not_the_image.end()));
                EXPECT_EQ(st.st_mode & 07777, 0644u);
            }
            EXPECT_EQ(names_in(own), std::set<std::string>{"image.bin"}) << "no temporary file";
            ASSERT_EQ(::unlink(p.c_str()), 0);
        }
    }
}

TEST_F(BlobLocks, AnInPlaceSaveWritesTheFileItExaminedWhateverItsNameHeldAsItOpenedIt) {
    // Another user saves over this user's file, which the sticky directory
    // keeps from being replaced, so the save goes in place. As the saver's
    // open of its temporary file returns, the owner exchanges the file's
    // name with that of another file of its own, which the saver may write;
    // as the save's next open of either returns, the owner exchanges them
    // back, so that the name holds the file examined again when the save
    // looks. The save writes the image into the file it examined or is
    // refused, naming the path; it never writes into the other file, which
    // its open may have met.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string p = (dir / "image.bin").string(), other = (dir / "other").string();
    ASSERT_EQ(save_status(sample_map(40), p), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    const std::string not_the_image = "bytes that are not the image\n";
    std::ofstream(other) << not_the_image;
    ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
    auto exchange = [&] {
        return ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    };
    // Exchanged there and back, to see that the file system can.
    for (int i = 0; i < 2; ++i) {
        if (const int code = exchange()) {
            GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(code);
        }
    }
    struct stat examined, other_file;
    ASSERT_EQ(::stat(p.c_str(), &examined), 0);
    ASSERT_EQ(::stat(other.c_str(), &other_file), 0);
    const HalvernBlobMap m = sample_map(60, 'k');
    const std::string refusal = p + " is no longer the file the save examined";
    // 0 when the save succeeded, 3 when it was refused so, 1 when it failed
    // otherwise (the text on the standard error), 4 when it could not be
    // traced.
    const pid_t saver = start_as_nobody([&] {
        if (!traced_from_here()) return 4;
        const auto r = blobmap::save_image_file(m, p);
        if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
            if (e->code == EINVAL && e->message == refusal) return 3;
            std::fprintf(stderr, "the save failed otherwise: %s\n", e->message.c_str());
            return 1;
        }
        return 0;
    });
    const std::vector<unsigned char> before = contents(p);
    ASSERT_GT(saver, 0);
    bool exchanged = false;
    const bool traced = at_opens(saver, [&](const TracedOpen& o) {
        if (!o.for_writing()) return false;
        if (!exchanged) {
            if (!std::filesystem::path(o.at).filename().string().starts_with(".halvern-")) return false;
            EXPECT_EQ(exchange(), 0);
            exchanged = true;
            return false;
        }
        if (!same_object(o.st, examined) && !same_object(o.st, other_file)) return false;
        EXPECT_EQ(exchange(), 0);
        return true;
    });
    EXPECT_TRUE(traced) << (exchanged ? "the save opened neither file" : "the save made no temporary file");
    const int status = exit_status_within(saver, std::chrono::seconds(10));
    EXPECT_TRUE(status == 0 || status == 3) << "exit status " << status;
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(same_object(st, examined)) << "the names were not put back";
    EXPECT_EQ(contents(p), status == 0 ? image_of(m) : before);
    EXPECT_EQ(contents(other), std::vector<unsigned char>(not_the_image.begin(), not_the_image.end()));
    EXPECT_EQ(names_in(dir, ".halvern-"), std::set<std::string>{}) << "no temporary file";
}

TEST_F(BlobLocks, ASaveIntoAPipeLooksAgainOnceItHasOpenedIt) {
    // Another user saves into this user's pipe in a sticky directory, which
    // the owner reads, so that the save's open of it meets a reader at once.
    // As that open returns, the owner removes the pipe, or puts in its place
    // another pipe that it reads, a symbolic link to a file of the saver's
    // or another file. The save is refused, naming the path, having written
    // nothing into any of them.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::string mine = saver_file_in_own_folder(dir);
    ASSERT_FALSE(mine.empty());
    const std::vector<unsigned char> own_bytes = contents(mine);
    const std::string not_the_image = "bytes that are not the image\n";
    const HalvernBlobMap m = sample_map(60);
    ASSERT_LT(image_of(m).size(), 65536u) << "a pipe holds the whole image";
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string p = (dir / "pipe").string(), staged = (dir / "swap").string();
    const std::string refusal = p + " is no longer the file the save examined";
    enum class Swap { Removed, Pipe, Link, File };
    for (const Swap swapped : {Swap::Removed, Swap::Pipe, Swap::Link, Swap::File}) {
        SCOPED_TRACE(swapped == Swap::Removed ? "the pipe removed"
                     : swapped == Swap::Pipe  ? "another pipe that is read"
                     : swapped == Swap::Link  ? "a link to a file of the saver's"
                                              : "another regular file");
        ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
        const int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        struct stat examined;
        ASSERT_EQ(::stat(p.c_str(), &examined), 0);
        int other_reader = -1;
        if (swapped == Swap::Pipe) {
            ASSERT_EQ(::mkfifo(staged.c_str(), 0666), 0);
            ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);
            other_reader = ::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(other_reader, 0);
        } else if (swapped == Swap::Link) {
            ASSERT_EQ(::symlink(mine.c_str(), staged.c_str()), 0);
        } else if (swapped == Swap::File) {
            std::ofstream(staged) << not_the_image;
            ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);
        }
        // 0 when the save was refused so, 1 when it failed otherwise (the
        // text on the standard error), 2 when it did not fail, 4 when it
        // could not be traced.
        const pid_t saver = start_as_nobody([&] {
            if (!traced_from_here()) return 4;
            const auto r = blobmap::save_image_file(m, p);
            const auto* e = std::get_if<blobmap::IoError>(&r);
            if (!e) return 2;
            if (e->code == EINVAL && e->message == refusal) return 0;
            std::fprintf(stderr, "the save failed otherwise: %s\n", e->message.c_str());
            return 1;
        });
        ASSERT_GT(saver, 0);
        const bool traced = at_opens(saver, [&](const TracedOpen& o) {
            if (!o.for_writing() || !same_object(o.st, examined)) return false;
            EXPECT_EQ(swapped == Swap::Removed ? ::unlink(p.c_str()) : ::rename(staged.c_str(), p.c_str()), 0);
            return true;
        });
        EXPECT_TRUE(traced) << "the save did not open the pipe";
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        for (const int fd : {reader, other_reader}) {
            if (fd < 0) continue;
            char byte;
            EXPECT_LE(::read(fd, &byte, 1), 0) << (fd == reader ? "the pipe examined" : "the other pipe")
                                               << " was written";
            ::close(fd);
        }
        struct stat st;
        if (swapped == Swap::Removed) {
            EXPECT_NE(::lstat(p.c_str(), &st), 0) << "something was made where the pipe was";
        } else {
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), swapped == Swap::Link) << "what was put there was left in its place";
            if (swapped == Swap::File) {
                EXPECT_EQ(contents(p), std::vector<unsigned char>(not_the_image.begin(), not_the_image.end()));
            }
            ASSERT_EQ(::unlink(p.c_str()), 0);
        }
        EXPECT_EQ(contents(mine), own_bytes);
        EXPECT_EQ(names_in(dir, ".halvern-"), std::set<std::string>{}) << "no temporary file";
    }
}

// ---------------------------------------------------------------------------
// Names swapped before the path is resolved, as it is resolved, or while a
// save waits for a pipe's reader: a save writes only into the file it
// examined, where its path still leads, follows a link only where the
// kernel would, and hands no file's owner, group or mode on to another.

constexpr uid_t SAVER = 65533;  // a user of its own, apart from NOBODY

// Exchanges the names `a` and `b` (renameat2, RENAME_EXCHANGE) over and
// over until `stop` can be read, or 10,000,000 times, or for 30 s: 0 when
// every exchange was made, else the errno value of the first refused.
int exchange_names(const std::string& a, const std::string& b, int stop) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int done = 0; done < 10'000'000; ++done) {
        if (done % 256 == 0) {
            struct pollfd told{stop, POLLIN, 0};
            if (::poll(&told, 1, 0) != 0 || std::chrono::steady_clock::now() > end) return 0;
        }
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
    }
    return 0;
}

TEST_F(BlobFilesAcrossUsers, ASaveNeverHandsOneFilesOwnerAndModeToAnother) {
    // NOBODY owns a directory holding its image.bin (0666) and a symbolic
    // link to the saver's private file (in a directory only the saver may
    // enter), and exchanges the two names over and over while the saver
    // saves to image.bin 300 times (within 15 s). Each save succeeds or
    // fails naming a file; the saver's file and NOBODY's keep their owner,
    // group and mode.
    const struct {
        const char* name;
        uid_t saver;
        mode_t dir_mode;
    } table[] = {
        {"a user in the owner's directory", SAVER, 0755},
        {"a user in a sticky directory", SAVER, 01777},
        {"the superuser", 0, 0755},
    };
    const HalvernBlobMap m = sample_map(20);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path home = dir_ / (std::string("home-") + std::to_string(&c - table));
        const std::filesystem::path kept = dir_ / (std::string("kept-") + std::to_string(&c - table));
        const mode_t secret_mode = c.saver ? 0600 : 0644;
        const std::string secret = (home / "secret").string();
        const std::string target = (kept / "image.bin").string(), link = (kept / "link").string();
        ASSERT_EQ(::mkdir(home.c_str(), c.saver ? 0700 : 0755), 0);
        ASSERT_EQ(::chown(home.c_str(), c.saver, c.saver), 0);
        std::ofstream(secret) << "the saver's own bytes\n";
        ASSERT_EQ(::chown(secret.c_str(), c.saver, c.saver), 0);
        ASSERT_EQ(::chmod(secret.c_str(), secret_mode), 0);
        ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
        ASSERT_EQ(::chown(kept.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(kept.c_str(), c.dir_mode), 0);
        std::ofstream(target) << "NOBODY's bytes\n";
        ASSERT_EQ(::chown(target.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);
        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
            GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
        }

        int stop[2];
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        const pid_t exchanger = start_as_nobody([&] { return exchange_names(target, link, stop[0]); });
        const std::string names[] = {target, link, secret};
        // 0 when every save succeeded or failed naming one of the files, 1
        // when one failed otherwise.
        const int saves = as_user(c.saver, c.saver, [&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            for (int i = 0; i < 300 && std::chrono::steady_clock::now() < end; ++i) {
                const auto r = blobmap::save_image_file(m, target);
                if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
                    if (std::none_of(std::begin(names), std::end(names),
                                     [&](const std::string& n) { return e->message.starts_with(n); })) {
                        return 1;
                    }
                }
            }
            return 0;
        });
        EXPECT_EQ(::write(stop[1], "x", 1), 1);
        EXPECT_EQ(exit_status(exchanger), 0);
        ::close(stop[0]);
        ::close(stop[1]);
        EXPECT_EQ(saves, 0) << "a save failed without naming the file";
        struct stat st;
        ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.saver);
        EXPECT_EQ(st.st_gid, c.saver);
        EXPECT_EQ(st.st_mode & 07777, secret_mode);
        // A replacement renamed in just after the names were exchanged takes
        // the link's place, with the owner and mode of the file it replaces.
        for (const std::string& p : {target, link}) {
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            if (!S_ISREG(st.st_mode)) continue;
            EXPECT_EQ(st.st_uid, NOBODY);
            EXPECT_EQ(st.st_gid, NOBODY);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        }
        for (const auto& d : {home, kept}) {
            for (const auto& e : std::filesystem::directory_iterator(d)) {
                EXPECT_FALSE(e.path().filename().string().starts_with(".halvern-")) << "a temporary file was left";
            }
        }
    }
}

TEST_F(BlobLocks, ALinkPutWhereTheSaveFoundNothingIsFollowedOnlyWhereTheKernelWould) {
    // As the kernel's resolution of the path for the save returns, finding
    // nothing there, a symbolic link to a file not there yet in the saver's
    // private home is put under the name. The save follows it by hand, to
    // make the file where it leads, only where the kernel itself would have
    // followed it (fs.protected_symlinks): in a sticky directory that
    // everyone may write, a link that neither the saver nor the directory's
    // owner owns is refused, naming the path, and nothing is made.
    Protection symlinks("protected_symlinks", 0);
    if (!symlinks.held()) GTEST_SKIP() << symlinks.why();
    const struct {
        const char* name;
        uid_t dir_owner;
        mode_t dir_mode;
        uid_t link_owner;
        int level;
        bool refused;
    } table[] = {
        {"another user's link, world-writable, level 1", 0, 01777, SAVER, 1, true},
        {"another user's link, world-writable, level 0", 0, 01777, SAVER, 0, false},
        {"another user's link, group-writable, level 1", 0, 01775, SAVER, 1, false},
        {"the directory owner's link, world-writable, level 1", SAVER, 01777, SAVER, 1, false},
        {"the saver's link, world-writable, level 1", 0, 01777, NOBODY, 1, false},
    };
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::filesystem::path home = dir / "home", shared = dir / "shared";
    const std::string made = (home / "new.img").string(), given = (shared / "image.bin").string();
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
    const HalvernBlobMap m = sample_map(60, 'k');
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        if (!symlinks.set(c.level)) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.dir_owner, NOBODY), 0);  // the saver may make files there
        ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
        const std::string refusal = given + ": Permission denied (os error 13)";
        // 0 when the save succeeded, or was refused so where it is to be;
        // 1 when it failed otherwise (the text on the standard error); 2
        // when it succeeded where it is to be refused; 4 when it could not
        // be traced.
        const pid_t saver = start_as_nobody([&] {
            if (!traced_from_here()) return 4;
            const auto r = blobmap::save_image_file(m, given);
            const auto* e = std::get_if<blobmap::IoError>(&r);
            if (!e) return c.refused ? 2 : 0;
            if (c.refused && e->code == EACCES && e->message == refusal) return 0;
            std::fprintf(stderr, "the save failed: %s\n", e->message.c_str());
            return 1;
        });
        ASSERT_GT(saver, 0);
        const bool traced = at_opens(saver, [&](const TracedOpen& o) {
            if (std::filesystem::path(o.path).filename() != "image.bin" || o.error != ENOENT) return false;
            EXPECT_EQ(::symlink(made.c_str(), given.c_str()), 0);
            EXPECT_EQ(::lchown(given.c_str(), c.link_owner, c.link_owner), 0);
            return true;
        });
        EXPECT_TRUE(traced) << "the save did not open its path";
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        // The kernel's own answer to the saver, now that the link is there.
        EXPECT_EQ(as_nobody([&] {
                      const int fd = ::open(given.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                      return fd >= 0 ? ::close(fd) : errno;
                  }),
                  c.refused ? EACCES : 0);
        if (c.refused) {
            EXPECT_EQ(names_in(home), std::set<std::string>{}) << "a file was made where the link leads";
        } else {
            EXPECT_EQ(contents(made), image_of(m));
            EXPECT_EQ(names_in(home), std::set<std::string>{"new.img"}) << "no temporary file";
        }
        struct stat st;
        EXPECT_EQ(::lstat(given.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was left in its place";
        EXPECT_EQ(names_in(shared), std::set<std::string>{"image.bin"}) << "no temporary file";
        std::filesystem::remove_all(shared);
        std::filesystem::remove(made);
    }
}

TEST_F(BlobLocks, TheKernelsProtectionsAreThoseOfTheUserTheSaveActsAsOnFiles) {
    // The superuser's process acts on files as SAVER (setfsuid), as a file
    // server does for its client, and saves to SAVER's file, or through
    // SAVER's link to a file not there yet, in the superuser's sticky
    // directory that everyone may write, with the kernel's protections at
    // level 1. The kernel checks files as that user, who owns them: the
    // save goes ahead, as the kernel's own creating open would.
    Protection regular("protected_regular", 1), symlinks("protected_symlinks", 1);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    if (!symlinks.held()) GTEST_SKIP() << symlinks.why();
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const std::filesystem::path shared = dir / "shared", home = dir / "home";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), SAVER, SAVER), 0);
    const HalvernBlobMap m = sample_map(60, 'k');
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "its link to a file not there yet" : "its file");
        const std::string p = (shared / "image.bin").string();
        const std::string written = link ? (home / "new.img").string() : p;
        if (link) {
            ASSERT_EQ(::symlink(written.c_str(), p.c_str()), 0);
        } else {
            std::ofstream(p) << "SAVER's bytes\n";
            ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
        }
        ASSERT_EQ(::lchown(p.c_str(), SAVER, SAVER), 0);
        // 0 when the save and the kernel's creating open went ahead; else
        // 1 and the text on the standard error.
        const pid_t saver = fork_child();
        if (saver == 0) {
            ::setfsuid(SAVER);
            ::setfsgid(SAVER);
            if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != SAVER) ::_exit(4);
            end_with_parent();
            const auto r = blobmap::save_image_file(m, p);
            if (const auto* e = std::get_if<blobmap::IoError>(&r)) {
                std::fprintf(stderr, "the save failed: %s\n", e->message.c_str());
                ::_exit(1);
            }
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                std::fprintf(stderr, "the kernel refused: %s\n", std::strerror(errno));
                ::_exit(1);
            }
            ::close(fd);
            ::_exit(0);
        }
        ASSERT_GT(saver, 0);
        EXPECT_EQ(exit_status(saver), 0);
        EXPECT_EQ(contents(written), image_of(m));
        EXPECT_EQ(names_in(shared), std::set<std::string>{"image.bin"}) << "no temporary file";
        std::filesystem::remove(p);
        std::filesystem::remove(written);
    }
}

TEST_F(BlobLocks, ASaveWaitingForAPipesReaderWritesOnlyIntoThatPipe) {
    // Another user saves into this user's pipe in a sticky directory; at
    // the save's first wait for a reader the owner removes the pipe, or
    // renames over it a symbolic link to a private file of the saver's or
    // another file, or removes it and makes a new file or a new pipe with a
    // reader under its name (with the freed inode number, where nothing
    // holds the old pipe). The save fails within a pause, naming the pipe,
    // having created and written nothing.
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    const std::string fifo = path("pipe"), swap = path("swap");
    const std::string mine = saver_file_in_own_folder(dir_);
    ASSERT_FALSE(mine.empty());
    const std::vector<unsigned char> own_bytes = contents(mine);
    const std::string not_the_image = "bytes that are not the image\n";
    const HalvernBlobMap m = sample_map(60);
    enum class Swap { Removed, Link, File, RemadeFile, RemadePipe };
    for (const Swap swapped : {Swap::Removed, Swap::Link, Swap::File, Swap::RemadeFile, Swap::RemadePipe}) {
        SCOPED_TRACE(swapped == Swap::Removed      ? "the pipe removed"
                     : swapped == Swap::Link       ? "a link to a file of the saver's"
                     : swapped == Swap::File       ? "another regular file"
                     : swapped == Swap::RemadeFile ? "the pipe removed and a file made under its name"
                                                   : "the pipe removed and a new one made and read under its name");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
        const std::string named = fifo;
        struct stat examined;
        ASSERT_EQ(::lstat(fifo.c_str(), &examined), 0);
        if (swapped == Swap::Link) {
            ASSERT_EQ(::symlink(mine.c_str(), swap.c_str()), 0);
        } else if (swapped == Swap::File) {
            std::ofstream(swap) << not_the_image;
        }
        // The saver tells of its first wait through `waiting` and goes on
        // once told through `swapped_in` (or after 10 s).
        int waiting[2], swapped_in[2];
        ASSERT_EQ(::pipe2(waiting, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(swapped_in, O_CLOEXEC), 0);
        const auto start = std::chrono::steady_clock::now();
        // 0 when the save failed so, 1 when it failed otherwise, 2 when it
        // did not fail.
        const pid_t saver = start_as_nobody([&] {
            const CountingWaits waits(std::chrono::seconds(60), 0, [&] {
                char byte = 'w';
                struct pollfd told{swapped_in[0], POLLIN, 0};
                if (::write(waiting[1], &byte, 1) != 1 || ::poll(&told, 1, 10000) != 1) ::_exit(3);
            });
            const auto r = blobmap::save_image_file(m, fifo, waits);
            const auto* e = std::get_if<blobmap::IoError>(&r);
            if (!e) return 2;
            return e->code == EINVAL && e->message == named + " is no longer the file the save examined" ? 0 : 1;
        });
        ASSERT_GT(saver, 0);
        ::close(waiting[1]);
        char byte = 0;
        struct pollfd told{waiting[0], POLLIN, 0};
        ASSERT_EQ(::poll(&told, 1, 10000), 1) << "the save did not wait for a reader";
        ASSERT_EQ(::read(waiting[0], &byte, 1), 1);
        int reader = -1;  // of the new pipe
        if (swapped == Swap::Link || swapped == Swap::File) {
            ASSERT_EQ(::rename(swap.c_str(), fifo.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(fifo.c_str()), 0);
        }
        if (swapped == Swap::RemadeFile) {
            std::ofstream(fifo) << not_the_image;
            ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
        } else if (swapped == Swap::RemadePipe) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
            ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
            reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        if (swapped == Swap::RemadeFile || swapped == Swap::RemadePipe) {
            EXPECT_TRUE(took_the_freed_number(fifo, examined, saver));
        }
        EXPECT_EQ(::write(swapped_in[1], "s", 1), 1);
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        for (int fd : {waiting[0], swapped_in[0], swapped_in[1]}) ::close(fd);
        EXPECT_EQ(contents(mine), own_bytes);
        struct stat st;
        if (swapped == Swap::Removed) {
            EXPECT_NE(::lstat(fifo.c_str(), &st), 0) << "something was created where the pipe was";
        } else {
            ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), swapped == Swap::Link);
            EXPECT_EQ(S_ISFIFO(st.st_mode), swapped == Swap::RemadePipe);
            if (swapped == Swap::File || swapped == Swap::RemadeFile) {
                EXPECT_EQ(contents(fifo), std::vector<unsigned char>(not_the_image.begin(), not_the_image.end()));
            }
            if (reader >= 0) {
                EXPECT_EQ(::read(reader, &byte, 1), 0) << "the new pipe was written, or is held open";
                ::close(reader);
            }
            ::unlink(fifo.c_str());
        }
        EXPECT_EQ(entries(), 1u) << "nothing created";
    }
}


// ---------------------------------------------------------------------------
// Where a save's target lies: a save knows it only by the folders it opened
// on the way, never by the kernel's path to it read back as text. So the
// owner of a file in a shared sticky folder cannot slip the file past the
// folder's rule by moving it while the save looks, a name that reads like
// the kernel's mark of a removed file is a name like any other, and a save
// works where that text could not be used: without /proc, from a folder the
// saver cannot reach by path, on a file another is mounted over. A file
// with no name is checked before a byte of it changes.

namespace where_it_lies {

// A child process, killed and reaped when this goes unless it has been
// waited for.
class Child {
  public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Its exit status, or -1 when it did not start, died or cannot be
    // waited for.
    int wait() noexcept {
        const pid_t pid = std::exchange(pid_, -1);
        int status = 0;
        if (pid <= 0 || wait_for_child(pid, status) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

  private:
    pid_t pid_;
};

// Runs `body` in a child process: the text it answers, or none where it
// died or gave no whole answer within `limit` (it is killed then).
std::optional<std::string> answer_of(const std::function<std::string()>& body,
                                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork_child();
    if (pid == 0) {
        ::close(ends[0]);
        std::string answer;
        try {
            answer = body();
        } catch (...) {
            ::_exit(1);  // never back into the test, in a copy of it
        }
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = ::write(ends[1], answer.data() + at, answer.size() - at);
            if (n <= 0) ::_exit(1);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    Child child(pid);
    std::string answer;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        struct pollfd ready{ends[0], POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char block[4096];
        const ssize_t n = ::read(ends[0], block, sizeof block);
        if (n > 0) {
            answer.append(block, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ended = true;
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(ends[0]);
    if (!ended || child.wait() != 0) return std::nullopt;
    return answer;
}

// Makes the calling child process user `uid` with group `uid` alone: none,
// or why it could not.
std::optional<std::string> become(uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        return "cannot become user " + std::to_string(uid) + ": " + std::strerror(errno);
    }
    end_with_parent();
    return std::nullopt;
}

// A child process that, as user `uid`, takes `step` over and over from
// its start until it is told to stop, or for 60 s: each step answers 0, or
// the errno value that ends the child.
class Repeating {
  public:
    Repeating(uid_t uid, const std::function<int()>& step) : child_(start(uid, step)) {}
    Repeating(const Repeating&) = delete;
    Repeating& operator=(const Repeating&) = delete;
    ~Repeating() {
        for (const int fd : ends_) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Tells the child to stop and waits for it: 0 when it went on until
    // then, else the errno value of the step that ended it, or -1 where it
    // did not start or died.
    int stop() {
        if (ends_[1] < 0 || ::write(ends_[1], "x", 1) != 1) return -1;
        return child_.wait();
    }

  private:
    pid_t start(uid_t uid, const std::function<int()>& step) {
        if (::pipe2(ends_, O_CLOEXEC) != 0) return -1;
        const pid_t pid = fork_child();
        if (pid != 0) return pid;
        if (become(uid)) ::_exit(255);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (unsigned i = 0;; ++i) {
            if (i % 64 == 0) {
                struct pollfd told{ends_[0], POLLIN, 0};
                if (::poll(&told, 1, 0) != 0 || std::chrono::steady_clock::now() > end) ::_exit(0);
            }
            if (const int code = step()) ::_exit(code);
        }
    }

    int ends_[2] = {-1, -1};
    Child child_;
};

// The system's text for an errno value, as failures of a save give it.
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Why a child could not get ready to save: the system refuses something
// the test needs (the test is skipped), or the setup failed.
struct Unready {
    bool skip;
    std::string why;
};
using Prepare = std::function<std::optional<Unready>()>;

// What a save made in a child process gave.
struct ChildSave {
    enum class Kind { Saved, Failed, Skipped, Unready, Lost } kind = Kind::Lost;
    uint64_t length = 0;          // Saved
    blobmap::IoError error{0, {}};  // Failed
    std::string why;              // Skipped, Unready
};

std::string told(const ChildSave& s) {
    switch (s.kind) {
        case ChildSave::Kind::Saved:
            return "saved " + std::to_string(s.length) + " bytes";
        case ChildSave::Kind::Failed:
            return "failed, code " + std::to_string(s.error.code) + ": " + s.error.message;
        case ChildSave::Kind::Skipped:
        case ChildSave::Kind::Unready:
            return "not made: " + s.why;
        case ChildSave::Kind::Lost:
            break;
    }
    return "the child gave no answer";
}

// Runs `prepare` in a child process, then, once it is ready, a save of `m`
// to `p` there: what the save gave.
ChildSave save_in_child(const Prepare& prepare, const HalvernBlobMap& m, const std::string& p) {
    const std::optional<std::string> answer = answer_of([&]() -> std::string {
        if (std::optional<Unready> unready = prepare()) return (unready->skip ? "K" : "U") + unready->why;
        const auto r = blobmap::save_image_file(m, p);
        if (const auto* e = std::get_if<blobmap::IoError>(&r)) return "F" + std::to_string(e->code) + " " + e->message;
        return "S" + std::to_string(std::get<uint64_t>(r));
    });
    ChildSave s;
    if (!answer || answer->empty()) return s;
    const std::string rest = answer->substr(1);
    switch ((*answer)[0]) {
        case 'S':
            s.kind = ChildSave::Kind::Saved;
            s.length = std::stoull(rest);
            break;
        case 'F': {
            s.kind = ChildSave::Kind::Failed;
            const std::size_t space = rest.find(' ');
            s.error = blobmap::IoError{std::stoi(rest.substr(0, space)), rest.substr(space + 1)};
            break;
        }
        case 'K':
            s.kind = ChildSave::Kind::Skipped;
            s.why = rest;
            break;
        default:
            s.kind = ChildSave::Kind::Unready;
            s.why = rest;
    }
    return s;
}

// A child's preparation that makes it user `uid`.
Prepare as(uid_t uid) {
    return [uid]() -> std::optional<Unready> {
        if (std::optional<std::string> failed = become(uid)) return Unready{false, *failed};
        return std::nullopt;
    };
}

testing::AssertionResult saved(const ChildSave& s, const HalvernBlobMap& m) {
    if (s.kind == ChildSave::Kind::Saved && s.length == m.image_length()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the save " << told(s) << "; it was to save " << m.image_length()
                                       << " bytes";
}

testing::AssertionResult refused(const ChildSave& s, int code, const std::string& message) {
    if (s.kind == ChildSave::Kind::Failed && s.error.code == code && s.error.message == message) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the save " << told(s) << "; it was to fail, code " << code << ": "
                                       << message;
}

// The refusal of a plain creating open, as a save names it.
std::string denied(const std::string& p) { return p + ": " + os_text(EACCES); }

// Device and inode of what `p` names (not following a link there); zero
// where nothing is there.
std::pair<dev_t, ino_t> identity(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The names in `dir` of temporary files a save makes.
std::set<std::string> temporaries_in(const std::filesystem::path& dir) { return names_in(dir, ".halvern-"); }

// Whether the superuser may take the child into a mount namespace of its
// own, whose changes stay there: none when it has, else why not.
std::optional<Unready> private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) return Unready{true, std::string("no mount namespace: ") + std::strerror(errno)};
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Unready{true, std::string("cannot make the mounts private: ") + std::strerror(errno)};
    }
    return std::nullopt;
}

// Takes the child into a mount namespace of its own without /proc: none
// when it is there, else why not.
std::optional<Unready> without_proc() {
    if (std::optional<Unready> refused = private_mounts()) return refused;
    if (::umount2("/proc", MNT_DETACH) != 0) {
        return Unready{true, std::string("cannot take /proc away: ") + std::strerror(errno)};
    }
    if (::access("/proc/self", F_OK) == 0) return Unready{false, "/proc/self is still there"};
    return std::nullopt;
}

class BlobSaveTargets : public BlobFilesAcrossUsers {};

TEST_F(BlobSaveTargets, AFileItsOwnerKeepsRelinkingInASharedStickyFolderIsNeverWritten) {
    // With fs.protected_regular at 1, in a sticky folder of the superuser's
    // that everyone may write, NOBODY keeps two files of its own (0666, each
    // with a second name in a folder of NOBODY's) at one name, putting one
    // there and then the other over and over (a new name made beside it
    // and renamed over it). A plain creating open of the name is refused to
    // the superuser and to another user alike, and so is every save of
    // theirs to it (EACCES, naming the path as given), whichever file the
    // name holds from one look of the save to the next: neither file ever
    // holds the image, and the saver leaves nothing in NOBODY's folder.
    // Each saves 40,000 times (for 5 s at most): a save that learnt where
    // the file lies from the kernel's text for what it opened writes one of
    // the files in place, now and then, where the name it opened had
    // already been renamed over and the other file had come back.
    Protection regular("protected_regular", 1);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    const HalvernBlobMap m = sample_map(5);
    constexpr int SAVES = 40000;
    const struct {
        const char* name;
        uid_t saver;
    } table[] = {{"the superuser", 0}, {"another user", SAVER}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string row = std::to_string(&c - table);
        const std::string shared = path(("shared-" + row).c_str()), own = path(("own-" + row).c_str());
        ASSERT_TRUE(made_folder(shared, 0, 01777));
        ASSERT_TRUE(made_folder(own, NOBODY, 0755));
        const std::string a = own + "/a", b = own + "/b", target = shared + "/image.bin", next = shared + "/next";
        const std::vector<unsigned char> a_bytes = bytes_of("NOBODY's first file\n"),
                                         b_bytes = bytes_of("NOBODY's second file\n");
        ASSERT_TRUE(made_file(a, a_bytes, NOBODY, 0666));
        ASSERT_TRUE(made_file(b, b_bytes, NOBODY, 0666));
        ASSERT_EQ(::link(a.c_str(), target.c_str()), 0);

        // The name holds `a` to begin with: `b` goes there first.
        Repeating relinker(NOBODY, [&, b_next = true]() mutable {
            if (::link((std::exchange(b_next, !b_next) ? b : a).c_str(), next.c_str()) != 0) return errno;
            return ::rename(next.c_str(), target.c_str()) != 0 ? errno : 0;
        });
        // "refused saved other", then the first other failure's text.
        const std::optional<std::string> counts = answer_of([&]() -> std::string {
            if (std::optional<std::string> failed = become(c.saver)) return "0 0 1\n" + *failed;
            int refusals = 0, saves = 0, others = 0;
            std::string first_other;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (int i = 0; i < SAVES && std::chrono::steady_clock::now() < end; ++i) {
                const auto r = blobmap::save_image_file(m, target);
                const auto* e = std::get_if<blobmap::IoError>(&r);
                if (!e) {
                    ++saves;
                } else if (e->code == EACCES && e->message == denied(target)) {
                    ++refusals;
                } else if (others++ == 0) {
                    first_other = std::to_string(e->code) + ": " + e->message;
                }
            }
            return std::to_string(refusals) + " " + std::to_string(saves) + " " + std::to_string(others) + "\n" +
                   first_other;
        });
        EXPECT_EQ(relinker.stop(), 0) << "the owner could not keep relinking its files";
        ASSERT_TRUE(counts) << "the saver gave no answer";
        const std::size_t line = counts->find('\n');
        ASSERT_NE(line, std::string::npos) << *counts;
        std::size_t at = 0;
        const auto count = [&] {
            std::size_t used = 0;
            const int n = std::stoi(counts->substr(at, line - at), &used);
            at += used;
            return n;
        };
        const int refusals = count(), saves = count(), others = count();
        SCOPED_TRACE(testing::Message() << refusals << " saves refused, " << saves << " made, " << others
                                        << " failed otherwise");
        EXPECT_GT(refusals, 0);
        EXPECT_EQ(saves, 0) << "saves made to another user's file in a shared sticky folder";
        EXPECT_EQ(others, 0) << "saves that failed otherwise, the first: " << counts->substr(line + 1);
        EXPECT_EQ(contents(a), a_bytes) << "NOBODY's first file was written";
        EXPECT_EQ(contents(b), b_bytes) << "NOBODY's second file was written";
        const auto now = identity(target);
        EXPECT_TRUE(now == identity(a) || now == identity(b)) << "the name holds a file of the saver's";
        EXPECT_EQ(names_in(own), (std::set<std::string>{"a", "b"})) << "the saver left a file in NOBODY's folder";
        EXPECT_EQ(temporaries_in(shared), std::set<std::string>{});
    }
}

TEST_F(BlobSaveTargets, ANameEndingAsTheKernelMarksARemovedFileIsANameLikeAnyOther) {
    // In a sticky folder of the superuser's that everyone may write, with
    // fs.protected_regular and fs.protected_fifos at 1, names ending
    // " (deleted)": NOBODY's file and NOBODY's FIFO (which a reader holds
    // open) are refused to the superuser and to another user (EACCES,
    // naming the path as given) with nothing written; the saver's own file
    // is replaced, as any of its own files is (a new file under the name,
    // with the old one's owner and mode); and a new file is made in a
    // folder whose name ends so.
    Protection regular("protected_regular", 1);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    Protection fifos("protected_fifos", 1);
    if (!fifos.held()) GTEST_SKIP() << fifos.why();
    const struct {
        const char* name;
        uid_t saver;
    } table[] = {{"the superuser", 0}, {"another user", SAVER}};
    const std::vector<unsigned char> others_bytes = bytes_of("NOBODY's own bytes\n");
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string shared = path(("shared-" + std::to_string(&c - table)).c_str());
        ASSERT_TRUE(made_folder(shared, 0, 01777));
        const std::string others_file = shared + "/x (deleted)", others_fifo = shared + "/p (deleted)",
                          own_file = shared + "/y (deleted)", folder = shared + "/d (deleted)",
                          in_folder = folder + "/image.bin";
        ASSERT_TRUE(made_file(others_file, others_bytes, NOBODY, 0666));
        ASSERT_EQ(::mkfifo(others_fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chown(others_fifo.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(others_fifo.c_str(), 0666), 0);
        ASSERT_TRUE(made_file(own_file, image_of(sample_map(3)), c.saver, 0640));
        ASSERT_TRUE(made_folder(folder, c.saver, 0755));
        const HalvernBlobMap m = sample_map(40);
        {
            SCOPED_TRACE("NOBODY's file");
            EXPECT_TRUE(refused(save_in_child(as(c.saver), m, others_file), EACCES, denied(others_file)));
            EXPECT_EQ(contents(others_file), others_bytes);
        }
        {
            SCOPED_TRACE("NOBODY's FIFO, which a reader holds open");
            const int reader = ::open(others_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            EXPECT_TRUE(refused(save_in_child(as(c.saver), m, others_fifo), EACCES, denied(others_fifo)));
            char byte;
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "the FIFO was written, or is held open";
            ::close(reader);
        }
        {
            SCOPED_TRACE("the saver's own file");
            const auto before = identity(own_file);
            EXPECT_TRUE(saved(save_in_child(as(c.saver), m, own_file), m));
            EXPECT_EQ(contents(own_file), image_of(m));
            EXPECT_NE(identity(own_file), before) << "written in place, not replaced";
            struct stat st;
            ASSERT_EQ(::lstat(own_file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(st.st_uid, c.saver);
        }
        {
            SCOPED_TRACE("a new file in a folder whose name ends so");
            EXPECT_TRUE(saved(save_in_child(as(c.saver), m, in_folder), m));
            EXPECT_EQ(contents(in_folder), image_of(m));
            EXPECT_EQ(names_in(folder), std::set<std::string>{"image.bin"});
        }
        EXPECT_EQ(temporaries_in(shared), std::set<std::string>{});
    }
}

TEST_F(BlobSaveTargets, ASaveNeedsNoProcWhereItsPathDoesNotGoThroughIt) {
    // In a child whose mount namespace has no /proc: a new file is made,
    // an existing one replaced (a new file under its name), and a file not
    // there yet behind a symbolic link made where the link leads; each
    // loads back.
    const std::string fresh = path("new.bin"), existing = path("existing.bin"), link = path("link.bin"),
                      behind = path("behind.bin");
    ASSERT_TRUE(made_file(existing, image_of(sample_map(3)), 0, 0644));
    ASSERT_EQ(::symlink("behind.bin", link.c_str()), 0);
    const struct {
        const char* name;
        std::string given;
        std::string lands;
    } table[] = {
        {"a new file", fresh, fresh},
        {"an existing file", existing, existing},
        {"a link to a file not there yet", link, behind},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const HalvernBlobMap m = sample_map(30 + static_cast<int>(&c - table));
        const auto before = identity(c.lands);
        const ChildSave s = save_in_child(without_proc, m, c.given);
        if (s.kind == ChildSave::Kind::Skipped) GTEST_SKIP() << s.why;
        EXPECT_TRUE(saved(s, m));
        EXPECT_EQ(contents(c.lands), image_of(m));
        EXPECT_NE(identity(c.lands), before) << "not made, or written in place rather than replaced";
        const auto loaded = load_file(c.given, MIB2);
        EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(temporaries_in(dir_), std::set<std::string>{});
}

TEST_F(BlobSaveTargets, ASaveWorksFromAFolderTheSaverCannotReachByPath) {
    // A user's process works in D/sub, a folder of the user's, where D is
    // the superuser's, 0700 (it was put there while still the superuser,
    // as a folder closed after a process came in leaves it): the process
    // reaches what sub holds by relative paths and what it holds open, but
    // no path from the root leads there. A save of "image.bin" makes the
    // file and then replaces it (a new file under its name); a save to
    // /dev/stdout, the user's own file in D opened for it as its standard
    // output, writes that file in place.
    const std::string folder = path("D"), sub = folder + "/sub", own = folder + "/own.bin";
    ASSERT_TRUE(made_folder(folder, 0, 0755));
    ASSERT_TRUE(made_folder(sub, SAVER, 0755));
    ASSERT_TRUE(made_file(own, image_of(sample_map(3)), SAVER, 0644));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // Works in `sub`, or with `own` as its standard output; then becomes
    // the user.
    const auto working = [&](bool standard_output) -> Prepare {
        return [&, standard_output]() -> std::optional<Unready> {
            if (standard_output) {
                const int fd = ::open(own.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) return Unready{false, "no standard output"};
                ::close(fd);
            } else if (::chdir(sub.c_str()) != 0) {
                return Unready{false, std::string("cannot work in sub: ") + std::strerror(errno)};
            }
            return as(SAVER)();
        };
    };
    const std::string made = sub + "/image.bin";
    {
        SCOPED_TRACE("a new file by a relative path");
        const HalvernBlobMap m = sample_map(20);
        EXPECT_TRUE(saved(save_in_child(working(false), m, "image.bin"), m));
        EXPECT_EQ(contents(made), image_of(m));
    }
    {
        SCOPED_TRACE("an existing file by a relative path");
        const HalvernBlobMap m = sample_map(30);
        const auto before = identity(made);
        EXPECT_TRUE(saved(save_in_child(working(false), m, "image.bin"), m));
        EXPECT_EQ(contents(made), image_of(m));
        EXPECT_NE(identity(made), before) << "written in place rather than replaced";
        const auto loaded = load_file(made, MIB2);
        EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
    }
    {
        SCOPED_TRACE("/dev/stdout of the user's own file");
        const HalvernBlobMap m = sample_map(40);
        const auto before = identity(own);
        EXPECT_TRUE(saved(save_in_child(working(true), m, "/dev/stdout"), m));
        EXPECT_EQ(identity(own), before) << "not written in place";
        EXPECT_EQ(contents(own), image_of(m));
        const auto loaded = load_file(own, MIB2);
        EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
    }
    EXPECT_EQ(temporaries_in(sub), std::set<std::string>{});
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"own.bin", "sub"}));
}

TEST_F(BlobSaveTargets, ALinkInAMiddleFolderIsFollowedAsAPlainOpenFollowsIt) {
    // "link/image.bin", where `link` is a symbolic link to a folder: the
    // file is made there, then replaced there, and the link stays.
    {
        SCOPED_TRACE("a link to a folder");
        ASSERT_TRUE(made_folder(path("real"), 0, 0755));
        ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
        const std::string given = path("link") + "/image.bin", lands = path("real") + "/image.bin";
        for (const int n : {20, 30}) {
            const HalvernBlobMap m = sample_map(n);
            const auto before = identity(lands);
            const auto r = blobmap::save_image_file(m, given);
            if (const auto* e = std::get_if<blobmap::IoError>(&r)) ADD_FAILURE() << "refused: " << e->message;
            EXPECT_EQ(contents(lands), image_of(m));
            EXPECT_NE(identity(lands), before) << "not made, or written in place rather than replaced";
            EXPECT_TRUE(std::filesystem::is_symlink(path("link")));
            EXPECT_EQ(names_in(path("real")), std::set<std::string>{"image.bin"});
        }
    }
    // In a sticky folder of the superuser's that everyone may write, with
    // fs.protected_symlinks at 1, links to a folder of the saver's, owned
    // by the folder's owner, by the saver and by NOBODY. Another user's
    // save through each, of a new file and then over an existing one, goes
    // as the user's own plain creating open of the same path through a
    // copy of the link (to a copy of the folder) goes, naming the path as
    // given where that is refused: the path "link/image.bin", and a link of
    // the folder owner's whose text is that path. The kernel follows the
    // first two links; it guards only the last name of a path, so it
    // follows NOBODY's link too, a middle name here, where a save that
    // opened "shared/link" as a folder would meet the link last and be
    // refused.
    Protection symlinks("protected_symlinks", 1);
    if (!symlinks.held()) GTEST_SKIP() << symlinks.why();
    const std::string shared = path("shared"), real = path("saver's"), copy = path("saver's copy");
    ASSERT_TRUE(made_folder(shared, 0, 01777));
    ASSERT_TRUE(made_folder(real, SAVER, 0755));
    ASSERT_TRUE(made_folder(copy, SAVER, 0755));
    const struct {
        const char* name;
        uid_t owner;
    } table[] = {{"owned by the folder's owner", 0}, {"owned by the saver", SAVER}, {"owned by another user", NOBODY}};
    for (const auto& c : table) {
        const std::string link = shared + "/link-" + std::to_string(c.owner), copied = link + "-copy";
        const std::string via = shared + "/via-" + std::to_string(c.owner), via_copy = via + "-copy";
        ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
        ASSERT_EQ(::symlink(copy.c_str(), copied.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::lchown(copied.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::symlink((link + "/image.bin").c_str(), via.c_str()), 0);
        ASSERT_EQ(::symlink((copied + "/image.bin").c_str(), via_copy.c_str()), 0);
        for (const bool through_via : {false, true}) {
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(testing::Message() << "a link " << c.name << (through_via ? ", named by a link" : "")
                                                << (existing ? ", an existing file" : ", a new file"));
                const std::string given = through_via ? via : link + "/image.bin",
                                  plain_path = through_via ? via_copy : copied + "/image.bin",
                                  lands = real + "/image.bin";
                const std::vector<unsigned char> old = image_of(sample_map(3));
                for (const std::string& p : {lands, copy + "/image.bin"}) {
                    ::unlink(p.c_str());
                    if (existing) {
                        ASSERT_TRUE(made_file(p, old, SAVER, 0644));
                    }
                }
                // The kernel's answer to the user's plain creating open: 0,
                // or its errno value.
                const std::optional<std::string> plain = answer_of([&]() -> std::string {
                    if (become(SAVER)) return "-1";
                    const int fd = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                    return std::to_string(fd >= 0 ? 0 : errno);
                });
                ASSERT_TRUE(plain);
                const int kernel = std::stoi(*plain);
                ASSERT_GE(kernel, 0) << "the user's open was not made";
                if (c.owner != NOBODY) {
                    ASSERT_EQ(kernel, 0) << "the kernel refuses to follow the link: " << os_text(kernel);
                }
                const HalvernBlobMap m = sample_map(20);
                const ChildSave s = save_in_child(as(SAVER), m, given);
                if (kernel == 0) {
                    EXPECT_TRUE(saved(s, m));
                    EXPECT_EQ(contents(lands), image_of(m));
                } else {
                    EXPECT_TRUE(refused(s, kernel, given + ": " + os_text(kernel)));
                    EXPECT_EQ(read_whole_file(lands), existing ? std::optional(old) : std::nullopt);
                }
                EXPECT_TRUE(std::filesystem::is_symlink(link));
                EXPECT_TRUE(std::filesystem::is_symlink(via));
                EXPECT_EQ(temporaries_in(real), std::set<std::string>{});
            }
        }
    }
}

TEST_F(BlobSaveTargets, AnotherUsersDeviceInASharedStickyFolderIsRefusedAtEveryProtection) {
    // NOBODY's character device (1, 3: what /dev/null is), 0666, in a
    // sticky folder of the superuser's that everyone may write: a plain
    // creating open of it is refused at every level of fs.protected_regular
    // and fs.protected_fifos, and so is a save to it, by the superuser and
    // by another user (EACCES, naming the path as given). Where the test
    // folder's file system takes no device nodes, they are made on a tmpfs
    // mounted in the child's own mount namespace.
    Protection regular("protected_regular", 0);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    Protection fifos("protected_fifos", 0);
    if (!fifos.held()) GTEST_SKIP() << fifos.why();
    struct statvfs fs;
    ASSERT_EQ(::statvfs(dir_.c_str(), &fs), 0);
    const bool nodev = (fs.f_flag & ST_NODEV) != 0;
    const struct {
        int level;
        uid_t saver;
    } table[] = {{0, 0}, {0, SAVER}, {1, 0}, {1, SAVER}};
    const HalvernBlobMap m = sample_map(5);
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << "protections at " << c.level << ", saved by "
                                        << (c.saver == 0 ? "the superuser" : "another user"));
        ASSERT_TRUE(regular.set(c.level));
        ASSERT_TRUE(fifos.set(c.level));
        const std::string base = path(("devices-" + std::to_string(&c - table)).c_str());
        const std::string shared = base + "/shared", node = shared + "/null";
        ASSERT_TRUE(made_folder(base, 0, 0755));
        const Prepare prepare = [&]() -> std::optional<Unready> {
            if (nodev) {
                if (std::optional<Unready> refused = private_mounts()) return refused;
                if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0) {
                    return Unready{true, std::string("cannot mount a tmpfs: ") + std::strerror(errno)};
                }
            }
            if (!made_folder(shared, 0, 01777)) return Unready{false, "cannot make the shared folder"};
            if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
                return Unready{true, std::string("cannot make a device node: ") + std::strerror(errno)};
            }
            if (::chown(node.c_str(), NOBODY, NOBODY) != 0 || ::chmod(node.c_str(), 0666) != 0) {
                return Unready{false, "cannot hand the device node to NOBODY"};
            }
            return as(c.saver)();
        };
        const ChildSave s = save_in_child(prepare, m, node);
        if (s.kind == ChildSave::Kind::Skipped) GTEST_SKIP() << s.why;
        EXPECT_TRUE(refused(s, EACCES, denied(node)));
        if (!nodev) {
            struct stat st;
            ASSERT_EQ(::lstat(node.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
            EXPECT_EQ(temporaries_in(shared), std::set<std::string>{});
        }
    }
}

TEST_F(BlobFiles, AFileWithNoNameSealedAgainstShrinkingIsRefusedBeforeAByteChanges) {
    // A memfd sealed against shrinking (F_SEAL_SHRINK) that holds an image,
    // reached through /proc/self/fd/N: a save, of an image shorter or
    // longer than the one it holds, is refused (EPERM, naming the path)
    // and the memfd still loads as the old image. An empty one takes the
    // image.
    const struct {
        const char* name;
        int held;  // entries of the map it holds, none when 0
        int saved;
    } table[] = {{"a shorter image", 60, 5}, {"a longer image", 5, 60}, {"an empty memfd", 0, 20}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const int fd = ::memfd_create("halvern-sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::vector<unsigned char> old;
        if (c.held) old = image_of(sample_map(c.held, 'k'));
        ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
        const std::string given = "/proc/self/fd/" + std::to_string(fd);
        const HalvernBlobMap m = sample_map(c.saved);
        const auto r = blobmap::save_image_file(m, given);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        if (c.held) {
            EXPECT_TRUE(e) << "the save succeeded";
            if (e) {
                EXPECT_EQ(e->code, EPERM);
                EXPECT_EQ(e->message, given + ": " + os_text(EPERM));
            }
            EXPECT_TRUE(read_whole_file(given) == old) << "the old image was changed";
            const auto loaded = load_file(given, MIB2);
            EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(sample_map(c.held, 'k')))
                << "the old image does not load";
        } else {
            if (e) ADD_FAILURE() << "refused: " << e->message;
            EXPECT_TRUE(read_whole_file(given) == image_of(m)) << "the memfd does not hold the image";
        }
        ::close(fd);
    }
}

TEST_F(BlobFiles, AProgramsOwnProcessLockStopsNoInPlaceSaveOfAFileWithNoName) {
    // The program holds a process-owned write lock (F_SETLK) over a file
    // with no name (a memfd, an O_TMPFILE file, a file removed while open)
    // that it saves to through /proc/self/fd/N. As for a named file, the
    // save's first open of the file and its close drop that lock: the save
    // goes ahead rather than wait for the program's own lock (its waits
    // here would give up within half a second).
    enum class Kind { Memfd, Unnamed, Removed };
    std::vector<Kind> kinds = {Kind::Memfd, Kind::Removed};
    if (const int probe = ::open(dir_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0644); probe >= 0) {
        ::close(probe);
        kinds.push_back(Kind::Unnamed);
    }
    for (const Kind kind : kinds) {
        SCOPED_TRACE(kind == Kind::Memfd     ? "a memfd"
                     : kind == Kind::Unnamed ? "an O_TMPFILE file"
                                             : "a file removed while open");
        int fd = -1;
        if (kind == Kind::Memfd) {
            fd = ::memfd_create("halvern-locked", MFD_CLOEXEC);
        } else if (kind == Kind::Unnamed) {
            fd = ::open(dir_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
        } else {
            fd = ::open(path("removed.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                EXPECT_EQ(::unlink(path("removed.bin").c_str()), 0);
            }
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<unsigned char> old = image_of(sample_map(3, 'k'));
        ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ASSERT_TRUE(record_lock(fd, F_WRLCK, F_SETLK));
        const std::string given = "/proc/self/fd/" + std::to_string(fd);
        const HalvernBlobMap m = sample_map(30);
        const blobmap::Waits waits(std::chrono::milliseconds(500));
        const auto r = blobmap::save_image_file(m, given, waits);
        if (const auto* e = std::get_if<blobmap::IoError>(&r)) ADD_FAILURE() << "refused: " << e->message;
        EXPECT_TRUE(read_whole_file(given) == image_of(m)) << "the file does not hold the image";
        ::close(fd);
        EXPECT_EQ(names_in(dir_), std::set<std::string>{}) << "a file was made";
    }
}

TEST_F(BlobSaveTargets, AFileAnotherIsMountedOverIsWrittenInPlace) {
    // In a child's own mount namespace the file `top` is bind-mounted over
    // the file `under`: a save to under's path writes top, the file the
    // path reaches, in place (a name with a file mounted on it cannot be
    // renamed over), and leaves under as it was.
    const std::string under = path("under.bin"), top = path("top.bin");
    const std::vector<unsigned char> under_bytes = image_of(sample_map(3)), top_bytes = image_of(sample_map(4, 'k'));
    ASSERT_TRUE(made_file(under, under_bytes, 0, 0644));
    ASSERT_TRUE(made_file(top, top_bytes, 0, 0644));
    const auto before = identity(top);
    const HalvernBlobMap m = sample_map(30);
    const ChildSave s = save_in_child(
        [&]() -> std::optional<Unready> {
            if (std::optional<Unready> refused = private_mounts()) return refused;
            if (::mount(top.c_str(), under.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return Unready{true, std::string("cannot bind-mount a file: ") + std::strerror(errno)};
            }
            return std::nullopt;
        },
        m, under);
    if (s.kind == ChildSave::Kind::Skipped) GTEST_SKIP() << s.why;
    EXPECT_TRUE(saved(s, m));
    EXPECT_EQ(identity(top), before) << "the file mounted over was replaced, not written in place";
    EXPECT_EQ(contents(top), image_of(m));
    EXPECT_EQ(contents(under), under_bytes) << "the file mounted on was written";
    const auto loaded = load_file(top, MIB2);
    EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"top.bin", "under.bin"}));
}

TEST_F(BlobFiles, RefusalsNameThePathAsItWasGiven) {
    // Not as the kernel would name what it reaches: an empty path reaches
    // nothing, as an open of it does; a link to a folder reaches a folder.
    std::filesystem::create_directory(path("sub"));
    std::filesystem::create_directory_symlink("sub", path("link"));
    const struct {
        const char* name;
        std::string given;
        int code;
        std::string message;
    } table[] = {
        {"an empty path", "", ENOENT, ": " + os_text(ENOENT)},
        {"a link to a folder", path("link"), EISDIR, path("link") + " is a directory"},
    };
    const HalvernBlobMap m = sample_map(2);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto r = blobmap::save_image_file(m, c.given);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, c.code);
            EXPECT_EQ(e->message, c.message);
        }
        EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link", "sub"}));
        EXPECT_EQ(names_in(path("sub")), std::set<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// What a save tells where its path moves under it or the system fails it:
// a FIFO's folder swapped for another of its name while the save waits for
// a reader, a file its owner keeps moving, a process out of descriptors, a
// pipe put where a file is being written in place, a name emptied as the
// save's creating open of it enters the kernel, a descriptor link that
// leads nowhere; and folders and files that keep their bytes: an
// append-only folder, a memfd sealed against change, a NUL in the path.

TEST_F(BlobFiles, ASaveWaitingForAFifosReaderRefusesItReachedThroughAnotherFolderOfTheSameName) {
    // A save waits for a reader of the FIFO D/p. At one of its pauses the
    // folder D is renamed away, a new folder is made under the name D, and
    // a second name (a hard link) of the same FIFO is put at D/p there;
    // then a reader opens D/p. The path leads to the FIFO the save examined,
    // but no longer through the folder the save holds: the save is refused,
    // naming the path, having written nothing into the pipe.
    const std::filesystem::path folder = dir_ / "D", away = dir_ / "away";
    const std::string given = (folder / "p").string();
    const HalvernBlobMap m = sample_map(60);
    constexpr int STOP_AT = 20;  // 0.8 s of pauses
    for (const int swap_at : {1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << "swapped at pause " << swap_at);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(given.c_str(), 0600), 0);
        int reader = -1;
        const CountingWaits waits(
            std::chrono::seconds(60), STOP_AT,
            [&] {
                EXPECT_EQ(::rename(folder.c_str(), away.c_str()), 0);
                EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
                EXPECT_EQ(::link((away / "p").c_str(), given.c_str()), 0);
                reader = ::open(given.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                EXPECT_GE(reader, 0);
            },
            swap_at);
        const auto r = blobmap::save_image_file(m, given, waits);
        EXPECT_GE(waits.passes(), swap_at) << "the save did not wait for a reader";
        EXPECT_LT(waits.passes(), STOP_AT) << "the save waited on for a reader";
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, EINVAL);
            EXPECT_EQ(e->message, given + " is no longer the file the save examined");
        }
        if (reader >= 0) {
            char byte;
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "the pipe was written, or is held open";
            ::close(reader);
        }
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(away);
    }
}

TEST_F(BlobSaveTargets, AFileItsOwnerKeepsMovingIsSavedOrRefusedAsMovedNeverWithAFailedOpensError) {
    // In a sticky folder of the superuser's that everyone may write, with
    // fs.protected_regular and fs.protected_symlinks at 0, NOBODY's file
    // (0666, with a second name in a folder of NOBODY's) is at the name
    // image.bin, which another user saves to over and over while NOBODY
    // keeps moving the file: renaming it out of the name and back, or
    // putting at the name a symbolic link to its second name and then that
    // second name. Each save writes the file it examined (in place: the
    // folder keeps it from being replaced), or, where the name held nothing
    // as the save looked, makes a new file there (which the saver then
    // removes, for NOBODY to move its file back); or it is refused as one
    // whose path moved: EINVAL "PATH is no longer the file the save
    // examined" or "... is no longer a regular file", or EAGAIN "PATH kept
    // changing while the save examined it". Never the error of an open that
    // met the name as it was moved ("PATH: No such file or directory",
    // "PATH: Too many levels of symbolic links"), nor any other.
    Protection regular("protected_regular", 0), symlinks("protected_symlinks", 0);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    if (!symlinks.held()) GTEST_SKIP() << symlinks.why();
    constexpr int SAVES = 2000;
    const HalvernBlobMap m = sample_map(5);
    enum class Move { OutAndBack, LinkThenSecondName };
    for (const Move move : {Move::OutAndBack, Move::LinkThenSecondName}) {
        const bool out_and_back = move == Move::OutAndBack;
        SCOPED_TRACE(out_and_back ? "renamed out of the name and back"
                                  : "a link to it at the name, then its second name");
        const std::string row = out_and_back ? "0" : "1";
        const std::string shared = path(("shared-" + row).c_str()), own = path(("own-" + row).c_str());
        ASSERT_TRUE(made_folder(shared, 0, 01777));
        ASSERT_TRUE(made_folder(own, NOBODY, 0755));
        const std::string file = own + "/file", target = shared + "/image.bin", aside = shared + "/aside",
                          next = shared + "/next";
        const std::vector<unsigned char> old = bytes_of("NOBODY's bytes\n");
        ASSERT_TRUE(made_file(file, old, NOBODY, 0666));
        ASSERT_EQ(::link(file.c_str(), target.c_str()), 0);

        // Each move leaves the file at the name.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Repeating owner(NOBODY, [&] {
            if (out_and_back) {
                if (::rename(target.c_str(), aside.c_str()) != 0) return errno;
                // A new file the saver made at the name meanwhile is its
                // own, which it removes.
                while (::rename(aside.c_str(), target.c_str()) != 0) {
                    if (errno != EPERM || std::chrono::steady_clock::now() > give_up) return errno;
                    ::sched_yield();
                }
                return 0;
            }
            if (::symlink(file.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), target.c_str()) != 0 ||
                ::link(file.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), target.c_str()) != 0) {
                return errno;
            }
            return 0;
        });
        // "saved made refused wrong other left", then the first wrong text
        // and the first other one, a line each.
        const std::optional<std::string> answer = answer_of([&]() -> std::string {
            if (std::optional<std::string> failed = become(SAVER)) return "0 0 0 0 1 0\n\n" + *failed;
            const std::set<std::string> moved = {target + " is no longer the file the save examined",
                                                 target + " is no longer a regular file"};
            const std::set<std::string> wrong = {target + ": " + os_text(ENOENT), target + ": " + os_text(ELOOP)};
            int saved = 0, made = 0, refused = 0, wrongs = 0, others = 0, left = 0;
            std::string first_wrong, first_other;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int i = 0; i < SAVES && std::chrono::steady_clock::now() < end; ++i) {
                const auto r = blobmap::save_image_file(m, target);
                const auto* e = std::get_if<blobmap::IoError>(&r);
                // A file of the saver's at the name is one this save made.
                struct stat st;
                const bool made_here = ::lstat(target.c_str(), &st) == 0 && st.st_uid == SAVER;
                if (made_here) ::unlink(target.c_str());
                if (!e) {
                    ++(made_here ? made : saved);
                    continue;
                }
                left += made_here;
                if ((e->code == EINVAL && moved.contains(e->message)) ||
                    (e->code == EAGAIN && e->message == target + " kept changing while the save examined it")) {
                    ++refused;
                } else if (wrong.contains(e->message)) {
                    if (wrongs++ == 0) first_wrong = std::to_string(e->code) + ": " + e->message;
                } else if (others++ == 0) {
                    first_other = std::to_string(e->code) + ": " + e->message;
                }
            }
            std::ostringstream out;
            out << saved << ' ' << made << ' ' << refused << ' ' << wrongs << ' ' << others << ' ' << left << '\n'
                << first_wrong << '\n'
                << first_other;
            return out.str();
        });
        EXPECT_EQ(owner.stop(), 0) << "NOBODY could not keep moving its file";
        ASSERT_TRUE(answer) << "the saver gave no answer";
        std::istringstream in(*answer);
        int saved = -1, made = -1, refused = -1, wrongs = -1, others = -1, left = -1;
        std::string first_wrong, first_other;
        in >> saved >> made >> refused >> wrongs >> others >> left;
        in.ignore(1);
        std::getline(in, first_wrong);
        std::getline(in, first_other);
        SCOPED_TRACE(testing::Message() << saved << " saves wrote the file, " << made << " made a new one, " << refused
                                        << " were refused as moved, " << wrongs << " gave a failed open's error, "
                                        << others << " failed otherwise");
        EXPECT_GT(saved + refused, 0) << "no save met the file";
        EXPECT_EQ(wrongs, 0) << "the first: " << first_wrong;
        EXPECT_EQ(others, 0) << "the first: " << first_other;
        EXPECT_EQ(left, 0) << "refused saves that left a file of the saver's at the name";
        const std::vector<unsigned char> now = contents(file);
        EXPECT_TRUE(now == old || now == image_of(m)) << "NOBODY's file holds neither its bytes nor the image";
        EXPECT_EQ(identity(target), identity(file)) << "the file is not back at its name";
        EXPECT_EQ(names_in(own), std::set<std::string>{"file"});
        EXPECT_EQ(names_in(shared), std::set<std::string>{"image.bin"}) << "the saver left a file";
    }
}

// Starts a save of `m` to `p` in a child process as user `uid` (with group
// `uid` alone), which has its parent trace it from there (traced_from_here,
// for at_opens): the child's id. It ends 0 where the save was refused with
// `refusal`, or, where that is none, saved the whole image; 1 where the save
// ended otherwise (told on the standard error); 3 where it could not become
// the user, 4 where it could not be traced.
pid_t start_traced_save(uid_t uid, const HalvernBlobMap& m, const std::string& p,
                        const std::optional<blobmap::IoError>& refusal) {
    const pid_t pid = fork_child();
    if (pid != 0) return pid;
    if (become(uid)) ::_exit(3);
    if (!traced_from_here()) ::_exit(4);
    const auto r = blobmap::save_image_file(m, p);
    const auto* e = std::get_if<blobmap::IoError>(&r);
    if (e == nullptr) {
        if (!refusal && std::get<uint64_t>(r) == m.image_length()) ::_exit(0);
        std::fprintf(stderr, "the save wrote %llu bytes\n", static_cast<unsigned long long>(std::get<uint64_t>(r)));
        ::_exit(1);
    }
    if (refusal && e->code == refusal->code && e->message == refusal->message) ::_exit(0);
    std::fprintf(stderr, "the save failed: %d %s\n", e->code, e->message.c_str());
    ::_exit(1);
}

TEST_F(BlobLocks, AFileMovedAsItsOpenByNameEntersTheKernelIsRefusedAsMovedNotWithThatOpensError) {
    // NOBODY saves over the superuser's file (0666) in a folder of the
    // superuser's that NOBODY may not write (0555): the save opens the file
    // by its name, with no O_CREAT, first to probe it and then, the folder
    // taking no temporary file, to write it in place. As one of those opens
    // enters the kernel, the superuser renames the file out of the name, so
    // that the open meets nothing there, or renames it away and puts at the
    // name a symbolic link to it, which the open, not following, meets as a
    // link. The save is refused as one whose path moved: EINVAL "PATH is no
    // longer the file the save examined" where the name holds nothing, "PATH
    // is no longer a regular file" where it holds the link; never the error
    // of the open that met the name so ("PATH: No such file or directory",
    // "PATH: Too many levels of symbolic links"). The file moved away keeps
    // its bytes, and the link is left in its place.
    const HalvernBlobMap m = sample_map(60, 'k');
    const std::vector<unsigned char> before = image_of(sample_map(40));
    const struct {
        const char* name;
        int open;  // which of the save's opens of the name for writing
        bool link;
    } table[] = {
        {"the probe's open meets nothing", 1, false},
        {"the probe's open meets a link", 1, true},
        {"the in-place open meets nothing", 2, false},
        {"the in-place open meets a link", 2, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path kept = dir_ / ("kept-" + std::to_string(&c - table));
        ASSERT_TRUE(made_folder(kept.string(), 0, 0555));
        const std::string p = (kept / "image.bin").string(), away = (kept / "away").string();
        ASSERT_TRUE(made_file(p, before, 0, 0666));
        const std::string refusal =
            p + (c.link ? " is no longer a regular file" : " is no longer the file the save examined");
        const pid_t saver = start_traced_save(NOBODY, m, p, blobmap::IoError{EINVAL, refusal});
        ASSERT_GT(saver, 0);
        int writing = 0;
        const bool struck = at_opens(
            saver,
            [&](const TracedOpen& o) {
                if (o.path != "image.bin" || (o.flags & O_ACCMODE) != O_WRONLY || ++writing < c.open) return false;
                EXPECT_EQ(::rename(p.c_str(), away.c_str()), 0);
                if (c.link) {
                    EXPECT_EQ(::symlink(away.c_str(), p.c_str()), 0);
                }
                return true;
            },
            OpenStop::Entering);
        EXPECT_TRUE(struck) << "the save made " << writing << " opens of the name for writing";
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        EXPECT_TRUE(read_whole_file(away) == before) << "the file moved away was written";
        struct stat st;
        EXPECT_EQ(::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode), c.link)
            << (c.link ? "the link was not left in its place" : "something was made at the name");
        std::set<std::string> left = {"away"};
        if (c.link) left.insert("image.bin");
        EXPECT_EQ(names_in(kept), left) << "a temporary file was left";
    }
}

TEST_F(BlobSaveTargets, ASaveOutOfDescriptorsSaysSo) {
    // NOBODY saves with only `free` descriptors left below its limit
    // (RLIMIT_NOFILE): to /dev/null, a device written as it is, and to the
    // superuser's file (0666) in a folder NOBODY may not add to, written in
    // place; both examined again before they are written. Each save either
    // succeeds or fails "PATH: Too many open files (os error 24)": a check
    // of the path that cannot open what it looks at does not make the path
    // lead elsewhere.
    const std::string in_place = path("image.bin");
    const std::vector<unsigned char> old = image_of(sample_map(3));
    const HalvernBlobMap m = sample_map(30);
    // As NOBODY, with `free` descriptors left.
    const auto with_free = [](int free) -> Prepare {
        return [free]() -> std::optional<Unready> {
            if (std::optional<std::string> failed = become(NOBODY)) return Unready{false, *failed};
            // A build that checks dynamic types checks each type once, with
            // a pipe to see that its memory may be read, and keeps the
            // answer: the save's Waits is checked here, while descriptors
            // are free.
            const blobmap::Waits checked;
            (void)checked.lock_bound();
            int limit = 0;
            for (int unused = 0;; ++limit) {
                if (::fcntl(limit, F_GETFD) != -1 || errno != EBADF) continue;
                if (unused++ == free) break;
            }
            struct rlimit r;
            if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return Unready{false, "cannot read the descriptor limit"};
            r.rlim_cur = static_cast<rlim_t>(limit);
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return Unready{false, "cannot set the descriptor limit"};
            return std::nullopt;
        };
    };
    ASSERT_TRUE(made_file(in_place, old, 0, 0666));
    constexpr int MOST = 12;  // enough for every save to succeed
    for (const std::string& given : {std::string("/dev/null"), in_place}) {
        int succeeded_from = -1;
        for (int free = 0; free <= MOST; ++free) {
            SCOPED_TRACE(testing::Message() << given << ", " << free << " descriptors free");
            if (given == in_place) write_file(in_place, old);
            const ChildSave s = save_in_child(with_free(free), m, given);
            if (s.kind == ChildSave::Kind::Saved) {
                EXPECT_TRUE(saved(s, m));
                if (succeeded_from < 0) succeeded_from = free;
            } else {
                EXPECT_TRUE(refused(s, EMFILE, given + ": " + os_text(EMFILE)));
            }
            if (given == in_place) {
                EXPECT_EQ(contents(in_place), s.kind == ChildSave::Kind::Saved ? image_of(m) : old);
            }
        }
        EXPECT_GT(succeeded_from, 0) << given << ": saved with no descriptor free, or never";
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"image.bin"}) << "a temporary file was left";
}

// The append-only attribute (chattr +a) on a folder for as long as this
// lives: names may be added to the folder, none removed or renamed away.
// Taken off again whatever happens.
class AppendOnly {
  public:
    explicit AppendOnly(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &old_) != 0) {
            why_ = std::string("cannot read the folder's attributes: ") + std::strerror(errno);
            return;
        }
        int flags = old_ | FS_APPEND_FL;
        held_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        if (!held_) why_ = std::string("cannot make a folder append-only here: ") + std::strerror(errno);
    }
    AppendOnly(const AppendOnly&) = delete;
    AppendOnly& operator=(const AppendOnly&) = delete;
    ~AppendOnly() {
        if (held_) (void)::ioctl(fd_, FS_IOC_SETFLAGS, &old_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }
    const std::string& why() const { return why_; }

  private:
    int fd_;
    int old_ = 0;
    bool held_ = false;
    std::string why_;
};

TEST_F(BlobFiles, AnAppendOnlyFolderHasItsFileWrittenInPlaceAndANewOneMadeByItsName) {
    // In an append-only folder (no name can be removed or renamed over) an
    // existing file is written in place, the same file, and a new one is
    // made under its own name, with the mode a new file gets; each loads
    // back, and no temporary file is left in the folder.
    const std::string folder = path("kept"), existing = folder + "/image.bin", fresh = folder + "/new.bin";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    write_file(existing, image_of(sample_map(3)));
    const AppendOnly append_only(folder);
    if (!append_only.held()) GTEST_SKIP() << append_only.why();
    const struct {
        const char* name;
        std::string given;
        int entries;
    } table[] = {{"an existing file", existing, 40}, {"a new file", fresh, 50}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const HalvernBlobMap m = sample_map(c.entries);
        const auto before = identity(c.given);
        const auto r = blobmap::save_image_file(m, c.given);
        if (const auto* e = std::get_if<blobmap::IoError>(&r)) ADD_FAILURE() << "refused: " << e->message;
        EXPECT_EQ(contents(c.given), image_of(m));
        if (before != identity("")) {
            EXPECT_EQ(identity(c.given), before) << "not written in place";
        } else {
            struct stat st;
            ASSERT_EQ(::lstat(c.given.c_str(), &st), 0);
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        }
        const auto loaded = load_file(c.given, MIB2);
        EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
        EXPECT_EQ(temporaries_in(folder), std::set<std::string>{}) << "a temporary file was left";
    }
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"image.bin", "new.bin"}));
}

TEST_F(BlobFilesAcrossUsers, AnAppendOnlyFolderTheSaverMayWriteButNotReadIsTakenForOne) {
    // An append-only folder NOBODY may write and search but not read (a
    // drop box, sticky or not) is still known for one: NOBODY's file there
    // is written in place, the same file with its mode, and a new one is
    // made under its own name, NOBODY's, with the mode a new file gets; each
    // loads back, and nothing else is left in the folder (no temporary
    // file, which no one but the superuser could remove).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const struct {
        const char* name;
        mode_t folder_mode;
        bool existing;
    } table[] = {
        {"an existing file in a drop box", 0733, true},
        {"a new file in a drop box", 0733, false},
        {"an existing file in a sticky drop box", 01733, true},
        {"a new file in a sticky drop box", 01733, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string folder = path(("drop-" + std::to_string(&c - table)).c_str()), p = folder + "/image.bin";
        ASSERT_TRUE(made_folder(folder, 0, c.folder_mode));
        if (c.existing) {
            ASSERT_TRUE(made_file(p, image_of(sample_map(3)), NOBODY, 0640));
        }
        const auto before = identity(p);
        const AppendOnly append_only(folder);
        if (!append_only.held()) GTEST_SKIP() << append_only.why();
        const HalvernBlobMap m = sample_map(40);
        EXPECT_TRUE(saved(save_in_child(as(NOBODY), m, p), m));
        EXPECT_EQ(names_in(folder), std::set<std::string>{"image.bin"}) << "something else was left in the folder";
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            ADD_FAILURE() << "nothing is at the name";
            continue;
        }
        if (c.existing) {
            EXPECT_EQ(identity(p), before) << "not written in place";
        }
        EXPECT_EQ(st.st_mode, S_IFREG | (c.existing ? 0640 : 0666 & ~mask));
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_TRUE(contents(p) == image_of(m)) << "the file does not hold the image";
        const auto loaded = load_file(p, MIB2);
        EXPECT_TRUE(loaded.ok() && contents_of(loaded.value()) == contents_of(m)) << "the map does not load back";
    }
}

TEST_F(BlobFiles, ATemporaryFileThatCannotBeRemovedIsNamedInTheSavesFailure) {
    // A save whose renames all fail, and whose removals fail EPERM (a
    // seccomp filter in the child that saves), made its temporary file
    // (".halvern-", twelve characters, ".tmp") beside the path and cannot
    // take it away: the save fails, its text saying which file it left.
    // Where a rename failed otherwise (EIO), that failure's text is followed
    // by the file left; where the save was going on another way, examining
    // the path again (EEXIST, a name taken meanwhile) or writing the file in
    // place (EBUSY, a file mounted over), the file left is the failure, with
    // the removal's errno. Nothing is written at the path.
    const std::string p = path("image.bin");
    const std::vector<unsigned char> old = image_of(sample_map(3));
    const HalvernBlobMap m = sample_map(40);
    const struct {
        const char* name;
        bool existing;   // a file is at the path, to be replaced
        int rename;      // how every rename fails
        bool went_on;    // the save was going on another way
    } table[] = {
        {"a new file whose rename fails", false, EIO, false},
        {"a replacement whose rename fails", true, EIO, false},
        {"a new file whose name is taken meanwhile, examined again", false, EEXIST, true},
        {"a replacement the folder will not rename, written in place", true, EBUSY, true},
    };
    // Whether `name` is one the save gives its temporary files.
    const auto temporary_name = [](const std::string& name) {
        constexpr std::string_view prefix = ".halvern-", suffix = ".tmp";
        constexpr std::string_view characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        return name.size() == prefix.size() + 12 + suffix.size() && name.starts_with(prefix) &&
               name.ends_with(suffix) &&
               std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                           [&](char c) { return characters.find(c) != std::string_view::npos; });
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        if (c.existing) write_file(p, old);
        const auto before = identity(p);
        const ChildSave s = save_in_child(
            [&]() -> std::optional<Unready> {
                std::vector<Refusal> refusals = {{SYS_renameat2, c.rename}, {SYS_linkat, c.rename},
                                                 {SYS_unlinkat, EPERM}};
#ifdef SYS_renameat
                refusals.push_back({SYS_renameat, c.rename});
#endif
#ifdef SYS_rename
                refusals.push_back({SYS_rename, c.rename});
#endif
#ifdef SYS_unlink
                refusals.push_back({SYS_unlink, EPERM});
#endif
                if (!refuse_calls(refusals)) return Unready{true, "no seccomp filter here"};
                return std::nullopt;
            },
            m, p);
        if (s.kind == ChildSave::Kind::Skipped) GTEST_SKIP() << s.why;
        // The temporary file's name as the failure gives it.
        const std::string opening = "the temporary file ", closing = " beside it";
        const std::size_t from = s.error.message.find(opening), to = s.error.message.find(closing);
        const std::string left = from != std::string::npos && to != std::string::npos && to > from + opening.size()
                                     ? s.error.message.substr(from + opening.size(), to - from - opening.size())
                                     : std::string();
        EXPECT_TRUE(temporary_name(left)) << "no temporary file named in: " << told(s);
        const std::string not_removed = opening + left + closing + " could not be removed: " + os_text(EPERM);
        if (c.went_on) {
            EXPECT_TRUE(refused(s, EPERM, p + ": " + not_removed));
        } else {
            EXPECT_TRUE(refused(s, c.rename, p + ": " + os_text(c.rename) + " (" + not_removed + ")"));
        }
        EXPECT_EQ(temporaries_in(dir_), std::set<std::string>{left}) << "not the file the failure names";
        EXPECT_EQ(identity(p), before) << "something else is at the path";
        if (c.existing) {
            EXPECT_EQ(contents(p), old);
        }
        std::filesystem::remove(p);
        for (const std::string& name : temporaries_in(dir_)) std::filesystem::remove(dir_ / name);
    }
}

TEST_F(BlobFiles, AMemfdSealedAgainstTheImageIsRefusedBeforeAByteOrItsLengthChanges) {
    // A memfd reached through /proc/self/fd/N, holding an image of `held`
    // entries (none when 0), with `seals`: one sealed against writing
    // (F_SEAL_WRITE, F_SEAL_FUTURE_WRITE), or against growing where the
    // image is longer than what it holds, refuses the save (EPERM, naming
    // the path) with its length and bytes as they were. One sealed against
    // growing takes a shorter image, and an empty one with no seals takes
    // the image.
    const struct {
        const char* name;
        int seals;
        int held;
        int saved;
        bool refused;
    } table[] = {
        {"sealed against writing, a shorter image", F_SEAL_WRITE, 60, 5, true},
        {"sealed against writing, a longer image", F_SEAL_WRITE, 5, 60, true},
        {"sealed against future writes, a shorter image", F_SEAL_FUTURE_WRITE, 60, 5, true},
        {"sealed against future writes, a longer image", F_SEAL_FUTURE_WRITE, 5, 60, true},
        {"sealed against growing, a longer image", F_SEAL_GROW, 5, 60, true},
        {"sealed against growing, a shorter image", F_SEAL_GROW, 60, 5, false},
        {"empty, no seals", 0, 0, 20, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const int fd = ::memfd_create("halvern-sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::vector<unsigned char> old;
        if (c.held) old = image_of(sample_map(c.held, 'k'));
        ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        if (c.seals) {
            ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, c.seals), 0) << std::strerror(errno);
        }
        const std::string given = "/proc/self/fd/" + std::to_string(fd);
        const HalvernBlobMap m = sample_map(c.saved);
        const auto r = blobmap::save_image_file(m, given);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        if (c.refused) {
            EXPECT_TRUE(e) << "the save succeeded";
            if (e) {
                EXPECT_EQ(e->code, EPERM);
                EXPECT_EQ(e->message, given + ": " + os_text(EPERM));
            }
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), old.size()) << "its length changed";
            EXPECT_TRUE(read_whole_file(given) == old) << "its bytes changed";
        } else {
            if (e) ADD_FAILURE() << "refused: " << e->message;
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), m.image_length());
            EXPECT_TRUE(read_whole_file(given) == image_of(m)) << "the memfd does not hold the image";
        }
        ::close(fd);
    }
}

TEST_F(BlobLocks, APipePutAtTheNameOfAFileBeingWrittenInPlaceSeesNoWriterComeAndGo) {
    // NOBODY saves over the superuser's file in the superuser's sticky
    // folder, which keeps it from replacing the file: it is written in
    // place. As the save's first open of the file for writing (its probe)
    // returns, or as its temporary file's open returns, the superuser puts
    // a FIFO at the file's name, which a reader holds open. The save is
    // refused without opening the FIFO: its reader sees no writer come and
    // go (neither POLLIN nor POLLHUP), nothing is written into it, and the
    // file taken away keeps its bytes.
    const std::filesystem::path dir = std::filesystem::canonical(dir_);
    const HalvernBlobMap m = sample_map(60, 'k');
    enum class When { AtTheProbe, AtTheTemporaryOpen };
    for (const When when : {When::AtTheProbe, When::AtTheTemporaryOpen}) {
        const bool at_probe = when == When::AtTheProbe;
        SCOPED_TRACE(at_probe ? "as the probe's open returns" : "as the temporary file's open returns");
        const std::filesystem::path shared = dir / (at_probe ? "shared-probe" : "shared-temporary");
        ASSERT_TRUE(made_folder(shared, 0, 01777));
        const std::string p = (shared / "image.bin").string(), staged = (shared / "swap").string();
        const std::vector<unsigned char> before = image_of(sample_map(40));
        ASSERT_TRUE(made_file(p, before, 0, 0666));
        ASSERT_EQ(::mkfifo(staged.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);
        const int reader = ::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);  // the file taken away
        ASSERT_GE(held, 0);
        struct stat examined;
        ASSERT_EQ(::fstat(held, &examined), 0);
        const std::set<std::string> refusals = {p + " is no longer a regular file",
                                                p + " is no longer the file the save examined"};
        // 0 when the save was refused so, 1 when it failed otherwise (the
        // text on the standard error), 2 when it did not fail, 4 when it
        // could not be traced.
        const pid_t saver = start_as_nobody([&] {
            ::close(held);
            if (!traced_from_here()) return 4;
            const auto r = blobmap::save_image_file(m, p);
            const auto* e = std::get_if<blobmap::IoError>(&r);
            if (!e) return 2;
            if (e->code == EINVAL && refusals.contains(e->message)) return 0;
            std::fprintf(stderr, "the save failed otherwise: %s\n", e->message.c_str());
            return 1;
        });
        ASSERT_GT(saver, 0);
        const bool traced = at_opens(saver, [&](const TracedOpen& o) {
            if (!o.for_writing()) return false;
            const bool temporary = std::filesystem::path(o.at).filename().string().starts_with(".halvern-");
            if (at_probe ? !same_object(o.st, examined) : !temporary) return false;
            EXPECT_EQ(::rename(staged.c_str(), p.c_str()), 0);
            return true;
        });
        EXPECT_TRUE(traced) << (at_probe ? "the save did not open the file" : "the save made no temporary file");
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        struct pollfd seen{reader, POLLIN, 0};
        EXPECT_EQ(::poll(&seen, 1, 0), 0) << "the FIFO was opened for writing (events " << seen.revents << ")";
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO was written";
        ::close(reader);
        EXPECT_TRUE(read_whole_file("/proc/self/fd/" + std::to_string(held)) == before)
            << "the file taken away was written";
        ::close(held);
        struct stat st;
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was left in its place";
        EXPECT_EQ(temporaries_in(shared), std::set<std::string>{}) << "a temporary file was left";
    }
}

TEST_F(BlobLocks, AnEmptyFileAStickyFoldersOpenMadeWhereTheNameEmptiedIsRemovedAgain) {
    // In the superuser's sticky folder that everyone may write, with
    // fs.protected_regular and fs.protected_fifos at 0, SAVER saves to
    // image.bin, whose object it opens for writing with O_CREAT, as a plain
    // open does: the probe of its own file, which it then replaces; the
    // open of NOBODY's file (0666) to rewrite it in place, once the rename
    // over it was refused; NOBODY's FIFO, opened again while the save waits
    // for a reader; and the superuser acting as SAVER on files alone
    // (setfsuid), whose open makes a file of SAVER's, not of its own. As
    // that open enters the kernel, the superuser renames the object out of
    // the folder, so that the open makes an empty file with no permission
    // bits at the name. The save removes it again: it is
    // refused as one whose path moved, or saves the whole image anew, and
    // the name holds nothing or the image, never that empty file. The
    // object moved away is as it was, and no temporary file is left.
    Protection regular("protected_regular", 0), fifos("protected_fifos", 0);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    if (!fifos.held()) GTEST_SKIP() << fifos.why();
    const HalvernBlobMap m = sample_map(60, 'k');
    const std::vector<unsigned char> before = image_of(sample_map(40));
    const struct {
        const char* name;
        uid_t owner;
        bool fifo;
        int creating_open;  // which of the save's creating opens of the name
        bool superuser_as_saver;  // the superuser saves, acting as SAVER through setfsuid
    } table[] = {
        {"the probe of the saver's own file", SAVER, false, 1, false},
        {"the in-place open of another user's file", NOBODY, false, 2, false},
        {"a FIFO opened again while the save waits for a reader", NOBODY, true, 2, false},
        {"the probe of the saver's own file by the superuser acting as the saver", SAVER, false, 1, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string row = std::to_string(&c - table);
        const std::filesystem::path shared = dir_ / ("shared-" + row);
        ASSERT_TRUE(made_folder(shared, 0, 01777));
        const std::string p = (shared / "image.bin").string(), away = path(("away-" + row).c_str());
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
            ASSERT_TRUE(::chown(p.c_str(), c.owner, c.owner) == 0 && ::chmod(p.c_str(), 0666) == 0);
        } else {
            ASSERT_TRUE(made_file(p, before, c.owner, 0666));
        }
        struct stat examined;
        ASSERT_EQ(::lstat(p.c_str(), &examined), 0);
        const std::string moved = p + " is no longer the file the save examined";
        // 0 when the save was refused so, 1 when it failed otherwise (the
        // text on the standard error), 2 when it saved a part of the image,
        // 3 when the whole, 4 when it could not be traced or act as SAVER.
        const uid_t user = c.superuser_as_saver ? 0 : SAVER;
        const pid_t saver = start_as(user, user, [&] {
            if (c.superuser_as_saver) {
                ::setfsgid(SAVER);
                ::setfsuid(SAVER);
                if (::setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(SAVER)) return 4;
                end_with_parent();
            }
            if (!traced_from_here()) return 4;
            const auto r = blobmap::save_image_file(m, p);
            if (const auto* total = std::get_if<uint64_t>(&r)) return *total == m.image_length() ? 3 : 2;
            const auto& e = std::get<blobmap::IoError>(r);
            if (e.code == EINVAL && e.message == moved) return 0;
            std::fprintf(stderr, "the save failed otherwise: %d %s\n", e.code, e.message.c_str());
            return 1;
        });
        ASSERT_GT(saver, 0);
        int creating = 0;
        const bool struck = at_opens(
            saver,
            [&](const TracedOpen& o) {
                if (o.path != "image.bin" || (o.flags & O_CREAT) == 0 || ++creating < c.creating_open) return false;
                EXPECT_EQ(::rename(p.c_str(), away.c_str()), 0);
                return true;
            },
            OpenStop::Entering);
        EXPECT_TRUE(struck) << "the save made " << creating << " creating opens of the name";
        const int status = exit_status_within(saver, std::chrono::seconds(10));
        EXPECT_TRUE(status == 0 || status == 3) << "the save's status: " << status;
        struct stat now;
        if (::lstat(p.c_str(), &now) == 0) {
            const bool made = S_ISREG(now.st_mode) && now.st_size == 0 && (now.st_mode & 07777) == 0;
            EXPECT_FALSE(made) << "the empty file the open made was left at the name";
            EXPECT_TRUE(made || (S_ISREG(now.st_mode) && read_whole_file(p) == image_of(m)))
                << "the name holds something other than the image";
        } else {
            EXPECT_EQ(errno, ENOENT);
        }
        struct stat kept;
        ASSERT_EQ(::lstat(away.c_str(), &kept), 0) << "the object moved away is gone";
        EXPECT_TRUE(same_object(kept, examined)) << "another object is at the name it was moved to";
        EXPECT_EQ(kept.st_mode, examined.st_mode);
        EXPECT_EQ(kept.st_uid, c.owner);
        if (!c.fifo) {
            EXPECT_TRUE(read_whole_file(away) == before) << "the file moved away was written";
        }
        EXPECT_EQ(temporaries_in(shared), std::set<std::string>{}) << "a temporary file was left";
    }
}

TEST_F(BlobLocks, TheSuperusersSaveRemovesNoFileItsOpenMetAtTheEmptiedNameButDidNotMake) {
    // In the superuser's sticky folder that everyone may write, with
    // fs.protected_regular at 0, the superuser saves to a file of NOBODY's.
    // As the save's first open of it for writing (its probe, with O_CREAT)
    // enters the kernel, the file is moved out of the folder and another
    // put at its name, which that open, passing over permission bits, opens
    // as a plain open would. Only an empty file of the saver's own with no
    // permission bits is one such an open makes: another's file, empty and
    // with no permission bits too, and the saver's own holding bytes or with
    // a permission bit, each stays at the name as it was put there, byte for
    // byte, with its owner and mode, and the save is refused as one whose
    // path moved. The file moved away is as it was, and no temporary file
    // is left.
    Protection regular("protected_regular", 0);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    const HalvernBlobMap m = sample_map(60, 'k');
    const std::vector<unsigned char> before = image_of(sample_map(40)), other = bytes_of("another's bytes");
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::vector<unsigned char> bytes;
    } table[] = {
        {"another user's empty file with no permission bits", NOBODY, 0, {}},
        {"another user's empty file everyone may write", NOBODY, 0666, {}},
        {"another user's file with no permission bits holding bytes", NOBODY, 0, other},
        {"the saver's own file with no permission bits holding bytes", 0, 0, other},
        {"the saver's own empty file it may read and write", 0, 0600, {}},
    };
    const std::filesystem::path shared = dir_ / "shared";
    ASSERT_TRUE(made_folder(shared, 0, 01777));
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string name = "image-" + std::to_string(&c - table) + ".bin";
        const std::string p = (shared / name).string(), away = path(name.c_str());
        ASSERT_TRUE(made_file(p, before, NOBODY, 0666));
        struct stat examined;
        ASSERT_EQ(::lstat(p.c_str(), &examined), 0);
        const std::string moved = p + " is no longer the file the save examined";
        // 0 when the save was refused so, 1 when it ended otherwise (the
        // text on the standard error), 2 when it could not be traced.
        const pid_t saver = start_as(0, 0, [&] {
            if (!traced_from_here()) return 2;
            const auto r = blobmap::save_image_file(m, p);
            const auto* e = std::get_if<blobmap::IoError>(&r);
            if (e != nullptr && e->code == EINVAL && e->message == moved) return 0;
            std::fprintf(stderr, "the save ended otherwise: %s\n", e != nullptr ? e->message.c_str() : "saved");
            return 1;
        });
        ASSERT_GT(saver, 0);
        struct stat put {};
        const bool struck = at_opens(
            saver,
            [&](const TracedOpen& o) {
                if (o.path != name || (o.flags & O_CREAT) == 0) return false;
                EXPECT_EQ(::rename(p.c_str(), away.c_str()), 0);
                EXPECT_TRUE(made_file(p, c.bytes, c.owner, c.mode) && ::lstat(p.c_str(), &put) == 0);
                return true;
            },
            OpenStop::Entering);
        EXPECT_TRUE(struck) << "the save made no creating open of the name";
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        struct stat now;
        if (::lstat(p.c_str(), &now) != 0) {
            ADD_FAILURE() << "the file put at the name was removed";
        } else {
            EXPECT_TRUE(same_object(now, put)) << "another object is at the name";
            EXPECT_EQ(now.st_mode, S_IFREG | c.mode);
            EXPECT_EQ(now.st_uid, c.owner);
            EXPECT_TRUE(read_whole_file(p) == c.bytes) << "the file put at the name was written";
        }
        struct stat kept;
        ASSERT_EQ(::lstat(away.c_str(), &kept), 0) << "the file moved away is gone";
        EXPECT_TRUE(same_object(kept, examined)) << "another object is at the name it was moved to";
        EXPECT_EQ(kept.st_mode, examined.st_mode);
        EXPECT_EQ(kept.st_uid, NOBODY);
        EXPECT_TRUE(read_whole_file(away) == before) << "the file moved away was written";
        EXPECT_EQ(temporaries_in(shared), std::set<std::string>{}) << "a temporary file was left";
    }
}

TEST_F(BlobFiles, ADescriptorLinkToTheLowestFreeNumberLeadsNowhere) {
    // /proc/self/fd/N and /dev/fd/N, where N is the lowest descriptor
    // number the process has free (the one the save's own first open
    // takes): no such descriptor, as a plain open of the path finds
    // (ENOENT, naming the path); nothing is made, and N is still free.
    const HalvernBlobMap m = sample_map(5);
    for (const char* links : {"/proc/self/fd/", "/dev/fd/"}) {
        SCOPED_TRACE(links);
        int free = 0;
        while (::fcntl(free, F_GETFD) != -1 || errno != EBADF) ++free;
        const std::string given = links + std::to_string(free);
        const auto r = blobmap::save_image_file(m, given);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, ENOENT);
            EXPECT_EQ(e->message, given + ": " + os_text(ENOENT));
        }
        EXPECT_TRUE(::fcntl(free, F_GETFD) == -1 && errno == EBADF) << "descriptor " << free << " was left open";
        EXPECT_EQ(names_in(dir_), std::set<std::string>{});
    }
}

TEST_F(BlobFiles, ANulInThePathIsShownInTheRefusal) {
    // Wherever NUL bytes stand in the path, each shows as "\0" in the text,
    // and nothing is made under the path cut at the first of them.
    const std::string a = path("a");
    const struct {
        const char* name;
        std::string given;
        std::string shown;
    } table[] = {
        {"between two names", a + std::string(1, '\0') + "b", a + "\\0b"},
        {"two in a row", a + std::string(2, '\0') + "b", a + "\\0\\0b"},
        {"at the end", a + std::string(1, '\0'), a + "\\0"},
        {"in a folder's name", path("d") + std::string(1, '\0') + "/x", path("d") + "\\0/x"},
        {"alone", std::string(1, '\0'), "\\0"},
    };
    const HalvernBlobMap m = sample_map(1);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto r = blobmap::save_image_file(m, c.given);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        EXPECT_TRUE(e) << "the save succeeded";
        if (e) {
            EXPECT_EQ(e->code, EINVAL);
            EXPECT_EQ(e->message, c.shown + ": file name contained an unexpected NUL byte");
        }
        EXPECT_EQ(entries(), 0u) << "a shortened path was written";
    }
}

// ---------------------------------------------------------------------------
// What the kernel judges: a save's path is resolved as a plain creating
// open of it is, every symbolic link along it counted (at most 40 in all),
// its length and a slash at its end included; and what the protections of
// a shared sticky folder refuse that open, they refuse the save, whatever
// the saver can see of the settings and of the owners' true ids.

// The kernel's answer, in a child process made ready by `prepare`, to a
// plain open of `p` with `flags` (mode 0666): 0 where it opened, else its
// errno value; none where the child was not made ready or gave no answer.
std::optional<int> plain_open_in_child(const Prepare& prepare, const std::string& p, int flags) {
    const std::optional<std::string> answer = answer_of([&]() -> std::string {
        if (prepare()) return "";
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
        return std::to_string(fd >= 0 ? 0 : errno);
    });
    if (!answer || answer->empty()) return std::nullopt;
    return std::stoi(*answer);
}

// Takes the child into a mount namespace of its own whose /proc is mounted
// anew with subset=pid: the processes alone, no /proc/sys. None when it is
// so, else why not.
std::optional<Unready> proc_of_processes_alone() {
    if (std::optional<Unready> refused = without_proc()) return refused;
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
        return Unready{true, std::string("cannot mount /proc with subset=pid: ") + std::strerror(errno)};
    }
    if (::access("/proc/self/fd", F_OK) != 0) return Unready{false, "the new /proc has no /proc/self"};
    if (::access("/proc/sys", F_OK) == 0) return Unready{false, "the new /proc still has /proc/sys"};
    return std::nullopt;
}

// Makes the child user `uid` and then, as that user, the superuser of a
// user namespace of its own that maps it alone, as `unshare -U -r` does:
// none when it is so, else why not.
std::optional<Unready> own_user_namespace(uid_t uid) {
    if (std::optional<std::string> failed = become(uid)) return Unready{false, *failed};
    // Changing its ids left the process undumpable, and its /proc files the
    // superuser's: a user's own process may write its maps.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return Unready{false, "cannot make the process dumpable"};
    if (::unshare(CLONE_NEWUSER) != 0) {
        return Unready{true, std::string("no user namespace: ") + std::strerror(errno)};
    }
    end_with_parent();
    const std::string map = "0 " + std::to_string(uid) + " 1";
    const std::pair<const char*, std::string> writes[] = {
        {"/proc/self/setgroups", "deny"}, {"/proc/self/uid_map", map}, {"/proc/self/gid_map", map}};
    for (const auto& [file, text] : writes) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (!written) return Unready{false, std::string("cannot write ") + file + ": " + std::strerror(error)};
    }
    if (::getuid() != 0 || ::getgid() != 0) return Unready{false, "not the superuser of its user namespace"};
    return std::nullopt;
}

TEST_F(BlobSaveTargets, ASharedStickyFoldersProtectionsHoldWhereverTheSaverCannotSeeThem) {
    // In a sticky folder of the superuser's that everyone may write, with
    // fs.protected_symlinks and fs.protected_regular at 1, NOBODY puts a
    // symbolic link to SAVER's own private file (0600, in a folder of
    // SAVER's that SAVER alone may enter) and a 0666 file of its own.
    // SAVER's plain creating open of either is refused by the kernel, and
    // so is SAVER's save (EACCES, naming the path), with nothing written:
    // the private file, the link and NOBODY's file as they were, no file
    // made in either folder. So in three worlds where the settings or the
    // owners cannot be read as they are: without /proc; with a /proc
    // mounted anew with subset=pid, which has no /proc/sys; and with SAVER
    // the superuser of a user namespace of its own, where NOBODY and the
    // folder's owner, mapped to nothing there, both show as the overflow id.
    Protection regular("protected_regular", 1);
    if (!regular.held()) GTEST_SKIP() << regular.why();
    Protection symlinks("protected_symlinks", 1);
    if (!symlinks.held()) GTEST_SKIP() << symlinks.why();
    const auto then_saver = [](std::optional<Unready> (*world)()) -> Prepare {
        return [world]() -> std::optional<Unready> {
            if (std::optional<Unready> unready = world()) return unready;
            return as(SAVER)();
        };
    };
    const struct {
        const char* name;
        Prepare made;
    } worlds[] = {
        {"without /proc", then_saver(without_proc)},
        {"with /proc mounted with subset=pid", then_saver(proc_of_processes_alone)},
        {"in a user namespace of the saver's own", [] { return own_user_namespace(SAVER); }},
    };
    const struct {
        const char* name;
        const char* planted;
    } things[] = {{"NOBODY's link to the saver's private file", "link"}, {"NOBODY's 0666 file", "file"}};
    const std::vector<unsigned char> own_bytes = bytes_of("the saver's own bytes\n"),
                                     planted_bytes = bytes_of("NOBODY's own bytes\n");
    const HalvernBlobMap m = sample_map(30);
    std::vector<std::string> not_made;
    for (const auto& w : worlds) {
        for (const auto& t : things) {
            SCOPED_TRACE(testing::Message() << t.name << ", " << w.name);
            const std::string row = std::to_string(&w - worlds) + "-" + std::to_string(&t - things);
            const std::string shared = path(("shared-" + row).c_str()), own = path(("own-" + row).c_str());
            const std::string mine = own + "/mine", link = shared + "/link", file = shared + "/file";
            ASSERT_TRUE(made_folder(shared, 0, 01777));
            ASSERT_TRUE(made_folder(own, SAVER, 0700));
            ASSERT_TRUE(made_file(mine, own_bytes, SAVER, 0600));
            ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);
            ASSERT_TRUE(made_file(file, planted_bytes, NOBODY, 0666));
            const auto mine_was = identity(mine), link_was = identity(link), file_was = identity(file);
            const std::string p = shared + "/" + t.planted;

            const ChildSave s = save_in_child(w.made, m, p);
            if (s.kind == ChildSave::Kind::Skipped) {
                not_made.push_back(std::string(w.name) + ": " + s.why);
                break;
            }
            EXPECT_EQ(plain_open_in_child(w.made, p, O_WRONLY | O_CREAT | O_NONBLOCK), std::optional(EACCES))
                << "the kernel does not refuse the saver's own open";
            EXPECT_TRUE(refused(s, EACCES, denied(p)));
            EXPECT_TRUE(contents(mine) == own_bytes) << "the saver's private file was written";
            EXPECT_EQ(identity(mine), mine_was) << "the saver's private file was replaced";
            EXPECT_TRUE(contents(file) == planted_bytes) << "NOBODY's file was written";
            EXPECT_EQ(identity(file), file_was) << "NOBODY's file was replaced";
            EXPECT_EQ(identity(link), link_was) << "NOBODY's link was replaced";
            EXPECT_EQ(names_in(shared), (std::set<std::string>{"file", "link"})) << "a file was made";
            EXPECT_EQ(names_in(own), std::set<std::string>{"mine"}) << "a file was made";
        }
    }
    if (!not_made.empty()) {
        std::string why;
        for (const std::string& one : not_made) why += "\n" + one;
        GTEST_SKIP() << "worlds that cannot be made here:" << why;
    }
}

// Every name under `dir` (by its path from there), not following links,
// with the inode it holds and what that holds: a file's bytes, a link's
// text, nothing for anything else.
using Tree = std::map<std::string, std::pair<ino_t, std::string>>;
Tree tree_of(const std::filesystem::path& dir, const std::string& prefix = "", Tree tree = {}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = prefix + e.path().filename().string();
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::string held;
        if (S_ISREG(st.st_mode)) {
            const std::vector<unsigned char> bytes = read_whole_file(e.path().string()).value_or(bytes_of("?"));
            held.assign(bytes.begin(), bytes.end());
        } else if (S_ISLNK(st.st_mode)) {
            held = std::filesystem::read_symlink(e.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            tree = tree_of(e.path(), name + "/", std::move(tree));
        }
        tree[name] = {st.st_ino, std::move(held)};
    }
    return tree;
}

// The names that `before` and `after` hold differently, or one of them alone.
std::set<std::string> changed_between(const Tree& before, const Tree& after) {
    std::set<std::string> changed;
    for (const auto& [name, held] : before) {
        const auto now = after.find(name);
        if (now == after.end() || now->second != held) changed.insert(name);
    }
    for (const auto& [name, held] : after) {
        if (!before.contains(name)) changed.insert(name);
    }
    return changed;
}

// Works in `dir` for as long as this lives, then where it worked before.
class WorkingIn {
  public:
    explicit WorkingIn(const std::filesystem::path& dir)
        : before_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), held_(before_ >= 0 && ::chdir(dir.c_str()) == 0) {}
    WorkingIn(const WorkingIn&) = delete;
    WorkingIn& operator=(const WorkingIn&) = delete;
    ~WorkingIn() {
        if (held_) (void)::fchdir(before_);
        if (before_ >= 0) ::close(before_);
    }
    bool held() const { return held_; }

  private:
    int before_;
    bool held_;
};

TEST_F(BlobFiles, APathIsResolvedAsAPlainCreatingOpenResolvesIt) {
    // Each path, relative to the test's folder, is given first to a plain
    // creating open (O_WRONLY|O_CREAT|O_TRUNC, 0666) and then to a save.
    // The kernel counts every symbolic link it follows along the path, in
    // its folder part and in the links' own texts too, and refuses more
    // than 40 in all (ELOOP); refuses a path of 4096 bytes or more
    // (ENAMETOOLONG); and takes a path that ends with a slash for a folder,
    // which a creating open cannot open (EISDIR), once its folder part
    // resolves. Where the open is refused the save is refused with its
    // error, naming the path as given, and leaves every name and byte in
    // the folder as it was; where the open reaches a file, the save writes
    // the image there and changes nothing else.
    WorkingIn here(dir_);
    ASSERT_TRUE(here.held()) << std::strerror(errno);
    // The links NAME-0 .. NAME-(n-1) in `folder`, each to the next and the
    // last to `end`; the texts of the first `via` go through a link to the
    // folder itself each ("here-K/NAME-(K+1)").
    const auto chain = [](const std::string& folder, const std::string& name, int n, const std::string& end,
                          int via = 0) {
        for (int k = 0; k < n; ++k) {
            const std::string next = name + "-" + std::to_string(k + 1);
            const std::string text = k == n - 1 ? end : k < via ? "here-" + std::to_string(k) + "/" + next : next;
            ASSERT_EQ(::symlink(text.c_str(), (folder + "/" + name + "-" + std::to_string(k)).c_str()), 0);
        }
    };
    for (int k = 0; k < 15; ++k) ASSERT_EQ(::symlink(".", ("here-" + std::to_string(k)).c_str()), 0);
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::symlink("real", "to-real"), 0);
    ASSERT_EQ(::mkdir("a", 0755), 0);
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    std::ofstream("file") << "a file's own bytes\n";
    std::ofstream("real/end") << "bytes the chains end at\n";
    chain(".", "forty", 40, "end-40");
    chain(".", "forty-one", 41, "end-41");
    chain("real", "thirty-nine", 39, "end");
    chain("real", "forty", 40, "end");
    chain(".", "twenty-five", 25, "real/end", 15);
    chain(".", "thirty", 30, "real/end", 15);
    // "a/../" again and again, then a name that makes the path this long.
    const auto of_length = [](std::size_t bytes) {
        std::string p;
        while (p.size() + 5 + 100 <= bytes) p += "a/../";
        return p + std::string(bytes - p.size(), 'n');
    };
    const std::string long_name = of_length(4095), too_long = of_length(4096);
    ASSERT_EQ(long_name.size(), 4095u);
    ASSERT_EQ(too_long.size(), 4096u);
    const struct {
        const char* name;
        std::string given;
        int code;             // 0 where it saves
        std::string lands;    // where the image lands, where it saves
        std::string message;  // where it is refused, unless PATH: <os text>
    } table[] = {
        {"40 links at the end", "forty-0", 0, "end-40", {}},
        {"41 links at the end", "forty-one-0", ELOOP, {}, {}},
        {"a link in the folder part and 39 at the end", "to-real/thirty-nine-0", 0, "real/end", {}},
        {"a link in the folder part and 40 at the end", "to-real/forty-0", ELOOP, {}, {}},
        {"25 links at the end through 15 links to folders", "twenty-five-0", 0, "real/end", {}},
        {"30 links at the end through 15 links to folders", "thirty-0", ELOOP, {}, {}},
        {"a path of 4095 bytes", long_name, 0, long_name.substr(long_name.rfind('/') + 1), {}},
        {"a path of 4096 bytes", too_long, ENAMETOOLONG, {}, {}},
        {"a slash after a file", "file/", EISDIR, {}, "file/ is a directory"},
        {"a slash after nothing", "none/", EISDIR, {}, "none/ is a directory"},
        {"a slash after a folder", "dir/", EISDIR, {}, "dir/ is a directory"},
        {"a slash after a name in a missing folder", "missing/x/", ENOENT, {}, {}},
    };
    const HalvernBlobMap m = sample_map(20);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const Tree before = tree_of(".");
        const int fd = ::open(c.given.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.code) << "the kernel's own open";
        if (fd >= 0) {
            struct stat opened {};
            EXPECT_EQ(::fstat(fd, &opened), 0);
            ::close(fd);
            EXPECT_EQ(identity(c.lands), std::pair(opened.st_dev, opened.st_ino))
                << "the plain open did not reach where the image is to land";
        }
        const auto r = blobmap::save_image_file(m, c.given);
        const auto* e = std::get_if<blobmap::IoError>(&r);
        if (c.code == 0) {
            if (e) ADD_FAILURE() << "refused: " << e->message;
            EXPECT_TRUE(contents(c.lands) == image_of(m)) << "the image is not where the plain open wrote";
        } else {
            EXPECT_TRUE(e) << "the save succeeded";
            if (e) {
                EXPECT_EQ(e->code, c.code);
                EXPECT_EQ(e->message, c.message.empty() ? c.given + ": " + os_text(c.code) : c.message);
            }
        }
        std::set<std::string> changed = changed_between(before, tree_of("."));
        changed.erase(c.lands);
        EXPECT_EQ(changed, std::set<std::string>{}) << "names written that the save was not to write";
    }
}

TEST_F(BlobLocks, ALinkAtThePathsEndChangedAfterTheSaveFollowedItIsSavedOnlyWhereThePathThenLeads) {
    // In the superuser's sticky folder that everyone may write, image.bin is
    // a symbolic link into a folder of SAVER's, and SAVER saves to it. The
    // save follows the link by hand (the kernel following it first from the
    // folder that holds it), and then the kernel resolves the whole path; as
    // that resolution enters the kernel, the superuser puts at image.bin its
    // own link (which the kernel follows for anyone there) to another name
    // in SAVER's folder. The two resolutions end apart, and the save looks
    // again: it writes the image where the path then leads, into another
    // file or a new file at a name that held nothing, and never into the
    // file the first link led to, nor a new file at its name where that
    // held nothing. Where the first link was NOBODY's, which the kernel does
    // not follow for SAVER there (fs.protected_symlinks at 1), the save is
    // refused as the kernel refused it as the save met it ("PATH:
    // Permission denied"), though the link at the name by then leads to the
    // same file and the kernel follows it. Nothing else changes in SAVER's
    // folder, and the link put at the name is left there.
    Protection symlinks("protected_symlinks", 1);
    const HalvernBlobMap m = sample_map(60, 'k');
    const struct {
        const char* name;
        const char* first;  // where the first link leads, in SAVER's folder
        uid_t first_owner;
        const char* then;  // where the link put in its place leads
        bool refused;
    } table[] = {
        {"from a file to another file", "mine", 0, "other", false},
        {"from a file to a name that holds nothing", "mine", 0, "new", false},
        {"from a name that holds nothing to a file", "new", 0, "mine", false},
        {"from a link the kernel refuses the saver to one it follows to the same file", "mine", NOBODY, "mine", true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        if (c.first_owner != 0 && !symlinks.held()) GTEST_SKIP() << symlinks.why();
        const std::string row = std::to_string(&c - table);
        const std::string shared = path(("shared-" + row).c_str()), own = path(("own-" + row).c_str());
        ASSERT_TRUE(made_folder(shared, 0, 01777));
        ASSERT_TRUE(made_folder(own, SAVER, 0700));
        ASSERT_TRUE(made_file(own + "/mine", bytes_of("the saver's own bytes\n"), SAVER, 0600));
        ASSERT_TRUE(made_file(own + "/other", bytes_of("the saver's other bytes\n"), SAVER, 0600));
        const std::string p = shared + "/image.bin", next = shared + "/next", then = own + "/" + c.then;
        ASSERT_EQ(::symlink((own + "/" + c.first).c_str(), p.c_str()), 0);
        ASSERT_EQ(::lchown(p.c_str(), c.first_owner, c.first_owner), 0);
        ASSERT_EQ(::symlink(then.c_str(), next.c_str()), 0);
        const Tree before = tree_of(own);
        std::optional<blobmap::IoError> refusal;
        if (c.refused) refusal = blobmap::IoError{EACCES, denied(p)};
        const pid_t saver = start_traced_save(SAVER, m, p, refusal);
        ASSERT_GT(saver, 0);
        const bool struck = at_opens(
            saver,
            [&](const TracedOpen& o) {
                if (o.path != p || (o.flags & O_PATH) == 0 || (o.flags & O_NOFOLLOW) != 0) return false;
                EXPECT_EQ(::rename(next.c_str(), p.c_str()), 0);
                return true;
            },
            OpenStop::Entering);
        EXPECT_TRUE(struck) << "the kernel did not resolve the whole path";
        EXPECT_EQ(exit_status_within(saver, std::chrono::seconds(10)), 0);
        const Tree after = tree_of(own);
        EXPECT_EQ(changed_between(before, after), c.refused ? std::set<std::string>{} : std::set<std::string>{c.then})
            << "the save wrote elsewhere than where the path then led";
        if (!c.refused) {
            EXPECT_TRUE(read_whole_file(then) == image_of(m)) << "the image is not where the path led";
        }
        EXPECT_EQ(names_in(shared), std::set<std::string>{"image.bin"});
        std::error_code failed;
        EXPECT_EQ(std::filesystem::read_symlink(p, failed).string(), then) << "the link put there was not left";
    }
}

}  // namespace where_it_lies

}  // namespace
}  // namespace halvern
