#pragma once

// The commands of the quorix program, each filled in by the argument parser
// and run with the global options. Every command returns the exit status.

#include <optional>
#include <string>
#include <vector>

namespace quorix::cli {

struct GlobalOptions {
    std::optional<std::string> store;
    bool json = false;
    bool wait = false;    // wait without bound for the store's lock
    bool create = false;  // a creating command may make a store in a directory that holds other files
};

struct IdentityCreateOptions {
    std::string name;
    bool agent = false;
    std::optional<std::string> delegated_by;
    std::optional<std::string> email;
    std::optional<std::string> usage;
    std::optional<std::string> password_file;
    bool allow_confusable = false;
    bool no_password = false;
};

struct IdentityDeleteOptions {
    std::string name;
    bool yes = false;
};

struct IdentityRenameOptions {
    std::string old_name;
    std::string new_name;
    bool allow_confusable = false;
};

struct IdentityImportOptions {
    std::string file;
    bool allow_confusable = false;
};

struct IdentityShowOptions {
    std::string name;
};

struct GrantOptions {
    bool publish = false;  // to every feed of the store
    std::string issuer;
    std::string delegate;
    std::vector<std::string> permissions;
    std::vector<std::string> servers;
    std::vector<std::string> projects;
    std::vector<std::string> views;
    std::optional<std::string> expires_in;
    std::optional<std::string> expires;
    std::optional<std::string> software_agent;
    std::optional<std::string> password_file;
    bool no_expiry = false;
    bool allow_expired = false;
};

struct RevokeOptions {
    std::string issuer;
    std::string stored_id;  // with `all`, the delegate's name
    bool all = false;
    std::optional<std::string> reason;
    std::optional<std::string> password_file;
};

struct DelegateOptions {
    std::string delegate;
    bool long_format = false;           // grants: every detail of each grant
    std::optional<std::string> issuer;  // active: only this issuer's grants
};

struct CheckOptions {
    std::string delegate;
    std::string permission;
    std::optional<std::string> server;
    std::optional<std::string> project;
    std::optional<std::string> view;
    std::optional<std::string> issuer;
    std::optional<std::string> cert;
};

struct VerifyOptions {
    std::string file;
    std::optional<std::string> issuer;
    std::optional<std::string> key;
};

struct InputOptions {
    std::string file = "-";
    bool publish = false;    // import: to every feed of the store
    bool untrusted = false;  // import: a certificate of an issuer the store does not trust
};

struct FeedAddOptions {
    std::string name;
    std::string url;
    std::optional<std::string> max_staleness;  // a duration; 60 s unless given
    bool publish_only = false;                 // only published to from this store, never read here
};

// feed init URL, feed remove NAME, feed push [NAME] [--password-file FILE],
// feed status [NAME], feed follow [NAME] [--once], feed checkpoint [NAME]
// [--as IDENTITY]... [--password-file FILE]
struct FeedOptions {
    std::optional<std::string> name;  // or the URL, for init
    bool once = false;
    std::optional<std::string> password_file;  // push, checkpoint: the password of the issuers' keys
    std::vector<std::string> as;               // checkpoint --as IDENTITY...
};

// trust add | remove WHO [--checkpoints-by KEY]...
struct TrustOptions {
    std::string who;
    std::vector<std::string> checkpoints_by;  // add: keys that may sign WHO's checkpoints
};

struct IdentityExportOptions {
    std::string name;
    std::optional<std::string> output;
};

struct CertificateOptions {
    std::string id;
};

struct CertificateExportOptions {
    std::string id;
    std::optional<std::string> output;
    bool revocation = false;  // the grant's revocation document instead of its certificate
};

struct PruneOptions {
    std::optional<std::string> expired_for;  // a duration; 30 days unless given
    bool dry_run = false;
};

// An HTTP request named on the command line.
struct RequestOptions {
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // file, or - for standard input
};

struct RequestSignOptions {
    std::string delegate;
    std::optional<std::string> grant;
    std::optional<std::string> password_file;
    long valid_for = 60;
    RequestOptions request;
};

struct RequestVerifyOptions {
    std::vector<std::string> trusted_issuers;
    std::string permission;
    std::optional<std::string> project;
    std::optional<std::string> view;
    std::vector<std::string> required;
    std::optional<std::string> replay_cache;
    RequestOptions request;
};

int identity_create(const GlobalOptions& global, const IdentityCreateOptions& options);
int identity_list(const GlobalOptions& global);
int identity_show(const GlobalOptions& global, const IdentityShowOptions& options);
int identity_delete(const GlobalOptions& global, const IdentityDeleteOptions& options);
int identity_rename(const GlobalOptions& global, const IdentityRenameOptions& options);

int identity_export(const GlobalOptions& global, const IdentityExportOptions& options);
int identity_import(const GlobalOptions& global, const IdentityImportOptions& options);
int show_certificate(const GlobalOptions& global, const CertificateOptions& options);
int export_certificate(const GlobalOptions& global, const CertificateExportOptions& options);
int import_document(const GlobalOptions& global, const InputOptions& options);
int prune(const GlobalOptions& global, const PruneOptions& options);

int grant(const GlobalOptions& global, const GrantOptions& options);
int revoke(const GlobalOptions& global, const RevokeOptions& options);
int grants(const GlobalOptions& global, const DelegateOptions& options);
int active(const GlobalOptions& global, const DelegateOptions& options);
int check(const GlobalOptions& global, const CheckOptions& options);

int verify(const GlobalOptions& global, const VerifyOptions& options);

int feed_init(const GlobalOptions& global, const FeedOptions& options);
int feed_add(const GlobalOptions& global, const FeedAddOptions& options);
int feed_remove(const GlobalOptions& global, const FeedOptions& options);
int feed_list(const GlobalOptions& global);
int feed_push(const GlobalOptions& global, const FeedOptions& options);
int feed_checkpoint(const GlobalOptions& global, const FeedOptions& options);
int feed_follow(const GlobalOptions& global, const FeedOptions& options);
int feed_status(const GlobalOptions& global, const FeedOptions& options);
int trust_add(const GlobalOptions& global, const TrustOptions& options);
int trust_list(const GlobalOptions& global);
int trust_remove(const GlobalOptions& global, const TrustOptions& options);

int request_sign(const GlobalOptions& global, const RequestSignOptions& options);
int request_verify(const GlobalOptions& global, const RequestVerifyOptions& options);
int admit(const GlobalOptions& global, const InputOptions& options);
int canonicalize(const GlobalOptions& global, const InputOptions& options);

}  // namespace quorix::cli
