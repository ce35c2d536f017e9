// libFuzzer target: feed rows as a hostile database could return them. The
// input is the row's columns, one a line: kind, stored identifier,
// delegator, delegate, then the body (every byte to the end); fewer lines
// give a row whose body was not fetched. Whatever the row, decode_row
// refuses it with a reason or gives a document that names what the row's
// columns name; its log line is one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "quorix/feed/sync.hpp"

namespace {

namespace qf = quorix::feed;
namespace qc = quorix::canonical;

// The next column: the bytes up to the next line feed, which is consumed.
bool next_column(std::string_view& rest, std::string& column) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    column.assign(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    qf::FeedRow row;
    row.seq = 1;
    const bool whole = next_column(rest, row.kind) && next_column(rest, row.stored_id) &&
                       next_column(rest, row.delegator) && next_column(rest, row.delegate);
    row.body_size = static_cast<std::int64_t>(rest.size());
    if (whole) row.body = std::string(rest);

    const auto decoded = qf::decode_row(row);
    qf::RowOutcome outcome{row.seq, qf::RowOutcome::Action::Refused, row.kind, row.stored_id, {}};
    if (!decoded) {
        QUORIX_FUZZ_CHECK(decoded.error().is(qf::FeedError::Kind::Refused), "a bad row is refused");
        QUORIX_FUZZ_CHECK(!decoded.error().message().empty(), "a refusal says why");
        outcome.reason = decoded.error().message();
    } else {
        QUORIX_FUZZ_CHECK(whole && row.body->size() <= qf::kMaxFeedDocumentSize, "only a bounded body decodes");
        const bool certificate = std::holds_alternative<qc::ImportableCertificate>(*decoded);
        QUORIX_FUZZ_CHECK(row.kind == (certificate ? "certificate" : "revocation"),
                          "the document is of its row's kind");
        const std::string id = certificate ? std::get<qc::ImportableCertificate>(*decoded).delegation.id.to_base32()
                                           : std::get<qc::ImportableRevocation>(*decoded).id.to_base32();
        QUORIX_FUZZ_CHECK(row.stored_id == id, "the row names the document's delegation");
        if (certificate) {
            QUORIX_FUZZ_CHECK(qc::verify_self_contained(std::get<qc::ImportableCertificate>(*decoded).document),
                              "a decoded certificate verifies");
        }
    }
    QUORIX_FUZZ_CHECK(qf::log_line("fuzz", outcome).find('\n') == std::string::npos, "a log line is one line");
    return 0;
}
