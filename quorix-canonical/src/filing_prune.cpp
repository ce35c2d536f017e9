// Pruning: certificates that expired long ago, with their markers.

#include "quorix/canonical/filing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quorix/canonical/jcs.hpp"
#include "filing_internal.hpp"

namespace quorix::canonical {

using namespace detail;

FilingResult<std::vector<PrunedCertificate>> prune(const identity::IdentityStore& store,
                                                   std::chrono::seconds expired_for, bool dry_run,
                                                   identity::UtcInstant now) {
    auto lock = store.lock_delegations();
    if (!lock) return std::unexpected(store_error("cannot lock the certificates", std::move(lock.error())));
    auto listed = store.list_delegations();
    if (!listed) return std::unexpected(store_error("cannot list the stored certificates", std::move(listed.error())));
    auto waiting = store.list_pending_revocations();
    if (!waiting) {
        return std::unexpected(
            store_error("cannot list the revocations waiting for their certificates", std::move(waiting.error())));
    }

    // What goes: certificates that are verified and expired long enough.
    struct Doomed {
        std::string name;
        identity::DelegationId id;
        identity::UtcInstant expired;
    };
    // Past ten thousand years every expiry is long enough ago.
    const auto kept_for =
        std::clamp(expired_for, std::chrono::seconds(0), std::chrono::seconds(10'000LL * 366 * 86400));
    const identity::UtcInstant cutoff = now - kept_for;
    std::vector<Doomed> doomed;
    std::set<std::string> names;
    // The identifiers that files staying after the prune carry: their
    // revocations under the identifier's own name stay with them (a copy
    // imported later is stored there), and so do those kept aside.
    std::set<std::string> staying;
    for (auto& [name, text] : *listed) {
        auto document = admit_document(text);
        std::string().swap(text);
        if (!document) continue;
        auto verified = verify_self_contained(*document);
        if (!verified || !verified->expires || !(*verified->expires < cutoff)) {
            if (auto carried = carried_id(*document)) staying.insert(carried->to_base32());
            continue;
        }
        names.insert(name);
        doomed.push_back(Doomed{name, verified->id, *verified->expires});
    }

    std::vector<PrunedCertificate> removed;
    std::vector<std::string> gone;  // every file removed so far
    auto remove = [&](PrunedCertificate& entry, std::string file,
                      const std::function<identity::IdentityResult<void>()>& unlink) -> FilingResult<void> {
        if (!dry_run) {
            auto done = unlink();
            if (!done && absent(done.error())) return {};
            if (!done) {
                FilingError error = store_error("cannot remove " + file, std::move(done.error()), entry.stored_id);
                error.written = gone;
                return std::unexpected(std::move(error));
            }
        }
        gone.push_back(file);
        entry.files.push_back(std::move(file));
        return {};
    };
    auto exists = [](const std::filesystem::path& path) {
        struct ::stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    for (const auto& d : doomed) {
        PrunedCertificate entry{d.name, d.expired, {}};
        const std::string own = d.id.to_base32();
        if (auto r =
                remove(entry, store.delegation_path(d.name).string(), [&] { return store.remove_delegation(d.name); });
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        if (exists(store.revocation_path(d.name))) {
            if (auto r = remove(entry, store.revocation_path(d.name).string(),
                                [&] { return store.remove_revocation(d.name); });
                !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        // Once no stored file of the identifier stays, neither under its
        // own name nor under another: the marker under its own name and the
        // revocations kept aside for it.
        if (staying.contains(own)) {
            removed.push_back(std::move(entry));
            continue;
        }
        if (own != d.name && !names.contains(own) && !exists(store.delegation_path(own)) &&
            exists(store.revocation_path(own))) {
            if (auto r =
                    remove(entry, store.revocation_path(own).string(), [&] { return store.remove_revocation(own); });
                !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        for (const auto& name : *waiting) {
            // The first kept under the identifier itself, the others beside it.
            if (name != own && !name.starts_with(own + ".")) continue;
            if (auto r = remove(entry, store.pending_revocation_path(name).string(),
                                [&] { return store.remove_pending_revocation(name); });
                !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        removed.push_back(std::move(entry));
    }
    return removed;
}

}  // namespace quorix::canonical
