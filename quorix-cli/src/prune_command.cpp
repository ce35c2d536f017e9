// prune: removing certificates that expired long ago.

#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;
namespace qc = quorix::canonical;

int prune(const GlobalOptions& global, const PruneOptions& options) {
    const Output out(global.json);
    std::chrono::seconds expired_for = qc::kDefaultPruneAfter;
    const std::string expired_for_text = options.expired_for.value_or("30d");
    if (options.expired_for) {
        auto duration = parse_duration(*options.expired_for);
        if (!duration) {
            return out.failure({kExitUsage, "--expired-for: " + duration.error()});
        }
        expired_for = *duration;
    }
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto pruned = under_store_lock(
        *store, global.wait, [&](const id::IdentityStore& s) { return qc::prune(s, expired_for, options.dry_run); });
    if (!pruned) {
        const qc::FilingError& why = pruned.error();
        return out.failure(
            {kExitStore,
             describe(why) + (why.written.empty() ? std::string() : " (removed before: " + join(why.written) + ")")});
    }
    Json removed = Json::array();
    for (const auto& entry : *pruned) {
        std::vector<std::string> names;
        for (const auto& file : entry.files) {
            names.push_back(std::filesystem::path(file).filename().string());
        }
        removed.push_back(
            Json{{"stored_id", entry.stored_id}, {"expired", qc::rfc3339(entry.expired)}, {"files", entry.files}});
        out.line(std::string(options.dry_run ? "would remove " : "removed ") + entry.stored_id + " (expired " +
                 qc::rfc3339(entry.expired) + "): " + join(names));
    }
    if (pruned->empty()) {
        out.line("nothing to prune: no certificate expired more than " + expired_for_text + " ago");
    }
    out.object(Json{
        {"dry_run", options.dry_run}, {"expired_for_seconds", expired_for.count()}, {"removed", std::move(removed)}});
    return kExitOk;
}

}  // namespace quorix::cli
