#include "toml_records.hpp"

#include <openssl/crypto.h>

#include <limits>
#include <optional>
#include <utility>

#include <toml++/toml.h>

#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "utf8.hpp"

namespace quorix::identity::detail {

namespace {

// The most bytes the basic string of `length` bytes of text takes: quotes,
// and six ("\u00XX") for each byte.
std::size_t basic_string_bound(std::size_t length) { return 2 + 6 * length; }

// Appends the basic string of `text` to `out`, without a copy of the text
// anywhere else (it may be a secret).
void append_basic_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);  // printable ASCII or raw UTF-8
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_basic_string(out, text);
    return out;
}

}  // namespace quorix::identity::detail

namespace quorix::identity {

std::string toml_basic_string(std::string_view text) { return detail::toml_basic_string(text); }

}  // namespace quorix::identity

namespace quorix::identity::detail {

std::string toml_key(std::string_view key) {
    bool bare = !key.empty();
    for (const char ch : key) {
        const bool ok =
            (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) {
            bare = false;
            break;
        }
    }
    return bare ? std::string(key) : toml_basic_string(key);
}

namespace {

// Collects "key = value" lines; the first failure (a text that is not UTF-8)
// sticks and is reported by finish().
class Emitter {
public:
    void string(std::string_view key, std::string_view value) {
        if (!is_valid_utf8(key) || !is_valid_utf8(value)) {
            if (!error_) error_ = "invalid UTF-8 in the value of key " + std::string(is_valid_utf8(key) ? key : "?");
            return;
        }
        out_ += toml_key(key);
        out_ += " = ";
        append_basic_string(out_, value);
        out_ += '\n';
    }
    void optional_string(std::string_view key, const std::optional<std::string>& value) {
        if (value) string(key, *value);
    }
    void boolean(std::string_view key, bool value) {
        out_ += toml_key(key);
        out_ += value ? " = true\n" : " = false\n";
    }
    void integer(std::string_view key, std::uint64_t value) {
        out_ += toml_key(key);
        out_ += " = ";
        out_ += std::to_string(value);
        out_ += '\n';
    }
    void instant(std::string_view key, UtcInstant value) { string(key, format_rfc3339_fraction(value)); }
    void optional_instant(std::string_view key, const std::optional<UtcInstant>& value) {
        if (value) instant(key, *value);
    }
    // Room for `bytes` more, so that appending never moves the text (and
    // leaves no copy of it behind in freed memory).
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
    void table(std::string_view name) {
        if (!out_.empty()) out_ += '\n';
        out_ += '[';
        out_ += toml_key(name);
        out_ += "]\n";
    }

    IdentityResult<std::string> finish() && {
        if (error_) {
            OPENSSL_cleanse(out_.data(), out_.size());
            return std::unexpected(IdentityError::serialization(*error_));
        }
        return std::move(out_);
    }

private:
    std::string out_;
    std::optional<std::string> error_;
};

IdentityError missing(std::string_view key) {
    return IdentityError::serialization("missing field `" + std::string(key) + "`");
}

IdentityError wrong_type(std::string_view key, std::string_view expected) {
    return IdentityError::serialization("invalid type for `" + std::string(key) + "`: expected " +
                                        std::string(expected));
}

IdentityResult<toml::table> parse_text(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(IdentityError::serialization(std::string(e.description())));
    } catch (const std::exception& e) {
        return std::unexpected(IdentityError::serialization(e.what()));
    }
}

IdentityResult<std::optional<std::string>> opt_string(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    const auto* value = node->as_string();
    if (value == nullptr) return std::unexpected(wrong_type(key, "a string"));
    return std::optional<std::string>(value->get());
}

IdentityResult<std::string> req_string(const toml::table& table, std::string_view key) {
    auto value = opt_string(table, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(missing(key));
    return std::move(**value);
}

IdentityResult<std::string> string_or_empty(const toml::table& table, std::string_view key) {
    auto value = opt_string(table, key);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or(std::string());
}

IdentityResult<bool> bool_or_false(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    const auto* value = node->as_boolean();
    if (value == nullptr) return std::unexpected(wrong_type(key, "a boolean"));
    return value->get();
}

IdentityResult<std::optional<UtcInstant>> opt_instant(const toml::table& table, std::string_view key) {
    auto text = opt_string(table, key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<UtcInstant>{};
    auto instant = parse_rfc3339(**text);
    if (!instant) {
        return std::unexpected(IdentityError::serialization("invalid timestamp for `" + std::string(key) +
                                                            "`: " + instant.error().text()));
    }
    return std::optional<UtcInstant>(*instant);
}

IdentityResult<IdentityMetadata> read_metadata(const toml::table& table) {
    IdentityMetadata meta = IdentityMetadata::create();
    auto created = opt_instant(table, "created_at");
    if (!created) return std::unexpected(std::move(created.error()));
    if (!*created) return std::unexpected(missing("created_at"));
    meta.created_at = **created;
    auto modified = opt_instant(table, "modified_at");
    if (!modified) return std::unexpected(std::move(modified.error()));
    meta.modified_at = *modified;
    auto expires = opt_instant(table, "expires_at");
    if (!expires) return std::unexpected(std::move(expires.error()));
    meta.expires_at = *expires;
    auto description = opt_string(table, "description");
    if (!description) return std::unexpected(std::move(description.error()));
    meta.description = std::move(*description);
    auto url = opt_string(table, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    meta.url = std::move(*url);
    auto is_default = bool_or_false(table, "is_default");
    if (!is_default) return std::unexpected(std::move(is_default.error()));
    meta.is_default = *is_default;
    return meta;
}

}  // namespace

IdentityResult<std::string> write_config(const StoreConfig& config) {
    Emitter e;
    e.optional_string("default_identity", config.default_identity);
    e.integer("version", config.version);
    e.table("default_by_usage");
    for (const auto& [key, value] : config.default_by_usage) e.string(key, value);
    return std::move(e).finish();
}

IdentityResult<std::string> write_identity(const StoredIdentity& r) {
    Emitter e;
    e.string("id", r.id);
    e.string("name", r.name);
    e.optional_string("email", r.email);
    e.string("public_key", r.public_key);
    e.string("identity_type", r.identity_type);
    e.string("usage", r.usage);
    e.optional_string("delegated_by", r.delegated_by);
    e.boolean("has_secret_key", r.has_secret_key);
    e.table("metadata");
    e.instant("created_at", r.metadata.created_at);
    e.optional_instant("modified_at", r.metadata.modified_at);
    e.optional_instant("expires_at", r.metadata.expires_at);
    e.optional_string("description", r.metadata.description);
    e.optional_string("url", r.metadata.url);
    e.boolean("is_default", r.metadata.is_default);
    return std::move(e).finish();
}

IdentityResult<std::string> write_secret_key(const StoredSecretKey& r) {
    // The text holds the key: it is built in one buffer of its final size.
    std::size_t bound = 0;
    auto room = [&](std::string_view key, std::size_t length) {
        bound += basic_string_bound(key.size()) + 3 + basic_string_bound(length) + 1;
    };
    room("data", r.data.size());
    room("encryption", r.encryption.size());
    if (r.salt) room("salt", r.salt->size());
    if (r.nonce) room("nonce", r.nonce->size());
    Emitter e;
    e.reserve(bound);
    e.string("data", r.data);
    e.string("encryption", r.encryption);
    e.optional_string("salt", r.salt);
    e.optional_string("nonce", r.nonce);
    return std::move(e).finish();
}

IdentityResult<StoreConfig> read_config(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const toml::table& t = *parsed;
    StoreConfig config;
    auto default_identity = opt_string(t, "default_identity");
    if (!default_identity) return std::unexpected(std::move(default_identity.error()));
    config.default_identity = std::move(*default_identity);
    if (const toml::node* node = t.get("default_by_usage")) {
        const toml::table* map = node->as_table();
        if (map == nullptr) return std::unexpected(wrong_type("default_by_usage", "a table"));
        for (const auto& [key, value] : *map) {
            const auto* text_value = value.as_string();
            if (text_value == nullptr) return std::unexpected(wrong_type(key.str(), "a string"));
            config.default_by_usage.emplace(std::string(key.str()), text_value->get());
        }
    }
    config.version = default_version();
    if (const toml::node* node = t.get("version")) {
        const auto* value = node->as_integer();
        if (value == nullptr) return std::unexpected(wrong_type("version", "an unsigned 32-bit integer"));
        const std::int64_t v = value->get();
        if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            return std::unexpected(IdentityError::serialization("invalid value for `version`: " + std::to_string(v) +
                                                                " is not an unsigned 32-bit integer"));
        }
        config.version = static_cast<std::uint32_t>(v);
    }
    return config;
}

IdentityResult<StoredIdentity> read_identity(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const toml::table& t = *parsed;
    StoredIdentity r;
    auto id = req_string(t, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    r.id = std::move(*id);
    auto name = req_string(t, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    r.name = std::move(*name);
    auto email = opt_string(t, "email");
    if (!email) return std::unexpected(std::move(email.error()));
    r.email = std::move(*email);
    auto public_key = req_string(t, "public_key");
    if (!public_key) return std::unexpected(std::move(public_key.error()));
    r.public_key = std::move(*public_key);
    auto identity_type = string_or_empty(t, "identity_type");
    if (!identity_type) return std::unexpected(std::move(identity_type.error()));
    r.identity_type = std::move(*identity_type);
    auto usage = string_or_empty(t, "usage");
    if (!usage) return std::unexpected(std::move(usage.error()));
    r.usage = std::move(*usage);
    if (const toml::node* node = t.get("metadata")) {
        const toml::table* meta = node->as_table();
        if (meta == nullptr) return std::unexpected(wrong_type("metadata", "a table"));
        auto metadata = read_metadata(*meta);
        if (!metadata) return std::unexpected(std::move(metadata.error()));
        r.metadata = std::move(*metadata);
    } else {
        r.metadata = IdentityMetadata::create();
    }
    auto delegated_by = opt_string(t, "delegated_by");
    if (!delegated_by) return std::unexpected(std::move(delegated_by.error()));
    r.delegated_by = std::move(*delegated_by);
    auto has_secret_key = bool_or_false(t, "has_secret_key");
    if (!has_secret_key) return std::unexpected(std::move(has_secret_key.error()));
    r.has_secret_key = *has_secret_key;
    return r;
}

IdentityResult<StoredSecretKey> read_secret_key(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    toml::table& t = *parsed;
    IdentityResult<StoredSecretKey> result{std::in_place};
    if (auto data = req_string(t, "data")) {
        result->data = std::move(*data);
        OPENSSL_cleanse(data->data(), data->size());
    } else {
        result = std::unexpected(std::move(data.error()));
    }
    // The parsed table holds its own copy of the key text: wipe it too.
    if (toml::node* node = t.get("data"); node != nullptr && node->is_string()) {
        std::string& held = node->as_string()->get();
        OPENSSL_cleanse(held.data(), held.size());
    }
    if (!result) return result;
    auto encryption = req_string(t, "encryption");
    if (!encryption) return std::unexpected(std::move(encryption.error()));
    result->encryption = std::move(*encryption);
    auto salt = opt_string(t, "salt");
    if (!salt) return std::unexpected(std::move(salt.error()));
    result->salt = std::move(*salt);
    auto nonce = opt_string(t, "nonce");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    result->nonce = std::move(*nonce);
    return result;
}

}  // namespace quorix::identity::detail
