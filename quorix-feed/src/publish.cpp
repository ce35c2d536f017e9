// Publishing a store's certificates and revocations to a feed.

#include "quorix/feed/publish.hpp"

#include <string>
#include <utility>

#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/jcs.hpp"

namespace quorix::feed {

namespace {

using FilingKind = canonical::FilingError::Kind;

FeedError from_filing(const canonical::FilingError& error) {
    const auto kind = error.is(FilingKind::NotFound)          ? FeedError::Kind::NotFound
                      : error.is(FilingKind::InvalidArgument) ? FeedError::Kind::InvalidArgument
                                                              : FeedError::Kind::Store;
    return FeedError(kind, error.message());
}

// The stored certificate `stored_id`, exported and read back for the
// columns of its row.
struct Exported {
    std::string text;
    identity::Delegation delegation;
};
FeedResult<Exported> exported_certificate(const identity::IdentityStore& store, const std::string& stored_id) {
    auto exported = canonical::export_certificate(store, stored_id);
    if (!exported) return std::unexpected(from_filing(exported.error()));
    auto document = canonical::admit_document(exported->text);
    if (!document) {
        return feed_fail(FeedError::Kind::Store,
                         "the certificate " + stored_id + " is not admitted: " + document.error().message());
    }
    // export_certificate verified it; only its columns are read here.
    auto parsed = canonical::parse(*document);
    if (!parsed) {
        return feed_fail(FeedError::Kind::Store,
                         "the certificate " + stored_id + " does not read: " + parsed.error().message());
    }
    return Exported{std::move(exported->text), std::move(*parsed)};
}

}  // namespace

FeedResult<PublishedDocument> certificate_document(const identity::IdentityStore& store, const std::string& stored_id) {
    auto certificate = exported_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    const identity::Delegation& d = certificate->delegation;
    return PublishedDocument{DocumentKind::Certificate, d.id.to_base32(), d.delegator, d.delegate,
                             std::move(certificate->text)};
}

FeedResult<PublishedDocument> revocation_document(const identity::IdentityStore& store, const std::string& stored_id) {
    auto revocation = canonical::export_revocation(store, stored_id);
    if (!revocation) return std::unexpected(from_filing(revocation.error()));
    auto certificate = exported_certificate(store, stored_id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    const identity::Delegation& d = certificate->delegation;
    return PublishedDocument{DocumentKind::Revocation, d.id.to_base32(), d.delegator, d.delegate,
                             std::move(revocation->text)};
}

FeedResult<PushReport> push(const identity::IdentityStore& store, FeedEngine& engine) {
    PushReport report;
    auto files = store.list_delegation_files();
    if (!files) {
        return feed_fail(FeedError::Kind::Store, "cannot list the certificates: " + files.error().message());
    }
    std::vector<std::string> names;
    for (const auto& file : files->files()) names.emplace_back(file.id());
    auto publish = [&](const PublishedDocument& document, std::size_t& added) -> FeedResult<void> {
        auto published = engine.publish(document);
        if (!published) return std::unexpected(std::move(published.error()));
        ++(*published ? added : report.already);
        return {};
    };
    std::vector<std::string> revoked;
    for (const auto& name : names) {
        auto document = certificate_document(store, name);
        if (!document) {
            report.skipped.push_back(name + ": " + document.error().message());
            continue;
        }
        if (auto done = publish(*document, report.certificates); !done) return std::unexpected(std::move(done.error()));
        if (store.is_revoked_locally(name)) revoked.push_back(name);
    }
    // After every certificate, so that no reader meets a revocation first.
    for (const auto& name : revoked) {
        auto document = revocation_document(store, name);
        if (!document) {
            report.skipped.push_back(name + " (revocation): " + document.error().message());
            continue;
        }
        if (auto done = publish(*document, report.revocations); !done) return std::unexpected(std::move(done.error()));
    }
    return report;
}

FeedResult<PushReport> push_to_feed(const identity::IdentityStore& store, const FeedConfig& feed, FeedEngine& engine) {
    auto delivered = deliver_outbox(store, feed.name, engine);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    if (delivered->error) return std::unexpected(*delivered->error);
    auto report = push(store, engine);
    if (!report) return report;
    report->outbox = std::move(*delivered);
    return report;
}

}  // namespace quorix::feed
