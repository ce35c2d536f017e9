// The store's own chains: "feeds/FEED.ISSUER.chain.toml" (the head) and
// "feeds/FEED.ISSUER.chain.log" (every entry, one line each).

#include "quorix/feed/own_chain.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "quorix/feed/sync.hpp"
#include "quorix/identity/file_trust.hpp"
#include "records_internal.hpp"

namespace quorix::feed {

using namespace detail;

namespace {

// Both files of a chain share the stem built by file_stem and differ in these endings. The head
// record rules the pair: its log_bytes says how much of the log belongs to the chain.
constexpr std::string_view kHeadSuffix = ".chain.toml";
constexpr std::string_view kLogSuffix = ".chain.log";
// The longest line of a log: the columns, and an entry and a document of
// the largest sizes, in base64.
constexpr std::size_t kMaxLogLine = 1024 + (kMaxChainDocumentSize + kMaxFeedDocumentSize) * 4 / 3 + 16;

// The issuer is part of the name, so chains of two issuers in one feed land in different files.
// The feed goes in as given, which is why the public functions that build a path run
// check_feed_name first, directly or through load_own_head.
std::string file_stem(std::string_view feed, const identity::IdentityId& issuer) {
    return std::string(feed) + "." + issuer.to_base32();
}
std::string head_file(std::string_view feed, const identity::IdentityId& issuer) {
    return file_stem(feed, issuer) + std::string(kHeadSuffix);
}
std::string log_file(std::string_view feed, const identity::IdentityId& issuer) {
    return file_stem(feed, issuer) + std::string(kLogSuffix);
}

// The length sodium reports includes a closing NUL, so the buffer is one longer than the text and
// strlen trims it: 3 bytes need a buffer of 5 and give 4 characters. The alphabet has no space or
// newline, so a value stays within one column of a line.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Four characters carry three bytes, and the extra 3 cover a remainder: 8 characters get a buffer
// of 9 and fill at most 6. When given an end pointer, sodium reports success even if it stopped at
// a foreign character, so the comparison with the end of the text is what rejects a partly decoded
// field.
std::optional<std::string> unbase64(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The order of columns here is the one parse_line reads by index. The identifiers are written as
// they are, so a space or newline inside one would break the line apart. An empty delegate becomes
// "-", which parse_line turns back. rewrite_own_log also measures lines with this function, so a
// change of format shifts the offsets it computes for existing logs.
std::string log_line(const OwnEntry& entry) {
    const PublishedDocument& d = entry.document;
    std::string out(kind_name(d.kind));
    out += " " + d.stored_id + " " + d.delegator + " " + (d.delegate.empty() ? std::string("-") : d.delegate) + " " +
           base64(d.entry) + " " + base64(d.body) + "\n";
    return out;
}

// read_head demands each of these five keys, so a key added, dropped or renamed here has to change
// there as well.
std::string head_text(const OwnHead& head) {
    std::string out;
    out += "feed_id = " + toml_string(head.feed_id) + "\n";
    out += "issuer = " + toml_string(head.issuer) + "\n";
    out += "sequence = " + std::to_string(head.sequence) + "\n";
    out += "entry_hash = " + toml_string(head.entry_hash) + "\n";
    out += "log_bytes = " + std::to_string(head.log_bytes) + "\n";
    return out;
}

// The head record as written, without looking at the feed identifier.
FeedResult<OwnHead> read_head(const identity::IdentityStore& store, std::string_view feed,
                              const identity::IdentityId& issuer) {
    OwnHead head;
    // Set before the record is read, both to fill the head of a chain that has no record yet and
    // to have something to hold the record's own issuer against below.
    head.issuer = issuer.to_did();
    const std::string name = head_file(feed, issuer);
    auto table = read_record(store, name);
    if (!table) return std::unexpected(std::move(table.error()));
    // A missing record is no error: it means a chain not begun, and the head goes back with its
    // issuer and no feed identifier.
    if (!*table) return head;
    RecordReader reader(**table, record_path(store, name));
    std::string issuer_text;
    // The issuer is read into a variable of its own, because head.issuer already holds the
    // expected value and must survive for the comparison.
    for (auto [key, target] : {std::pair{"feed_id", &head.feed_id}, std::pair{"issuer", &issuer_text},
                               std::pair{"entry_hash", &head.entry_hash}}) {
        auto value = reader.string(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return std::unexpected(reader.fault(key, "is missing"));
        *target = std::move(**value);
    }
    for (auto [key, target] : {std::pair{"sequence", &head.sequence}, std::pair{"log_bytes", &head.log_bytes}}) {
        auto value = reader.integer(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return std::unexpected(reader.fault(key, "is missing"));
        // log_bytes later becomes a file offset and, cast to an unsigned size, the length of a
        // buffer; a negative number would turn into a huge one there.
        if (**value < 0) return std::unexpected(reader.fault(key, "is negative"));
        *target = **value;
    }
    if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
    // Catches a record that was copied or renamed to the file name of another issuer.
    if (issuer_text != head.issuer) return std::unexpected(reader.fault("issuer", "is not the issuer of its name"));
    // Sequence 0 and an empty hash go together, since the first entry of a chain has an empty
    // `previous`. Sequence 0 with a hash is refused, and so is sequence 3 without one; write_after
    // relies on this when it links the next entry to the head.
    if ((head.sequence == 0) != head.entry_hash.empty()) {
        return std::unexpected(reader.fault("entry_hash", head.sequence == 0 ? "is given for sequence 0" : "is empty"));
    }
    return head;
}

// Gives the bare error and not a result, so that functions with different result types can each
// wrap it in std::unexpected. The path may already carry a line number, as each_line builds it.
FeedError log_fault(const std::string& path, std::string_view problem) {
    return FeedError(FeedError::Kind::Store, path + ": " + std::string(problem));
}

// Opens the log as the store opens its records: no link, a regular file
// only its owner could have written, without blocking.
FeedResult<int> open_log(const identity::IdentityStore& store, const std::string& path, int flags) {
    // Without O_NONBLOCK, opening a FIFO could wait for its other end before the check of the file
    // type below is reached. The mode matters just when the flags hold O_CREAT, and the umask
    // narrows it.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        // A missing file is a success with the value -1, so that each caller can word its own
        // error; callers must test for it before they use the descriptor.
        if (errno == ENOENT) return -1;
        return feed_fail(FeedError::Kind::Store, "cannot open " + path + ": " + std::strerror(errno));
    }
    struct ::stat st {};
    // The open descriptor is examined, not the path, so the file checked is the same one that is
    // read or written afterwards, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return feed_fail(FeedError::Kind::Store, path + " is not a regular file");
    }
    if (identity::distrusted_by(st, store.owner())) {
        ::close(fd);
        return feed_fail(FeedError::Kind::Store, path + " could have been written by others than the store's owner");
    }
    return fd;
}

// The first `bytes` of the log; Store when it is shorter.
FeedResult<std::string> read_log_bytes(const identity::IdentityStore& store, const std::string& path,
                                       std::int64_t bytes) {
    std::string text;
    // Zero bytes need no file. If a record pairs log_bytes 0 with a sequence above 0, read_own_log
    // still fails, because parse_log counts no entries.
    if (bytes == 0) return text;
    auto fd = open_log(store, path, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (*fd < 0) return std::unexpected(log_fault(path, "is missing, and its head record says it holds entries"));
    struct ::stat st {};
    // A longer file is accepted and its tail ignored: with 900 bytes on disk and 600 in the head,
    // the first 600 are read. Checking the size before the buffer is made also keeps a wrong
    // log_bytes from asking for more memory than the file is long.
    if (::fstat(*fd, &st) != 0 || st.st_size < bytes) {
        ::close(*fd);
        return std::unexpected(log_fault(path, "is shorter than its head record says"));
    }
    text.resize(static_cast<std::size_t>(bytes));
    std::size_t done = 0;
    // One read may return less than asked or be interrupted by a signal, so the loop goes on until
    // the buffer is full. A return of 0 here means the file shrank after its size was taken.
    while (done < text.size()) {
        const ssize_t n = ::read(*fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(*fd);
            return std::unexpected(log_fault(path, n < 0 ? std::strerror(errno) : "ended early"));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(*fd);
    return text;
}

// Compares with kind_name, the same source log_line writes from, so the spellings cannot drift
// apart. The Refused kind of this error reaches callers of entry_of_row, while parse_line keeps
// just the message and reports a Store error.
FeedResult<DocumentKind> kind_of(std::string_view text) {
    if (text == kind_name(DocumentKind::Certificate)) return DocumentKind::Certificate;
    if (text == kind_name(DocumentKind::Revocation)) return DocumentKind::Revocation;
    return feed_fail(FeedError::Kind::Refused, "the kind is neither certificate nor revocation");
}

// The six fields of a log line; fewer or more is no line of a log.
std::optional<std::vector<std::string_view>> fields_of(std::string_view line) {
    // The fields are views into the line, so the text they come from must outlive them.
    std::vector<std::string_view> fields;
    // Stops once a seventh field is found, which is enough to know the line is wrong without
    // splitting the rest. A line of exactly six leaves by the break, as its last field has no
    // space after it. Two spaces in a row make an empty field, which counts.
    for (std::size_t from = 0; fields.size() <= 6;) {
        const std::size_t space = line.find(' ', from);
        fields.push_back(line.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    if (fields.size() != 6) return std::nullopt;
    return fields;
}

// The entry of one line, verified on its own: its entry reads, names this
// feed and issuer and `sequence` (when given), and carries the document on
// the line, which reads as the columns say.
FeedResult<OwnEntry> parse_line(const std::vector<std::string_view>& fields, const std::string& where,
                                std::string_view feed_id, const identity::IdentityId& issuer,
                                std::optional<std::int64_t> sequence) {
    OwnEntry own;
    auto kind = kind_of(fields[0]);
    if (!kind) return std::unexpected(log_fault(where, kind.error().message()));
    own.document.kind = *kind;
    own.document.stored_id = std::string(fields[1]);
    own.document.delegator = std::string(fields[2]);
    own.document.delegate = fields[3] == "-" ? std::string() : std::string(fields[3]);
    auto entry_text = unbase64(fields[4]);
    auto body = unbase64(fields[5]);
    if (!entry_text || !body) return std::unexpected(log_fault(where, "holds a field that is not base64"));
    // The line is recast as a feed row so that decode_row can check the columns against the
    // document, the same check entry_of_row makes. The body is copied, not moved, because it is
    // hashed below and handed over at the end.
    FeedRow row;
    row.kind = std::string(fields[0]);
    row.stored_id = own.document.stored_id;
    row.delegator = own.document.delegator;
    row.delegate = own.document.delegate;
    row.body = *body;
    row.body_size = static_cast<std::int64_t>(body->size());
    row.entry = *entry_text;
    const std::string identity_issuer = issuer.to_did();
    auto entry = read_entry(*entry_text);
    if (!entry)
        return std::unexpected(log_fault(where, "holds an entry that does not read: " + entry.error().message()));
    if (entry->feed_id != feed_id || entry->issuer != identity_issuer || (sequence && entry->sequence != *sequence)) {
        return std::unexpected(log_fault(where, "holds an entry of another place than its own"));
    }
    // Ties the two base64 columns together: the entry names the hash of its document, so a body
    // changed by a single byte fails here.
    auto hash = document_hash(*body);
    if (!hash || *hash != entry->document_hash) {
        return std::unexpected(log_fault(where, "holds a document that is not the one its entry carries"));
    }
    if (auto decoded = decode_row(row); !decoded) {
        return std::unexpected(log_fault(where, "holds a document that does not read: " + decoded.error().message()));
    }
    // Values are moved out from here on, after the last check that needs them. The sequence and
    // hash are copied from the entry before the entry itself is moved.
    own.document.body = std::move(*body);
    own.document.issuer = identity_issuer;
    own.document.issuer_seq = entry->sequence;
    own.document.entry = std::move(*entry_text);
    own.document.entry_hash = entry->hash;
    own.entry = std::move(*entry);
    return own;
}

// Visits the lines of a log's text, each with its number, bounded.
template <class Visit>
FeedResult<void> each_line(std::string_view text, const std::string& path, Visit&& visit) {
    // Lines count from 1, which makes a line's number equal to the sequence of its entry. Empty
    // text visits nothing and succeeds, and the first error, from the visitor or from here, ends
    // the walk.
    std::size_t at = 0;
    for (std::int64_t number = 1; at < text.size(); ++number) {
        const std::size_t end = text.find('\n', at);
        const std::string where = path + " line " + std::to_string(number);
        // write_after adds whole lines, each with its newline, so a text that stops inside a line
        // means log_bytes does not fall on the end of an entry.
        if (end == std::string_view::npos) return std::unexpected(log_fault(where, "does not end"));
        if (end - at > kMaxLogLine) return std::unexpected(log_fault(where, "is too long"));
        auto fields = fields_of(text.substr(at, end - at));
        at = end + 1;
        if (!fields) return std::unexpected(log_fault(where, "does not hold six fields"));
        auto done = visit(*fields, where, number);
        if (!done) return done;
    }
    return {};
}

// The entries of a log's text, each verified as continuing the one before.
FeedResult<std::vector<OwnEntry>> parse_log(std::string_view text, const std::string& path, const OwnHead& head,
                                            const identity::IdentityId& issuer) {
    std::vector<OwnEntry> entries;
    // Starts empty, so the first entry must have an empty `previous`; after that, each entry must
    // name the hash of the line before it.
    std::string previous;
    auto read = each_line(
        text, path,
        [&](const std::vector<std::string_view>& fields, const std::string& where,
            std::int64_t number) -> FeedResult<void> {
            auto own = parse_line(fields, where, head.feed_id, issuer, number);
            if (!own) return std::unexpected(std::move(own.error()));
            if (own->entry.previous != previous) {
                return std::unexpected(log_fault(where, "holds an entry that does not continue the chain before it"));
            }
            previous = own->entry.hash;
            entries.push_back(std::move(*own));
            return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    // The links alone would accept a log cut after a complete line. Comparing the count and the
    // last hash with the head rejects that: 4 good lines fail under a head with sequence 5.
    if (static_cast<std::int64_t>(entries.size()) != head.sequence || previous != head.entry_hash) {
        return std::unexpected(log_fault(path, "does not end at the head its record names"));
    }
    return entries;
}

// Writes `bytes` at `offset` of the log (dropping whatever follows) and
// flushes it.
FeedResult<void> write_log_at(const identity::IdentityStore& store, const std::string& path, std::int64_t offset,
                              std::string_view bytes) {
    auto fd = open_log(store, path, O_WRONLY | O_CREAT);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (*fd < 0) return feed_fail(FeedError::Kind::Store, "cannot create " + path);
    const auto fail = [&](const char* what) {
        // Saved first, because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(*fd);
        return feed_fail(FeedError::Kind::Store,
                         std::string("cannot ") + what + " " + path + ": " + std::strerror(error));
    };
    struct ::stat st {};
    if (::fstat(*fd, &st) != 0) return fail("examine");
    // Going on would extend the file with zero bytes up to the offset: a file of 500 bytes with
    // offset 600 would get 100 of them in the middle of the log.
    if (st.st_size < offset) {
        ::close(*fd);
        return std::unexpected(log_fault(path, "is shorter than its head record says"));
    }
    // Cuts off what lies beyond the entries being kept: lines that rewrite_own_log drops, or the
    // remains of an append whose head was not saved.
    if (::ftruncate(*fd, offset) != 0) return fail("truncate");
    if (::lseek(*fd, offset, SEEK_SET) < 0) return fail("seek in");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(*fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write");
        done += static_cast<std::size_t>(n);
    }
    // The flush must succeed before write_after saves the head, so that the head does not name
    // bytes that a crash could still lose.
    if (::fsync(*fd) != 0) return fail("flush");
    ::close(*fd);
    // The directory too, for a log just created.
    const std::string dir = store.side_records_dir(kFeedsDir).string();
    // Flushing a file does not by itself secure its name in the directory. A directory that cannot
    // be opened does not fail the call, since the bytes of the log are flushed by then.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// Writes the entries after the first `keep` lines of the log (the head
// given covers them) and then the new head.
FeedResult<OwnHead> write_after(const identity::IdentityStore& store, std::string_view feed, std::string_view feed_id,
                                const identity::IdentityId& issuer, OwnHead head,
                                const std::vector<OwnEntry>& entries) {
    // The lines are gathered in memory first, so a conflict in any entry returns before either
    // file is touched. With no entries the log is still cut to head.log_bytes and the head saved,
    // which is how rewrite_own_log shortens a chain.
    std::string bytes;
    for (const auto& entry : entries) {
        // `head` is a copy that moves along with the entries. From a head at 4, the next entry
        // must be 5 and name the hash of 4; it then becomes the head that entry 6 is held against.
        if (entry.entry.sequence != head.sequence + 1 || entry.entry.previous != head.entry_hash ||
            entry.entry.feed_id != feed_id) {
            return feed_fail(FeedError::Kind::Conflict, "entry #" + std::to_string(entry.entry.sequence) +
                                                            " does not continue this store's chain (head #" +
                                                            std::to_string(head.sequence) + ")");
        }
        bytes += log_line(entry);
        head.sequence = entry.entry.sequence;
        head.entry_hash = entry.entry.hash;
    }
    const std::string path = record_path(store, log_file(feed, issuer));
    // log_bytes still has its old value here, the end of the kept entries, and serves as the
    // offset. It grows afterwards: 600 kept bytes and 250 new ones give 850.
    if (auto written = write_log_at(store, path, head.log_bytes, bytes); !written) {
        return std::unexpected(std::move(written.error()));
    }
    head.log_bytes += static_cast<std::int64_t>(bytes.size());
    head.feed_id = std::string(feed_id);
    const std::string name = head_file(feed, issuer);
    // Saved last, as this is what makes the new lines count. If an append stops before this point,
    // the old head still describes the start of the log, readers ignore the tail, and the next
    // append cuts it off.
    if (auto saved = store.write_side_record(kFeedsDir, name, head_text(head)); !saved) {
        return std::unexpected(store_failure("cannot write " + record_path(store, name), saved.error()));
    }
    return head;
}

}  // namespace

// Takes no lock, so the functions that hold the lock for the feed records can call it. Without a
// feed_id the head is returned whatever feed identifier it was written for.
FeedResult<OwnHead> load_own_head(const identity::IdentityStore& store, std::string_view feed,
                                  const identity::IdentityId& issuer, std::optional<std::string_view> feed_id) {
    if (auto named = check_feed_name(feed); !named) return std::unexpected(std::move(named.error()));
    auto head = read_head(store, feed, issuer);
    if (!head) return head;
    // A record for another feed identifier counts as a chain not begun. If the record holds one
    // identifier at sequence 7 and another is asked for, the result has sequence 0 and log_bytes
    // 0, so a following append starts at offset 0 and replaces the old log.
    if (feed_id && head->feed_id != *feed_id) return OwnHead{std::string(*feed_id), issuer.to_did(), 0, "", 0};
    return head;
}

FeedResult<std::vector<OwnEntry>> read_own_log(const identity::IdentityStore& store, std::string_view feed,
                                               const identity::IdentityId& issuer,
                                               std::optional<std::string_view> feed_id) {
    auto head = load_own_head(store, feed, issuer, feed_id);
    if (!head) return std::unexpected(std::move(head.error()));
    // Returns before the log is opened, since it may not exist yet or may hold the entries of
    // another feed identifier.
    if (head->sequence == 0) return std::vector<OwnEntry>{};
    const std::string path = record_path(store, log_file(feed, issuer));
    auto text = read_log_bytes(store, path, head->log_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // The identifier that entries are checked against comes from the head, so it is the requested
    // one when feed_id is given and the recorded one otherwise.
    return parse_log(*text, path, *head, issuer);
}

FeedResult<OwnHead> append_own_entries(const identity::IdentityStore& store, std::string_view feed,
                                       std::string_view feed_id, const identity::IdentityId& issuer,
                                       const std::vector<OwnEntry>& entries) {
    if (auto named = check_feed_name(feed); !named) return std::unexpected(std::move(named.error()));
    // Held until the function returns, across reading the head and writing both files. Otherwise
    // two writers could start from the same head and write at the same offset.
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto head = load_own_head(store, feed, issuer, feed_id);
    if (!head) return head;
    return write_after(store, feed, feed_id, issuer, std::move(*head), entries);
}

FeedResult<OwnHead> rewrite_own_log(const identity::IdentityStore& store, std::string_view feed,
                                    std::string_view feed_id, const identity::IdentityId& issuer, std::int64_t keep,
                                    const std::vector<OwnEntry>& entries) {
    if (auto named = check_feed_name(feed); !named) return std::unexpected(std::move(named.error()));
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    // Reads and verifies the whole log, not just the part to keep, so a damaged log ends the call
    // before anything is written.
    auto log = read_own_log(store, feed, issuer, feed_id);
    if (!log) return std::unexpected(std::move(log.error()));
    // Both ends are allowed: 0 replaces the whole chain, and the full count keeps it all and
    // appends.
    if (keep < 0 || keep > static_cast<std::int64_t>(log->size())) {
        return feed_fail(FeedError::Kind::InvalidArgument, "the log holds fewer entries than those to keep");
    }
    // Built up from zero, because the saved head describes the end of the old log and not the end
    // of the kept part.
    OwnHead head{std::string(feed_id), issuer.to_did(), 0, "", 0};
    for (std::int64_t i = 0; i < keep; ++i) {
        head.sequence = (*log)[static_cast<std::size_t>(i)].entry.sequence;
        head.entry_hash = (*log)[static_cast<std::size_t>(i)].entry.hash;
        // The offset is the sum of the lines as log_line would write them again, which holds as
        // long as that gives the same bytes as in the file. Keeping 2 entries with lines of 300
        // and 280 bytes gives sequence 2 and log_bytes 580.
        head.log_bytes += static_cast<std::int64_t>(log_line((*log)[static_cast<std::size_t>(i)]).size());
    }
    return write_after(store, feed, feed_id, issuer, std::move(head), entries);
}

FeedResult<std::optional<OwnEntry>> find_own_entry(const identity::IdentityStore& store, std::string_view feed,
                                                   std::string_view feed_id, const identity::IdentityId& issuer,
                                                   const PublishedDocument& document) {
    auto head = load_own_head(store, feed, issuer, feed_id);
    if (!head) return std::unexpected(std::move(head.error()));
    std::optional<OwnEntry> found;
    // An empty optional means the document is not in the chain, which is a success; errors are
    // left for a head or log that cannot be read.
    if (head->sequence == 0) return found;
    const std::string path = record_path(store, log_file(feed, issuer));
    auto text = read_log_bytes(store, path, head->log_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // Compared as the log holds it, so that only the line that matches is
    // decoded and verified.
    const std::string body = base64(document.body);
    const std::string_view kind = kind_name(document.kind);
    auto read = each_line(*text, path,
                          [&](const std::vector<std::string_view>& fields, const std::string& where,
                              std::int64_t number) -> FeedResult<void> {
                              // The same bytes encode to the same base64, so comparing text is
                              // comparing documents. After the first match the remaining lines are
                              // still walked, and a malformed one there still fails the search.
                              if (found || fields[0] != kind || fields[1] != document.stored_id || fields[5] != body) {
                                  return {};
                              }
                              // Checks the entry against its line number, feed and document. The
                              // links between lines are not followed here; that is the work of
                              // parse_log.
                              auto own = parse_line(fields, where, feed_id, issuer, number);
                              if (!own) return std::unexpected(std::move(own.error()));
                              found = std::move(*own);
                              return {};
                          });
    if (!read) return std::unexpected(std::move(read.error()));
    return found;
}

// Does for a row of a feed what parse_line does for a log line, and also checks the link to the
// entry before. The caller supplies the expected place: after a head at 4, sequence 5 and that
// head's hash. The result has the form append_own_entries takes.
FeedResult<OwnEntry> entry_of_row(const FeedRow& row, std::string_view feed_id, const identity::Identity& issuer,
                                  std::int64_t sequence, std::string_view previous) {
    // Failures are Refused and name the row, as the fault lies in what the feed holds and not in
    // this store's files.
    const auto refused = [&](std::string why) {
        return feed_fail(FeedError::Kind::Refused, "row #" + std::to_string(row.seq) + ": " + std::move(why));
    };
    if (!row.body) return refused("its document is too large to be read");
    auto entry = read_entry(row.entry);
    if (!entry) return refused("its entry does not read: " + entry.error().message());
    if (entry->issuer != issuer.id.to_did()) return refused("its entry is not one of " + issuer.name);
    if (entry->feed_id != feed_id) return refused("its entry belongs to another feed");
    // Both are needed: the number alone would accept an entry #5 from a branch that split off
    // earlier, whose `previous` differs.
    if (entry->sequence != sequence || entry->previous != previous) {
        return refused("its entry is not #" + std::to_string(sequence) + " continuing the chain before it");
    }
    auto hash = document_hash(*row.body);
    if (!hash || *hash != entry->document_hash) return refused("its document is not the one its entry carries");
    auto kind = kind_of(row.kind);
    if (!kind) return refused(kind.error().message());
    if (auto decoded = decode_row(row); !decoded) return refused(decoded.error().message());
    OwnEntry own;
    // The values are matched by position, so their order has to follow the declaration of
    // PublishedDocument. The issuer and hash are copied here before the entry is moved.
    own.document = PublishedDocument{*kind,         row.stored_id, row.delegator, row.delegate, *row.body,
                                     entry->issuer, sequence,      row.entry,     entry->hash};
    own.entry = std::move(*entry);
    return own;
}

}  // namespace quorix::feed
