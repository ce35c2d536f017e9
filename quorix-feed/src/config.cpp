// The feeds a store follows and what their follower last confirmed:
// "feeds/NAME.feed.toml" and "feeds/NAME.state.toml".

#include "quorix/feed/config.hpp"

#include <filesystem>
#include <limits>
#include <system_error>
#include <string>
#include <utility>

#include "quorix/feed/engine.hpp"
#include "chain_history.hpp"
#include "records_internal.hpp"

namespace quorix::feed {

using namespace detail;

namespace {

constexpr std::size_t kMaxFeedName = 64;

std::string feed_file(std::string_view name) { return std::string(name) + std::string(kFeedSuffix); }
std::string state_file(std::string_view name) { return std::string(name) + std::string(kStateSuffix); }

std::string feed_record_text(const FeedConfig& config) {
    std::string out;
    out += "url = " + toml_string(config.url) + "\n";
    out += "max_staleness_seconds = " + std::to_string(config.max_staleness.count()) + "\n";
    if (config.publish_only) out += "publish_only = true\n";
    return out;
}

FeedResult<FeedConfig> read_feed_record(const identity::IdentityStore& store, std::string_view name,
                                        const toml::table& table) {
    RecordReader reader(table, record_path(store, feed_file(name)));
    FeedConfig config;
    config.name = std::string(name);
    auto url = reader.string("url");
    if (!url) return std::unexpected(std::move(url.error()));
    if (!*url) return std::unexpected(reader.fault("url", "is missing"));
    config.url = std::move(**url);
    auto staleness = reader.integer("max_staleness_seconds");
    if (!staleness) return std::unexpected(std::move(staleness.error()));
    if (*staleness) {
        if (**staleness < 1) return std::unexpected(reader.fault("max_staleness_seconds", "is below 1"));
        config.max_staleness = std::chrono::seconds(**staleness);
    }
    auto publish_only = reader.boolean("publish_only");
    if (!publish_only) return std::unexpected(std::move(publish_only.error()));
    config.publish_only = publish_only->value_or(false);
    if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
    return config;
}

std::string state_record_text(const FeedState& state) {
    std::string out;
    out += "feed_id = " + toml_string(state.feed_id) + "\n";
    out += "cursor = " + std::to_string(state.cursor) + "\n";
    if (state.body_sha256) out += "body_sha256 = " + toml_string(*state.body_sha256) + "\n";
    if (state.confirmed_at_ms) out += "confirmed_at_ms = " + std::to_string(*state.confirmed_at_ms) + "\n";
    if (state.reconciled_at_ms) out += "reconciled_at_ms = " + std::to_string(*state.reconciled_at_ms) + "\n";
    // TOML integers are signed 64-bit: a count past that is kept at the top.
    const auto refused = std::min<std::uint64_t>(state.refused, std::numeric_limits<std::int64_t>::max());
    out += "refused = " + std::to_string(refused) + "\n";
    if (!state.unkept.empty()) out += "unkept = " + toml_string(state.unkept) + "\n";
    if (state.chained) out += "chained = true\n";
    for (const auto& chain : state.chains) {
        out += "\n[[chain]]\n";
        out += "issuer = " + toml_string(chain.issuer) + "\n";
        out += "applied = " + std::to_string(chain.applied) + "\n";
        if (!chain.applied_hash.empty()) out += "applied_hash = " + toml_string(chain.applied_hash) + "\n";
        out += "after_row = " + std::to_string(chain.after_row) + "\n";
        out += "checkpoint_seq = " + std::to_string(chain.checkpoint_seq) + "\n";
        if (chain.checkpoint_time_ms) {
            out += "checkpoint_time_ms = " + std::to_string(*chain.checkpoint_time_ms) + "\n";
        }
        if (!chain.checkpoint_signer.empty()) {
            out += "checkpoint_signer = " + toml_string(chain.checkpoint_signer) + "\n";
        }
        out += "checkpoint_row = " + std::to_string(chain.checkpoint_row) + "\n";
        if (!chain.broken.empty()) out += "broken = " + toml_string(chain.broken) + "\n";
        if (chain.contradicted) out += "contradicted = true\n";
    }
    return out;
}

bool is_entry_hash(std::string_view text) {
    constexpr std::string_view kPrefix = "blake3:";
    return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
           text.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One [[chain]] table of a state record.
FeedResult<IssuerChain> read_chain(const std::string& file, std::size_t index, const toml::node& node) {
    const std::string where = file + ": [[chain]] #" + std::to_string(index + 1);
    const toml::table* table = node.as_table();
    if (table == nullptr) return feed_fail(FeedError::Kind::Store, where + " is not a table");
    RecordReader reader(*table, where);
    IssuerChain chain;
    auto issuer = reader.string("issuer");
    if (!issuer) return std::unexpected(std::move(issuer.error()));
    if (!*issuer) return std::unexpected(reader.fault("issuer", "is missing"));
    auto id = identity::IdentityId::from_did(**issuer);
    if (!id || id->to_did() != **issuer) return std::unexpected(reader.fault("issuer", "is not a did:quorix"));
    chain.issuer = std::move(**issuer);
    const auto count = [&](std::string_view key, std::int64_t& into) -> FeedResult<void> {
        auto value = reader.integer(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (value->value_or(0) < 0) return std::unexpected(reader.fault(key, "is negative"));
        into = value->value_or(0);
        return {};
    };
    const auto hash = [&](std::string_view key, std::string& into) -> FeedResult<void> {
        auto value = reader.string(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value && !is_entry_hash(**value)) return std::unexpected(reader.fault(key, "is not an entry hash"));
        into = value->value_or(std::string());
        return {};
    };
    for (auto [key, into] : {std::pair<std::string_view, std::int64_t*>{"applied", &chain.applied},
                             {"after_row", &chain.after_row},
                             {"checkpoint_seq", &chain.checkpoint_seq},
                             {"checkpoint_row", &chain.checkpoint_row}}) {
        if (auto read = count(key, *into); !read) return std::unexpected(std::move(read.error()));
    }
    if (auto read = hash("applied_hash", chain.applied_hash); !read) return std::unexpected(std::move(read.error()));
    if ((chain.applied == 0) != chain.applied_hash.empty()) {
        return std::unexpected(reader.fault("applied_hash", "does not go with `applied`"));
    }
    if (chain.checkpoint_seq > chain.applied) {
        return std::unexpected(reader.fault("checkpoint_seq", "is beyond the entries applied"));
    }
    auto time = reader.integer("checkpoint_time_ms");
    if (!time) return std::unexpected(std::move(time.error()));
    chain.checkpoint_time_ms = *time;
    auto signer = reader.string("checkpoint_signer");
    if (!signer) return std::unexpected(std::move(signer.error()));
    if (*signer && !identity::PublicKey::from_did_key(**signer)) {
        return std::unexpected(reader.fault("checkpoint_signer", "is not a did:key"));
    }
    chain.checkpoint_signer = signer->value_or(std::string());
    if (chain.checkpoint_time_ms.has_value() != !chain.checkpoint_signer.empty()) {
        return std::unexpected(reader.fault("checkpoint_signer", "does not go with `checkpoint_time_ms`"));
    }
    auto broken = reader.string("broken");
    if (!broken) return std::unexpected(std::move(broken.error()));
    chain.broken = broken->value_or(std::string());
    auto contradicted = reader.boolean("contradicted");
    if (!contradicted) return std::unexpected(std::move(contradicted.error()));
    chain.contradicted = contradicted->value_or(false);
    if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
    return chain;
}

FeedResult<FeedState> read_state_record(const identity::IdentityStore& store, std::string_view name,
                                        const toml::table& table) {
    RecordReader reader(table, record_path(store, state_file(name)));
    FeedState state;
    auto feed_id = reader.string("feed_id");
    if (!feed_id) return std::unexpected(std::move(feed_id.error()));
    state.feed_id = feed_id->value_or(std::string());
    auto cursor = reader.integer("cursor");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    state.cursor = cursor->value_or(0);
    if (state.cursor < 0) return std::unexpected(reader.fault("cursor", "is negative"));
    auto digest = reader.string("body_sha256");
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest) {
        const bool hex =
            (*digest)->size() == 64 && (*digest)->find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!hex) return std::unexpected(reader.fault("body_sha256", "is not 64 lower-case hex digits"));
        state.body_sha256 = std::move(**digest);
    }
    auto confirmed = reader.integer("confirmed_at_ms");
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    state.confirmed_at_ms = *confirmed;
    auto reconciled = reader.integer("reconciled_at_ms");
    if (!reconciled) return std::unexpected(std::move(reconciled.error()));
    state.reconciled_at_ms = *reconciled;
    auto refused = reader.integer("refused");
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (refused->value_or(0) < 0) return std::unexpected(reader.fault("refused", "is negative"));
    state.refused = static_cast<std::uint64_t>(refused->value_or(0));
    auto unkept = reader.string("unkept");
    if (!unkept) return std::unexpected(std::move(unkept.error()));
    state.unkept = unkept->value_or(std::string());
    auto chained = reader.boolean("chained");
    if (!chained) return std::unexpected(std::move(chained.error()));
    state.chained = chained->value_or(false);
    if (const toml::node* chains = table.get("chain")) {
        reader.skip("chain");
        const toml::array* list = chains->as_array();
        if (list == nullptr) return std::unexpected(reader.fault("chain", "is not a list of [[chain]] tables"));
        const std::string file = record_path(store, state_file(name));
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto chain = read_chain(file, i, *list->get(i));
            if (!chain) return std::unexpected(std::move(chain.error()));
            for (const auto& before : state.chains) {
                if (before.issuer == chain->issuer) {
                    return std::unexpected(reader.fault("chain", "names issuer " + chain->issuer + " twice"));
                }
            }
            state.chains.push_back(std::move(*chain));
        }
    }
    if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
    return state;
}

}  // namespace

FeedResult<void> check_feed_name(std::string_view name) {
    if (name.empty()) return feed_fail(FeedError::Kind::InvalidArgument, "a feed name cannot be empty");
    if (name.size() > kMaxFeedName) {
        return feed_fail(FeedError::Kind::InvalidArgument, "a feed name is at most " + std::to_string(kMaxFeedName) +
                                                               " bytes long, and " + quote(name) + " has " +
                                                               std::to_string(name.size()));
    }
    if (name.front() == '-') {
        return feed_fail(FeedError::Kind::InvalidArgument, "a feed name cannot begin with '-': " + quote(name));
    }
    for (const char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             "a feed name is made of A-Z, a-z, 0-9, '-' and '_' only: " + quote(name));
        }
    }
    return {};
}

FeedResult<void> add_feed(const identity::IdentityStore& store, const FeedConfig& config) {
    if (auto named = check_feed_name(config.name); !named) return named;
    if (auto usable = check_connection_url(config.url); !usable) return usable;
    if (config.max_staleness < std::chrono::seconds(1)) {
        return feed_fail(FeedError::Kind::InvalidArgument, "the max staleness of a feed is at least 1 s");
    }
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto existing = store.read_side_record(kFeedsDir, feed_file(config.name));
    if (!existing) {
        return std::unexpected(
            store_failure("cannot read " + record_path(store, feed_file(config.name)), existing.error()));
    }
    if (*existing) return feed_fail(FeedError::Kind::Exists, "a feed named " + config.name + " is recorded already");
    if (auto written = store.write_side_record(kFeedsDir, feed_file(config.name), feed_record_text(config)); !written) {
        return std::unexpected(
            store_failure("cannot write " + record_path(store, feed_file(config.name)), written.error()));
    }
    return {};
}

FeedResult<void> remove_feed(const identity::IdentityStore& store, std::string_view name) {
    if (auto named = check_feed_name(name); !named) return named;
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto removed = store.remove_side_record(kFeedsDir, feed_file(name));
    if (!removed) {
        return std::unexpected(store_failure("cannot remove " + record_path(store, feed_file(name)), removed.error()));
    }
    if (!*removed) return feed_fail(FeedError::Kind::NotFound, "no feed named " + std::string(name));
    if (auto state = store.remove_side_record(kFeedsDir, state_file(name)); !state) {
        return std::unexpected(store_failure("cannot remove " + record_path(store, state_file(name)), state.error()));
    }
    // The hashes of the chains applied from it go with its state.
    std::error_code ignored;
    std::filesystem::remove_all(chain_history_dir(store, name), ignored);
    return {};
}

FeedResult<std::vector<FeedConfig>> list_feeds(const identity::IdentityStore& store) {
    std::vector<FeedConfig> feeds;
    auto names = store.list_side_records(kFeedsDir);
    if (!names) return std::unexpected(store_failure("cannot list the feed records", names.error()));
    for (const auto& file : *names) {
        if (!file.ends_with(kFeedSuffix)) continue;
        const std::string_view name = std::string_view(file).substr(0, file.size() - kFeedSuffix.size());
        // Files of other names are not records this library wrote.
        if (!check_feed_name(name)) continue;
        auto feed = load_feed(store, name);
        // Gone meanwhile: removed by another process.
        if (!feed && feed.error().is(FeedError::Kind::NotFound)) continue;
        if (!feed) return std::unexpected(std::move(feed.error()));
        feeds.push_back(std::move(*feed));
    }
    return feeds;
}

FeedResult<FeedConfig> load_feed(const identity::IdentityStore& store, std::string_view name) {
    if (auto named = check_feed_name(name); !named) return std::unexpected(std::move(named.error()));
    auto table = read_record(store, feed_file(name));
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) return feed_fail(FeedError::Kind::NotFound, "no feed named " + std::string(name));
    return read_feed_record(store, name, **table);
}

FeedResult<FeedState> load_state(const identity::IdentityStore& store, std::string_view name) {
    if (auto named = check_feed_name(name); !named) return std::unexpected(std::move(named.error()));
    auto table = read_record(store, state_file(name));
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) return FeedState{};
    return read_state_record(store, name, **table);
}

FeedResult<void> save_state(const identity::IdentityStore& store, std::string_view name, const FeedState& state) {
    if (auto named = check_feed_name(name); !named) return named;
    if (auto written = store.write_side_record(kFeedsDir, state_file(name), state_record_text(state)); !written) {
        return std::unexpected(store_failure("cannot write " + record_path(store, state_file(name)), written.error()));
    }
    return {};
}

FeedResult<std::vector<FeedConfig>> select_feeds(const identity::IdentityStore& store,
                                                 const std::optional<std::string>& name) {
    if (!name) return list_feeds(store);
    auto one = load_feed(store, *name);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<FeedConfig>{std::move(*one)};
}

}  // namespace quorix::feed
