// Secret keys reach the disk only in "secret.key": no other file of the
// store holds a seed in any usual encoding, and a password-protected
// "secret.key" holds neither the seed nor the password.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;

using quorix_test::TempDir;

using quorix_test::read_file;

std::string hex(std::span<const std::uint8_t> bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

struct Form {
    std::string name;
    std::string text;
};

// The seed as raw bytes and in the encodings a careless writer would use.
std::vector<Form> forms_of(const SecretKey& secret) {
    const auto& seed = secret.as_bytes();
    const std::string base64 = codec::base64_encode(seed);
    std::string base64url = base64;
    std::replace(base64url.begin(), base64url.end(), '+', '-');
    std::replace(base64url.begin(), base64url.end(), '/', '_');
    return {
        {"raw bytes", std::string(seed.begin(), seed.end())},
        {"base64", base64},
        {"unpadded base64", base64.substr(0, base64.find('='))},
        {"base64url", base64url.substr(0, base64url.find('='))},
        {"lower-case hex", hex(seed, false)},
        {"upper-case hex", hex(seed, true)},
        {"base32", codec::base32_encode(seed)},
        {"base58btc", codec::base58_encode(seed)},
    };
}

struct Saved {
    std::string name;
    KeyPair keys = KeyPair::generate();
    enum class Secret { None, Plain, Protected } secret;
};

constexpr std::string_view kPassword = "correct horse battery staple";

TEST(StoreSecrets, SeedsAppearOnlyInUnprotectedSecretKeyFiles) {
    TempDir dir;
    auto store = IdentityStore::open(dir.path());
    ASSERT_TRUE(store);

    std::vector<Saved> saved;
    saved.push_back({"plain", KeyPair::generate(), Saved::Secret::Plain});
    saved.push_back({"protected", KeyPair::generate(), Saved::Secret::Protected});
    saved.push_back({"public-only", KeyPair::generate(), Saved::Secret::None});
    saved.push_back({"resaved", KeyPair::generate(), Saved::Secret::Protected});

    for (const auto& entry : saved) {
        auto identity = Identity::create(entry.name, entry.keys.public_key());
        switch (entry.secret) {
            case Saved::Secret::None: ASSERT_TRUE(store->save(identity)); break;
            case Saved::Secret::Plain: ASSERT_TRUE(store->save_with_secret(identity, entry.keys.secret())); break;
            case Saved::Secret::Protected:
                ASSERT_TRUE(store->save_with_secret(identity, entry.keys.secret(), kPassword));
                break;
        }
    }
    // A key first saved in the clear and then replaced by its protected form
    // must not survive anywhere, not even in a leftover temporary file.
    {
        const Saved& resaved = saved.back();
        const Identity holder = Identity::create(resaved.name, resaved.keys.public_key());
        ASSERT_TRUE(store->save_secret_key(holder, resaved.keys.secret()));
        ASSERT_TRUE(store->save_secret_key(holder, resaved.keys.secret(), kPassword));
    }
    ASSERT_TRUE(store->save_delegation("CERT", "{\"a\": 1}"));
    ASSERT_TRUE(store->save_revocation("CERT", "{\"b\": 2}"));

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_GE(files.size(), 1u + 4u + 3u + 2u);

    for (const auto& entry : saved) {
        const auto identity = Identity::create(entry.name, entry.keys.public_key());
        const fs::path own_secret = store->identity_dir(identity) / "secret.key";
        ASSERT_EQ(fs::exists(own_secret), entry.secret != Saved::Secret::None) << entry.name;

        const std::string base64 = codec::base64_encode(entry.keys.secret().as_bytes());
        for (const auto& form : forms_of(entry.keys.secret())) {
            for (const auto& file : files) {
                const std::string content = read_file(file);
                const bool found = content.find(form.text) != std::string::npos;
                // The unprotected file holds the base64 form, and with it
                // every form that happens to be part of that text (base64url
                // of a seed whose base64 has no "+" or "/").
                const bool allowed = file == own_secret && entry.secret == Saved::Secret::Plain &&
                                     base64.find(form.text) != std::string::npos;
                EXPECT_TRUE(!found || allowed) << entry.name << "'s seed as " << form.name << " in " << file;
            }
        }
        if (entry.secret == Saved::Secret::Plain) {
            // The unprotected form really is there, so the search above can
            // find what it looks for.
            EXPECT_NE(read_file(own_secret).find(base64), std::string::npos);
        }
        if (entry.secret == Saved::Secret::Protected) {
            const std::string content = read_file(own_secret);
            EXPECT_EQ(content.find(kPassword), std::string::npos) << "password in " << own_secret;
            // The protected file does hold the key: the password opens it.
            auto loaded = store->load_secret_key(identity, kPassword);
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->as_bytes(), entry.keys.secret().as_bytes());
        }
    }
    for (const auto& file : files) {
        EXPECT_EQ(read_file(file).find(kPassword), std::string::npos) << "password in " << file;
    }
}

}  // namespace
