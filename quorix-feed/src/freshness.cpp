// Whether a store's feeds were confirmed recently enough for its grants to
// be honoured: store-wide on an unchained feed, per issuer on a chained one.

#include "quorix/feed/freshness.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "quorix/feed/config.hpp"
#include "quorix/request/verification.hpp"

namespace quorix::feed {

namespace {

// The reasons of a feed that hold back every grant, whoever issued it.
std::optional<std::string> every_grant(const FeedConfig& feed, const FeedState& state, std::int64_t now) {
    // The order sets what wins: a publish-only feed never holds grants back, while revocations
    // that could not be kept do so on chained and unchained feeds alike, which is why that test
    // comes before the one for chains.
    if (feed.publish_only) return std::nullopt;
    if (!state.unkept.empty()) {
        return "revocations from feed " + feed.name + " are not all kept in this store (" + state.unkept +
               "); no grant is honoured until they are";
    }
    if (state.chained) return std::nullopt;  // per issuer: see chain_staleness
    if (!state.confirmed_at_ms) return "revocations from feed " + feed.name + " were never confirmed";
    const std::int64_t limit_ms = static_cast<std::int64_t>(feed.max_staleness.count()) * 1000;
    // The comparison is in milliseconds and the message in whole seconds. With a limit of 300 s,
    // an age of 300000 ms passes and 300001 ms does not, though the message then says 300 s ago.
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

// With label "ops" this reads "issuer ops (<did>) on feed main: "; an empty label, or one equal to
// the DID, leaves the DID alone.
std::string issuer_prefix(const FeedConfig& feed, const std::string& label, const std::string& did) {
    std::string out = "issuer ";
    if (!label.empty() && label != did) out += label + " (" + did + ")";
    else out += did;
    return out + " on feed " + feed.name + ": ";
}

// The pointer leads into `state.chains` and lasts only as long as that vector is unchanged. Null
// means that nothing is recorded for the issuer, which chain_staleness accepts.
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

// Wall-clock time, since it is compared with confirmation times kept in the store and with dates
// in checkpoints; a steady clock's readings mean nothing across restarts or hosts.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nullopt means the chain is fresh. A break is reported first, whatever the age of the checkpoint,
// because a recent checkpoint does not mend it; a missing chain and one without a checkpoint time
// are treated alike.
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
    // The two directions have different bounds: a checkpoint may be as old as the feed's
    // max_staleness, but dated ahead only by the clock skew that request verification allows. A
    // generous staleness limit therefore does not admit checkpoints dated far in the future.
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
    // Reasons that hold for everyone come first; only a chained feed goes on to be judged by
    // issuer.
    if (auto all = every_grant(feed, state, now)) return all;
    if (feed.publish_only || !state.chained) return std::nullopt;
    if (issuer) {
        const std::string did = issuer->to_did();
        const auto trust =
            std::find_if(trusted.begin(), trusted.end(), [&](const TrustedIssuer& t) { return t.identity == did; });
        // An untrusted issuer is itself a reason. Its chain is not followed, so its revocations
        // could be missing without any sign of it here.
        if (trust == trusted.end()) {
            return issuer_prefix(feed, {}, did) +
                   "not a trusted issuer of this store, and only trusted issuers' chains are followed";
        }
        return issuer_reason(feed, state, now, trust->label, did);
    }
    // With no issuer given, the first trusted issuer with a reason decides, so one stale chain is
    // enough. A chained feed with no trusted issuers yields no reason at this point.
    for (const auto& trust : trusted) {
        if (auto why = issuer_reason(feed, state, now, trust.label, trust.identity)) return why;
    }
    return std::nullopt;
}

// Without a list of trusted issuers, this form goes by the chains recorded in the state. An issuer
// that has no chain there yet is not reported, whereas the form above reports a trusted one as
// having no checkpoint.
std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now) {
    if (auto all = every_grant(feed, state, now)) return all;
    if (feed.publish_only || !state.chained) return std::nullopt;
    for (const auto& chain : state.chains) {
        if (auto why = issuer_reason(feed, state, now, {}, chain.issuer)) return why;
    }
    return std::nullopt;
}

namespace {

// The feeds read here, each with its state: the first reason `ask` gives.
template <typename Ask>
std::optional<std::string> first_reason(const identity::IdentityStore& store, bool with_trust, const Ask& ask) {
    // A store without "feeds/" costs one failed look-up here.
    auto feeds = list_feeds(store);
    // Failing to read the feeds, a state or the trusted issuers is itself a reason: what cannot be
    // confirmed must not pass for fresh, as nullopt would.
    if (!feeds) return "revocations from the store's feeds cannot be confirmed: " + feeds.error().message();
    std::optional<std::vector<TrustedIssuer>> trusted;
    for (const auto& feed : *feeds) {
        if (feed.publish_only) continue;  // never read here: nothing to confirm
        auto state = load_state(store, feed.name);
        if (!state) {
            return "revocations from feed " + feed.name + " cannot be confirmed: " + state.error().message();
        }
        // The trusted issuers are read at the first chained feed and reused for the later ones; a
        // store with only unchained feeds never pays for the look-up.
        if (with_trust && state->chained && !trusted) {
            auto list = list_trusted_issuers(store);
            if (!list) {
                return "revocations from feed " + feed.name + " cannot be confirmed: " + list.error().message();
            }
            trusted = std::move(*list);
        }
        // `ask` gets an empty list when none was loaded. That is harmless for an unchained feed,
        // which is judged without it, and the every-grant check ignores the list.
        if (auto stale = ask(feed, *state, trusted ? *trusted : std::vector<TrustedIssuer>{})) return stale;
    }
    return std::nullopt;
}

}  // namespace

// Passing the issuer limits the answer on chained feeds to that issuer's chain; with nullopt, a
// stale chain of any trusted issuer gives a reason.
std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now,
                                     const std::optional<identity::IdentityId>& issuer) {
    return first_reason(store, true,
                        [&](const FeedConfig& feed, const FeedState& state, const std::vector<TrustedIssuer>& trusted) {
                            return feed_staleness(feed, state, now, trusted, issuer);
                        });
}

std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now) {
    return staleness(store, now, std::nullopt);
}

std::optional<std::string> staleness(const identity::IdentityStore& store) { return staleness(store, now_ms()); }

// A narrower question than staleness: only what denies grants whoever issued them. One issuer's
// stale or broken chain gives no reason here, so nullopt does not mean that a particular grant may
// be honoured.
std::optional<std::string> staleness_of_every_grant(const identity::IdentityStore& store, std::int64_t now) {
    return first_reason(store, false,
                        [&](const FeedConfig& feed, const FeedState& state, const std::vector<TrustedIssuer>&) {
                            return every_grant(feed, state, now);
                        });
}

}  // namespace quorix::feed
