// The TOML text of the feed records, and their reading.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "records_internal.hpp"

namespace quorix::feed::detail {

std::string record_path(const identity::IdentityStore& store, std::string_view name) {
    return record_path(store, kFeedsDir, name);
}

std::string record_path(const identity::IdentityStore& store, std::string_view dir, std::string_view name) {
    return (store.side_records_dir(dir) / std::string(name)).string();
}

FeedError store_failure(std::string what, const identity::IdentityError& cause) {
    return FeedError(FeedError::Kind::Store, std::move(what) + ": " + cause.message());
}

std::string quote(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

std::string toml_string(std::string_view text) { return identity::toml_basic_string(text); }

FeedResult<std::optional<toml::table>> read_record(const identity::IdentityStore& store, std::string_view name) {
    return read_record(store, kFeedsDir, name);
}

FeedResult<std::optional<toml::table>> read_record(const identity::IdentityStore& store, std::string_view dir,
                                                   std::string_view name) {
    const std::string path = record_path(store, dir, name);
    auto text = store.read_side_record(dir, name);
    if (!text) return std::unexpected(store_failure("cannot read " + path, text.error()));
    if (!*text) return std::optional<toml::table>{};
    try {
        return std::optional<toml::table>(toml::parse(**text));
    } catch (const toml::parse_error& e) {
        return feed_fail(FeedError::Kind::Store, path + " is not a TOML record: " + std::string(e.description()));
    } catch (const std::exception& e) {
        return feed_fail(FeedError::Kind::Store, path + " is not a TOML record: " + e.what());
    }
}

FeedError RecordReader::fault(std::string_view key, std::string_view problem) const {
    return FeedError(FeedError::Kind::Store, file_ + ": `" + std::string(key) + "` " + std::string(problem));
}

FeedResult<std::optional<std::string>> RecordReader::string(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    read_.emplace_back(key);
    const auto* value = node->as_string();
    if (value == nullptr) return std::unexpected(fault(key, "is not a string"));
    return std::optional<std::string>(value->get());
}

FeedResult<std::optional<std::int64_t>> RecordReader::integer(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::int64_t>{};
    read_.emplace_back(key);
    const auto* value = node->as_integer();
    if (value == nullptr) return std::unexpected(fault(key, "is not an integer"));
    return std::optional<std::int64_t>(value->get());
}

FeedResult<std::optional<bool>> RecordReader::boolean(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<bool>{};
    read_.emplace_back(key);
    const auto* value = node->as_boolean();
    if (value == nullptr) return std::unexpected(fault(key, "is not true or false"));
    return std::optional<bool>(value->get());
}

FeedResult<void> RecordReader::finish() const {
    for (const auto& entry : table_) {
        const std::string_view key = entry.first.str();
        if (std::find(read_.begin(), read_.end(), key) == read_.end()) {
            return std::unexpected(fault(key, "is not a key of this record"));
        }
    }
    return {};
}

}  // namespace quorix::feed::detail
