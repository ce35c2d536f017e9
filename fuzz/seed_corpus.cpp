// Writes the seed corpus of every fuzz target from documents and texts the
// system itself produces: key and identifier texts, timestamps, scopes, the
// store's TOML files, certificates in their storage text, revocations and
// the feed rows that carry them.
//
//   seed_corpus <output directory>
//
// Each target gets a directory <output>/<target> with one file per seed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_keys.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/codec.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace qi = quorix::identity;

using Corpus = std::map<std::string, std::vector<std::string>>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "seed_corpus: %s\n", why.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

qi::Identity identity(const std::string& name, const qi::KeyPair& keys, qi::IdentityType type) {
    auto built = qi::Identity::builder(name)
                     .public_key(keys.public_key())
                     .identity_type(type)
                     .email(name + "@example.com")
                     .description("seed identity " + name)
                     .usage(type == qi::IdentityType::Agent ? qi::IdentityUsage::bot() : qi::IdentityUsage::work())
                     .expires_at(qi::utc_now() + std::chrono::hours(24 * 365))
                     .build();
    if (!built) die("identity: " + built.error().message());
    return *built;
}

void key_texts(Corpus& corpus, const qi::KeyPair& keys, const qi::Identity& who) {
    const std::string did_key = keys.public_key().to_did_key();
    corpus["did_key_fuzz"].push_back(did_key);
    corpus["did_key_fuzz"].push_back(keys.public_key().to_base32());
    corpus["did_fuzz"].push_back(who.id.to_did());
    corpus["did_fuzz"].push_back(who.id.to_base32());
    corpus["base32_fuzz"].push_back(keys.public_key().to_base32());
    corpus["base32_fuzz"].push_back(who.id.to_base32());
    corpus["base58_fuzz"].push_back(did_key.substr(std::string("did:key:z").size()));
}

void scopes(Corpus& corpus) {
    const std::vector<qi::DelegationScope> all = {
        qi::DelegationScope::default_scope(),
        qi::DelegationScope::full(),
        qi::DelegationScope::builder()
            .permission(qi::DelegationPermission::Record)
            .server("https://staging.example.com")
            .project("acme/widgets")
            .view("feature/*")
            .max_changes(25)
            .description("narrow grant")
            .build(),
        qi::DelegationScope::builder()
            .permission(qi::DelegationPermission::Admin)
            .permission(qi::DelegationPermission::Push)
            .workspace("main")
            .project("acme/??*")
            .view("release/main")
            .build(),
    };
    for (const auto& scope : all) {
        corpus["scope_fuzz"].push_back(scope.to_json_text());
        corpus["admit_fuzz"].push_back(scope.to_json_text());
    }
    // The reader's aliases.
    corpus["scope_fuzz"].push_back(
        R"({"permissions":["pull","manage_tags"],"repository_patterns":["a/*"],"stack_patterns":["s"],"view_patterns":["v?"]})");
}

void timestamps(Corpus& corpus) {
    const auto now = qi::utc_now();
    corpus["rfc3339_fuzz"].push_back(qi::format_rfc3339_seconds(now));
    corpus["rfc3339_fuzz"].push_back(qi::format_rfc3339_fraction(now));
    // Signature fields as RFC 9421 and RFC 9530 write them, and as a
    // delegate signs.
    for (
        const char* field : {
            R"(sig-b21=();created=1618884473;keyid="test-key-rsa-pss";nonce="b3k2pp5k7z-50gnwp.yemd")",
            R"(sig-b22=("@authority" "content-digest" "@query-param";name="Pet");created=1618884473;keyid="test-key-rsa-pss";tag="header-example")",
            R"(sig-b26=("date" "@method" "@path" "@authority" "content-type" "content-length");created=1618884473;keyid="test-key-ed25519")",
            "sig-b26=:wqcAqbmYJ2ji2glfAMaRy4gruYYnx2nEFN2HN6jrnDnQCK1u02Gb04v9EDgwUPiu4A0w6vuQv5lIp5WPpBKRCw==:",
            "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:, "
            "sha-512=:WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:",
            R"(quorix=("@method" "@target-uri" "content-digest" "quorix-grant");created=1700000000;expires=1700000060;nonce="bm9uY2U";alg="ed25519";keyid="did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";tag="quorix-grant")",
            "a=?1;b=tok/en:x, c=-12, d",
        }) {
        corpus["signature_fields_fuzz"].push_back(field);
    }
    corpus["rfc3339_fuzz"].push_back("2025-03-04T05:06:07.5+01:30");
    corpus["rfc3339_fuzz"].push_back("1970-01-01t00:00:00.000000001z");
    corpus["rfc3339_fuzz"].push_back("9999-12-31 23:59:60-23:59");
}

// A seed of store_fuzz: the kind of entry (0 a regular file holding the
// text, 1..6 the hostile kinds), the place (0 config.toml, 1 identity.toml,
// 2 secret.key, 3 a certificate, 4 a revocation marker, 5 the delegations
// directory, 6 an identity directory), then the file's bytes.
std::string store_seed(int kind, int place, const std::string& text) {
    return std::string(1, static_cast<char>(kind)) + std::string(1, static_cast<char>(place)) + text;
}

// The files of a real store: config, identities with and without secret
// keys (plain and password-protected).
void store_files(Corpus& corpus, const qi::KeyPair& issuer_keys, const qi::Identity& issuer,
                 const qi::KeyPair& agent_keys, const qi::Identity& agent) {
    std::string pattern = (fs::temp_directory_path() / "quorix-seed-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("temporary directory");
    const fs::path root = pattern;
    {
        auto store = qi::IdentityStore::open(root);
        if (!store) die("store: " + store.error().message());
        if (!store->save_with_secret(issuer, issuer_keys.secret())) die("save issuer");
        if (!store->save_with_secret(agent, agent_keys.secret(), "seed password")) die("save agent");
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".toml") || name == "secret.key") {
                corpus["toml_records_fuzz"].push_back(read_file(entry.path()));
                const int place = name == "config.toml" ? 0 : name == "identity.toml" ? 1 : 2;
                corpus["store_fuzz"].push_back(store_seed(0, place, read_file(entry.path())));
            }
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Certificates in their storage text and revocations as filed, both also in
// canonical text; some signed by the fuzz targets' fixed key so that they
// verify there.
void documents(Corpus& corpus, const qi::KeyPair& issuer_keys, const qi::Identity& issuer, const qi::Identity& agent) {
    namespace qc = quorix::canonical;
    const auto& fixed_keys = quorix::fuzz::fixed_key_pair();
    const auto& fixed = quorix::fuzz::fixed_identity();
    const auto narrow = qi::DelegationScope::builder()
                            .permission(qi::DelegationPermission::Record)
                            .server("https://staging.example.com")
                            .project("acme/widgets")
                            .max_changes(10)
                            .description("seed grant")
                            .build();

    std::vector<quorix::Json> certificates;
    std::vector<quorix::Json> revocations;
    for (const bool fixed_issuer : {false, true}) {
        const qi::Identity& who = fixed_issuer ? fixed : issuer;
        const qi::KeyPair& keys = fixed_issuer ? fixed_keys : issuer_keys;
        qi::Delegation open_ended = qi::Delegation::create(who, agent, narrow);
        open_ended.software_agent = "seed-agent/1.0";
        certificates.push_back(qc::mint(who, keys, open_ended));
        qi::Delegation expiring = qi::Delegation::create(who, agent, qi::DelegationScope::default_scope());
        expiring.expires = expiring.issued - std::chrono::hours(1);
        certificates.push_back(qc::mint(who, keys, expiring));
        revocations.push_back(qc::mint_revocation(who, keys, open_ended.id, std::string("seed reason")));
        revocations.push_back(qc::mint_revocation(who, keys, expiring.id, std::nullopt));
    }
    // Seeds that do not pass would only start the search in the wrong place.
    for (const auto& certificate : certificates) {
        if (!qc::verify_self_contained(certificate)) die("seed certificate does not verify");
    }
    for (const auto& revocation : revocations) {
        if (revocation.value("attributedTo", "") == fixed.id.to_did() &&
            !qc::verify_revocation(revocation, fixed_keys.public_key())) {
            die("seed revocation does not verify");
        }
    }
    // Feed rows: kind, identifier, delegator and delegate, one a line, then
    // the body, as a publisher writes them.
    const auto feed_row = [&](const char* kind, const quorix::Json& certificate, const std::string& body) {
        const auto d = qc::parse(certificate);
        if (!d) die("seed certificate does not parse");
        corpus["feed_row_fuzz"].push_back(std::string(kind) + "\n" + d->id.to_base32() + "\n" + d->delegator + "\n" +
                                          d->delegate + "\n" + body);
    };
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const auto stored = qc::encode_for_storage(certificates[i]);
        if (!stored) die("seed certificate has no storage text");
        feed_row("certificate", certificates[i], *stored);
        feed_row("revocation", certificates[i], qc::canonicalize(revocations[i]));
    }
    for (const auto& certificate : certificates) {
        const auto stored = qc::encode_for_storage(certificate);
        if (!stored) die("seed certificate has no storage text");
        for (const auto& text : {*stored, qc::canonicalize(certificate)}) {
            if (!qc::admit_document(text)) die("seed certificate text is not admitted");
            corpus["certificate_fuzz"].push_back(text);
            corpus["admit_fuzz"].push_back(text);
            corpus["store_fuzz"].push_back(store_seed(0, 3, text));
        }
    }
    for (const auto& revocation : revocations) {
        for (const auto& text : {revocation.dump(2), qc::canonicalize(revocation)}) {
            if (!qc::admit_document(text)) die("seed revocation text is not admitted");
            corpus["revocation_fuzz"].push_back(text);
            corpus["admit_fuzz"].push_back(text);
            corpus["store_fuzz"].push_back(store_seed(0, 4, text));
        }
    }
    for (int kind = 1; kind < 7; ++kind) {
        for (int place = 0; place < 7; ++place) corpus["store_fuzz"].push_back(store_seed(kind, place, ""));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: seed_corpus <output directory>");
    const fs::path out = argv[1];

    Corpus corpus;
    const qi::KeyPair issuer_keys = qi::KeyPair::generate();
    const qi::KeyPair agent_keys = qi::KeyPair::generate();
    const qi::Identity issuer = identity("issuer", issuer_keys, qi::IdentityType::User);
    const qi::Identity agent = identity("issuer+runner", agent_keys, qi::IdentityType::Agent);

    key_texts(corpus, issuer_keys, issuer);
    key_texts(corpus, agent_keys, agent);
    scopes(corpus);
    timestamps(corpus);
    store_files(corpus, issuer_keys, issuer, agent_keys, agent);
    documents(corpus, issuer_keys, issuer, agent);

    for (const auto& [target, seeds] : corpus) {
        const fs::path dir = out / target;
        fs::create_directories(dir);
        int n = 0;
        for (const auto& seed : seeds) {
            std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary) << seed;
        }
        std::printf("%s: %d seeds\n", target.c_str(), n);
    }
    return 0;
}
