// identity create, list, show, delete and rename.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/names.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/usage.hpp"
#include "arguments.hpp"
#include "files.hpp"
#include "output.hpp"
#include "passwords.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;

namespace {

// The password that protects a new secret key: from the file, else none
// with --no-password, else asked twice on a terminal (empty for none).
// Without a terminal, an unprotected key is written only on --no-password.
Outcome<std::optional<Password>> new_key_password(const IdentityCreateOptions& options) {
    if (options.password_file) {
        auto password = read_password_file(*options.password_file);
        if (!password) {
            return std::unexpected(password.error());
        }
        return std::optional<Password>(std::move(*password));
    }
    if (options.no_password) {
        return std::optional<Password>();
    }
    if (!interactive()) {
        return fail(kExitUsage, "no terminal to ask for a password that protects the secret key of " + options.name +
                                    ": give --password-file FILE, or --no-password to store it unprotected");
    }
    auto first = prompt_password("Password to protect the secret key of " + options.name + " (empty for none): ");
    if (!first || first->empty()) {
        return std::optional<Password>();
    }
    auto again = prompt_password("Repeat the password: ");
    if (!again || again->view() != first->view()) {
        return fail(kExitUsage, "the two passwords differ");
    }
    return std::optional<Password>(std::move(*first));
}

// A name the identity may take, as the library's rules say; a usage error
// otherwise.
Outcome<void> check_name_text(const std::string& name) {
    if (auto usable = id::check_identity_name(name); !usable) {
        return fail(kExitUsage, usable.error().text());
    }
    return {};
}

void print_identity(const Output& out, const id::Identity& who) {
    out.line("name:          " + who.name);
    out.line("did:           " + who.id.to_did());
    out.line("type:          " + identity_type_text(who.identity_type));
    out.line("usage:         " + who.usage.to_string());
    if (who.email) {
        out.line("email:         " + *who.email);
    }
    out.line("public key:    " + who.public_key.to_did_key());
    if (who.delegated_by) {
        out.line("delegated by:  " + who.delegated_by->to_did());
    }
    out.line("created:       " + id::format_rfc3339_fraction(who.metadata.created_at));
}

}  // namespace

int identity_create(const GlobalOptions& global, const IdentityCreateOptions& options) {
    const Output out(global.json);
    if (auto usable = check_name_text(options.name); !usable) {
        return out.failure(usable.error());
    }
    if (!options.password_file && !options.no_password && !interactive()) {
        return out.failure({kExitUsage, "no terminal to ask for a password that protects the secret key of " +
                                            options.name +
                                            ": give --password-file FILE, or --no-password to store it unprotected"});
    }
    auto store = open_store(global.store, creating_store(global.create));
    if (!store) {
        return out.failure(store.error());
    }
    if (auto existing = store->load_by_name(options.name); existing) {
        return out.failure(
            {kExitStore, "identity " + options.name + " already exists (" + existing->id.to_did() + ")"});
    } else if (!existing.error().is(id::IdentityError::Kind::NotFound)) {
        return out.failure({kExitStore, describe(existing.error())});
    }
    // Refused now rather than after the password is asked for; creation
    // checks again.
    if (auto usable = store->check_new_name(options.name, name_check(options.allow_confusable)); !usable) {
        if (auto refused = name_refusal(usable.error(), "create")) {
            return out.failure(*refused);
        }
        return out.failure({kExitStore, describe(usable.error())});
    }

    std::optional<id::IdentityId> delegated_by;
    if (options.delegated_by) {
        auto parent = load_identity(*store, *options.delegated_by);
        if (!parent) {
            return out.failure(parent.error());
        }
        delegated_by = parent->id;
    }
    auto password = new_key_password(options);
    if (!password) {
        return out.failure(password.error());
    }

    mark_not_dumpable();
    auto pair = id::KeyPair::generate();
    id::IdentityBuilder builder = id::Identity::builder(options.name);
    std::move(builder).public_key(pair.public_key());
    // delegated_by sets the type Delegated; an agent keeps the type Agent.
    if (delegated_by) {
        std::move(builder).delegated_by(*delegated_by);
    }
    if (options.agent) {
        std::move(builder).identity_type(id::IdentityType::Agent);
    }
    if (options.email) {
        std::move(builder).email(*options.email);
    }
    if (options.usage) {
        std::move(builder).usage(id::IdentityUsage::parse(*options.usage));
    }
    auto who = std::move(builder).build();
    if (!who) {
        return out.failure({kExitStore, describe(who.error())});
    }
    std::optional<std::string_view> secret_password;
    if (*password) {
        secret_password = (*password)->view();
    }
    auto saved = under_store_lock(*store, global.wait, [&](const id::IdentityStore& s) {
        return s.create_identity(*who, pair.secret(), secret_password, name_check(options.allow_confusable));
    });
    if (!saved) {
        if (auto refused = name_refusal(saved.error(), "create")) {
            return out.failure(*refused);
        }
        if (saved.error().is(id::IdentityError::Kind::AlreadyExists)) {
            return out.failure({kExitStore, "identity " + options.name + " already exists"});
        }
        return out.failure({kExitStore, "cannot save identity " + options.name + ": " + describe(saved.error())});
    }

    Json result = identity_json(*who);
    result["protected"] = secret_password.has_value();
    out.object(result);
    out.line(who->id.to_did());
    return kExitOk;
}

int identity_list(const GlobalOptions& global) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto all = store->list_identities();
    if (!all) {
        return out.failure({kExitStore, describe(all.error())});
    }
    Json list = Json::array();
    for (const auto& who : *all) {
        list.push_back(identity_json(who));
        out.line(printable(who.name) + "\t" + identity_type_text(who.identity_type) + "\t" + who.id.to_did());
    }
    out.object(Json{{"identities", std::move(list)}});
    if (all->empty()) {
        out.line("(no identities)");
    }
    return kExitOk;
}

int identity_show(const GlobalOptions& global, const IdentityShowOptions& options) {
    const Output out(global.json);
    auto opened = open_with_identity(global.store, options.name);
    if (!opened) {
        return out.failure(opened.error());
    }
    out.object(identity_json(opened->identity));
    print_identity(out, opened->identity);
    return kExitOk;
}

int identity_delete(const GlobalOptions& global, const IdentityDeleteOptions& options) {
    const Output out(global.json);
    auto opened = open_with_identity(global.store, options.name);
    if (!opened) {
        return out.failure(opened.error());
    }
    const auto& store = opened->store;
    const auto& who = opened->identity;
    if (!options.yes) {
        if (!interactive()) {
            return out.failure({kExitUsage, "no terminal to confirm the deletion of " + who.name +
                                                ": give --yes to delete it without asking"});
        }
        std::cerr << "Delete identity " << printable(who.name) << " (" << who.id.to_did()
                  << ") with its secret key, for good? [y/N] " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "yes") {
            return out.failure({kExitNegative, "identity " + who.name + " was not deleted"});
        }
    }
    auto deleted = under_store_lock(store, global.wait,
                                    [&](const id::IdentityStore& s) { return s.delete_identity(options.name); });
    if (!deleted) {
        return out.failure({kExitStore, "cannot delete identity " + who.name + ": " + describe(deleted.error())});
    }
    // The identity deleted is the one asked about, unless another process
    // replaced it meanwhile: say which one went.
    out.object(Json{{"deleted", true}, {"identity", identity_json(*deleted)}});
    out.line("deleted identity " + deleted->name + " (" + deleted->id.to_did() + ")");
    return kExitOk;
}

int identity_rename(const GlobalOptions& global, const IdentityRenameOptions& options) {
    const Output out(global.json);
    if (auto usable = check_name_text(options.new_name); !usable) {
        return out.failure(usable.error());
    }
    auto opened = open_with_identity(global.store, options.old_name);
    if (!opened) {
        return out.failure(opened.error());
    }
    const auto& store = opened->store;
    if (options.new_name == options.old_name) {
        return out.failure({kExitUsage, "identity " + options.old_name + " already has that name"});
    }
    auto renamed = under_store_lock(store, global.wait, [&](const id::IdentityStore& s) {
        return s.rename_identity(options.old_name, options.new_name, name_check(options.allow_confusable));
    });
    if (!renamed) {
        if (auto refused = name_refusal(renamed.error(), "rename")) {
            return out.failure(*refused);
        }
        if (renamed.error().is(id::IdentityError::Kind::AlreadyExists)) {
            return out.failure({kExitStore, "identity " + options.new_name + " already exists"});
        }
        return out.failure(
            {kExitStore, "cannot rename identity " + options.old_name + ": " + describe(renamed.error())});
    }
    out.object(Json{{"renamed", true}, {"from", options.old_name}, {"identity", identity_json(*renamed)}});
    out.line("renamed identity " + options.old_name + " to " + renamed->name + " (" + renamed->id.to_did() + ")");
    return kExitOk;
}

}  // namespace quorix::cli
