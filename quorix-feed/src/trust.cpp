// The issuers whose certificates a follower may import:
// "feeds/trusted-issuers.toml", one [[issuer]] table each.

#include <algorithm>
#include <string>
#include <utility>

#include "quorix/feed/config.hpp"
#include "records_internal.hpp"

namespace quorix::feed {

using namespace detail;

namespace {

constexpr std::string_view kDidKeyPrefix = "did:key:";

std::string trusted_text(const std::vector<TrustedIssuer>& issuers) {
    std::string out;
    for (const auto& issuer : issuers) {
        if (!out.empty()) out += '\n';
        out += "[[issuer]]\n";
        out += "label = " + toml_string(issuer.label) + "\n";
        out += "did_key = " + toml_string(issuer.did_key) + "\n";
        out += "identity = " + toml_string(issuer.identity) + "\n";
    }
    return out;
}

FeedResult<std::vector<TrustedIssuer>> read_trusted(const identity::IdentityStore& store) {
    auto table = read_record(store, kTrustedFile);
    if (!table) return std::unexpected(std::move(table.error()));
    std::vector<TrustedIssuer> issuers;
    if (!*table) return issuers;
    const std::string file = record_path(store, kTrustedFile);
    RecordReader top(**table, file);
    const toml::node* node = (*table)->get("issuer");
    if (node != nullptr) {
        const toml::array* array = node->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            return std::unexpected(top.fault("issuer", "is not an array of tables"));
        }
        for (const auto& element : *array) {
            RecordReader reader(*element.as_table(), file);
            TrustedIssuer issuer;
            for (auto [key, target] : {std::pair{"label", &issuer.label}, std::pair{"did_key", &issuer.did_key},
                                       std::pair{"identity", &issuer.identity}}) {
                auto value = reader.string(key);
                if (!value) return std::unexpected(std::move(value.error()));
                if (!*value) return std::unexpected(reader.fault(key, "is missing from an [[issuer]]"));
                *target = std::move(**value);
            }
            if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
            // The key is what is trusted: one that does not read, or an
            // identity that is not its own, is no entry this library wrote.
            auto key = identity::PublicKey::from_did_key(issuer.did_key);
            if (!key) return std::unexpected(reader.fault("did_key", "is not a did:key: " + key.error().message()));
            if (identity::IdentityId::from_public_key(*key).to_did() != issuer.identity) {
                return std::unexpected(reader.fault("identity", "is not the identity of did_key " + issuer.did_key));
            }
            issuers.push_back(std::move(issuer));
        }
    }
    top.skip("issuer");  // read above, as an array of tables
    if (auto finished = top.finish(); !finished) return std::unexpected(std::move(finished.error()));
    return issuers;
}

FeedResult<void> write_trusted(const identity::IdentityStore& store, const std::vector<TrustedIssuer>& issuers) {
    if (auto written = store.write_side_record(kFeedsDir, kTrustedFile, trusted_text(issuers)); !written) {
        return std::unexpected(store_failure("cannot write " + record_path(store, kTrustedFile), written.error()));
    }
    return {};
}

// The issuer `who` names: a did:key text, or the name of an identity of
// the store.
FeedResult<TrustedIssuer> issuer_named(const identity::IdentityStore& store, std::string_view who) {
    TrustedIssuer issuer;
    if (who.starts_with(kDidKeyPrefix)) {
        auto key = identity::PublicKey::from_did_key(who);
        if (!key) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             quote(who) + " is not a usable did:key: " + key.error().message());
        }
        issuer.did_key = key->to_did_key();
        issuer.label = issuer.did_key;
        issuer.identity = identity::IdentityId::from_public_key(*key).to_did();
        return issuer;
    }
    auto known = store.load_by_name(who);
    if (!known) {
        if (known.error().is(identity::IdentityError::Kind::NotFound)) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             quote(who) + " is neither an identity of this store nor a did:key");
        }
        return std::unexpected(store_failure("cannot read the identities of the store", known.error()));
    }
    issuer.label = known->name;
    issuer.did_key = known->public_key.to_did_key();
    issuer.identity = known->id.to_did();
    return issuer;
}

}  // namespace

FeedResult<TrustedIssuer> add_trusted_issuer(const identity::IdentityStore& store, std::string_view who) {
    auto issuer = issuer_named(store, who);
    if (!issuer) return issuer;
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto issuers = read_trusted(store);
    if (!issuers) return std::unexpected(std::move(issuers.error()));
    const auto same = std::find_if(issuers->begin(), issuers->end(),
                                   [&](const TrustedIssuer& t) { return t.did_key == issuer->did_key; });
    if (same != issuers->end()) {
        return feed_fail(FeedError::Kind::Exists,
                         issuer->identity + " is a trusted issuer already (as " + same->label + ")");
    }
    issuers->push_back(*issuer);
    if (auto written = write_trusted(store, *issuers); !written) return std::unexpected(std::move(written.error()));
    return issuer;
}

FeedResult<TrustedIssuer> remove_trusted_issuer(const identity::IdentityStore& store, std::string_view who) {
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto issuers = read_trusted(store);
    if (!issuers) return std::unexpected(std::move(issuers.error()));
    // A did:key is compared as the key it reads as.
    std::string key_text(who);
    if (who.starts_with(kDidKeyPrefix)) {
        if (auto key = identity::PublicKey::from_did_key(who)) key_text = key->to_did_key();
    }
    const auto found = std::find_if(issuers->begin(), issuers->end(), [&](const TrustedIssuer& t) {
        return t.label == who || t.did_key == key_text || t.identity == who;
    });
    if (found == issuers->end()) {
        return feed_fail(FeedError::Kind::NotFound, quote(who) + " is not a trusted issuer");
    }
    TrustedIssuer removed = *found;
    issuers->erase(found);
    if (auto written = write_trusted(store, *issuers); !written) return std::unexpected(std::move(written.error()));
    return removed;
}

FeedResult<std::vector<TrustedIssuer>> list_trusted_issuers(const identity::IdentityStore& store) {
    return read_trusted(store);
}

}  // namespace quorix::feed
