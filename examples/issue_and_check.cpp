// Issues a grant from a person to an agent and checks it, using only the
// installed quorix libraries.
//
//   issue_and_check [STORE_DIR]
//
// Without STORE_DIR a temporary store is made and removed afterwards. Exits 0
// when the grant is stored, selected as the agent's active grant, verifies
// against the person's key and answers the scope questions as expected.

#include <quorix/canonical/delegation.hpp>
#include <quorix/canonical/stored_delegation.hpp>
#include <quorix/identity/delegation.hpp>
#include <quorix/identity/identity.hpp>
#include <quorix/identity/keypair.hpp>
#include <quorix/identity/store.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

namespace id = quorix::identity;
namespace qc = quorix::canonical;

namespace {

int fail(const std::string& what) {
    std::cerr << "issue_and_check: " << what << '\n';
    return 1;
}

int run(const std::filesystem::path& root) {
    auto store = id::IdentityStore::open(root);
    if (!store) {
        return fail("open store: " + store.error().message());
    }

    auto alice_keys = id::KeyPair::generate();
    auto alice = id::Identity::builder("alice").public_key(alice_keys.public_key()).build();
    auto agent_keys = id::KeyPair::generate();
    auto agent = id::Identity::builder("build-agent")
                     .public_key(agent_keys.public_key())
                     .identity_type(id::IdentityType::Agent)
                     .build();
    if (!alice || !agent) {
        return fail("build identities");
    }
    if (auto r = store->save_with_secret(*alice, alice_keys.secret()); !r) {
        return fail("save alice: " + r.error().message());
    }
    if (auto r = store->save(*agent); !r) {
        return fail("save agent: " + r.error().message());
    }

    auto scope = id::DelegationScope::builder().permission(id::DelegationPermission::Push).project("acme/*").build();
    auto delegation = id::Delegation::create(*alice, *agent, std::move(scope));
    delegation.expires = delegation.issued + std::chrono::hours(1);

    const quorix::Json certificate = qc::mint(*alice, alice_keys, delegation);
    if (auto v = qc::verify(certificate, alice->public_key); !v) {
        return fail("verify: " + v.error().message());
    }
    auto text = qc::encode_for_storage(certificate);
    if (!text) {
        return fail("encode: " + text.error().message());
    }
    if (auto r = store->save_delegation(delegation.id.to_base32(), *text); !r) {
        return fail("save certificate: " + r.error().message());
    }

    // A fresh look at the store, as a later process would take it.
    auto reopened = id::IdentityStore::open(root);
    if (!reopened) {
        return fail("reopen store: " + reopened.error().message());
    }
    auto delegate = reopened->load_by_name("build-agent");
    if (!delegate) {
        return fail("load agent: " + delegate.error().message());
    }
    auto active = qc::active_for_delegate(*reopened, *delegate);
    if (!active) {
        return fail("no active grant");
    }
    if (active->stored_id != delegation.id.to_base32()) {
        return fail("unexpected active grant " + active->stored_id);
    }
    if (auto v = qc::verify(active->document, alice->public_key); !v) {
        return fail("active grant not issued by alice: " + v.error().message());
    }
    const auto& granted = active->delegation.scope;
    if (!granted.has_permission(id::DelegationPermission::Push) || !granted.allows_project("acme/web") ||
        granted.has_permission(id::DelegationPermission::Admin) || granted.allows_project("other/web")) {
        return fail("the scope does not answer as granted");
    }
    std::cout << "active grant " << active->stored_id << " from " << active->delegation.delegator_name
              << ": push on acme/* allowed\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        return run(argv[1]);
    }
    std::random_device random;
    const auto root = std::filesystem::temp_directory_path() /
                      ("quorix-example-" + std::to_string(random()) + std::to_string(random()));
    const int status = run(root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
