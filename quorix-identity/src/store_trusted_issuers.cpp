// The trust list, "feeds/trusted-issuers.toml": its reading and writing.

#include "quorix/identity/trusted_issuers.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <toml++/toml.h>

namespace quorix::identity {

namespace {

// The keys of one table, each read once; a key left unread is an error
// when the reader finishes.
class TableReader {
public:
    TableReader(const toml::table& table, const std::string& file) : table_(table), file_(file) {}

    IdentityError fault(std::string_view key, std::string_view problem) const {
        return IdentityError::serialization(file_ + ": `" + std::string(key) + "` " + std::string(problem));
    }
    IdentityResult<std::optional<std::string>> string(std::string_view key) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::optional<std::string>{};
        read_.emplace_back(key);
        const auto* value = node->as_string();
        if (value == nullptr) return std::unexpected(fault(key, "is not a string"));
        return std::optional<std::string>(value->get());
    }
    // An array of strings; an absent key is an empty array.
    IdentityResult<std::vector<std::string>> strings(std::string_view key) {
        std::vector<std::string> out;
        const toml::node* node = table_.get(key);
        if (node == nullptr) return out;
        read_.emplace_back(key);
        const auto* array = node->as_array();
        if (array == nullptr) return std::unexpected(fault(key, "is not an array of strings"));
        for (const auto& element : *array) {
            const auto* value = element.as_string();
            if (value == nullptr) return std::unexpected(fault(key, "is not an array of strings"));
            out.push_back(value->get());
        }
        return out;
    }
    void skip(std::string_view key) { read_.emplace_back(key); }
    IdentityResult<void> finish() const {
        for (const auto& entry : table_) {
            const std::string_view key = entry.first.str();
            if (std::find(read_.begin(), read_.end(), key) == read_.end()) {
                return std::unexpected(fault(key, "is not a key of this record"));
            }
        }
        return {};
    }

private:
    const toml::table& table_;
    const std::string& file_;
    std::vector<std::string> read_;
};

}  // namespace

std::string trusted_issuers_path(const IdentityStore& store) {
    return (store.side_records_dir(kTrustedIssuersDir) / std::string(kTrustedIssuersFile)).string();
}

IdentityResult<std::vector<TrustedIssuer>> read_trusted_issuers(const IdentityStore& store) {
    auto text = store.read_side_record(kTrustedIssuersDir, kTrustedIssuersFile);
    if (!text) return std::unexpected(std::move(text.error()));
    std::vector<TrustedIssuer> issuers;
    if (!*text) return issuers;
    const std::string file = trusted_issuers_path(store);
    toml::table table;
    try {
        table = toml::parse(**text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(
            IdentityError::serialization(file + " is not a TOML record: " + std::string(e.description())));
    } catch (const std::exception& e) {
        return std::unexpected(IdentityError::serialization(file + " is not a TOML record: " + e.what()));
    }
    TableReader top(table, file);
    if (const toml::node* node = table.get("issuer"); node != nullptr) {
        const toml::array* array = node->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            return std::unexpected(top.fault("issuer", "is not an array of tables"));
        }
        for (const auto& element : *array) {
            TableReader reader(*element.as_table(), file);
            TrustedIssuer issuer;
            for (auto [key, target] : {std::pair{"label", &issuer.label}, std::pair{"did_key", &issuer.did_key},
                                       std::pair{"identity", &issuer.identity}}) {
                auto value = reader.string(key);
                if (!value) return std::unexpected(std::move(value.error()));
                if (!*value) return std::unexpected(reader.fault(key, "is missing from an [[issuer]]"));
                *target = std::move(**value);
            }
            auto signers = reader.strings("checkpoints_by");
            if (!signers) return std::unexpected(std::move(signers.error()));
            // Written as to_did_key writes them, so that a key is compared
            // as the one text it has.
            for (const auto& signer : *signers) {
                auto key = PublicKey::from_did_key(signer);
                if (!key) {
                    return std::unexpected(reader.fault(
                        "checkpoints_by",
                        "holds " + toml_basic_string(signer) + ", not a did:key: " + key.error().message()));
                }
                if (key->to_did_key() != signer) {
                    return std::unexpected(
                        reader.fault("checkpoints_by", "holds " + toml_basic_string(signer) + ", not a did:key text"));
                }
            }
            issuer.checkpoint_signers = std::move(*signers);
            if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
            // The key is what is trusted: one that does not read, or an
            // identity that is not its own, is no entry this library wrote.
            auto key = PublicKey::from_did_key(issuer.did_key);
            if (!key) return std::unexpected(reader.fault("did_key", "is not a did:key: " + key.error().message()));
            if (IdentityId::from_public_key(*key).to_did() != issuer.identity) {
                return std::unexpected(reader.fault("identity", "is not the identity of did_key " + issuer.did_key));
            }
            issuers.push_back(std::move(issuer));
        }
    }
    top.skip("issuer");  // read above, as an array of tables
    if (auto finished = top.finish(); !finished) return std::unexpected(std::move(finished.error()));
    return issuers;
}

IdentityResult<void> write_trusted_issuers(const IdentityStore& store, const std::vector<TrustedIssuer>& issuers) {
    std::string out;
    for (const auto& issuer : issuers) {
        if (!out.empty()) out += '\n';
        out += "[[issuer]]\n";
        out += "label = " + toml_basic_string(issuer.label) + "\n";
        out += "did_key = " + toml_basic_string(issuer.did_key) + "\n";
        out += "identity = " + toml_basic_string(issuer.identity) + "\n";
        if (!issuer.checkpoint_signers.empty()) {
            out += "checkpoints_by = [";
            for (std::size_t i = 0; i < issuer.checkpoint_signers.size(); ++i) {
                if (i > 0) out += ", ";
                out += toml_basic_string(issuer.checkpoint_signers[i]);
            }
            out += "]\n";
        }
    }
    return store.write_side_record(kTrustedIssuersDir, kTrustedIssuersFile, out);
}

IdentityResult<std::optional<std::vector<PublicKey>>> counted_issuers(const IdentityStore& store) {
    auto issuers = read_trusted_issuers(store);
    if (!issuers) return std::unexpected(std::move(issuers.error()));
    if (issuers->empty()) return std::optional<std::vector<PublicKey>>{};
    std::vector<PublicKey> keys;
    for (const auto& issuer : *issuers) {
        auto key = PublicKey::from_did_key(issuer.did_key);  // read_trusted_issuers checked it
        if (!key) return std::unexpected(std::move(key.error()));
        keys.push_back(*key);
    }
    return std::optional<std::vector<PublicKey>>(std::move(keys));
}

}  // namespace quorix::identity
