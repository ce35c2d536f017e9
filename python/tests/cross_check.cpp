// Reads a store written by another program (the Python package's tests) the
// way a C++ caller would, and reports what it finds as one JSON object:
//
//   quorix_python_cross_check STORE DELEGATE ISSUER PERMISSION PROJECT
//
// The active grant of DELEGATE, whether it verifies against ISSUER's key,
// whether its scope covers PERMISSION on PROJECT, and whether the file in
// the store is byte for byte the storage text of the admitted document.
// Exit status 0 when an active grant was found, 1 when none, 2 on a failure.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/store.hpp"

namespace id = quorix::identity;
namespace qc = quorix::canonical;
using quorix::Json;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: quorix_python_cross_check STORE DELEGATE ISSUER PERMISSION PROJECT\n";
        return 2;
    }
    auto store = id::IdentityStore::open(argv[1]);
    if (!store) {
        std::cerr << store.error().message() << '\n';
        return 2;
    }
    auto delegate = store->load_by_name(argv[2]);
    auto issuer = store->load_by_name(argv[3]);
    auto permission = id::permission_from_string(argv[4]);
    if (!delegate || !issuer || !permission) {
        std::cerr << "unknown delegate, issuer or permission\n";
        return 2;
    }
    auto active = qc::active_for_delegate(*store, *delegate);
    if (!active) {
        std::cout << Json{{"active", false}}.dump() << '\n';
        return 1;
    }
    std::ifstream in(store->delegation_path(active->stored_id), std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto text = qc::encode_for_storage(active->document);
    const auto& scope = active->delegation.scope;
    Json out = {
        {"active", true},
        {"stored_id", active->stored_id},
        {"urn", active->delegation.id.to_urn()},
        {"verified_by_issuer", qc::verify(active->document, issuer->public_key).has_value()},
        {"allowed", scope.has_permission(*permission) && scope.allows_project(argv[5])},
        {"storage_text_matches", text.has_value() && *text == file},
    };
    std::cout << out.dump() << '\n';
    return 0;
}
