#include "fixture.hpp"

#include <chrono>

#include "lookup.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/harness/harness.hpp"
#include "quorix/identity/delegation.hpp"

namespace delegation_restart {

namespace harness = quorix::harness;
namespace id = quorix::identity;

Fixture::Fixture(TempDir dir, id::IdentityStore store, id::Identity human, id::KeyPair human_keys, id::Identity agent)
    : dir_(std::move(dir)),
      store_(std::move(store)),
      human_(std::move(human)),
      human_keys_(std::move(human_keys)),
      agent_(std::move(agent)) {}

Fixture Fixture::create() {
    TempDir dir("quorix-scenario-");
    auto store = id::IdentityStore::open(dir.path());
    if (!store) harness::fail(store.error().message());

    auto human_keys = id::KeyPair::generate();
    auto human = id::Identity::create("issuer", human_keys.public_key());

    auto agent = [&] {
        // Only the public key of the agent's key pair is kept.
        auto agent_keys = id::KeyPair::generate();
        auto built = id::Identity::builder("issuer+runner")
                         .identity_type(id::IdentityType::Agent)
                         .public_key(agent_keys.public_key())
                         .delegated_by(human.id)
                         .build();
        if (!built) harness::fail(built.error().message());
        return std::move(*built);
    }();

    if (auto saved = store->save(human); !saved) harness::fail(saved.error().message());
    if (auto saved = store->save(agent); !saved) harness::fail(saved.error().message());

    return Fixture(std::move(dir), std::move(*store), std::move(human), std::move(human_keys), std::move(agent));
}

quorix::Json Fixture::certificate(id::UtcInstant issued, bool expired) const {
    auto scope = id::DelegationScope::builder()
                     .permission(id::DelegationPermission::Record)
                     .project("acme/project")
                     .server(std::string(kStagingServerUrl))
                     .view("review/*")
                     .build();
    auto delegation = id::Delegation::create(human_, agent_, std::move(scope));
    delegation.id = id::DelegationId::from_delegation_data(human_.id, agent_.id, issued);
    delegation.issued = issued;
    const auto day = std::chrono::hours(24);
    delegation.expires = expired ? id::utc_now() - day : id::utc_now() + day;
    return quorix::canonical::mint(human_, human_keys_, delegation);
}

std::string Fixture::save(const quorix::Json& document) const {
    auto verified = quorix::canonical::verify(document, human_.public_key);
    if (!verified) harness::fail(verified.error().message());
    std::string stored_id = verified->id.to_base32();
    auto text = quorix::canonical::encode_for_storage(document);
    if (!text) harness::fail(text.error().message());
    if (auto saved = store_.save_delegation(stored_id, *text); !saved) harness::fail(saved.error().message());
    return stored_id;
}

quorix::Json Fixture::lookup() const { return subprocess_lookup(dir_.path()); }

}  // namespace delegation_restart
