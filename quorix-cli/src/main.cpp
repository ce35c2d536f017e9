// The quorix command line: argument parsing only; the commands live in
// *_commands.cpp.

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "output.hpp"

namespace {

using namespace quorix::cli;

// Options that may appear more than once, each time with one value.
template <class T>
CLI::Option* repeated(CLI::App* app, const std::string& name, std::vector<T>& into, const std::string& help) {
    // For a vector target CLI11 by default takes as many following words as it can. Holding each
    // occurrence to exactly one value leaves the next word free for a positional: "feed checkpoint
    // --as alice prod" gives as = {alice} and NAME = prod. TakeAll then gathers the values of all
    // occurrences in order. The option is returned so that a caller can chain ->required(), and
    // `into` must outlive the parse because it is bound by reference.
    return app->add_option(name, into, help)
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// What a command that takes a stored grant's identifier accepts.
constexpr const char* kStoredIdHelp =
    "Stored identifier: bare, as urn:quorix:delegation:..., or a unique beginning of 8 or more characters (the 12 "
    "that grants shows)";

// --allow-confusable, as every command that names an identity has it: `what`
// says what it does ("Create it").
void allow_confusable_flag(CLI::App* app, bool& into, const std::string& what) {
    // `what` opens the help sentence, so it has to be a clause that reads on into "even when the
    // name looks like ...". `into` is bound by reference and written during the parse.
    app->add_flag("--allow-confusable", into,
                  what + " even when the name looks like the name of another identity of the store");
}

// Options whose values name files: bytes, not text.
bool names_a_file(const CLI::Option* option) {
    // get_name() prefers the long name, so an option declared as "-o,--output" is matched here as
    // "--output", and a positional by its bare name such as FILE. A new option that holds a path
    // has to be added to this list. Otherwise ill_formed_text would refuse a path that is not
    // UTF-8, although file names on the platform are plain bytes.
    const std::string name = option->get_name();
    return name == "--store" || name == "--password-file" || name == "FILE" || name == "--output" || name == "-o" ||
           name == "--cert" || name == "--body" || name == "--replay-cache";
}

// The first option or argument of the parsed command line whose text is not
// well-formed UTF-8: every text a command may write into a record,
// a certificate or a message must be.
std::optional<std::string> ill_formed_text(const CLI::App* app) {
    // Options that were not given have no results and pass through the loop without effect. The
    // values tested are the words as they were typed, before any conversion to the bound variable.
    // The options of `app` itself are looked at before those of its subcommands, so an ill-formed
    // global value is reported first.
    for (const CLI::Option* option : app->get_options()) {
        if (names_a_file(option)) {
            continue;
        }
        for (const auto& value : option->results()) {
            if (!is_utf8(value)) {
                // Only the option's name is handed back, not its value, so the message built from
                // it does not carry the malformed bytes along.
                return option->get_name();
            }
        }
    }
    // Called without a filter, get_subcommands() gives only the subcommands the command line used.
    // For "identity create X" the recursion therefore goes from the root to identity and then to
    // create, and leaves the other commands alone.
    for (const CLI::App* sub : app->get_subcommands()) {
        if (auto name = ill_formed_text(sub)) {
            return name;
        }
    }
    return std::nullopt;
}

// Edit distance between two words, for suggestions.
std::size_t distance(std::string_view a, std::string_view b) {
    // Levenshtein distance kept in a single row instead of a full table. After round i, row[j] is
    // the number of edits that turn the first i bytes of `a` into the first j bytes of `b`. For
    // "ad" and "add" the row goes from 0 1 2 3 to 1 0 1 2 and then to 2 1 0 1, so the result is 1.
    // Bytes are compared, so case counts, and a character of several bytes can cost more than one
    // edit.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        // Starting from an empty prefix of `a`, reaching j bytes of `b` takes j insertions. When
        // `a` is empty the outer loop does not run and this first row already holds the answer,
        // b.size().
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The row is overwritten in place, so the previous round's value at j - 1 has to be saved
        // before it is lost. Here that is the old row[0], which the next line replaces by i, the
        // cost of deleting i bytes.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous round's value at this point. It is kept because it
            // becomes the diagonal of the next column once row[j] has been replaced.
            const std::size_t above = row[j];
            // The three candidates are dropping a[i - 1], inserting b[j - 1], and going on from
            // the diagonal, which costs nothing when the two bytes are equal and 1 when one
            // replaces the other.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// When the command words of the line name no command, "unknown command
// 'creat' for 'quorix identity'; did you mean 'create'?". Options that take
// a value before the command (--store DIR) are stepped over.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
    // Walks the raw words down the command tree, because after a failed parse the library's own
    // state need not say where the line went wrong. `current` is the deepest command matched so
    // far and `path` its full spelling for the message. An empty result means that the command
    // words are in order and the parse failed for another reason.
    const CLI::App* current = &app;
    std::string path = "quorix";
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Without this step the directory in "--store DIR identity list" would be taken for a
        // command word. The form --store=DIR is a single word and is passed over by the next test.
        // --store is the only option of the root that takes a value; another one would have to be
        // stepped over here too.
        if (word == "--store") {
            ++i;
            continue;
        }
        if (word.starts_with("-")) {
            continue;
        }
        // The filter that accepts everything is needed: with a filter the call searches all
        // registered subcommands, while without one it returns just those the parse reached, and
        // the mistyped one is not among them.
        const auto subcommands = current->get_subcommands([](const CLI::App*) { return true; });
        // A command without subcommands is a leaf, so the words after it are its own arguments and
        // option values, and no command name can be wrong any more. In "identity show bob" the
        // walk ends at "bob".
        if (subcommands.empty()) {
            return std::nullopt;  // a command's own argument
        }
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : subcommands) {
            if (sub->get_name() == word) {
                next = sub;
            }
        }
        if (next != nullptr) {
            current = next;
            path += " " + next->get_name();
            continue;
        }
        std::string best;
        std::size_t best_distance = 0;
        for (const CLI::App* sub : subcommands) {
            const std::size_t d = distance(word, sub->get_name());
            // The first candidate is taken whatever its distance, which gives best_distance a real
            // value to compare with. Since the test is a strict "less than", a tie goes to the
            // subcommand that was registered first.
            if (best.empty() || d < best_distance) {
                best = sub->get_name();
                best_distance = d;
            }
        }
        std::string message = "unknown command '" + std::string(word) + "' for '" + path + "'";
        // Both words exist as options and not as subcommands, so this test comes before the
        // distance result, which could only offer some other command. It applies at each level:
        // "quorix identity help" is pointed to 'quorix --help' as well.
        if (word == "version" || word == "help") {
            message += "; did you mean 'quorix --" + std::string(word) + "'?";
        } else if (!best.empty() && best_distance <= std::max<std::size_t>(2, word.size() / 3)) {
            message += "; did you mean '" + best + "'?";
        } else {
            message += " (see " + path + " --help)";
        }
        return message;
    }
    // Reached when every command word was known but the line ended before a leaf's argument, as
    // with a bare "quorix identity". The caller then falls back on the library's message.
    return std::nullopt;
}

// Used when the parse has failed, since it may have stopped before the flag reached global.json.
// The raw arguments still tell in which form the failure has to be written.
bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

// Runs in two phases. First the command tree is declared and parsed, and the callback of the
// chosen command merely stores a closure in `action`. Then the whole line is checked, and only
// after that is the closure called. Options and closures refer to the local structs of this
// function, so these have to stay in its scope until `action` has returned.
int run(int argc, char** argv) {
    CLI::App app{"quorix: identities, delegation grants and their certificates", "quorix"};
    app.set_version_flag("--version", std::string("quorix ") + QUORIX_VERSION);
    // Exactly one subcommand is demanded. A line without one raises a ParseError and so ends with
    // kExitUsage.
    app.require_subcommand(1);
    // Lets an option that a subcommand does not know be matched by its parent, so --json or
    // --store may also stand after the command, as in "quorix identity list --json". Subcommands
    // copy this setting from their parent when they are created, so the call has to come before
    // the first add_subcommand.
    app.fallthrough();

    GlobalOptions global;
    // The defaults named in the help are not applied in this function: without the option,
    // global.store simply keeps its initial value. The name "--store" is also spelled out in
    // names_a_file and unknown_command, and the three have to agree.
    app.add_option("--store", global.store,
                   "Store directory (default: $QUORIX_STORE, else $XDG_DATA_HOME/quorix, else "
                   "~/.local/share/quorix)");
    app.add_flag("--json", global.json, "Write one JSON object to standard output");
    app.add_flag("--wait", global.wait, "When another process holds the store's lock, wait for it as long as it takes");
    app.add_flag("--create", global.create,
                 "Let identity create, identity import and import make a store in a directory that is not empty "
                 "(without it, only in a missing or empty one; other commands never write outside a store)");

    // Empty until the callback of a leaf command fills it. Command groups such as identity or feed
    // have no callback and do not set it.
    std::function<int()> action;

    // identity create | list | show | delete | rename | export | import
    auto* identity = app.add_subcommand("identity", "Create and inspect identities");
    // Each group asks for one subcommand of its own. Otherwise a bare "quorix identity" would
    // parse without error and leave `action` empty.
    identity->require_subcommand(1);

    IdentityCreateOptions create_options;
    auto* create = identity->add_subcommand("create", "Generate a key pair and save a new identity; prints its DID");
    create->add_option("NAME", create_options.name, "Name of the new identity")->required();
    create->add_flag("--agent", create_options.agent, "The identity is a software agent");
    create->add_option("--delegated-by", create_options.delegated_by, "Name of the identity that delegates to it");
    create->add_option("--email", create_options.email, "E-mail address");
    create->add_option("--usage", create_options.usage, "Usage: personal, work, community, bot or any text");
    auto* create_password = create->add_option("--password-file", create_options.password_file,
                                               "Protect the secret key with the password in this file");
    // CLI11 records an exclusion on both options, so stating it once is enough. Giving
    // --no-password together with --password-file fails in the parse with kExitUsage, before any
    // key is generated.
    create
        ->add_flag("--no-password", create_options.no_password,
                   "Store the secret key unprotected (needed without a terminal and without --password-file)")
        ->excludes(create_password);
    allow_confusable_flag(create, create_options.allow_confusable, "Create it");
    // The outer lambda runs inside app.parse and has no effect beyond setting `action`. Doing the
    // work there would start the command before the UTF-8 check, and inside the try block that is
    // meant for parse errors. The other commands follow the same pattern.
    create->callback([&] { action = [&] { return identity_create(global, create_options); }; });

    auto* list = identity->add_subcommand("list", "List the identities in the store");
    list->callback([&] { action = [&] { return identity_list(global); }; });

    IdentityShowOptions show_options;
    auto* show = identity->add_subcommand("show", "Show one identity (never its secret key)");
    show->add_option("NAME", show_options.name, "Identity name")->required();
    show->callback([&] { action = [&] { return identity_show(global, show_options); }; });

    IdentityDeleteOptions delete_options;
    auto* delete_cmd = identity->add_subcommand("delete", "Delete an identity with its secret key (asks first)");
    delete_cmd->add_option("NAME", delete_options.name, "Identity name")->required();
    delete_cmd->add_flag("--yes", delete_options.yes, "Delete without asking");
    delete_cmd->callback([&] { action = [&] { return identity_delete(global, delete_options); }; });

    IdentityRenameOptions rename_options;
    auto* rename = identity->add_subcommand("rename", "Give an identity a new name (keeps its key and grants)");
    // Positionals are filled in the order in which they are declared, so "rename a b" makes a the
    // old name and b the new one. Swapping these two declarations would silently reverse the
    // command. The same holds for the other commands with two positionals.
    rename->add_option("OLD", rename_options.old_name, "Current name")->required();
    rename->add_option("NEW", rename_options.new_name, "New name")->required();
    allow_confusable_flag(rename, rename_options.allow_confusable, "Rename it");
    rename->callback([&] { action = [&] { return identity_rename(global, rename_options); }; });

    IdentityExportOptions identity_export_options;
    auto* identity_export_cmd =
        identity->add_subcommand("export", "Write the public record of an identity (never its secret key)");
    identity_export_cmd->add_option("NAME", identity_export_options.name, "Identity name")->required();
    identity_export_cmd->add_option("-o,--output", identity_export_options.output,
                                    "File to write (default: standard output)");
    identity_export_cmd->callback([&] { action = [&] { return identity_export(global, identity_export_options); }; });

    IdentityImportOptions identity_import_options;
    auto* identity_import_cmd =
        identity->add_subcommand("import", "Store a public identity record written by identity export (no secret key)");
    // The placeholder is more than help text: names_a_file recognises the value as a path by the
    // name FILE. Under another name the path would have to be well-formed UTF-8. A lone "-" is
    // accepted by the parser as a positional value, not as an option.
    identity_import_cmd->add_option("FILE", identity_import_options.file, "Record file, or - for standard input")
        ->required();
    allow_confusable_flag(identity_import_cmd, identity_import_options.allow_confusable, "Import it");
    identity_import_cmd->callback([&] { action = [&] { return identity_import(global, identity_import_options); }; });

    // show, export, import
    CertificateOptions show_cert_options;
    // The top-level show, export and import are separate from their namesakes under identity: they
    // have other parents in the tree, their own option structs and their own handlers.
    auto* show_cert = app.add_subcommand("show", "Print a stored certificate's storage text");
    show_cert->add_option("ID", show_cert_options.id, kStoredIdHelp)->required();
    show_cert->callback([&] { action = [&] { return show_certificate(global, show_cert_options); }; });

    CertificateExportOptions export_options;
    auto* export_cmd = app.add_subcommand(
        "export", "Write a stored certificate (or with --revocation its revocation) for another store");
    export_cmd->add_option("ID", export_options.id, kStoredIdHelp)->required();
    export_cmd->add_option("-o,--output", export_options.output, "File to write (default: standard output)");
    export_cmd->add_flag("--revocation", export_options.revocation,
                         "Write the grant's revocation document, as its delegator signed it");
    export_cmd->callback([&] { action = [&] { return export_certificate(global, export_options); }; });

    InputOptions import_options;
    auto* import_cmd = app.add_subcommand(
        "import",
        "Store a certificate (verified self-contained, never replacing another) or a revocation (verified "
        "against the delegator of the certificate it revokes, or kept until that certificate arrives)");
    import_cmd->add_option("FILE", import_options.file, "Certificate or revocation file, or - for standard input")
        ->required();
    import_cmd->add_flag("--publish", import_options.publish, "Also publish it to every feed of the store");
    import_cmd->add_flag("--untrusted", import_options.untrusted,
                         "Store a certificate whose issuer is not a trusted issuer of this store (its answers "
                         "still count only trusted issuers' grants)");
    import_cmd->callback([&] { action = [&] { return import_document(global, import_options); }; });

    // feed init | add | remove | list | push | checkpoint | follow | status
    auto* feed_cmd = app.add_subcommand(
        "feed", "Publish certificates and revocations to PostgreSQL feeds, and follow them on other hosts");
    feed_cmd->require_subcommand(1);
    FeedOptions feed_init_options;
    auto* feed_init_cmd =
        feed_cmd->add_subcommand("init", "Create the feed's tables in a database (idempotent); needs its owner");
    // The URL is stored in the `name` field, because init shares FeedOptions with the subcommands
    // that take a feed's name there. feed_init therefore gets the connection string through
    // feed_init_options.name.
    feed_init_cmd->add_option("URL", feed_init_options.name, "libpq URI or conninfo of the database")->required();
    feed_init_cmd->callback([&] { action = [&] { return feed_init(global, feed_init_options); }; });
    FeedAddOptions feed_add_options;
    auto* feed_add_cmd = feed_cmd->add_subcommand(
        "add", "Record a feed in the store; from then on its grants are honoured only while it is followed");
    feed_add_cmd->add_option("NAME", feed_add_options.name, "Name of the feed in this store")->required();
    feed_add_cmd
        ->add_option("URL", feed_add_options.url,
                     "libpq URI or conninfo, without a password (use ~/.pgpass, PGPASSFILE or a service file)")
        ->required();
    feed_add_cmd->add_option("--max-staleness", feed_add_options.max_staleness,
                             "How old the last catch-up may be before grants are denied: 30s, 5m (default 60s)");
    feed_add_cmd->add_flag("--publish-only", feed_add_options.publish_only,
                           "This store only publishes to the feed (a login that may not read it): never read here, "
                           "and grants here are not held to its freshness");
    feed_add_cmd->callback([&] { action = [&] { return feed_add(global, feed_add_options); }; });
    FeedOptions feed_remove_options;
    auto* feed_remove_cmd = feed_cmd->add_subcommand("remove", "Forget a feed and its state");
    feed_remove_cmd->add_option("NAME", feed_remove_options.name, "Name of the feed")->required();
    feed_remove_cmd->callback([&] { action = [&] { return feed_remove(global, feed_remove_options); }; });
    auto* feed_list_cmd = feed_cmd->add_subcommand("list", "List the feeds of the store");
    feed_list_cmd->callback([&] { action = [&] { return feed_list(global); }; });
    FeedOptions feed_push_options;
    auto* feed_push_cmd =
        feed_cmd->add_subcommand("push",
                                 "Publish every stored certificate and revocation (idempotent), take in and repair "
                                 "this store's chains on the feed, chain what was published without a key");
    // Not required, so without it `name` keeps its initial value, and that is how feed_push can
    // tell "every feed" from a single one. checkpoint, follow and status take their NAME in the
    // same way.
    feed_push_cmd->add_option("NAME", feed_push_options.name, "Only this feed (default: every feed)");
    feed_push_cmd->add_option("--password-file", feed_push_options.password_file,
                              "File holding the password of the issuers' secret keys (to chain what waits for them)");
    feed_push_cmd->callback([&] { action = [&] { return feed_push(global, feed_push_options); }; });
    FeedOptions feed_checkpoint_options;
    auto* feed_checkpoint_cmd = feed_cmd->add_subcommand(
        "checkpoint",
        "Publish a signed checkpoint of each chain's head: the store's own (the person's machine) or, with a "
        "checkpoint signer's key, every trusted issuer's whole chain here (exit 1 when one could not be)");
    feed_checkpoint_cmd->add_option("NAME", feed_checkpoint_options.name, "Only this feed (default: every feed)");
    // The one value per occurrence matters here, because an optional NAME may follow: with a
    // greedy option the feed's name would end up in the list of identities.
    repeated(feed_checkpoint_cmd, "--as", feed_checkpoint_options.as,
             "Only for this identity of the store (an issuer, or a checkpoint signer); repeatable");
    feed_checkpoint_cmd->add_option("--password-file", feed_checkpoint_options.password_file,
                                    "File holding the password of the signing keys");
    feed_checkpoint_cmd->callback([&] { action = [&] { return feed_checkpoint(global, feed_checkpoint_options); }; });
    FeedOptions feed_follow_options;
    auto* feed_follow_cmd =
        feed_cmd->add_subcommand("follow", "Apply what the feeds publish, as it is published, until SIGINT or SIGTERM");
    feed_follow_cmd->add_option("NAME", feed_follow_options.name, "Only this feed (default: every feed)");
    feed_follow_cmd->add_flag("--once", feed_follow_options.once, "Catch up once and exit");
    feed_follow_cmd->callback([&] { action = [&] { return feed_follow(global, feed_follow_options); }; });
    FeedOptions feed_status_options;
    auto* feed_status_cmd =
        feed_cmd->add_subcommand("status",
                                 "Per feed: last catch-up, cursor, documents refused, freshness, and what "
                                 "waits in the outbox (exit 1 when a feed is stale or a document waits)");
    feed_status_cmd->add_option("NAME", feed_status_options.name, "Only this feed (default: every feed)");
    feed_status_cmd->callback([&] { action = [&] { return feed_status(global, feed_status_options); }; });

    // trust add | list | remove
    auto* trust_cmd = app.add_subcommand(
        "trust", "The issuers whose grants this store counts, and whose certificates a feed may bring");
    trust_cmd->require_subcommand(1);
    TrustOptions trust_add_options;
    auto* trust_add_cmd = trust_cmd->add_subcommand("add", "Trust an issuer's certificates from feeds");
    trust_add_cmd->add_option("WHO", trust_add_options.who, "Name of an identity in the store, or a did:key")
        ->required();
    repeated(trust_add_cmd, "--checkpoints-by", trust_add_options.checkpoints_by,
             "A key that may sign checkpoints of WHO's feed chains, and nothing else (for a fleet whose person is "
             "not always online): name of an identity in the store, or a did:key; repeatable; WHO may be trusted "
             "already");
    trust_add_cmd->callback([&] { action = [&] { return trust_add(global, trust_add_options); }; });
    auto* trust_list_cmd = trust_cmd->add_subcommand("list", "List the trusted issuers");
    trust_list_cmd->callback([&] { action = [&] { return trust_list(global); }; });
    TrustOptions trust_remove_options;
    auto* trust_remove_cmd = trust_cmd->add_subcommand("remove", "Stop trusting an issuer's certificates from feeds");
    trust_remove_cmd->add_option("WHO", trust_remove_options.who, "Name, did:key or did:quorix of a trusted issuer")
        ->required();
    trust_remove_cmd->callback([&] { action = [&] { return trust_remove(global, trust_remove_options); }; });

    // prune
    PruneOptions prune_options;
    auto* prune_cmd =
        app.add_subcommand("prune", "Remove certificates that expired long ago, with their revocation markers");
    prune_cmd->add_option("--expired-for", prune_options.expired_for,
                          "How long ago they expired at least: 30m, 12h, 7d, 3600s (default 30d)");
    prune_cmd->add_flag("--dry-run", prune_options.dry_run, "Only say what would be removed");
    prune_cmd->callback([&] { action = [&] { return prune(global, prune_options); }; });

    // grant
    GrantOptions grant_options;
    auto* grant_cmd = app.add_subcommand(
        "grant",
        "Issue a grant from ISSUER to DELEGATE and store its certificate (saying on standard error which grant of "
        "ISSUER to DELEGATE it supersedes)");
    grant_cmd->add_option("ISSUER", grant_options.issuer, "Name of the issuing identity")->required();
    grant_cmd->add_option("DELEGATE", grant_options.delegate, "Name of the receiving identity")->required();
    // The default named in the help is not filled in here: without the option the vector gets no
    // value from the parser. The parser does not compare the words with the listed permissions
    // either, and hands them to grant as typed.
    repeated(grant_cmd, "--permission", grant_options.permissions,
             "Permission (read, record, push, pull, manage_views, manage_tags, admin, full); repeatable; "
             "default read");
    repeated(grant_cmd, "--server", grant_options.servers, "Server URL the grant is limited to; repeatable");
    repeated(grant_cmd, "--project", grant_options.projects, "Project glob pattern; repeatable");
    repeated(grant_cmd, "--view", grant_options.views, "View glob pattern; repeatable");
    auto* expires_in = grant_cmd->add_option("--expires-in", grant_options.expires_in,
                                             "Validity from now: 30m, 12h, 7d, 3600s (default 24h)");
    auto* expires = grant_cmd->add_option("--expires", grant_options.expires, "Expiry as RFC 3339 time");
    auto* no_expiry = grant_cmd->add_flag("--no-expiry", grant_options.no_expiry,
                                          "The grant never expires (without this and the two options above, it "
                                          "expires 24 hours after it is issued)");
    grant_cmd->add_flag("--allow-expired", grant_options.allow_expired,
                        "Accept an --expires time in the past (the grant is born expired)");
    // The three ways to set the expiry exclude one another, so at most one of them gets through
    // the parse: "--expires-in 7d --no-expiry" ends with kExitUsage. As an exclusion works in both
    // directions, the second of these calls repeats the first without changing anything.
    expires_in->excludes(expires);
    expires->excludes(expires_in);
    // excludes() returns the option it was called on, so both calls in the chain apply to
    // --no-expiry.
    no_expiry->excludes(expires)->excludes(expires_in);
    grant_cmd->add_option("--software-agent", grant_options.software_agent, "Text naming the agent software");
    grant_cmd->add_option("--password-file", grant_options.password_file,
                          "File holding the password of the issuer's secret key");
    grant_cmd->add_flag("--publish", grant_options.publish, "Also publish the certificate to every feed of the store");
    grant_cmd->callback([&] { action = [&] { return grant(global, grant_options); }; });

    // revoke
    RevokeOptions revoke_options;
    auto* revoke_cmd = app.add_subcommand(
        "revoke",
        "Revoke a stored grant (and its stored copies), or with --all every grant of ISSUER to DELEGATE; "
        "ISSUER must be the delegator");
    revoke_cmd->add_option("ISSUER", revoke_options.issuer, "Name of the delegator")->required();
    // This positional has two meanings: a stored identifier, or the delegate's name when --all is
    // given. Both arrive in stored_id, and revoke_options.all tells revoke which one it holds. The
    // help constant is wrapped in std::string because a character pointer and a literal cannot be
    // joined with +.
    revoke_cmd
        ->add_option("ID", revoke_options.stored_id, std::string(kStoredIdHelp) + "; with --all: the delegate's name")
        ->required();
    revoke_cmd->add_flag("--all", revoke_options.all, "Revoke every stored grant of ISSUER to the delegate named");
    revoke_cmd->add_option("--reason", revoke_options.reason, "Why the grant is revoked");
    revoke_cmd->add_option("--password-file", revoke_options.password_file,
                           "File holding the password of the issuer's secret key");
    revoke_cmd->callback([&] { action = [&] { return revoke(global, revoke_options); }; });

    // grants, active
    DelegateOptions grants_options;
    auto* grants_cmd = app.add_subcommand(
        "grants",
        "List the verified grants of DELEGATE, newest first, and the certificate files the store skips and why");
    grants_cmd->add_option("DELEGATE", grants_options.delegate, "Name of the delegate")->required();
    grants_cmd->add_flag("--long", grants_options.long_format,
                         "Every detail of each grant (default: one line of at most 80 columns per grant)");
    grants_cmd->callback([&] { action = [&] { return grants(global, grants_options); }; });

    DelegateOptions active_options;
    auto* active_cmd = app.add_subcommand("active", "Show the active grant of DELEGATE (exit 1 when none)");
    active_cmd->add_option("DELEGATE", active_options.delegate, "Name of the delegate")->required();
    active_cmd->add_option("--issuer", active_options.issuer,
                           "The newest usable grant of this issuer: a name, a did:key or the did:quorix of an "
                           "identity in the store");
    active_cmd->callback([&] { action = [&] { return active(global, active_options); }; });

    // check
    CheckOptions check_options;
    auto* check_cmd = app.add_subcommand(
        "check", "Is PERMISSION allowed now for DELEGATE, as asked? Exit 0 allowed, 1 denied or only within limits");
    check_cmd->footer(
        "Exit 0 only when what was asked is allowed as asked. A grant limited to servers, projects or views "
        "that the question does not name answers \"allowed only for ...; no ... was asked\" with exit 1 (in "
        "--json, \"allowed\": false with the limits under \"unchecked_limits\"): name them to be allowed.");
    check_cmd->add_option("DELEGATE", check_options.delegate, "Name of the delegate")->required();
    check_cmd->add_option("PERMISSION", check_options.permission, "Permission asked for")->required();
    check_cmd->add_option("--server", check_options.server, "Server URL to be used");
    check_cmd->add_option("--project", check_options.project, "Project name to be touched");
    check_cmd->add_option("--view", check_options.view, "View name to be touched");
    check_cmd->add_option("--issuer", check_options.issuer,
                          "Answer from this issuer's newest usable grant: a name, a did:key or the did:quorix "
                          "of an identity in the store (with --cert, the certificate must verify against its key)");
    check_cmd->add_option("--cert", check_options.cert,
                          "Check this certificate file instead of the store's active grant");
    check_cmd->callback([&] { action = [&] { return check(global, check_options); }; });

    // verify
    VerifyOptions verify_options;
    auto* verify_cmd = app.add_subcommand(
        "verify", "Verify a certificate or revocation file (a certificate self-contained when no key is given)");
    verify_cmd->add_option("FILE", verify_options.file, "Document file, or - for standard input")->required();
    auto* by_issuer = verify_cmd->add_option(
        "--issuer", verify_options.issuer,
        "Verify against this issuer's key: a name, a did:key or the did:quorix of an identity in the store");
    auto* by_key = verify_cmd->add_option("--key", verify_options.key, "Verify against this did:key");
    // At most one of the two keys can be named. With neither, both fields keep their initial
    // values, which is the self-contained case the command's help describes.
    by_issuer->excludes(by_key);
    by_key->excludes(by_issuer);
    verify_cmd->callback([&] { action = [&] { return verify(global, verify_options); }; });

    // request sign | verify
    auto* request_cmd = app.add_subcommand("request", "Sign HTTP requests as a grant's delegate, and verify them");
    request_cmd->require_subcommand(1);
    // Adds the arguments that sign and verify share, writing them to the RequestOptions inside
    // each command's own struct. It has to be called once per command, since CLI11 refuses a
    // second option of the same name. METHOD is declared before URL, which fixes their order on
    // the command line.
    auto request_arguments = [&](CLI::App* cmd, RequestOptions& into) {
        cmd->add_option("METHOD", into.method, "HTTP method, e.g. POST")->required();
        cmd->add_option("URL", into.url, "Absolute target URI (the server's public origin, path and query)")
            ->required();
        repeated(cmd, "-H,--header", into.headers, "Header field 'Name: value'; repeatable");
        cmd->add_option("--body", into.body, "File holding the body, or - for standard input");
    };

    RequestSignOptions request_sign_options;
    auto* request_sign_cmd = request_cmd->add_subcommand(
        "sign", "Print the header fields that present a grant with this request (RFC 9421, ed25519)");
    // Here --as takes a single identity and is required, unlike the repeatable --as of feed
    // checkpoint, so it is declared without repeated().
    request_sign_cmd->add_option("--as", request_sign_options.delegate, "Name of the delegate signing")->required();
    request_sign_cmd->add_option("--grant", request_sign_options.grant,
                                 "The grant to present (default: the active grant). " + std::string(kStoredIdHelp));
    request_sign_cmd->add_option("--password-file", request_sign_options.password_file,
                                 "File holding the password of the delegate's secret key");
    request_sign_cmd->add_option("--valid-for", request_sign_options.valid_for,
                                 "Seconds the signature stays valid (1 to 300, default 60)");
    request_arguments(request_sign_cmd, request_sign_options.request);
    request_sign_cmd->callback([&] { action = [&] { return request_sign(global, request_sign_options); }; });

    RequestVerifyOptions request_verify_options;
    auto* request_verify_cmd = request_cmd->add_subcommand(
        "verify", "Verify a signed request and the grant it carries; exit 0 allowed, 1 refused");
    // Required together with repeatable means one or more: a line that names no trusted issuer is
    // refused by the parser, so request_verify is not started without one.
    repeated(request_verify_cmd, "--trusted-issuer", request_verify_options.trusted_issuers,
             "Issuer whose grants are accepted: a name, a did:key or a did:quorix; repeatable")
        ->required();
    request_verify_cmd->add_option("--permission", request_verify_options.permission, "Permission asked for")
        ->required();
    request_verify_cmd->add_option("--project", request_verify_options.project, "Project name to be touched");
    request_verify_cmd->add_option("--view", request_verify_options.view, "View name to be touched");
    repeated(request_verify_cmd, "--require", request_verify_options.required,
             "A component the signature must cover as well, e.g. date; repeatable");
    request_verify_cmd->add_option("--replay-cache", request_verify_options.replay_cache,
                                   "File of the nonces seen (default: request-nonces in the store)");
    request_arguments(request_verify_cmd, request_verify_options.request);
    request_verify_cmd->callback([&] { action = [&] { return request_verify(global, request_verify_options); }; });

    // admit, canonicalize
    InputOptions admit_options;
    auto* admit_cmd = app.add_subcommand("admit", "Run strict admission; print the canonical text");
    // Unlike the FILE of import, this one may be left out. The field then keeps its initial value,
    // the case for which the help promises standard input. canonicalize is declared in the same
    // way.
    admit_cmd->add_option("FILE", admit_options.file, "Input file, or - for standard input (default)");
    admit_cmd->callback([&] { action = [&] { return admit(global, admit_options); }; });

    InputOptions canon_options;
    auto* canon_cmd = app.add_subcommand("canonicalize", "Print the RFC 8785 canonical text of JSON input");
    canon_cmd->add_option("FILE", canon_options.file, "Input file, or - for standard input (default)");
    canon_cmd->callback([&] { action = [&] { return canonicalize(global, canon_options); }; });

    try {
        // Fills the option structs and, through the callback of the chosen command, `action`. No
        // command has run yet when this returns.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const Output out(wants_json(argc, argv));
        // The search for a misspelt command comes first because its message is more useful than
        // the library's: "quorix identity creat" is answered with "did you mean 'create'?". When
        // the command words are all known, the library's text is used, for example for a missing
        // argument or two options that exclude each other.
        if (auto unknown = unknown_command(app, argc, argv)) {
            return out.failure({kExitUsage, *unknown});
        }
        return out.failure({kExitUsage, std::string(e.what()) + " (see quorix --help)"});
    }
    // Calling an empty std::function throws std::bad_function_call, which main would report as an
    // unexpected failure with kExitStore. This turns the case into a plain usage error.
    if (!action) {
        return Output(global.json).failure({kExitUsage, "no command given (see quorix --help)"});
    }
    // Has to stand between the parse, which supplies the values, and the action, which may write
    // them into signed or stored text. A malformed value thus ends the run with kExitUsage before
    // the command has changed anything.
    if (auto name = ill_formed_text(&app)) {
        return Output(global.json).failure({kExitUsage, *name + " is not well-formed UTF-8"});
    }
    // Called outside the try block, so an exception thrown by a command goes up to main and is not
    // mistaken for a parse error.
    return action();
}

}  // namespace

// Sets the file mode mask, runs the command and turns its result into the exit status. The mask
// can only be read by setting it, hence the nested call: the inner one returns the old value, and
// the outer one installs it with the bits of 022 added. A mask of 002 becomes 022, while a
// stricter 077 stays 077.
int main(int argc, char** argv) {
    // Nothing this program creates is writable by group or others, whatever
    // the umask it was started with.
    ::umask(::umask(0) | 022);
    // Stays in force when run throws, because the assignment below is then not reached. An
    // unexpected exception therefore ends with kExitStore and cannot pass for success or for a
    // denial.
    int status = kExitStore;
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        print_error(std::string("unexpected failure: ") + e.what());
    }
    // What the command printed counts only once it is written.
    return finish_output(status);
}
