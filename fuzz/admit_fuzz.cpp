// libFuzzer target: any bytes go through admission; whatever is admitted must
// be the value the JSON reader gives for the same bytes, and have a canonical
// text that is admitted again and reads back to an equal value with the same
// canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorix::canonical;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto checked = check_admission(bytes);
    const auto doc = admit_document(bytes);
    if (checked.has_value() != doc.has_value()) {
        std::fputs("check_admission and admit_document disagree\n", stderr);
        std::abort();
    }
    if (!doc) {
        if (!doc.error().is(CanonicalError::Kind::Admission)) {
            std::fprintf(stderr, "admitted text not read: %s\n", doc.error().message().c_str());
            std::abort();
        }
        return 0;
    }
    // Equal values print alike only when their number types agree too.
    const quorix::Json read = quorix::Json::parse(bytes);
    if (*doc != read || doc->dump() != read.dump()) {
        std::fputs("admission and the JSON reader read different values\n", stderr);
        std::abort();
    }
    const std::string canonical = canonicalize(*doc);
    const auto again = admit_document(canonical);
    if (!again) {
        std::fprintf(stderr, "canonical text not admitted: %s\n", again.error().message().c_str());
        std::abort();
    }
    if (*again != *doc || canonicalize(*again) != canonical) {
        std::fputs("canonical text does not read back to an equal value\n", stderr);
        std::abort();
    }
    return 0;
}
