// The applied entry hashes of a chain: fixed-width lines, appended and read
// by offset, opened as the store opens its records (never through a link,
// without blocking, only when the store's owner could have written them).

#include "chain_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "quorix/canonical/hash.hpp"
#include "records_internal.hpp"

namespace quorix::feed::detail {

namespace {

// Stores one hash per line of fixed width, so position alone tells the sequence: 71 bytes of hash
// and a newline make 72, and sequence n starts at byte (n - 1) * 72. Appended hashes wait in
// memory, where hash_at() already finds them, until flush() cuts the file to the counted lines,
// writes the waiting ones and syncs. The count in on_disk_, not the length of the file, says how
// many lines hold; a longer file is cut and a shorter one is an error.
constexpr std::size_t kLine = canonical::kContentHashLength + 1;
constexpr std::string_view kChainsSuffix = ".chains";
constexpr std::string_view kHashesSuffix = ".hashes";

// A file descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // Not copyable: two owners of one descriptor would close it twice, the second time perhaps
    // hitting an unrelated file that got the same number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes the descriptor held so far before taking the new one, so flush() can swap a rejected
    // file for its replacement without leaking the first.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::unexpected<FeedError> fault(const std::filesystem::path& path, std::string why) {
    return feed_fail(FeedError::Kind::Store, path.string() + ": " + std::move(why));
}
// The error number comes as an argument, because a close() or an allocation between the failed
// call and the message may change errno.
std::unexpected<FeedError> os_fault(const std::filesystem::path& path, std::string_view what, int error) {
    return fault(path, std::string(what) + ": " + std::strerror(error));
}

// Only a regular file or directory of the store's owner (or root), not
// writable by group or others, is believed.
FeedResult<void> check_owned(const identity::IdentityStore& store, const std::filesystem::path& path,
                             const struct stat& st, bool directory) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return fault(path, directory ? "is not a directory" : "is not a regular file");
    }
    if (st.st_uid != store.owner() && st.st_uid != 0) return fault(path, "belongs to another user than the store's");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fault(path, "is writable by group or others");
    return {};
}

// The size test comes first, so back() is not reached on an empty line. Upper-case digits fail,
// which leaves one spelling per hash and lets hashes be compared as text.
bool is_hash_line(std::string_view line) {
    if (line.size() != kLine || line.back() != '\n') return false;
    const std::string_view hash = line.substr(0, kLine - 1);
    return hash.starts_with(canonical::kContentHashPrefix) &&
           hash.substr(canonical::kContentHashPrefix.size()).find_first_not_of("0123456789abcdef") ==
               std::string_view::npos;
}

// The history file opened to read; -1 with errno ENOENT when there is none.
FeedResult<int> open_to_read(const identity::IdentityStore& store, const std::filesystem::path& path) {
    // O_NOFOLLOW makes a link at the last name fail, and O_NONBLOCK keeps a FIFO put there from
    // hanging the open. Type and owner are then checked on the descriptor, so the file examined is
    // the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        return os_fault(path, "cannot be opened", errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return os_fault(path, "cannot be examined", error);
    }
    if (auto owned = check_owned(store, path, st, false); !owned) {
        ::close(fd);
        return std::unexpected(std::move(owned.error()));
    }
    // The caller owns the descriptor from here and must close it.
    return fd;
}

}  // namespace

std::filesystem::path chain_history_dir(const identity::IdentityStore& store, std::string_view feed) {
    return store.side_records_dir(kFeedsDir) / (std::string(feed) + std::string(kChainsSuffix));
}

// Opens nothing: on_disk_ starts from the count in the state, and check() or the first read finds
// out whether the file agrees. The store is held by reference and must outlive this object.
ChainHistory::ChainHistory(const identity::IdentityStore& store, std::string_view feed,
                           const identity::IdentityId& issuer, std::int64_t applied)
    : store_(store),
      dir_(chain_history_dir(store, feed)),
      path_(dir_ / (issuer.to_base32() + std::string(kHashesSuffix))),
      on_disk_(applied) {}

FeedResult<void> ChainHistory::check() const {
    // With nothing applied the file need not exist.
    if (on_disk_ == 0) return {};
    auto fd = open_to_read(store_, path_);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (*fd < 0) return fault(path_, "is missing, and " + std::to_string(on_disk_) + " entries were applied");
    const Fd file(*fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return os_fault(path_, "cannot be examined", errno);
    // Compares sizes only; what a line holds is judged when hash_at() reads it. With 3 entries
    // applied, 216 bytes pass, as do more, while 215 fail and are reported as 2 hashes.
    if (static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(on_disk_) * kLine) {
        return fault(path_, "holds " + std::to_string(st.st_size / static_cast<off_t>(kLine)) + " entry hashes, and " +
                                std::to_string(on_disk_) + " entries were applied");
    }
    return {};
}

FeedResult<std::string> ChainHistory::hash_at(std::int64_t seq) const {
    const std::int64_t counted = on_disk_ + static_cast<std::int64_t>(pending_.size());
    if (seq < 1 || seq > counted) {
        return fault(path_, "has no entry #" + std::to_string(seq) + " (" + std::to_string(counted) + " applied)");
    }
    // Sequences past the file come from memory: with 10 lines on disk, #12 is pending_[12 - 10 -
    // 1], the second one waiting.
    if (seq > on_disk_) return pending_[static_cast<std::size_t>(seq - on_disk_ - 1)];
    auto fd = open_to_read(store_, path_);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (*fd < 0) return fault(path_, "is missing, and " + std::to_string(on_disk_) + " entries were applied");
    const Fd file(*fd);
    std::string line(kLine, '\0');
    const off_t offset = static_cast<off_t>(seq - 1) * static_cast<off_t>(kLine);
    const ssize_t got = ::pread(file.get(), line.data(), kLine, offset);
    if (got < 0) return os_fault(path_, "cannot be read", errno);
    // A read that ends early, as at the end of a file too small, fails here like a line of the
    // wrong form.
    if (static_cast<std::size_t>(got) != kLine || !is_hash_line(line)) {
        return fault(path_, "does not hold the hash of entry #" + std::to_string(seq));
    }
    line.pop_back();
    return line;
}

void ChainHistory::append(std::string hash) { pending_.push_back(std::move(hash)); }

// Changes memory only. The old lines stay in the file until flush(), which cut_ makes run even
// when nothing was appended.
void ChainHistory::reset() {
    pending_.clear();
    on_disk_ = 0;
    cut_ = true;
}

// The counters change only after the sync, so a failed call leaves pending_ and cut_ as they were
// and the next one starts again at the same offset.
FeedResult<void> ChainHistory::flush() {
    if (pending_.empty() && !cut_) return {};
    // The directories are made as the store makes its side records': 0755.
    for (const auto& dir : {dir_.parent_path(), dir_}) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return os_fault(dir, "cannot be made", errno);
        struct stat st {};
        // lstat() reports a link as a link, so check_owned() refuses one standing in for the
        // directory.
        if (::lstat(dir.c_str(), &st) != 0) return os_fault(dir, "cannot be examined", errno);
        if (auto owned = check_owned(store_, dir, st, true); !owned) return owned;
    }
    // No O_TRUNC: the counted lines must survive the open.
    int raw = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (raw < 0 && on_disk_ == 0 && errno == ELOOP) {
        // A link where the history was: nothing of it counts, and a
        // history written from entry 1 takes its place.
        if (::unlink(path_.c_str()) != 0) return os_fault(path_, "cannot be replaced", errno);
        // O_EXCL fails if something took the name again after the unlink.
        raw = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (raw < 0) return os_fault(path_, "cannot be opened to write", errno);
    Fd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return os_fault(path_, "cannot be examined", errno);
    if (auto owned = check_owned(store_, path_, st, false); !owned) {
        // Written from entry 1 again: a file that is not believed is
        // replaced by one of the store's owner.
        if (on_disk_ != 0 || !S_ISREG(st.st_mode)) return owned;
        if (::unlink(path_.c_str()) != 0) return os_fault(path_, "cannot be replaced", errno);
        const int again = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (again < 0) return os_fault(path_, "cannot be made", errno);
        file.reset(again);
        if (::fstat(file.get(), &st) != 0) return os_fault(path_, "cannot be examined", errno);
        if (auto made = check_owned(store_, path_, st, false); !made) return made;
    }
    const off_t start = static_cast<off_t>(on_disk_) * static_cast<off_t>(kLine);
    if (st.st_size < start) {
        return fault(path_, "holds " + std::to_string(st.st_size / static_cast<off_t>(kLine)) + " entry hashes, and " +
                                std::to_string(on_disk_) + " entries were applied");
    }
    // What a crash left after the lines counted goes.
    if (st.st_size != start && ::ftruncate(file.get(), start) != 0) return os_fault(path_, "cannot be cut", errno);
    std::string bytes;
    bytes.reserve(pending_.size() * kLine);
    for (const auto& hash : pending_) {
        // A hash of another length would shift every line after it, and offsets would no longer
        // match sequences.
        if (hash.size() != kLine - 1) return fault(path_, "an entry hash to write is malformed");
        bytes += hash;
        bytes += '\n';
    }
    // pwrite() may take fewer bytes than offered; the loop goes on from the first byte not yet
    // written.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote =
            ::pwrite(file.get(), bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return os_fault(path_, "cannot be written", errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Synced before the lines are counted, so that a state saved afterwards does not count lines
    // still on their way to the disk.
    if (::fsync(file.get()) != 0) return os_fault(path_, "cannot be synced", errno);
    on_disk_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
    cut_ = false;
    return {};
}

}  // namespace quorix::feed::detail
