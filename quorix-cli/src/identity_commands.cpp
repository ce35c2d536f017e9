// identity create, list, show, delete and rename.

#include <unicode/uspoof.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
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

// Whether the name holds a control character (C0, DEL or C1).
bool has_control_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

// The Unicode confusable skeleton of a name (UTS #39, ICU's spoof
// checker): two names with equal skeletons look alike.
std::optional<std::string> skeleton(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker(uspoof_open(&status), &uspoof_close);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out(name.size() * 4 + 16, '\0');
    int32_t length = uspoof_getSkeletonUTF8(checker.get(), 0, name.data(), static_cast<int32_t>(name.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        length = uspoof_getSkeletonUTF8(checker.get(), 0, name.data(), static_cast<int32_t>(name.size()),
                                        out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// An identity of the store whose name looks like `name` but is neither it
// nor `ignored` (the identity being renamed).
Outcome<std::optional<std::string>> confusable_with(const id::IdentityStore& store, const std::string& name,
                                                    std::string_view ignored) {
    const auto wanted = skeleton(name);
    if (!wanted) {
        return fail(kExitStore, "cannot compute the confusable skeleton of '" + name + "'");
    }
    auto all = store.list_identities();
    if (!all) {
        return fail(kExitStore, "cannot list the identities of " + store.root().string() + ": " +
                                    describe(all.error()));
    }
    for (const auto& who : *all) {
        if (who.name != name && who.name != ignored && skeleton(who.name) == wanted) {
            return std::optional<std::string>(who.name);
        }
    }
    return std::optional<std::string>();
}

// A name an identity may take: not empty, no control characters.
Outcome<void> check_name_text(const std::string& name) {
    if (name.empty()) {
        return fail(kExitUsage, "an identity needs a non-empty name");
    }
    if (has_control_character(name)) {
        return fail(kExitUsage, "an identity name may not contain control characters");
    }
    return {};
}

// Refuses a name that can be confused with another identity's name (other
// than `ignored`); `verb` says what --allow-confusable would do anyway.
Outcome<void> check_not_confusable(const id::IdentityStore& store, const std::string& name, const char* verb,
                                   std::string_view ignored = {}) {
    auto similar = confusable_with(store, name, ignored);
    if (!similar) {
        return std::unexpected(similar.error());
    }
    if (*similar) {
        return fail(kExitStore, "the name '" + name + "' can be confused with the identity '" + **similar +
                                    "'; give --allow-confusable to " + verb + " it anyway");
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
    auto store = open_store(global.store, StoreUse::CreateWhenMissing);
    if (!store) {
        return out.failure(store.error());
    }
    if (auto existing = store->load_by_name(options.name); existing) {
        return out.failure({kExitStore, "identity " + options.name + " already exists (" +
                                            existing->id.to_did() + ")"});
    } else if (!existing.error().is(id::IdentityError::Kind::NotFound)) {
        return out.failure({kExitStore, describe(existing.error())});
    }
    if (!options.allow_confusable) {
        if (auto distinct = check_not_confusable(*store, options.name, "create"); !distinct) {
            return out.failure(distinct.error());
        }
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
        return s.create_identity(*who, pair.secret(), secret_password);
    });
    if (!saved) {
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
    if (!options.allow_confusable) {
        if (auto distinct = check_not_confusable(store, options.new_name, "rename", options.old_name); !distinct) {
            return out.failure(distinct.error());
        }
    }
    auto renamed = under_store_lock(store, global.wait, [&](const id::IdentityStore& s) {
        return s.rename_identity(options.old_name, options.new_name);
    });
    if (!renamed) {
        if (renamed.error().is(id::IdentityError::Kind::AlreadyExists)) {
            return out.failure({kExitStore, "identity " + options.new_name + " already exists"});
        }
        return out.failure({kExitStore, "cannot rename identity " + options.old_name + ": " +
                                            describe(renamed.error())});
    }
    out.object(Json{{"renamed", true}, {"from", options.old_name}, {"identity", identity_json(*renamed)}});
    out.line("renamed identity " + options.old_name + " to " + renamed->name + " (" + renamed->id.to_did() + ")");
    return kExitOk;
}

}  // namespace quorix::cli
