#include "quorix/identity/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

using quorix::config::ConfigError;
using quorix::identity::IdentityError;
using Kind = IdentityError::Kind;

namespace {

const std::error_code kNotFound = std::make_error_code(std::errc::no_such_file_or_directory);
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);

struct Case {
    IdentityError error;
    Kind kind;
    const char* name;
    std::string message;
};

TEST(IdentityError, EveryVariantDisplaysItsMessage) {
    const std::vector<Case> cases = {
        {IdentityError::key_generation("no entropy"), Kind::KeyGeneration, "KeyGeneration",
         "Failed to generate key pair: no entropy"},
        {IdentityError::invalid_key("Expected 32 bytes, got 0"), Kind::InvalidKey, "InvalidKey",
         "Invalid key format: Expected 32 bytes, got 0"},
        {IdentityError::not_found("issuer"), Kind::NotFound, "NotFound", "Identity not found: issuer"},
        {IdentityError::already_exists("agent"), Kind::AlreadyExists, "AlreadyExists",
         "Identity already exists: agent"},
        {IdentityError::delegation_not_found("ABC"), Kind::DelegationNotFound, "DelegationNotFound",
         "Delegation not found: ABC"},
        {IdentityError::invalid_signature(), Kind::InvalidSignature, "InvalidSignature",
         "Signature verification failed"},
        {IdentityError::signing_error("busy"), Kind::SigningError, "SigningError", "Failed to sign data: busy"},
        {IdentityError::config(ConfigError(ConfigError::NoConfigDir{})), Kind::Config, "Config",
         "Configuration error: Could not determine configuration directory"},
        {IdentityError::serialization("expected '=' at line 2"), Kind::Serialization, "Serialization",
         "Serialization error: expected '=' at line 2"},
        {IdentityError::io(kNotFound), Kind::Io, "Io", "IO error: " + kNotFound.message()},
        {IdentityError::verification_failed("signature error: Verification equation was not satisfied"),
         Kind::VerificationFailed, "VerificationFailed",
         "Verification failed: signature error: Verification equation was not satisfied"},
        {IdentityError::invalid_base32(), Kind::InvalidBase32, "InvalidBase32", "Invalid base32 encoding"},
        {IdentityError::password_required(), Kind::PasswordRequired, "PasswordRequired",
         "Password required for encrypted key"},
        {IdentityError::invalid_password(), Kind::InvalidPassword, "InvalidPassword", "Invalid password"},
        {IdentityError::invalid_name("an identity needs a non-empty name"), Kind::InvalidName, "InvalidName",
         "Invalid name: an identity needs a non-empty name"},
        {IdentityError::confusable_name("'a1ice' can be confused with the identity 'alice'"), Kind::ConfusableName,
         "ConfusableName", "Confusable name: 'a1ice' can be confused with the identity 'alice'"},
        {IdentityError::no_secret_key("bob"), Kind::NoSecretKey, "NoSecretKey",
         "bob has no secret key here (public record only)"},
        {IdentityError::not_found("bobb", {"bob"}), Kind::NotFound, "NotFound",
         "Identity not found: bobb; did you mean 'bob'?"},
        {IdentityError::not_found("al", {"a1", "ab", "el"}), Kind::NotFound, "NotFound",
         "Identity not found: al; did you mean 'a1', 'ab' or 'el'?"},
    };
    ASSERT_EQ(cases.size(), 19u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_TRUE(c.error.is(c.kind));
        EXPECT_STREQ(quorix::identity::kind_name(c.error.kind()), c.name);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(IdentityError, IoKeepsTheSystemError) {
    const IdentityError e = IdentityError::io(kDenied);
    EXPECT_EQ(e.io_error(), kDenied);
    EXPECT_EQ(e.message(), "IO error: " + kDenied.message());
    EXPECT_FALSE(kDenied.message().empty());
    EXPECT_NE(e, IdentityError::io(kNotFound));
    EXPECT_EQ(e, IdentityError::io(kDenied));
}

TEST(IdentityError, CarriedTextAndEquality) {
    EXPECT_EQ(IdentityError::not_found("issuer").text(), "issuer");
    EXPECT_EQ(IdentityError::delegation_not_found("ID").text(), "ID");
    EXPECT_TRUE(IdentityError::invalid_signature().text().empty());
    EXPECT_EQ(IdentityError::not_found("a"), IdentityError::not_found("a"));
    EXPECT_NE(IdentityError::not_found("a"), IdentityError::not_found("b"));
    EXPECT_NE(IdentityError::not_found("a"), IdentityError::already_exists("a"));
}

TEST(ConfigError, EveryVariantDisplaysItsMessage) {
    const std::filesystem::path path = "/etc/quorix/config.toml";
    struct ConfigCase {
        ConfigError error;
        std::string message;
    };
    const std::vector<ConfigCase> cases = {
        {ConfigError(ConfigError::ReadError{path, kDenied}),
         "Failed to read configuration file: /etc/quorix/config.toml"},
        {ConfigError(ConfigError::ParseError{"unexpected character at line 3"}),
         "Failed to parse configuration: unexpected character at line 3"},
        {ConfigError(ConfigError::SerializeError{"unsupported value"}),
         "Failed to serialize configuration: unsupported value"},
        {ConfigError(ConfigError::WriteError{path, kNotFound}),
         "Failed to write configuration file: /etc/quorix/config.toml"},
        {ConfigError(ConfigError::NoConfigDir{}), "Could not determine configuration directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        const IdentityError wrapped = IdentityError::config(c.error);
        EXPECT_EQ(wrapped.kind(), Kind::Config);
        ASSERT_TRUE(wrapped.config_error().has_value());
        EXPECT_EQ(*wrapped.config_error(), c.error);
        EXPECT_EQ(wrapped.message(), "Configuration error: " + c.message);
    }
}

TEST(ConfigError, ReadErrorShowsOnlyThePath) {
    for (const std::error_code& source : {kDenied, kNotFound}) {
        const ConfigError e(ConfigError::ReadError{"/tmp/x.toml", source});
        EXPECT_EQ(e.message(), "Failed to read configuration file: /tmp/x.toml");
        ASSERT_TRUE(e.is<ConfigError::ReadError>());
        EXPECT_EQ(std::get<ConfigError::ReadError>(e.value()).source, source);
    }
}

}  // namespace
