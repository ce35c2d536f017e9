#pragma once

// Chained rows for tests, signed as a person's machine signs them: each
// document carried by the next entry of its issuer's chain on a feed, and
// checkpoints of that chain, by the issuer or by another key.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed_fixture.hpp"
#include "quorix/feed/chain.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/freshness.hpp"

namespace quorix::feed::test {

class ChainWriter {
public:
    ChainWriter(const Party& issuer, std::string feed_id) : issuer_(&issuer), feed_id_(std::move(feed_id)) {}

    // `row` (a certificate_row or revocation_row) carried by the issuer's
    // next entry.
    FeedRow entry(FeedRow row) {
        row = entry_at(std::move(row), sequence() + 1, head(), feed_id_);
        hashes_.push_back(row.entry_hash);
        return row;
    }

    // `row` carried by an entry of any place, on any feed, signed by the
    // issuer: what a fork or a replay looks like. The chain is left as it is.
    FeedRow entry_at(FeedRow row, std::int64_t sequence, const std::string& previous,
                     const std::string& feed_id) const {
        auto hash = document_hash(*row.body);
        EXPECT_TRUE(hash.has_value());
        auto text =
            make_entry(issuer_->identity, issuer_->key_pair, feed_id, sequence, hash.value_or(""), previous, now_ms());
        EXPECT_TRUE(text.has_value()) << text.error().message();
        auto read = read_entry(*text);
        EXPECT_TRUE(read.has_value());
        row.issuer = issuer_->did();
        row.issuer_seq = sequence;
        row.entry = *text;
        row.entry_hash = read ? read->hash : "";
        return row;
    }

    // A checkpoint of the chain as it is now (or of `sequence` with `head`),
    // dated `time_ms`, signed by the issuer or by `signer`.
    FeedRow checkpoint(std::optional<std::int64_t> time_ms = std::nullopt, const Party* signer = nullptr,
                       std::optional<std::int64_t> sequence = std::nullopt,
                       std::optional<std::string> head_hash = std::nullopt) const {
        const Party& by = signer != nullptr ? *signer : *issuer_;
        const std::int64_t seq = sequence.value_or(this->sequence());
        const std::string named = head_hash.value_or(seq == 0 ? "" : hashes_.at(static_cast<std::size_t>(seq - 1)));
        auto text =
            make_checkpoint(by.identity, by.key_pair, feed_id_, issuer_->did(), seq, named, time_ms.value_or(now_ms()));
        EXPECT_TRUE(text.has_value()) << text.error().message();
        FeedRow row;
        row.kind = "checkpoint";
        row.delegator = issuer_->did();
        row.issuer = issuer_->did();
        row.issuer_seq = seq;
        row.body = text.value_or("");
        row.body_size = static_cast<std::int64_t>(row.body->size());
        return row;
    }

    std::int64_t sequence() const { return static_cast<std::int64_t>(hashes_.size()); }
    std::string head() const { return hashes_.empty() ? "" : hashes_.back(); }
    const std::string& hash_of(std::int64_t seq) const { return hashes_.at(static_cast<std::size_t>(seq - 1)); }

private:
    const Party* issuer_;
    std::string feed_id_;
    std::vector<std::string> hashes_;  // entry hashes by sequence - 1
};

}  // namespace quorix::feed::test
