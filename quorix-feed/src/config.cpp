// The feeds a store follows and what their follower last confirmed:
// "feeds/NAME.feed.toml" and "feeds/NAME.state.toml".

#include "quorix/feed/config.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <string>
#include <utility>

#include "quorix/feed/engine.hpp"
#include "chain_history.hpp"
#include "records_internal.hpp"
#include "state_records.hpp"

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
    if (config.require_chains) out += "require_chains = true\n";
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
    auto require_chains = reader.boolean("require_chains");
    if (!require_chains) return std::unexpected(std::move(require_chains.error()));
    config.require_chains = require_chains->value_or(false);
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
    return out;
}

// An issuer's chain record: the members of IssuerChain, and its place
// among the feed's chains.
std::string chain_record_text(const IssuerChain& chain, std::size_t order) {
    std::string out;
    out += "issuer = " + toml_string(chain.issuer) + "\n";
    out += "order = " + std::to_string(order) + "\n";
    out += "applied = " + std::to_string(chain.applied) + "\n";
    if (!chain.applied_hash.empty()) out += "applied_hash = " + toml_string(chain.applied_hash) + "\n";
    out += "after_row = " + std::to_string(chain.after_row) + "\n";
    out += "checkpoint_seq = " + std::to_string(chain.checkpoint_seq) + "\n";
    if (chain.checkpoint_time_ms) out += "checkpoint_time_ms = " + std::to_string(*chain.checkpoint_time_ms) + "\n";
    if (!chain.checkpoint_signer.empty()) out += "checkpoint_signer = " + toml_string(chain.checkpoint_signer) + "\n";
    out += "checkpoint_row = " + std::to_string(chain.checkpoint_row) + "\n";
    if (!chain.broken.empty()) out += "broken = " + toml_string(chain.broken) + "\n";
    if (chain.contradicted) out += "contradicted = true\n";
    return out;
}

bool is_entry_hash(std::string_view text) {
    constexpr std::string_view kPrefix = "blake3:";
    return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
           text.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The members of one issuer's chain, from a [[chain]] table of a state
// record (an earlier form) or an issuer's chain record; `order` is read
// only from the latter.
FeedResult<IssuerChain> read_chain(const std::string& where, const toml::table& table,
                                   std::optional<std::int64_t>* order) {
    RecordReader reader(table, where);
    IssuerChain chain;
    if (order != nullptr) {
        auto place = reader.integer("order");
        if (!place) return std::unexpected(std::move(place.error()));
        if (!*place) return std::unexpected(reader.fault("order", "is missing"));
        if (**place < 0) return std::unexpected(reader.fault("order", "is negative"));
        *order = *place;
    }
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
            const std::string where = file + ": [[chain]] #" + std::to_string(i + 1);
            const toml::table* entry = list->get(i)->as_table();
            if (entry == nullptr) return feed_fail(FeedError::Kind::Store, where + " is not a table");
            auto chain = read_chain(where, *entry, nullptr);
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

constexpr std::string_view kChainsSuffix = ".chains";
constexpr std::string_view kChainRecordSuffix = ".toml";

std::string chain_file_name(const identity::IdentityId& issuer) {
    return issuer.to_base32() + std::string(kChainRecordSuffix);
}

std::string chain_dir_path(const identity::IdentityStore& store, std::string_view name) {
    return (store.side_records_dir(kFeedsDir) / (std::string(name) + std::string(kChainsSuffix))).string();
}

std::string chain_file_path(const identity::IdentityStore& store, std::string_view name,
                            const identity::IdentityId& issuer) {
    return chain_dir_path(store, name) + "/" + chain_file_name(issuer);
}

// The issuer a file of "NAME.chains" is the chain record of, by its name.
std::optional<identity::IdentityId> issuer_of_file(std::string_view file) {
    if (!file.ends_with(kChainRecordSuffix)) return std::nullopt;
    const std::string_view stem = file.substr(0, file.size() - kChainRecordSuffix.size());
    auto id = identity::IdentityId::from_base32(stem);
    if (!id || id->to_base32() != stem) return std::nullopt;
    return *id;
}

std::string printable_did(std::string_view text) {
    return quote(text.substr(0, std::min<std::size_t>(text.size(), 80)));
}

// The chain record of `issuer` and its order; nothing when there is none.
FeedResult<std::optional<std::pair<IssuerChain, std::int64_t>>> read_chain_record(const identity::IdentityStore& store,
                                                                                  std::string_view name,
                                                                                  const identity::IdentityId& issuer) {
    using Read = std::optional<std::pair<IssuerChain, std::int64_t>>;
    const std::string path = chain_file_path(store, name, issuer);
    auto text = store.read_side_record(kFeedsDir, chains_dir_name(name), chain_file_name(issuer));
    if (!text) return std::unexpected(store_failure("cannot read " + path, text.error()));
    if (!*text) return Read{};
    toml::table table;
    try {
        table = toml::parse(**text);
    } catch (const toml::parse_error& e) {
        return feed_fail(FeedError::Kind::Store, path + " is not a TOML record: " + std::string(e.description()));
    } catch (const std::exception& e) {
        return feed_fail(FeedError::Kind::Store, path + " is not a TOML record: " + e.what());
    }
    std::optional<std::int64_t> order;
    auto chain = read_chain(path, table, &order);
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->issuer != issuer.to_did()) {
        return feed_fail(FeedError::Kind::Store, path + ": `issuer` is " + chain->issuer +
                                                     ", and the file is the record of " + issuer.to_did());
    }
    return Read(std::pair{std::move(*chain), order.value_or(0)});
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
    auto loaded = load_state_all(store, name);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!loaded->unreadable.empty()) return std::unexpected(std::move(loaded->unreadable.front().second));
    return std::move(loaded->state);
}

FeedResult<void> save_state(const identity::IdentityStore& store, std::string_view name, const FeedState& state) {
    if (auto named = check_feed_name(name); !named) return named;
    // Every chain written; the records of issuers the state no longer
    // holds removed, so that what is loaded is what was saved.
    std::map<std::string, IssuerChain> written;
    if (auto saved = save_state_changes(store, name, state, written); !saved) return saved;
    const std::string dir = chains_dir_name(name);
    auto files = store.list_side_records(kFeedsDir, dir);
    if (!files) return std::unexpected(store_failure("cannot list " + chain_dir_path(store, name), files.error()));
    for (const auto& file : *files) {
        auto issuer = issuer_of_file(file);
        if (!issuer || written.contains(issuer->to_did())) continue;
        if (auto removed = store.remove_side_record(kFeedsDir, dir, file); !removed) {
            return std::unexpected(
                store_failure("cannot remove " + chain_file_path(store, name, *issuer), removed.error()));
        }
    }
    return {};
}

namespace detail {

std::string chains_dir_name(std::string_view feed) { return std::string(feed) + std::string(kChainsSuffix); }

FeedResult<FeedState> load_state_record(const identity::IdentityStore& store, std::string_view name) {
    if (auto named = check_feed_name(name); !named) return std::unexpected(std::move(named.error()));
    auto table = read_record(store, state_file(name));
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) return FeedState{};
    return read_state_record(store, name, **table);
}

FeedResult<std::optional<IssuerChain>> load_issuer_chain(const identity::IdentityStore& store, std::string_view name,
                                                         const FeedState& record, const identity::IdentityId& issuer) {
    auto read = read_chain_record(store, name, issuer);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) return std::optional<IssuerChain>(std::move((*read)->first));
    const std::string did = issuer.to_did();
    for (const auto& chain : record.chains) {
        if (chain.issuer == did) return std::optional<IssuerChain>(chain);
    }
    return std::optional<IssuerChain>{};
}

FeedResult<LoadedState> load_state_all(const identity::IdentityStore& store, std::string_view name) {
    auto record = load_state_record(store, name);
    if (!record) return std::unexpected(std::move(record.error()));
    LoadedState loaded;
    // The [[chain]] tables of an earlier record come first, in their order,
    // unless their issuer has a record of its own; none of them is written
    // yet.
    std::vector<std::pair<std::int64_t, IssuerChain>> chains;
    std::int64_t place = 0;
    std::vector<std::pair<identity::IdentityId, std::string>> files;
    auto names = store.list_side_records(kFeedsDir, chains_dir_name(name));
    if (!names) return std::unexpected(store_failure("cannot list " + chain_dir_path(store, name), names.error()));
    for (const auto& file : *names) {
        // Files of other names (the histories, say) are not chain records.
        if (auto issuer = issuer_of_file(file)) files.emplace_back(*issuer, issuer->to_did());
    }
    const auto has_file = [&](const std::string& did) {
        return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.second == did; });
    };
    for (auto& chain : record->chains) {
        if (!has_file(chain.issuer)) chains.emplace_back(place++, std::move(chain));
    }
    record->chains.clear();
    for (const auto& [issuer, did] : files) {
        auto read = read_chain_record(store, name, issuer);
        if (!read) {
            loaded.unreadable.emplace_back(did, std::move(read.error()));
            continue;
        }
        if (!*read) continue;  // removed meanwhile
        loaded.written.emplace(did, (*read)->first);
        chains.emplace_back(place + (*read)->second, std::move((*read)->first));
    }
    std::stable_sort(chains.begin(), chains.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    loaded.state = std::move(*record);
    for (auto& [order, chain] : chains) loaded.state.chains.push_back(std::move(chain));
    return loaded;
}

// The order of the writes, and why a crash (or a reader) between any two
// of them never makes a chain look whole when it is not:
//   1. the documents a catch-up applied are flushed, then the hashes of the
//      entries applied (ChainHistory), both by the caller;
//   2. then each issuer's chain record that changed, each replaced
//      atomically;
//   3. then the state record, with the cursor, last.
// An issuer record is therefore never behind the state record: what it
// counts was applied and flushed before it was written. One ahead of the
// cursor (a crash after 2) counts only entries whose documents are in the
// store; the next catch-up reads the rows after the cursor again, and an
// entry there at or below what the record counts is compared with the
// history (a match changes nothing, another one is a fork), so nothing is
// taken as applied that was not. A chain record that is gone, unreadable,
// or counts more than its history holds starts that issuer's chain again
// from entry 1 with its own read of the chain (HostChains), which denies
// its grants until the chain is whole and checkpointed again. A reader of
// freshness reads the state record before the issuer's, and so sees an
// issuer record at least as new as the state, never an older one. The
// state record of the earlier form, with [[chain]] tables, is replaced
// only after every chain it held has a record of its own.
FeedResult<void> save_state_changes(const identity::IdentityStore& store, std::string_view name, const FeedState& state,
                                    std::map<std::string, IssuerChain>& written) {
    if (auto named = check_feed_name(name); !named) return named;
    const std::string dir = chains_dir_name(name);
    for (std::size_t i = 0; i < state.chains.size(); ++i) {
        const IssuerChain& chain = state.chains[i];
        auto issuer = identity::IdentityId::from_did(chain.issuer);
        if (!issuer || issuer->to_did() != chain.issuer) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             "the chain of " + printable_did(chain.issuer) + " names no did:quorix");
        }
        if (auto before = written.find(chain.issuer); before != written.end() && before->second == chain) continue;
        const std::string file = chain_file_name(*issuer);
        if (auto saved = store.write_side_record(kFeedsDir, dir, file, chain_record_text(chain, i)); !saved) {
            return std::unexpected(
                store_failure("cannot write " + chain_file_path(store, name, *issuer), saved.error()));
        }
        written.insert_or_assign(chain.issuer, chain);
    }
    if (auto saved = store.write_side_record(kFeedsDir, state_file(name), state_record_text(state)); !saved) {
        return std::unexpected(store_failure("cannot write " + record_path(store, state_file(name)), saved.error()));
    }
    return {};
}

}  // namespace detail

FeedResult<std::vector<FeedConfig>> select_feeds(const identity::IdentityStore& store,
                                                 const std::optional<std::string>& name) {
    if (!name) return list_feeds(store);
    auto one = load_feed(store, *name);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<FeedConfig>{std::move(*one)};
}

}  // namespace quorix::feed
