// Whether a store's feeds were confirmed recently enough for its grants to
// be honoured: store-wide on an unchained feed, per issuer on a chained one.

#include "quorix/feed/freshness.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "quorix/feed/config.hpp"
#include "quorix/request/verification.hpp"
#include "state_records.hpp"

namespace quorix::feed {

namespace {

// The reasons of a feed that hold back every grant, whoever issued it.
std::optional<std::string> every_grant(const FeedConfig& feed, const FeedState& state, std::int64_t now) {
    if (feed.publish_only) return std::nullopt;
    if (!state.unkept.empty()) {
        return "revocations from feed " + feed.name + " are not all kept in this store (" + state.unkept +
               "); no grant is honoured until they are";
    }
    if (is_chained(feed, state)) return std::nullopt;  // per issuer: see chain_staleness
    if (!state.confirmed_at_ms) return "revocations from feed " + feed.name + " were never confirmed";
    const std::int64_t limit_ms = static_cast<std::int64_t>(feed.max_staleness.count()) * 1000;
    const std::int64_t age_ms = now - *state.confirmed_at_ms;
    if (age_ms > limit_ms) {
        return "revocations from feed " + feed.name + " last confirmed " + std::to_string(age_ms / 1000) +
               " s ago; the limit is " + std::to_string(feed.max_staleness.count()) + " s";
    }
    // A confirmation dated ahead of this clock by more than the limit tells
    // nothing about now (a clock set back, or a state written by hand).
    if (-age_ms > limit_ms) {
        return "revocations from feed " + feed.name + " were last confirmed " + std::to_string(-age_ms / 1000) +
               " s ahead of this machine's clock; the limit is " + std::to_string(feed.max_staleness.count()) + " s";
    }
    return std::nullopt;
}

std::string issuer_prefix(const FeedConfig& feed, const std::string& label, const std::string& did) {
    std::string out = "issuer ";
    if (!label.empty() && label != did) out += label + " (" + did + ")";
    else out += did;
    return out + " on feed " + feed.name + ": ";
}

const IssuerChain* chain_of(const FeedState& state, const std::string& did) {
    for (const auto& chain : state.chains) {
        if (chain.issuer == did) return &chain;
    }
    return nullptr;
}

// The reason for one issuer on a chained feed, in full.
std::optional<std::string> issuer_reason(const FeedConfig& feed, const FeedState& state, std::int64_t now,
                                         const std::string& label, const std::string& did) {
    if (auto why = chain_staleness(feed, chain_of(state, did), now)) return issuer_prefix(feed, label, did) + *why;
    return std::nullopt;
}

}  // namespace

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> chain_staleness(const FeedConfig& feed, const IssuerChain* chain, std::int64_t now) {
    if (chain != nullptr && !chain->broken.empty()) return chain->broken;
    if (chain == nullptr || !chain->checkpoint_time_ms) return "has no checkpoint yet";
    const std::int64_t limit_ms = static_cast<std::int64_t>(feed.max_staleness.count()) * 1000;
    const std::int64_t age_ms = now - *chain->checkpoint_time_ms;
    const std::string which = "last checkpoint (#" + std::to_string(chain->checkpoint_seq) + ")";
    if (age_ms > limit_ms) {
        return which + " is " + std::to_string(age_ms / 1000) + " s old; the limit is " +
               std::to_string(feed.max_staleness.count()) + " s";
    }
    const std::int64_t skew_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(request::kDefaultClockSkew).count();
    if (-age_ms > skew_ms) {
        return which + " is dated " + std::to_string(-age_ms / 1000) + " s ahead of this host's clock; the limit is " +
               std::to_string(request::kDefaultClockSkew.count()) + " s";
    }
    return std::nullopt;
}

std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now,
                                          const std::vector<TrustedIssuer>& trusted,
                                          const std::optional<identity::IdentityId>& issuer) {
    if (auto all = every_grant(feed, state, now)) return all;
    if (feed.publish_only || !is_chained(feed, state)) return std::nullopt;
    if (issuer) {
        const std::string did = issuer->to_did();
        const auto trust =
            std::find_if(trusted.begin(), trusted.end(), [&](const TrustedIssuer& t) { return t.identity == did; });
        if (trust == trusted.end()) {
            return issuer_prefix(feed, {}, did) +
                   "not a trusted issuer of this store, and only trusted issuers' chains are followed";
        }
        return issuer_reason(feed, state, now, trust->label, did);
    }
    for (const auto& trust : trusted) {
        if (auto why = issuer_reason(feed, state, now, trust.label, trust.identity)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now) {
    if (auto all = every_grant(feed, state, now)) return all;
    if (feed.publish_only || !is_chained(feed, state)) return std::nullopt;
    for (const auto& chain : state.chains) {
        if (auto why = issuer_reason(feed, state, now, {}, chain.issuer)) return why;
    }
    return std::nullopt;
}

namespace {

// Why grants of `issuer` are not honoured because of this chained feed,
// reading only that issuer's chain record (and only when it is trusted).
std::optional<std::string> issuer_on_feed(const identity::IdentityStore& store, const FeedConfig& feed,
                                          const FeedState& record, std::int64_t now,
                                          const std::vector<TrustedIssuer>& trusted,
                                          const identity::IdentityId& issuer) {
    const std::string did = issuer.to_did();
    FeedState one;
    one.chained = true;
    const bool is_trusted =
        std::any_of(trusted.begin(), trusted.end(), [&](const TrustedIssuer& t) { return t.identity == did; });
    if (is_trusted) {
        auto chain = detail::load_issuer_chain(store, feed.name, record, issuer);
        if (!chain) return detail::unreadable_chain_reason(feed, trusted, did, chain.error());
        if (*chain) one.chains.push_back(std::move(**chain));
    }
    return feed_staleness(feed, one, now, trusted, issuer);
}

// The first reason of the feeds read here, by name.
std::optional<std::string> first_reason(const identity::IdentityStore& store, std::int64_t now, bool every_only,
                                        const std::optional<identity::IdentityId>& issuer) {
    // A store without "feeds/" costs one failed look-up here.
    auto feeds = list_feeds(store);
    if (!feeds) return "revocations from the store's feeds cannot be confirmed: " + feeds.error().message();
    std::optional<std::vector<TrustedIssuer>> trusted;
    for (const auto& feed : *feeds) {
        if (feed.publish_only) continue;  // never read here: nothing to confirm
        // The feed-wide members; the chains are read one issuer at a time.
        auto record = detail::load_state_record(store, feed.name);
        if (!record) {
            return "revocations from feed " + feed.name + " cannot be confirmed: " + record.error().message();
        }
        if (auto all = every_grant(feed, *record, now)) return all;
        if (every_only || !is_chained(feed, *record)) continue;
        if (!trusted) {
            auto list = list_trusted_issuers(store);
            if (!list) {
                return "revocations from feed " + feed.name + " cannot be confirmed: " + list.error().message();
            }
            trusted = std::move(*list);
        }
        if (issuer) {
            if (auto why = issuer_on_feed(store, feed, *record, now, *trusted, *issuer)) return why;
            continue;
        }
        for (const auto& trust : *trusted) {
            auto id = identity::IdentityId::from_did(trust.identity);
            if (!id) {
                return issuer_prefix(feed, trust.label, trust.identity) + "its identifier does not read";
            }
            if (auto why = issuer_on_feed(store, feed, *record, now, *trusted, *id)) return why;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

std::string unreadable_chain_reason(const FeedConfig& feed, const std::vector<TrustedIssuer>& trusted,
                                    const std::string& did, const FeedError& error) {
    const auto trust =
        std::find_if(trusted.begin(), trusted.end(), [&](const TrustedIssuer& t) { return t.identity == did; });
    return issuer_prefix(feed, trust == trusted.end() ? std::string() : trust->label, did) +
           "the record of its chain here cannot be read (" + error.message() + ")";
}

}  // namespace detail

std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now,
                                     const std::optional<identity::IdentityId>& issuer) {
    return first_reason(store, now, false, issuer);
}

std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now) {
    return staleness(store, now, std::nullopt);
}

std::optional<std::string> staleness(const identity::IdentityStore& store) { return staleness(store, now_ms()); }

std::optional<std::string> staleness_of_every_grant(const identity::IdentityStore& store, std::int64_t now) {
    return first_reason(store, now, true, std::nullopt);
}

}  // namespace quorix::feed
