// A feed row read on its own: nothing in it is believed until its body is
// admitted, read as the kind the row says and found to name what the row's
// columns name.

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quorix/canonical/hash.hpp"
#include "quorix/feed/chain.hpp"
#include "quorix/feed/sync.hpp"
#include "sync_internal.hpp"

namespace quorix::feed {

namespace detail {

std::string printable(std::string_view text, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text.substr(0, limit)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace detail

namespace {

using detail::printable;

constexpr std::size_t kColumnShown = 80;
constexpr std::size_t kReasonShown = 300;

// Outside text in quotes, fit for a log line.
std::string in_quotes(std::string_view text) {
    std::string out = "'";
    out += printable(text, kColumnShown);
    out += "'";
    return out;
}

std::unexpected<FeedError> refuse(std::string why) { return feed_fail(FeedError::Kind::Refused, std::move(why)); }

// Whether a DID column names the identity `expected` (as the document's
// DID text reads).
bool names_identity(std::string_view column, const identity::IdentityId& expected) {
    auto id = identity::IdentityId::from_did(column);
    return id && *id == expected;
}

}  // namespace

FeedResult<canonical::ImportableDocument> decode_row(const FeedRow& row) {
    const bool certificate = row.kind == kind_name(DocumentKind::Certificate);
    if (!certificate && row.kind != kind_name(DocumentKind::Revocation)) {
        return refuse(in_quotes(row.kind) + " is neither a certificate nor a revocation");
    }
    if (!row.body || row.body->size() > kMaxFeedDocumentSize) {
        const std::int64_t size = row.body ? static_cast<std::int64_t>(row.body->size()) : row.body_size;
        return refuse("its body of " + std::to_string(size) + " bytes is over the " +
                      std::to_string(kMaxFeedDocumentSize) + "-byte bound");
    }
    auto prepared = canonical::prepare_document(*row.body);
    if (!prepared) {
        const auto& error = prepared.error();
        const std::string why = printable(error.message(), kReasonShown);
        if (error.is(canonical::FilingError::Kind::NotAdmitted)) return refuse("not admitted: " + why);
        return refuse("not a valid " + row.kind + ": " + why);
    }
    const bool is_certificate = std::holds_alternative<canonical::ImportableCertificate>(*prepared);
    if (is_certificate != certificate) {
        return refuse(std::string("the row says ") + row.kind + " but the document is a " +
                      (is_certificate ? "certificate" : "revocation"));
    }
    std::string id;
    std::optional<identity::IdentityId> delegator;
    std::optional<identity::IdentityId> delegate;
    if (is_certificate) {
        const auto& delegation = std::get<canonical::ImportableCertificate>(*prepared).delegation;
        id = delegation.id.to_base32();
        // A verified certificate's DIDs read.
        auto from = identity::IdentityId::from_did(delegation.delegator);
        auto to = identity::IdentityId::from_did(delegation.delegate);
        if (!from || !to) return refuse("the certificate's DIDs do not read");
        delegator = *from;
        delegate = *to;
    } else {
        const auto& revocation = std::get<canonical::ImportableRevocation>(*prepared);
        id = revocation.id.to_base32();
        delegator = revocation.delegator;
    }
    if (row.stored_id != id) {
        return refuse("the row names delegation " + in_quotes(row.stored_id) + " but the document " + id);
    }
    if (!names_identity(row.delegator, *delegator)) {
        return refuse("the row names delegator " + in_quotes(row.delegator) + " but the document " +
                      delegator->to_did());
    }
    if (delegate && !names_identity(row.delegate, *delegate)) {
        return refuse("the row names delegate " + in_quotes(row.delegate) + " but the document " + delegate->to_did());
    }
    return std::move(*prepared);
}

DecodedRow decode_row(const FeedRow& row, std::string_view feed_id) {
    DecodedRow out{refuse("a checkpoint carries no document"), std::nullopt, {}, std::nullopt};
    if (row.kind == kind_name(DocumentKind::Checkpoint)) {
        if (!row.body) {
            out.checkpoint = refuse("its body of " + std::to_string(row.body_size) + " bytes is over the " +
                                    std::to_string(kMaxChainDocumentSize) + "-byte bound of a checkpoint");
            return out;
        }
        auto checkpoint = read_checkpoint(*row.body);
        if (!checkpoint) {
            out.checkpoint = refuse(printable(checkpoint.error().message(), kReasonShown));
        } else if (checkpoint->feed_id != feed_id) {
            out.checkpoint = refuse("checkpoint #" + std::to_string(checkpoint->sequence) +
                                    " belongs to another feed (" + in_quotes(checkpoint->feed_id) + ")");
        } else if (row.issuer != checkpoint->issuer || row.issuer_seq != checkpoint->sequence) {
            out.checkpoint =
                refuse("the row names checkpoint #" + std::to_string(row.issuer_seq) + " of " + in_quotes(row.issuer) +
                       " but it is #" + std::to_string(checkpoint->sequence) + " of " + checkpoint->issuer);
        } else {
            out.checkpoint = std::move(*checkpoint);
        }
        return out;
    }
    out.document = decode_row(row);
    if (row.entry.empty() && row.issuer.empty() && row.issuer_seq == 0) return out;  // unchained
    if (row.entry.empty()) {
        out.entry = refuse("the row names entry #" + std::to_string(row.issuer_seq) + " of " + in_quotes(row.issuer) +
                           " but carries no entry");
        return out;
    }
    auto entry = read_entry(row.entry);
    if (!entry) {
        out.entry = refuse(printable(entry.error().message(), kReasonShown));
        return out;
    }
    if (entry->feed_id != feed_id) {
        out.misfit = "belongs to another feed";
    } else if (row.issuer != entry->issuer || row.issuer_seq != entry->sequence) {
        out.misfit = "is in a row that names another place in the chains";
    } else if (!out.document) {
        out.misfit = "does not match its document";
    } else {
        const auto& document = *out.document;
        const bool certificate = std::holds_alternative<canonical::ImportableCertificate>(document);
        const Json& value = certificate ? std::get<canonical::ImportableCertificate>(document).document
                                        : std::get<canonical::ImportableRevocation>(document).document;
        // The document's signer: a certificate's delegator, the delegator a
        // revocation names (verified against its certificate when applied).
        std::optional<identity::IdentityId> signer;
        if (certificate) {
            auto from = identity::IdentityId::from_did(
                std::get<canonical::ImportableCertificate>(document).delegation.delegator);
            if (from) signer = *from;
        } else {
            signer = std::get<canonical::ImportableRevocation>(document).delegator;
        }
        if (canonical::content_hash(value) != entry->document_hash) {
            out.misfit = "does not match its document";
        } else if (!signer || !names_identity(entry->issuer, *signer)) {
            out.misfit = "is not signed by the document's signer";
        }
    }
    out.entry = std::move(*entry);
    return out;
}

namespace detail {

std::vector<std::optional<DecodedRow>> decode_rows(const std::vector<FeedRow>& rows, std::string_view feed_id) {
    std::vector<std::optional<DecodedRow>> decoded(rows.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < rows.size(); i = next++) {
            if (rows[i].kind == kind_name(DocumentKind::Checkpoint)) {
                decoded[i].emplace(
                    DecodedRow{refuse("a checkpoint carries no document"), std::nullopt, {}, std::nullopt});
            } else {
                decoded[i].emplace(decode_row(rows[i], feed_id));
            }
        }
    };
    constexpr std::size_t kRowsPerThread = 8;
    const std::size_t threads =
        std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), rows.size() / kRowsPerThread);
    std::vector<std::jthread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers, or none: this thread decodes what they leave.
    }
    work();
    return decoded;  // the helpers are joined first
}

}  // namespace detail

std::string log_line(std::string_view feed, const RowOutcome& outcome) {
    std::string verb;
    switch (outcome.action) {
        case RowOutcome::Action::Applied: verb = "applied"; break;
        case RowOutcome::Action::Pending: verb = "kept"; break;
        case RowOutcome::Action::Unchanged: verb = "unchanged"; break;
        case RowOutcome::Action::NotForHere: verb = "skipped"; break;
        case RowOutcome::Action::Refused: verb = "refused"; break;
    }
    std::string line = "feed " + std::string(feed) + " #" + std::to_string(outcome.seq) + ": " + verb + " " +
                       printable(outcome.kind, kColumnShown) + " " + printable(outcome.stored_id, kColumnShown);
    if (!outcome.reason.empty()) line += ": " + printable(outcome.reason, 2 * kReasonShown);
    return line;
}

}  // namespace quorix::feed
