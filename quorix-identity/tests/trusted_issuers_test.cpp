// The trust list as a file: what is written reads back, checkpoint signers
// included, and a list that is not exactly such a file is an error naming
// it, never a guess.

#include "quorix/identity/trusted_issuers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix::identity;
using quorix_test::open_store;
using quorix_test::TempDir;

TrustedIssuer issuer_of(const PublicKey& key, std::string label) {
    return TrustedIssuer{std::move(label), key.to_did_key(), IdentityId::from_public_key(key).to_did(), {}};
}

class TrustList : public ::testing::Test {
protected:
    TempDir dir_{"quorix-trust-"};
    IdentityStore store_ = open_store(dir_.path());
    KeyPair alice_ = KeyPair::generate();
    KeyPair bob_ = KeyPair::generate();
    KeyPair service_ = KeyPair::generate();
    KeyPair spare_ = KeyPair::generate();
};

TEST_F(TrustList, CheckpointSignersAreWrittenAfterTheIssuerAndReadBack) {
    TrustedIssuer alice = issuer_of(alice_.public_key(), "alice");
    alice.checkpoint_signers = {service_.public_key().to_did_key(), spare_.public_key().to_did_key()};
    const TrustedIssuer bob = issuer_of(bob_.public_key(), "bob");
    ASSERT_TRUE(write_trusted_issuers(store_, {alice, bob}).has_value());

    auto text = store_.read_side_record(kTrustedIssuersDir, kTrustedIssuersFile);
    ASSERT_TRUE(text.has_value() && text->has_value());
    const std::string expected_alice = "[[issuer]]\nlabel = \"alice\"\ndid_key = \"" + alice.did_key +
                                       "\"\nidentity = \"" + alice.identity + "\"\ncheckpoints_by = [\"" +
                                       alice.checkpoint_signers[0] + "\", \"" + alice.checkpoint_signers[1] + "\"]\n";
    // bob names no signer: the key is left out.
    const std::string expected_bob =
        "[[issuer]]\nlabel = \"bob\"\ndid_key = \"" + bob.did_key + "\"\nidentity = \"" + bob.identity + "\"\n";
    EXPECT_EQ(**text, expected_alice + "\n" + expected_bob);

    auto read = read_trusted_issuers(store_);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].checkpoint_signers, alice.checkpoint_signers);
    EXPECT_TRUE((*read)[1].checkpoint_signers.empty());
    EXPECT_EQ((*read)[0].did_key, alice.did_key);

    // A signer is not an issuer whose grants count.
    auto counted = counted_issuers(store_);
    ASSERT_TRUE(counted.has_value() && counted->has_value());
    ASSERT_EQ((*counted)->size(), 2u);
    EXPECT_EQ((**counted)[0], alice_.public_key());
    EXPECT_EQ((**counted)[1], bob_.public_key());
}

TEST_F(TrustList, ACheckpointSignerThatIsNoDidKeyTextIsAnErrorNamingTheFile) {
    const TrustedIssuer alice = issuer_of(alice_.public_key(), "alice");
    const std::string head =
        "[[issuer]]\nlabel = \"alice\"\ndid_key = \"" + alice.did_key + "\"\nidentity = \"" + alice.identity + "\"\n";
    const std::string service = service_.public_key().to_did_key();
    struct Case {
        const char* label;
        std::string line;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a string", "checkpoints_by = \"" + service + "\"\n", "is not an array of strings"},
        {"a number in the array", "checkpoints_by = [\"" + service + "\", 7]\n", "is not an array of strings"},
        {"a table", "[issuer.checkpoints_by]\nkey = \"" + service + "\"\n", "is not an array of strings"},
        {"a did:quorix", "checkpoints_by = [\"" + alice.identity + "\"]\n", "not a did:key"},
        {"a did:key with a fragment", "checkpoints_by = [\"" + service + "#key-1\"]\n", "not a did:key"},
        {"a did:key cut short", "checkpoints_by = [\"" + service.substr(0, 40) + "\"]\n", "not a did:key"},
        {"an empty text", "checkpoints_by = [\"\"]\n", "not a did:key"},
        {"a misspelt key", "checkpoint_by = [\"" + service + "\"]\n", "is not a key of this record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(store_.write_side_record(kTrustedIssuersDir, kTrustedIssuersFile, head + c.line).has_value());
        auto read = read_trusted_issuers(store_);
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().is(IdentityError::Kind::Serialization)) << read.error().message();
        EXPECT_NE(read.error().message().find(trusted_issuers_path(store_)), std::string::npos)
            << read.error().message();
        EXPECT_NE(read.error().message().find(c.says), std::string::npos) << read.error().message();
        EXPECT_FALSE(counted_issuers(store_).has_value());  // a list that does not read counts nobody
    }
    // The same list with a well-formed signer reads.
    ASSERT_TRUE(store_
                    .write_side_record(kTrustedIssuersDir, kTrustedIssuersFile,
                                       head + "checkpoints_by = [\"" + service + "\"]\n")
                    .has_value());
    auto read = read_trusted_issuers(store_);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ((*read)[0].checkpoint_signers, std::vector<std::string>{service});
}

}  // namespace
