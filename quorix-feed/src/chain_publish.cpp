// Publishing with chains on the person's machine: entries and checkpoints
// made with the issuer's key, the store's head compared with the feed's
// first, the feed's chain repaired from the store's log.

#include "quorix/feed/chain_publish.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "quorix/feed/chain.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/own_chain.hpp"
#include "quorix/feed/sync.hpp"

namespace quorix::feed {

namespace {

// Rows of a chain read per call.
constexpr std::size_t kChainPage = 500;

// Gives "entry #4" for 4 to 4 and "entries #4 to #6" for 4 to 6; both ends are included.
std::string entry_range(std::int64_t from, std::int64_t to) {
    return from == to ? "entry #" + std::to_string(from)
                      : "entries #" + std::to_string(from) + " to #" + std::to_string(to);
}

// The Conflict kind matters as much as the text: callers take it as trouble with this one issuer's
// chain and go on with the others, where a connection or database error ends the work on the feed.
FeedError behind_error(std::string_view feed, const identity::Identity& issuer, std::int64_t from, std::int64_t to) {
    return FeedError(FeedError::Kind::Conflict, "feed " + std::string(feed) + " holds " + entry_range(from, to) +
                                                    " of " + issuer.name +
                                                    " that this store has not taken in (published from another "
                                                    "machine?); `quorix feed push " +
                                                    std::string(feed) + "` takes them in first");
}

FeedError other_entry_error(std::string_view feed, const identity::Identity& issuer, std::int64_t sequence) {
    return FeedError(FeedError::Kind::Conflict,
                     "feed " + std::string(feed) + " holds another entry #" + std::to_string(sequence) + " of " +
                         issuer.name + " than this store made (published from another machine?); `quorix feed push " +
                         std::string(feed) + "` takes the feed's chain in first");
}

// Says that nothing forks, which holds because the callers cut the losing entry out of the store's
// log before they report this error.
FeedError raced_error(std::string_view feed, const identity::Identity& issuer, std::int64_t sequence) {
    return FeedError(FeedError::Kind::Conflict,
                     "feed " + std::string(feed) + " took another entry #" + std::to_string(sequence) + " of " +
                         issuer.name +
                         " first (published from another machine at the same time?): nothing forks, the document "
                         "waits in the outbox; `quorix feed push " +
                         std::string(feed) + "` chains it after the feed's entries");
}

FeedResult<std::map<std::string, ChainHead>> heads_of(FeedEngine& engine) {
    auto heads = engine.chain_heads();
    if (!heads) return std::unexpected(std::move(heads.error()));
    std::map<std::string, ChainHead> out;
    // The key is copied from the head before the head itself is moved into the map. Should an
    // issuer come twice, emplace() keeps the first.
    for (auto& head : *heads) out.emplace(head.issuer, std::move(head));
    return out;
}

// The next entry of `head`'s chain, carrying `document`.
FeedResult<OwnEntry> next_entry(const identity::Identity& issuer, const identity::KeyPair& key,
                                std::string_view feed_id, const OwnHead& head, const PublishedDocument& document,
                                std::int64_t now_ms) {
    auto hash = document_hash(document.body);
    if (!hash) return std::unexpected(std::move(hash.error()));
    // The new entry takes the number after the head and names the head's hash as its predecessor.
    // From a head at #7 comes #8, so the head must be current: an old one gives a number already
    // used.
    auto text = make_entry(issuer, key, feed_id, head.sequence + 1, *hash, head.entry_hash, now_ms);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text just made is read back, so sequence and hash are those a reader of the entry finds
    // and not a second calculation that could differ.
    auto entry = read_entry(*text);
    if (!entry) return std::unexpected(std::move(entry.error()));
    OwnEntry own;
    own.document = document;
    // Only the issuer and entry fields change; the body stays as it was, since the entry was made
    // over its hash.
    own.document.issuer = issuer.id.to_did();
    own.document.issuer_seq = entry->sequence;
    own.document.entry = std::move(*text);
    own.document.entry_hash = entry->hash;
    own.entry = std::move(*entry);
    return own;
}

// States that the chain ends at `head`. Callers publish the entries up to that head first, so the
// feed is not left with a statement about entries it has yet to get. Whether the row was new makes
// no difference here, only a failure does.
FeedResult<void> publish_checkpoint(FeedEngine& engine, const identity::Identity& issuer, const identity::KeyPair& key,
                                    std::string_view feed_id, const OwnHead& head, std::int64_t now_ms) {
    auto text = make_checkpoint(issuer, key, feed_id, issuer.id.to_did(), head.sequence, head.entry_hash, now_ms);
    if (!text) return std::unexpected(std::move(text.error()));
    PublishedDocument document{DocumentKind::Checkpoint, "",           issuer.id.to_did(), "", std::move(*text),
                               issuer.id.to_did(),       head.sequence};
    auto added = engine.publish(document);
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
}

// Publishes the entries of the store's log the feed lacks past its head,
// in order, or refuses (Conflict, naming the gap) when the feed holds
// entries of the issuer that this store lacks or another entry at its
// head. The number of entries published.
FeedResult<std::size_t> align_feed(const identity::IdentityStore& store, std::string_view feed, FeedEngine& engine,
                                   std::string_view feed_id, const identity::Identity& issuer, const OwnHead& own,
                                   const std::map<std::string, ChainHead>& heads) {
    const auto found = heads.find(issuer.id.to_did());
    // An issuer the feed has no entry of counts as head 0. With this store at #7: a feed at #9 is
    // refused, naming #8 to #9; a feed at #7 needs the same hash; a feed at #5 gets #6 and #7 from
    // the log.
    const std::int64_t at = found == heads.end() ? 0 : found->second.entry_seq;
    const std::string at_hash = found == heads.end() ? "" : found->second.entry_hash;
    if (at > own.sequence) return std::unexpected(behind_error(feed, issuer, own.sequence + 1, at));
    if (at == own.sequence) {
        if (at > 0 && at_hash != own.entry_hash) return std::unexpected(other_entry_error(feed, issuer, at));
        return 0;
    }
    // Read only when the feed is behind; the common case of equal heads is settled from the two
    // heads alone.
    auto log = read_own_log(store, feed, issuer.id, feed_id);
    if (!log) return std::unexpected(std::move(log.error()));
    if (static_cast<std::size_t>(at) > log->size())
        return std::unexpected(behind_error(feed, issuer, own.sequence + 1, at));
    // Entry #n lies at index n - 1. If the feed's head is not the entry made here, the ones after
    // it would name a predecessor the feed does not have.
    if (at > 0 && (*log)[static_cast<std::size_t>(at - 1)].entry.hash != at_hash) {
        return std::unexpected(other_entry_error(feed, issuer, at));
    }
    std::size_t published = 0;
    // Starts at index `at`, which is entry #at + 1, and goes in chain order. After a failure the
    // entries already sent stay, and the next alignment goes on from the feed's new head.
    for (std::size_t i = static_cast<std::size_t>(at); i < log->size(); ++i) {
        auto added = engine.publish((*log)[i].document);
        if (!added) return std::unexpected(std::move(added.error()));
        ++published;
    }
    return published;
}

// One issuer's state while a publication goes on.
struct Publisher {
    identity::Identity identity;
    // Not owned: the signer hands it out, and it must stay valid until the checkpoints at the end
    // of run().
    const identity::KeyPair* key = nullptr;
    // The last entry in this store's log, and so what the next one follows; it counts only once
    // `ready` is set.
    OwnHead head;
    // Set when log and feed were found or brought to the same head, which run() does once, at the
    // issuer's first document.
    bool ready = false;
    bool made = false;  // entries made: a checkpoint follows
    // Why this issuer's documents are no longer chained. Its kind decides what becomes of them in
    // run(): Store sends them unchained, another kind leaves them to keep().
    std::optional<FeedError> refused;
};

// Carries one batch of documents to one feed and writes the outcome into the caller's
// FeedPublication, which must outlive it. The caller uses run() on a feed that answers, and
// keep_signed() or keep() on one that does not. fail() has to come before the keeping calls,
// because keep() judges by the recorded error whether a document is worth holding.
class FeedPublisher {
public:
    FeedPublisher(const identity::IdentityStore& store, const SignerFor& signer, std::int64_t now_ms,
                  FeedPublication& publication)
        : store_(store), signer_(signer), now_ms_(now_ms), publication_(publication) {}

    // Keeps the documents when the feed could not be reached or did not
    // take what waited: a document this store signs for becomes the next
    // entry of the chain it last had on this feed, kept with its entry, so
    // that it is delivered chained later without the key (a feed that
    // moved on meanwhile refuses it, and `feed push` chains it anew).
    void keep_signed(const std::vector<PublishedDocument>& documents) {
        // Heads as they move on during this loop, so that several documents of one issuer follow
        // each other: after a head at #4 the first becomes #5 and the second #6.
        std::map<std::string, OwnHead> heads;
        for (const auto& document : documents) {
            Publisher* publisher = publisher_for(document);
            std::optional<OwnHead> head;
            if (publisher != nullptr) {
                auto found = heads.find(document.delegator);
                if (found == heads.end()) {
                    auto own = load_own_head(store_, publication_.feed, publisher->identity.id);
                    // An empty feed_id leaves nothing to sign an entry for, so such a document is
                    // kept without one.
                    if (own && !own->feed_id.empty()) found = heads.emplace(document.delegator, *own).first;
                }
                if (found != heads.end()) head = found->second;
            }
            if (!head) {
                keep(document);
                continue;
            }
            auto entry = next_entry(publisher->identity, *publisher->key, head->feed_id, *head, document, now_ms_);
            // The entry goes into the store's log before the document goes into the outbox, so its
            // number is taken and a later publication will not give it away again.
            auto appended =
                entry ? append_own_entries(store_, publication_.feed, head->feed_id, publisher->identity.id, {*entry})
                      : std::unexpected(entry.error());
            // Neither a failed signature nor a failed append loses the document: it is kept plain,
            // to be chained later.
            if (!appended) {
                keep(document);
                continue;
            }
            heads[document.delegator] = *appended;
            keep(entry->document);
        }
    }

    // Keeps a document the feed did not take, for the reason the
    // publication failed with.
    // Keeps documents[from...]: the feed took none of them.
    void keep_from(const std::vector<PublishedDocument>& documents, std::size_t from) {
        for (std::size_t j = from; j < documents.size(); ++j) keep(documents[j]);
    }

    void keep(const PublishedDocument& document) {
        // Without a recorded error the document is judged as if the database had failed.
        const FeedError why = publication_.error.value_or(FeedError(FeedError::Kind::Database, "not published"));
        if (!worth_keeping(why)) {
            if (!publication_.not_kept) publication_.not_kept = why;
            return;
        }
        if (auto kept = keep_in_outbox(store_, publication_.feed, document, now_ms_); !kept) {
            // Only the first reason is reported, although more documents may have been dropped.
            if (!publication_.not_kept) publication_.not_kept = kept.error();
            return;
        }
        ++publication_.kept;
    }
    void fail(FeedError error) {
        // The first error stays. Those after it are often its consequences, and keep() goes by
        // this one for the rest of the batch.
        if (!publication_.error) publication_.error = std::move(error);
    }

    // Publishes a document without an entry, this store's chain being
    // unusable (`why`, said as the checkpoint's failure): a revocation
    // still reaches the hosts. False when the feed did not take it (the
    // publication's error).
    bool publish_unchained(FeedEngine& engine, const PublishedDocument& document, const FeedError& why) {
        // Said once per publication, with the first reason, however many documents or issuers it
        // touches.
        if (!publication_.checkpoint_error) {
            publication_.checkpoint_error = FeedError(
                FeedError::Kind::Store, "published unchained, this store's chain being unusable: " + why.message());
        }
        auto added = engine.publish(document);
        if (!added) {
            fail(added.error());
            return false;
        }
        // publish() answers true for a row newly added and false for one the feed already held;
        // neither is a failure.
        ++(*added ? publication_.added : publication_.already);
        return true;
    }

    // The publisher of a document's delegator when this store signs for it.
    Publisher* publisher_for(const PublishedDocument& document) {
        auto found = publishers_.find(document.delegator);
        // An empty slot is an answer too: this store does not sign for that delegator, and the
        // signer is not asked again.
        if (found != publishers_.end()) return found->second ? &*found->second : nullptr;
        // The slot is made before the checks, so each early return below leaves it empty and
        // thereby remembers the refusal.
        auto& slot = publishers_[document.delegator];
        auto id = identity::IdentityId::from_did(document.delegator);
        if (!id) return nullptr;
        auto identity = store_.load_by_id(*id);
        if (!identity) return nullptr;
        const identity::KeyPair* key = signer_ ? signer_(*identity) : nullptr;
        if (key == nullptr) return nullptr;
        slot.emplace(Publisher{std::move(*identity), key, {}, false, false, std::nullopt});
        // The pointer stays good while other delegators are added, since std::map does not move
        // its elements.
        return &*slot;
    }

    // Takes the documents in order, and each is published plain, sent in a chain entry, sent
    // unchained or kept. Trouble with the feed itself ends the run and keeps what is left; a
    // Conflict stops only the issuer it belongs to. Checkpoints come last, when the heads no
    // longer move.
    void run(FeedEngine& engine, const std::vector<PublishedDocument>& documents) {
        auto schema = engine.schema_version();
        std::string feed_id;
        std::map<std::string, ChainHead> heads;
        // Without any key, nothing is chained: the feed's chains are not read.
        const bool chained = signer_ && schema && *schema >= 2;
        if (!schema) {
            fail(schema.error());
            keep_from(documents, 0);
            return;
        }
        if (chained) {
            // Read once for the whole batch. That is enough, because each issuer is compared with
            // these heads a single time, before a new entry of its own goes out.
            auto head = engine.head();
            auto read = head ? heads_of(engine) : std::unexpected(head.error());
            if (!read) {
                fail(read.error());
                keep_from(documents, 0);
                return;
            }
            // An error of head() was passed on into `read`, so past that test `head` holds a
            // value.
            feed_id = head->feed_id;
            heads = std::move(*read);
        }
        for (std::size_t i = 0; i < documents.size(); ++i) {
            const PublishedDocument& document = documents[i];
            Publisher* publisher = chained ? publisher_for(document) : nullptr;
            // Chains are not in use, or this store has no key for the delegator: the document goes
            // out as a plain row.
            if (publisher == nullptr) {
                auto added = engine.publish(document);
                if (!added) {
                    fail(added.error());
                    keep_from(documents, i);
                    return;
                }
                ++(*added ? publication_.added : publication_.already);
                continue;
            }
            // Runs at the issuer's first document only. Afterwards either `ready` or `refused` is
            // set, and later documents go straight on.
            if (!publisher->ready && !publisher->refused) {
                auto own = load_own_head(store_, publication_.feed, publisher->identity.id, feed_id);
                auto aligned =
                    own ? align_feed(store_, publication_.feed, engine, feed_id, publisher->identity, *own, heads)
                        : std::unexpected(own.error());
                if (!aligned && aligned.error().is(FeedError::Kind::Store)) {
                    // This store's own chain cannot be read: its documents
                    // go unchained (hosts apply them at once), said.
                    publisher->refused = aligned.error();
                } else if (!aligned && !aligned.error().is(FeedError::Kind::Conflict)) {
                    fail(aligned.error());
                    keep_from(documents, i);
                    return;
                }
                // What is left here is Store or Conflict, which concern this issuer alone, so the
                // loop goes on with the reason noted.
                if (!aligned) {
                    publisher->refused = aligned.error();
                } else {
                    // The aligned feed ends where the store's log ends, so the store's own head is
                    // the one to continue from.
                    publisher->head = *own;
                    publisher->ready = true;
                    publication_.restored += *aligned;
                }
            }
            if (publisher->refused && publisher->refused->is(FeedError::Kind::Store)) {
                if (!publish_unchained(engine, document, *publisher->refused)) {
                    keep_from(documents, i);
                    return;
                }
                continue;
            }
            // The feed's chain differs from this one. A new entry would fork it, so the issuer's
            // documents wait in the outbox while those of others are still published.
            if (publisher->refused) {
                fail(*publisher->refused);
                keep(document);
                continue;
            }
            // A document of the chain already is sent in its own entry again
            // (a no-op where the feed holds it), never in a second one.
            auto existing = find_own_entry(store_, publication_.feed, feed_id, publisher->identity.id, document);
            // The log could not be searched, so it is unknown whether the document has an entry
            // already. Chaining it could give it a second one; it goes out unchained instead.
            if (!existing) {
                publisher->refused = existing.error();
                if (!publish_unchained(engine, document, existing.error())) {
                    keep_from(documents, i);
                    return;
                }
                continue;
            }
            // The document already has its entry in the log, so publisher->head stays and no new
            // number is used.
            if (*existing) {
                auto added = engine.publish((*existing)->document);
                if (!added) {
                    fail(added.error());
                    keep_from(documents, i);
                    return;
                }
                ++(*added ? publication_.added : publication_.already);
                continue;
            }
            // Signed, then logged, then published. If the run stops after the append, the next
            // alignment finds the feed behind and sends the entry; publishing first could leave an
            // entry on the feed that this store does not know.
            auto entry = next_entry(publisher->identity, *publisher->key, feed_id, publisher->head, document, now_ms_);
            auto appended =
                entry ? append_own_entries(store_, publication_.feed, feed_id, publisher->identity.id, {*entry})
                      : std::unexpected(entry.error());
            if (!appended && appended.error().is(FeedError::Kind::Conflict)) {
                // Another process of this store published meanwhile: the
                // entry follows its.
                auto moved = load_own_head(store_, publication_.feed, publisher->identity.id, feed_id);
                // Tried again just once, from the head the other process left. A second failure is
                // handled like the others below.
                if (moved) {
                    publisher->head = *moved;
                    entry =
                        next_entry(publisher->identity, *publisher->key, feed_id, publisher->head, document, now_ms_);
                    appended =
                        entry ? append_own_entries(store_, publication_.feed, feed_id, publisher->identity.id, {*entry})
                              : std::unexpected(entry.error());
                }
            }
            // The kind is turned into Store whatever it was, so that this issuer's later documents
            // go out unchained as well and are not held back.
            if (!appended) {
                // Not signed into the chain: it goes unchained.
                publisher->refused = FeedError(FeedError::Kind::Store, appended.error().message());
                if (!publish_unchained(engine, document, *publisher->refused)) {
                    keep_from(documents, i);
                    return;
                }
                continue;
            }
            auto added = engine.publish(entry->document);
            // The feed has another entry at this number. The log is cut back to the one before,
            // say from #8 to #7, and the document is kept without the entry that lost.
            if (!added && added.error().is(FeedError::Kind::Conflict)) {
                // Another machine of the person got there first: the entry
                // is withdrawn, nothing forks, and the document waits.
                auto withdrawn = rewrite_own_log(store_, publication_.feed, feed_id, publisher->identity.id,
                                                 entry->entry.sequence - 1, {});
                publisher->refused = raced_error(publication_.feed, publisher->identity, entry->entry.sequence);
                // A failed withdrawal replaces the race as the reason, since the log then still
                // holds an entry the feed did not take.
                if (!withdrawn) publisher->refused = withdrawn.error();
                fail(*publisher->refused);
                keep(document);
                continue;
            }
            // Unlike in the race above, the entry keeps its place in the log, because no one else
            // holds its number. The documents after it are kept without entries.
            if (!added) {
                // Signed already: it is kept with its entry, deliverable
                // later without the key.
                fail(added.error());
                keep(entry->document);
                for (std::size_t j = i + 1; j < documents.size(); ++j) keep(documents[j]);
                publisher->head = *appended;
                publisher->made = true;
                // Leaves only the document loop. The checkpoint loop still runs, but the error
                // recorded above makes it pass over each publisher.
                break;
            }
            // The head moves on only after the feed took the entry, so the next document follows
            // one that is in place.
            publisher->head = *appended;
            publisher->made = true;
            ++publication_.chained;
            ++(*added ? publication_.added : publication_.already);
        }
        for (auto& [did, publisher] : publishers_) {
            // An error anywhere in the publication holds back the checkpoints of each issuer, also
            // of those whose own entries went through.
            if (!publisher || !publisher->made || publication_.error) continue;
            if (auto published =
                    publish_checkpoint(engine, publisher->identity, *publisher->key, feed_id, publisher->head, now_ms_);
                !published && !publication_.checkpoint_error) {
                // Reported apart from publication_.error: the documents are on the feed, and only
                // the statement of the head failed.
                publication_.checkpoint_error = published.error();
            }
        }
    }

private:
    const identity::IdentityStore& store_;
    const SignerFor& signer_;
    std::int64_t now_ms_;
    FeedPublication& publication_;
    std::map<std::string, std::optional<Publisher>> publishers_;
};

}  // namespace

FeedResult<std::vector<identity::Identity>> own_identities(const identity::IdentityStore& store) {
    auto identities = store.list_identities();
    if (!identities) {
        return feed_fail(FeedError::Kind::Store, "cannot list the identities: " + identities.error().message());
    }
    std::vector<identity::Identity> own;
    for (auto& identity : *identities) {
        auto secret = store.load_secret_key(identity);
        // A key that is merely locked by a password counts as owned, as it can be opened later.
        // Another error means that no usable key was found, and the identity is left out.
        if (secret || secret.error().is(identity::IdentityError::Kind::PasswordRequired)) {
            own.push_back(std::move(identity));
        }
    }
    return own;
}

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const SignerFor& signer, const ConnectOptions& options) {
    // The time is taken once here, so the entries made for several feeds carry the same one.
    return publish_to_feeds(
        store, documents, signer, [&](const FeedConfig& feed) { return connect_postgres(feed.url, options); },
        now_ms());
}

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const SignerFor& signer, const FeedConnector& connect,
                                                          std::int64_t now_ms) {
    // Only a failure to list the feeds fails the call. After that each feed has its own result,
    // and trouble with one does not stop the next.
    auto feeds = list_feeds(store);
    if (!feeds) return std::unexpected(feeds.error());
    std::vector<FeedPublication> done;
    for (const auto& feed : *feeds) {
        FeedPublication publication;
        publication.feed = feed.name;
        // Writes into `publication` through a reference, so the publication is moved into `done`
        // only after the last call on the publisher.
        FeedPublisher publisher(store, signer, now_ms, publication);
        auto engine = connect(feed);
        // With no connection there is nothing to compare with, so documents are chained to the
        // head last known here and wait in the outbox with their entries.
        if (!engine) {
            publisher.fail(engine.error());
            publisher.keep_signed(documents);
            done.push_back(std::move(publication));
            continue;
        }
        // What waited comes first: a document is never published before one
        // kept earlier.
        auto delivered = deliver_outbox(store, feed.name, **engine);
        // Two failures meet here: the outbox could not be worked through at all, or the feed
        // stopped taking what waited. Both hold back the new documents, which keeps the order.
        if (!delivered || delivered->error) {
            publisher.fail(delivered ? *delivered->error : delivered.error());
            // fail() has just set the error, so it can be read. Entries are signed ahead only when
            // the connection broke; after another kind of failure the documents are kept as they
            // came.
            if (publication.error->is(FeedError::Kind::Connection)) {
                publisher.keep_signed(documents);
            } else {
                for (const auto& document : documents) publisher.keep(document);
            }
            done.push_back(std::move(publication));
            continue;
        }
        publication.delivered = delivered->published + delivered->already;
        publisher.run(**engine, documents);
        done.push_back(std::move(publication));
    }
    return done;
}

namespace {

// The stored certificates and revocations of the store, as rows:
// certificates first, then revocations (as push publishes them).
struct StoredDocuments {
    std::vector<PublishedDocument> documents;
    std::vector<std::string> skipped;
};
FeedResult<StoredDocuments> stored_documents(const identity::IdentityStore& store) {
    auto files = store.list_delegation_files();
    if (!files) return feed_fail(FeedError::Kind::Store, "cannot list the certificates: " + files.error().message());
    StoredDocuments out;
    // Names found revoked in the first pass; their revocations are read in the second, which puts
    // them after the certificates.
    std::vector<std::string> revoked;
    for (const auto& file : files->files()) {
        const std::string name(file.id());
        auto document = certificate_document(store, name);
        // A document that cannot be read is noted in `skipped` with its reason, and the others
        // still go out.
        if (!document) {
            out.skipped.push_back(name + ": " + document.error().message());
            continue;
        }
        out.documents.push_back(std::move(*document));
        if (store.is_revoked_locally(name)) revoked.push_back(name);
    }
    for (const auto& name : revoked) {
        auto document = revocation_document(store, name);
        if (!document) {
            out.skipped.push_back(name + " (revocation): " + document.error().message());
            continue;
        }
        out.documents.push_back(std::move(*document));
    }
    return out;
}

// Every entry row of `issuer` on the feed, in chain order.
FeedResult<std::vector<FeedRow>> all_chain_rows(FeedEngine& engine, const std::string& issuer) {
    std::vector<FeedRow> rows;
    // The place reached is a pair, sequence and row number, because several rows may claim one
    // sequence. If a page ends within the rows of #40, the next goes on behind the last row seen
    // and not at #41.
    std::int64_t after_seq = 0;
    std::int64_t after_row = 0;
    for (;;) {
        auto page = engine.chain_rows(issuer, after_seq, after_row, kChainPage, kMaxFeedDocumentSize);
        if (!page) return std::unexpected(std::move(page.error()));
        // Only an empty page ends the reading; a short one is followed by another request.
        if (page->empty()) break;
        for (auto& row : *page) {
            // Each page must move on, whatever the database answers.
            if (row.issuer_seq < after_seq || (row.issuer_seq == after_seq && row.seq <= after_row)) {
                return feed_fail(FeedError::Kind::Database, "the feed's chain rows of " + issuer + " are not in order");
            }
            after_seq = row.issuer_seq;
            after_row = row.seq;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

bool same_row(const FeedRow& row, const PublishedDocument& document) {
    // Body, kind and identifiers count as well as the entry: a row with the right entry over
    // another body, or without a body, does not pass, and the entry is then treated as lacking on
    // the feed.
    return row.entry == document.entry && row.body && *row.body == document.body &&
           row.kind == kind_name(document.kind) && row.stored_id == document.stored_id &&
           row.issuer_seq == document.issuer_seq;
}

// One issuer's chain while `feed push` or `feed checkpoint` works on it.
struct ChainWork {
    identity::Identity identity;
    // The part handed to the caller when the work on this issuer is done.
    ChainRepair repair;
    std::vector<OwnEntry> log;             // the store's log, as it is once the feed's entries are in
    std::vector<std::size_t> missing;      // entries of the log the feed lacks or holds wrong
    std::vector<PublishedDocument> loose;  // documents of this issuer no entry of the log carries
    // reconcile() could not use this store's log; push_chains() then publishes the issuer's
    // documents without a chain.
    bool failed = false;
    std::size_t present = 0;       // entries of the log the feed holds as they are
    std::size_t certificates = 0;  // documents newly on the feed, chained or not
    std::size_t revocations = 0;
};

// Compares the feed's chain with the store's log, takes in the feed's
// entries past the store's head and withdraws the store's entries the feed
// holds others in place of.
FeedResult<void> reconcile(const identity::IdentityStore& store, std::string_view feed, FeedEngine& engine,
                           std::string_view feed_id, ChainWork& work) {
    auto log = read_own_log(store, feed, work.identity.id, feed_id);
    if (!log) return std::unexpected(std::move(log.error()));
    auto rows = all_chain_rows(engine, work.identity.id.to_did());
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<OwnEntry> taken;
    // How many entries of the log remain valid. Take a log of #1 to #5 and a feed with the same #1
    // to #3, then another #4 and a #5 following it: present becomes 3, keep 3, two entries are
    // taken in and two withdrawn.
    std::size_t keep = log->size();
    bool diverged = false;
    // Hash of the entry before the current one, empty ahead of #1. It goes to entry_of_row() with
    // the sequence, so that a row is judged by its place in the chain.
    std::string previous;
    std::size_t r = 0;
    // One round per sequence, without a limit in the head: an entry of the log that the feed lacks
    // does not end the walk, and the only way out is the break below.
    for (std::int64_t i = 1;; ++i) {
        while (r < rows->size() && (*rows)[r].issuer_seq < i) ++r;
        // The rows from r up to `end` all claim sequence i. There may be none or several, because
        // not every row at a number need be a valid entry.
        std::size_t end = r;
        while (end < rows->size() && (*rows)[end].issuer_seq == i) ++end;
        // After a divergence the rest of the log no longer counts, and the feed's rows alone say
        // how the chain goes on.
        const bool in_log = !diverged && i <= static_cast<std::int64_t>(log->size());
        if (in_log) {
            const OwnEntry& mine = (*log)[static_cast<std::size_t>(i - 1)];
            const bool present = std::any_of(rows->begin() + static_cast<std::ptrdiff_t>(r),
                                             rows->begin() + static_cast<std::ptrdiff_t>(end),
                                             [&](const FeedRow& row) { return same_row(row, mine.document); });
            if (present) ++work.present;
            if (!present) {
                std::optional<OwnEntry> other;
                for (std::size_t k = r; k < end && !other; ++k) {
                    auto entry = entry_of_row((*rows)[k], feed_id, work.identity, i, previous);
                    // The same hash means it is this store's entry in a row that differs
                    // elsewhere. That is no divergence: the entry falls through to `missing` and
                    // is published again.
                    if (entry && entry->entry.hash != mine.entry.hash) other = std::move(*entry);
                }
                if (other) {
                    // Another machine of the person placed its entry here
                    // first: the feed's chain wins, this store's from here
                    // on is withdrawn and its documents chained anew.
                    diverged = true;
                    keep = static_cast<std::size_t>(i - 1);
                    previous = other->entry.hash;
                    taken.push_back(std::move(*other));
                    r = end;
                    continue;
                }
                // Either no row stands at this number or none that continues the chain. complete()
                // publishes the entry again and learns from the answer which it was.
                work.missing.push_back(static_cast<std::size_t>(i - 1));
            }
            // The chain is followed through this store's entry even when the feed lacks it, so the
            // rows behind the gap can still be compared.
            previous = mine.entry.hash;
            r = end;
            continue;
        }
        std::optional<OwnEntry> next;
        // The first row that reads as a valid next entry is taken; others at the same number are
        // passed over.
        for (std::size_t k = r; k < end && !next; ++k) {
            auto entry = entry_of_row((*rows)[k], feed_id, work.identity, i, previous);
            if (entry) next = std::move(*entry);
        }
        if (!next) break;  // the feed's chain ends here (or has a gap no one here can fill)
        previous = next->entry.hash;
        taken.push_back(std::move(*next));
        r = end;
    }
    // Copied out before the log is rewritten and shortened, since these documents must find a new
    // place in the chain.
    std::vector<PublishedDocument> withdrawn;
    for (std::size_t i = keep; i < log->size(); ++i) withdrawn.push_back((*log)[i].document);
    if (diverged) {
        // Rewriting keeps the first `keep` entries and puts the feed's in place of the rest.
        // Without a divergence the new ones merely follow the log, and appending is enough.
        auto head = rewrite_own_log(store, feed, feed_id, work.identity.id, static_cast<std::int64_t>(keep), taken);
        if (!head) return std::unexpected(std::move(head.error()));
    } else if (!taken.empty()) {
        auto head = append_own_entries(store, feed, feed_id, work.identity.id, taken);
        if (!head) return std::unexpected(std::move(head.error()));
    }
    work.repair.taken_in = taken.size();
    work.repair.withdrawn = withdrawn.size();
    // From here the log in memory is brought to what was just written to the store, so that
    // complete() starts from the right head.
    log->resize(keep);
    std::erase_if(work.missing, [&](std::size_t i) { return i >= keep; });
    for (auto& entry : taken) log->push_back(std::move(entry));
    for (auto& document : withdrawn) {
        // The old issuer and entry fields belong to a place in the chain that is gone. Cleared,
        // the document can get a new entry or go out plain.
        document.issuer.clear();
        document.issuer_seq = 0;
        document.entry.clear();
        document.entry_hash.clear();
        work.loose.push_back(std::move(document));
    }
    work.log = std::move(*log);
    return {};
}

// The documents of the issuer in `stored` (and in work.loose already) that
// no entry of the log carries, once each.
void find_loose(const StoredDocuments& stored, ChainWork& work) {
    // One set does two jobs: it starts with the hashes the log carries and grows with each
    // document added, so a failed insert means either carried already or a duplicate.
    std::set<std::string> carried;
    for (const auto& entry : work.log) carried.insert(entry.entry.document_hash);
    std::vector<PublishedDocument> loose;
    auto add = [&](const PublishedDocument& document) {
        auto hash = document_hash(document.body);
        if (!hash || !carried.insert(*hash).second) return;
        loose.push_back(document);
    };
    const std::string did = work.identity.id.to_did();
    // Stored documents come first. A withdrawn one that the store also has is therefore taken from
    // here and dropped as a duplicate below.
    for (const auto& document : stored.documents) {
        if (document.delegator == did) add(document);
    }
    // Adds the withdrawn documents that the store's own files did not supply, so that they are not
    // lost with their old entries.
    for (const auto& document : work.loose) add(document);
    // Certificates before revocations.
    std::stable_partition(loose.begin(), loose.end(),
                          [](const PublishedDocument& d) { return d.kind == DocumentKind::Certificate; });
    work.loose = std::move(loose);
}

// Re-publishes what the feed lacks, chains the loose documents with the key
// (or publishes them unchained without it) and states the head.
FeedResult<void> complete(const identity::IdentityStore& store, std::string_view feed, FeedEngine& engine,
                          std::string_view feed_id, const SignerFor& signer, std::int64_t now_ms, ChainWork& work,
                          bool always_checkpoint) {
    ChainRepair& repair = work.repair;
    // Gaps are filled before new entries are made and in ascending order, so that what is chained
    // below follows a chain that is whole on the feed.
    for (const std::size_t i : work.missing) {
        auto added = engine.publish(work.log[i].document);
        if (!added && added.error().is(FeedError::Kind::Conflict)) {
            repair.error = FeedError(FeedError::Kind::Conflict,
                                     "feed " + std::string(feed) + " holds another entry #" + std::to_string(i + 1) +
                                         " of " + work.identity.name +
                                         " that does not continue its chain (none the person signed): the "
                                         "database's owner must remove it for the chain to be whole");
            // Returned as success with repair.error set: the caller goes on with its other
            // issuers, while this one gets no new entries and no checkpoint.
            return {};
        }
        if (!added) return std::unexpected(std::move(added.error()));
        // (Delivered from the outbox meanwhile: in place now.)
        if (*added) ++repair.republished;
    }
    // The log runs from #1 without gaps, so its size is the number of its last entry; an empty log
    // gives sequence 0 and an empty hash.
    OwnHead head{std::string(feed_id), work.identity.id.to_did(), static_cast<std::int64_t>(work.log.size()),
                 work.log.empty() ? "" : work.log.back().entry.hash, 0};
    // The signer is asked only when there is something to sign: loose documents, a demanded
    // checkpoint or a chain whose head can be stated.
    const identity::KeyPair* key =
        (!work.loose.empty() || always_checkpoint || head.sequence > 0) && signer ? signer(work.identity) : nullptr;
    // Without the key the documents still reach the feed, but unchained. No entry of the log
    // carries them, so find_loose() finds them again at the next push, and with the key they are
    // chained then.
    if (key == nullptr) {
        for (auto& document : work.loose) {
            auto added = engine.publish(document);
            if (!added) return std::unexpected(std::move(added.error()));
            ++repair.waiting_for_key;
            // Counts only rows that are new on the feed, whereas waiting_for_key above counts each
            // document still without an entry.
            if (*added) ++(document.kind == DocumentKind::Certificate ? work.certificates : work.revocations);
        }
        repair.head = head.sequence;
        if (always_checkpoint) {
            repair.error = FeedError(FeedError::Kind::InvalidArgument,
                                     "the secret key of " + work.identity.name + " is not at hand: no checkpoint");
        }
        return {};
    }
    for (const auto& document : work.loose) {
        auto entry = next_entry(work.identity, *key, feed_id, head, document, now_ms);
        if (!entry) return std::unexpected(std::move(entry.error()));
        // Logged before it is published, as in FeedPublisher::run(). An entry that got no further
        // than the log turns up as missing in the next reconcile() and is sent then.
        auto appended = append_own_entries(store, feed, feed_id, work.identity.id, {*entry});
        if (!appended) return std::unexpected(std::move(appended.error()));
        auto added = engine.publish(entry->document);
        if (!added && added.error().is(FeedError::Kind::Conflict)) {
            // head.sequence is still the entry before the refused one: with the head at #7 and #8
            // refused, the log is cut back to #7 and a later push can use the number again.
            if (auto withdrawn = rewrite_own_log(store, feed, feed_id, work.identity.id, head.sequence, {});
                !withdrawn) {
                return std::unexpected(std::move(withdrawn.error()));
            }
            repair.error = raced_error(feed, work.identity, entry->entry.sequence);
            repair.head = head.sequence;
            return {};
        }
        if (!added) return std::unexpected(std::move(added.error()));
        // Moves on only after the feed took the entry; the next round signs against this head.
        head = *appended;
        ++repair.chained;
        if (*added) ++(document.kind == DocumentKind::Certificate ? work.certificates : work.revocations);
    }
    repair.head = head.sequence;
    // An empty chain gets a checkpoint, for sequence 0, only when the caller demands one.
    if (head.sequence > 0 || always_checkpoint) {
        if (auto published = publish_checkpoint(engine, work.identity, *key, feed_id, head, now_ms); !published) {
            return std::unexpected(std::move(published.error()));
        }
        repair.checkpoint = true;
    }
    return {};
}

// Keeps without its entry every document of the outbox whose entry is no
// longer in its issuer's chain here (the feed took another in its place).
FeedResult<void> strip_withdrawn(const identity::IdentityStore& store, std::string_view feed,
                                 const std::vector<ChainWork>& works) {
    auto outbox = read_outbox(store, std::string(feed));
    if (!outbox) return std::unexpected(std::move(outbox.error()));
    for (const auto& kept : outbox->entries) {
        // A document kept without an entry has nothing to lose when the chain changes.
        if (kept.document.entry.empty()) continue;
        for (const auto& work : works) {
            if (work.repair.issuer != kept.document.issuer) continue;
            const bool in_chain = std::any_of(work.log.begin(), work.log.end(), [&](const OwnEntry& entry) {
                // Compares the whole entry text, since after a divergence the same sequence number
                // stands for another entry.
                return entry.document.entry == kept.document.entry;
            });
            if (in_chain) break;
            PublishedDocument unchained = kept.document;
            unchained.issuer.clear();
            unchained.issuer_seq = 0;
            unchained.entry.clear();
            unchained.entry_hash.clear();
            // The plain copy is written before the old record is removed, so a stop in between
            // leaves both and not neither. It takes over the time at which the document was first
            // queued.
            if (auto again = keep_in_outbox(store, feed, unchained, kept.queued_at_ms); !again) {
                return std::unexpected(std::move(again.error()));
            }
            if (auto removed = store.remove_side_record("outbox", kept.record); !removed) {
                return feed_fail(FeedError::Kind::Store,
                                 "cannot remove outbox/" + kept.record + ": " + removed.error().message());
            }
            break;
        }
    }
    return {};
}

}  // namespace

bool ChainPushReport::all_done() const noexcept {
    // Looks at the chains alone, not at the counts or skipped files of the unchained part; a
    // report without chains gives true.
    return std::all_of(chains.begin(), chains.end(),
                       [](const ChainRepair& c) { return !c.error && c.waiting_for_key == 0; });
}

// The order of steps matters. Each log is first reconciled with the feed, then outbox entries no
// longer in a log are stripped, then the outbox is delivered, and only then are new entries made,
// so that what waited goes first and no withdrawn entry is sent again. Documents of other
// delegators follow at the end.
FeedResult<ChainPushReport> push_chains(const identity::IdentityStore& store, const FeedConfig& feed,
                                        FeedEngine& engine, const std::vector<identity::Identity>& issuers,
                                        const SignerFor& signer, std::int64_t now_ms) {
    ChainPushReport report;
    auto schema = engine.schema_version();
    if (!schema) return std::unexpected(std::move(schema.error()));
    // A feed of schema 1 has no chains, so the push is a plain one and the report says so.
    if (*schema < 2) {
        report.schema_unchained = true;
        auto pushed = push_to_feed(store, feed, engine);
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        report.unchained = std::move(*pushed);
        return report;
    }
    auto head = engine.head();
    if (!head) return std::unexpected(std::move(head.error()));
    auto stored = stored_documents(store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::vector<ChainWork> works;
    for (const auto& issuer : issuers) {
        ChainWork work{issuer, {}, {}, {}, {}, false};
        work.repair.issuer = issuer.id.to_did();
        work.repair.name = issuer.name;
        if (auto done = reconcile(store, feed.name, engine, head->feed_id, work); !done) {
            // An unusable log concerns one issuer, which is marked as failed while the others go
            // on. Any other error comes from the work with the feed and ends the push.
            if (!done.error().is(FeedError::Kind::Store)) return std::unexpected(std::move(done.error()));
            work.repair.error = done.error();
            work.failed = true;
        }
        works.push_back(std::move(work));
    }
    // Needs the final logs of reconcile() and must run before the delivery, which would otherwise
    // offer entries the feed has already taken others in place of.
    if (auto stripped = strip_withdrawn(store, feed.name, works); !stripped) {
        return std::unexpected(std::move(stripped.error()));
    }
    auto delivered = deliver_outbox(store, feed.name, engine);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    // A Conflict in the outbox does not end the push, as the chains can still be completed below;
    // other errors do.
    if (delivered->error && !delivered->error->is(FeedError::Kind::Conflict)) return std::unexpected(*delivered->error);
    report.unchained.outbox = std::move(*delivered);
    report.unchained.skipped = stored->skipped;
    for (auto& work : works) {
        if (work.failed) continue;
        find_loose(*stored, work);
        if (auto done = complete(store, feed.name, engine, head->feed_id, signer, now_ms, work, false); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // The documents of other issuers, unchained as before.
    // (An issuer whose chain here cannot be read has its documents published
    // unchained too: a revocation still reaches the hosts.)
    std::set<std::string> own;
    for (const auto& work : works) {
        // Leaving out the failed issuers is what sends their documents through the plain loop
        // below.
        if (!work.failed) own.insert(work.repair.issuer);
    }
    for (const auto& document : stored->documents) {
        if (own.contains(document.delegator)) continue;
        auto added = engine.publish(document);
        if (!added) return std::unexpected(std::move(added.error()));
        if (!*added) {
            ++report.unchained.already;
        } else {
            ++(document.kind == DocumentKind::Certificate ? report.unchained.certificates
                                                          : report.unchained.revocations);
        }
    }
    // The counts are added up before each repair is moved into the report. Entries found in place
    // count as already there.
    for (auto& work : works) {
        report.unchained.certificates += work.certificates;
        report.unchained.revocations += work.revocations;
        report.unchained.already += work.present;
        report.chains.push_back(std::move(work.repair));
    }
    return report;
}

// Unlike push_chains(), this takes in nothing from the feed: where the feed holds entries this
// store lacks, align_feed() refuses and the issuer is reported with that error. Otherwise the feed
// is brought up to the log, loose documents are chained and the head is stated.
FeedResult<std::vector<ChainRepair>> checkpoint_chains(const identity::IdentityStore& store, const FeedConfig& feed,
                                                       FeedEngine& engine,
                                                       const std::vector<identity::Identity>& issuers,
                                                       const SignerFor& signer, std::int64_t now_ms,
                                                       bool only_chained) {
    auto schema = engine.schema_version();
    if (!schema) return std::unexpected(std::move(schema.error()));
    if (*schema < 2) {
        return feed_fail(FeedError::Kind::Database, "feed " + feed.name +
                                                        " has no chains (schema version 1): run `quorix feed init` "
                                                        "as its owner, then `quorix feed push " +
                                                        feed.name + "`");
    }
    auto head = engine.head();
    if (!head) return std::unexpected(std::move(head.error()));
    auto heads = heads_of(engine);
    if (!heads) return std::unexpected(std::move(heads.error()));
    std::optional<StoredDocuments> stored;
    std::vector<ChainRepair> done;
    for (const auto& issuer : issuers) {
        ChainWork work{issuer, {}, {}, {}, {}, false};
        work.repair.issuer = issuer.id.to_did();
        work.repair.name = issuer.name;
        auto own = load_own_head(store, feed.name, issuer.id, head->feed_id);
        if (!own) {
            work.repair.error = own.error();
            done.push_back(std::move(work.repair));
            continue;
        }
        // Such an issuer has a chain neither here nor on the feed, and is passed over without a
        // line in the result.
        if (only_chained && own->sequence == 0 && !heads->contains(work.repair.issuer)) continue;
        auto aligned = align_feed(store, feed.name, engine, head->feed_id, issuer, *own, *heads);
        if (!aligned) {
            // Conflict and Store belong to this issuer and go into its report; other errors end
            // the call for all.
            if (!aligned.error().is(FeedError::Kind::Conflict) && !aligned.error().is(FeedError::Kind::Store)) {
                return std::unexpected(std::move(aligned.error()));
            }
            work.repair.error = aligned.error();
            work.repair.head = own->sequence;
            done.push_back(std::move(work.repair));
            continue;
        }
        work.repair.republished = *aligned;
        // Read even when the heads were equal, because find_loose() needs the hashes the log
        // carries and complete() takes its head from it.
        auto log = read_own_log(store, feed.name, issuer.id, head->feed_id);
        if (!log) {
            work.repair.error = log.error();
            done.push_back(std::move(work.repair));
            continue;
        }
        work.log = std::move(*log);
        // Read at the first issuer that gets this far and then shared, so a call that passes over
        // each issuer reads no documents.
        if (!stored) {
            auto read = stored_documents(store);
            if (!read) return std::unexpected(std::move(read.error()));
            stored = std::move(*read);
        }
        find_loose(*stored, work);
        // Nothing is listed as missing here, as align_feed() has filled the end of the chain. The
        // last argument demands a checkpoint, so a key not at hand becomes an error in the report.
        if (auto completed = complete(store, feed.name, engine, head->feed_id, signer, now_ms, work, true);
            !completed) {
            return std::unexpected(std::move(completed.error()));
        }
        done.push_back(std::move(work.repair));
    }
    return done;
}

FeedResult<bool> is_checkpoint_signer(const identity::IdentityStore& store, const identity::Identity& who) {
    auto trusted = list_trusted_issuers(store);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    // Signers are listed by the text of their key, so it is the key that is compared and not the
    // name of the identity.
    const std::string key = who.public_key.to_did_key();
    return std::any_of(trusted->begin(), trusted->end(), [&](const TrustedIssuer& issuer) {
        return std::find(issuer.checkpoint_signers.begin(), issuer.checkpoint_signers.end(), key) !=
               issuer.checkpoint_signers.end();
    });
}

// Signs checkpoints for chains of other issuers, based on what this host has applied itself and
// not on what the feed claims. Each pair of a signer and an issuer that lists its key gives one
// result: a checkpoint or the reason there is none.
FeedResult<std::vector<ChainRepair>> checkpoint_followed_chains(const identity::IdentityStore& store,
                                                                const FeedConfig& feed, FeedEngine& engine,
                                                                const std::vector<identity::Identity>& signers,
                                                                const SignerFor& signer, std::int64_t now_ms) {
    if (feed.publish_only) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "feed " + feed.name + " is publish only here: this host holds no chain of it to vouch for");
    }
    // Must come before the state is loaded, or the checkpoint would state a head from before the
    // newest entries were applied.
    auto caught = catch_up(store, feed, engine);
    if (!caught) return std::unexpected(std::move(caught.error()));
    auto state = load_state(store, feed.name);
    if (!state) return std::unexpected(std::move(state.error()));
    auto trusted = list_trusted_issuers(store);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    std::vector<ChainRepair> done;
    for (const auto& who : signers) {
        const std::string key_text = who.public_key.to_did_key();
        for (const auto& issuer : *trusted) {
            if (std::find(issuer.checkpoint_signers.begin(), issuer.checkpoint_signers.end(), key_text) ==
                issuer.checkpoint_signers.end()) {
                continue;
            }
            ChainRepair repair;
            repair.issuer = issuer.identity;
            repair.name = issuer.label;
            repair.signed_by = who.name;
            // Points into `state`, which is not changed after loading. It stays null when this
            // host has applied nothing of the issuer, and the checkpoint then states sequence 0
            // with an empty hash.
            const IssuerChain* chain = nullptr;
            for (const auto& c : state->chains) {
                if (c.issuer == issuer.identity) chain = &c;
            }
            repair.head = chain != nullptr ? chain->applied : 0;
            // A chain found broken here is not vouched for, since the signature would tell other
            // hosts that it is whole up to this head.
            if (chain != nullptr && !chain->broken.empty()) {
                repair.error =
                    FeedError(FeedError::Kind::Refused, "the chain of " + issuer.label + " is not whole here (" +
                                                            chain->broken + "): no checkpoint is signed for it");
                done.push_back(std::move(repair));
                continue;
            }
            const identity::KeyPair* key = signer ? signer(who) : nullptr;
            // A missing key costs only this pair, and the loop goes on; a failure to make or
            // publish a checkpoint further down ends the whole call.
            if (key == nullptr) {
                repair.error = FeedError(FeedError::Kind::InvalidArgument,
                                         "the secret key of " + who.name + " is not at hand: no checkpoint");
                done.push_back(std::move(repair));
                continue;
            }
            auto text = make_checkpoint(who, *key, state->feed_id, issuer.identity, repair.head,
                                        chain != nullptr ? chain->applied_hash : "", now_ms);
            if (!text) return std::unexpected(std::move(text.error()));
            PublishedDocument document{DocumentKind::Checkpoint, "",         issuer.identity, "", std::move(*text),
                                       issuer.identity,          repair.head};
            auto added = engine.publish(document);
            if (!added) return std::unexpected(std::move(added.error()));
            // Set whether the row was new or already on the feed, as either way the feed now holds
            // the statement.
            repair.checkpoint = true;
            done.push_back(std::move(repair));
        }
    }
    return done;
}

}  // namespace quorix::feed
