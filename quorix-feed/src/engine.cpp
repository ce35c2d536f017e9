// What every engine shares: the names of the document kinds, and the checks
// made before a document is sent.

#include <string>

#include "quorix/feed/engine.hpp"

namespace quorix::feed {

// decode_row compares a row's kind with these strings, so changing one makes rows stored under the
// old name unreadable. A value outside the enumeration reads as "certificate".
std::string_view kind_name(DocumentKind kind) noexcept {
    switch (kind) {
        case DocumentKind::Revocation: return "revocation";
        case DocumentKind::Checkpoint: return "checkpoint";
        case DocumentKind::Certificate: break;
    }
    return "certificate";
}

// One chain field is enough. A half-filled document, say with issuer_seq 5 and no entry, thus
// counts as chained and check_publishable rejects it, instead of it going out as an unchained one.
bool is_chained(const PublishedDocument& document) noexcept {
    return document.kind == DocumentKind::Checkpoint || document.issuer_seq != 0 || !document.issuer.empty() ||
           !document.entry.empty() || !document.entry_hash.empty();
}

FeedResult<void> check_publishable(const PublishedDocument& document) {
    using Kind = FeedError::Kind;
    if (document.body.size() > kMaxFeedDocumentSize) {
        return feed_fail(Kind::InvalidArgument, "the document is " + std::to_string(document.body.size()) +
                                                    " bytes; a feed carries at most " +
                                                    std::to_string(kMaxFeedDocumentSize));
    }
    if (document.entry.size() > kMaxFeedEntrySize) {
        return feed_fail(Kind::InvalidArgument, "the entry is " + std::to_string(document.entry.size()) +
                                                    " bytes; an entry is at most " + std::to_string(kMaxFeedEntrySize));
    }
    // A NUL would cut the value short wherever it travels as a C string, as libpq's text
    // parameters do. The body is not looked at here.
    for (const std::string* text : {&document.stored_id, &document.delegator, &document.delegate, &document.issuer,
                                    &document.entry, &document.entry_hash}) {
        if (text->find('\0') != std::string::npos) {
            return feed_fail(Kind::InvalidArgument, "the document's identifier, DIDs or entry hold a NUL character");
        }
    }
    // Checkpoints count from 0 and entries from 1. A certificate or revocation with sequence 0 and
    // the other chain fields blank is unchained, and needs none of them.
    if (document.kind == DocumentKind::Checkpoint) {
        if (document.issuer.empty() || document.issuer_seq < 0 || !document.stored_id.empty() ||
            !document.entry.empty() || !document.entry_hash.empty()) {
            return feed_fail(Kind::InvalidArgument,
                             "a checkpoint row names its issuer and a sequence from 0, and carries no identifier "
                             "or entry");
        }
    } else if (is_chained(document) && (document.issuer.empty() || document.issuer_seq <= 0 || document.entry.empty() ||
                                        document.entry_hash.empty())) {
        return feed_fail(Kind::InvalidArgument,
                         "an entry row names its issuer, a sequence from 1, the entry and the entry's hash");
    }
    return {};
}

}  // namespace quorix::feed
