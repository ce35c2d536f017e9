// The delegate index: which delegate each certificate file names, kept in
// the store's root as a lookup's cache and trusted only while the
// delegations directory is exactly as it was when the index was taken.
//
// Why a directory state is enough: adding, removing or renaming an entry
// sets the directory's change time to the file system's clock, and every
// writer of the store replaces a certificate by renaming a new file over
// it. The state is taken before the directory is listed; a change after it
// gets a change time at least the clock's when the writer started, so the
// index is kept only when the directory last changed before that (strictly:
// a change within the same tick could leave the same time), and only when
// the directory is still in that state once the files are read.

#include "store_delegate_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "quorix/identity/detail/blake3.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::string_view kHeader = "quorix delegate index 1\n";
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kChecksumLine = 2 * kChecksumBytes + 1;  // hex and "\n"

// The checksum line's hex digits.
std::string checksum_hex(std::string_view text) {
    blake3_hasher hasher;
    blake3_hasher_init_once(&hasher);
    blake3_hasher_update(&hasher, text.data(), text.size());
    std::array<std::uint8_t, kChecksumBytes> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return lower_hex(digest);
}

void append_number(std::string& out, auto value, char after) {
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;  // 24 characters hold any 64-bit number
    out.append(digits.data(), end);
    out.push_back(after);
}

// Reads a text left to right; any fault leaves it failed for good.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool ok() const noexcept { return ok_; }
    std::size_t left() const noexcept { return text_.size() - at_; }

    // A decimal number ended by `after`.
    template <class T>
    T number(char after) {
        T value{};
        if (!ok_) return value;
        const char* first = text_.data() + at_;
        const char* last = text_.data() + text_.size();
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || end == first || end == last || *end != after) {
            ok_ = false;
            return T{};
        }
        at_ = static_cast<std::size_t>(end - text_.data()) + 1;
        return value;
    }

    // `length` bytes ended by "\n".
    std::string_view bytes(std::size_t length) {
        if (!ok_ || length >= left() || text_[at_ + length] != '\n') {
            ok_ = false;
            return {};
        }
        const std::string_view taken = text_.substr(at_, length);
        at_ += length + 1;
        return taken;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace

DelegationListing::DirectoryState directory_state(const struct ::stat& st) noexcept {
    return DelegationListing::DirectoryState{
        static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
        static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::string delegate_index_text(const DelegationListing::DirectoryState& state,
                                const std::vector<DelegationListing::File>& files, const DelegateIndex& index) {
    // Sized once: an index of many files is megabytes.
    std::size_t size = kHeader.size() + 8 * 24 + kChecksumLine;
    for (const auto& delegate : index.delegates) size += delegate.size() + 22;
    for (const auto& file : files) size += file.name.size() + 2 * 22;
    std::string out;
    out.reserve(size);
    out.append(kHeader);
    append_number(out, state.device, ' ');
    append_number(out, state.inode, ' ');
    append_number(out, state.modified_sec, ' ');
    append_number(out, state.modified_nsec, ' ');
    append_number(out, state.changed_sec, ' ');
    append_number(out, state.changed_nsec, ' ');
    append_number(out, index.delegates.size(), ' ');
    append_number(out, files.size(), '\n');
    for (const auto& delegate : index.delegates) {
        append_number(out, delegate.size(), ' ');
        out.append(delegate);
        out.push_back('\n');
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        append_number(out, index.file_delegate[i], ' ');
        append_number(out, files[i].name.size(), ' ');
        out.append(files[i].name);
        out.push_back('\n');
    }
    out.append(checksum_hex(out));
    out.push_back('\n');
    return out;
}

std::optional<ParsedDelegateIndex> parse_delegate_index(std::string_view text) {
    if (!text.starts_with(kHeader) || text.size() < kHeader.size() + kChecksumLine) return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - kChecksumLine);
    if (text.substr(body.size()) != checksum_hex(body) + '\n') return std::nullopt;

    Cursor cursor(body.substr(kHeader.size()));
    ParsedDelegateIndex parsed;
    auto& state = parsed.state;
    state.device = cursor.number<std::uint64_t>(' ');
    state.inode = cursor.number<std::uint64_t>(' ');
    state.modified_sec = cursor.number<std::int64_t>(' ');
    state.modified_nsec = cursor.number<std::int64_t>(' ');
    state.changed_sec = cursor.number<std::int64_t>(' ');
    state.changed_nsec = cursor.number<std::int64_t>(' ');
    const auto delegates = cursor.number<std::uint64_t>(' ');
    const auto files = cursor.number<std::uint64_t>('\n');
    // Every entry takes at least four bytes: no count may ask for more
    // room than the text has.
    if (!cursor.ok() || delegates > cursor.left() / 4 || files > cursor.left() / 4) return std::nullopt;

    parsed.index.delegates.reserve(delegates);
    for (std::uint64_t d = 0; d < delegates && cursor.ok(); ++d) {
        const auto length = cursor.number<std::uint64_t>(' ');
        parsed.index.delegates.emplace_back(cursor.bytes(length));
    }
    parsed.files.reserve(files);
    parsed.index.file_delegate.reserve(files);
    for (std::uint64_t f = 0; f < files && cursor.ok(); ++f) {
        const auto delegate = cursor.number<std::uint32_t>(' ');
        const auto length = cursor.number<std::uint64_t>(' ');
        const std::string_view name = cursor.bytes(length);
        if (!cursor.ok()) break;
        if (delegate >= parsed.index.delegates.size() && delegate != DelegateIndex::kNone &&
            delegate != DelegateIndex::kUnknown) {
            return std::nullopt;
        }
        // A name the listing gives: one file-name component of a certificate.
        const auto id_length = certificate_id_length(name);
        if (!id_length || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        DelegationListing::File file{std::string(name), *id_length, delegate != DelegateIndex::kUnknown};
        // In the listing's order: by identifier.
        if (!parsed.files.empty() && file.id() < parsed.files.back().id()) return std::nullopt;
        parsed.files.push_back(std::move(file));
        parsed.index.file_delegate.push_back(delegate);
    }
    if (!cursor.ok() || cursor.left() != 0) return std::nullopt;
    return parsed;
}

}  // namespace detail

DelegateIndexWriter::DelegateIndexWriter(DelegateIndexWriter&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      started_sec_(other.started_sec_),
      started_nsec_(other.started_nsec_) {}

DelegateIndexWriter::~DelegateIndexWriter() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temp_.c_str());
}

bool DelegateIndexWriter::save(const DelegationListing& listing, const DelegateIndex& index) {
    if (fd_ < 0 || !listing.state_ || index.file_delegate.size() != listing.files().size()) return false;
    const auto& state = *listing.state_;
    // Times of one file system only: another may keep them more coarsely.
    const bool before_start =
        state.device == device_ &&
        (state.changed_sec != started_sec_ ? state.changed_sec < started_sec_ : state.changed_nsec < started_nsec_);
    struct ::stat st {};
    if (!before_start || ::stat(listing.dir_.c_str(), &st) != 0 || !(detail::directory_state(st) == state)) {
        return false;
    }
    const std::string text = detail::delegate_index_text(state, listing.files(), index);
    if (text.size() > detail::kMaxDelegateIndexSize || !detail::write_all(fd_, text)) return false;
    // A cache: not flushed. A text cut short by a crash fails its checksum.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        ::unlink(temp_.c_str());
        return false;
    }
    return true;
}

DelegateIndexWriter IdentityStore::start_delegate_index() const {
    DelegateIndexWriter writer;
    // Kept only by the store's owner, in a root it trusts.
    if (::geteuid() != owner_ || !detail::check_trusted_directory(root_, owner_)) return writer;
    writer.target_ = root_ / detail::kDelegateIndexFile;
    detail::remove_stale_temporaries(root_);
    writer.temp_ = detail::temporary_name(writer.target_);
    const int fd = ::open(writer.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return writer;
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        ::unlink(writer.temp_.c_str());
        return writer;
    }
    writer.fd_ = fd;
    writer.device_ = static_cast<std::uint64_t>(st.st_dev);
    writer.started_sec_ = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    writer.started_nsec_ = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return writer;
}

std::optional<std::pair<DelegationListing, DelegateIndex>> IdentityStore::indexed_delegation_files() const {
    const fs::path dir = delegations_dir();
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (!detail::check_trusted_directory(root_, owner_) || !detail::check_trusted_directory(dir, owner_)) {
        return std::nullopt;
    }
    auto text = detail::read_store_file(root_ / detail::kDelegateIndexFile, detail::kMaxDelegateIndexSize, owner_);
    if (!text) return std::nullopt;
    auto parsed = detail::parse_delegate_index(*text);
    if (!parsed || !(parsed->state == detail::directory_state(st))) return std::nullopt;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return std::make_pair(DelegationListing(dir, dir_fd, owner_, std::move(parsed->files), parsed->state),
                          std::move(parsed->index));
}

}  // namespace quorix::identity
