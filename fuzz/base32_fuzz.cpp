// libFuzzer target: the base32 decoder. Whatever it accepts must encode back
// to the same text (the form has no padding and zero trailing bits, so it is
// canonical); a rejection names a position inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quorix/identity/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace codec = quorix::identity::codec;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = codec::base32_decode(text);
    if (!decoded) {
        QUORIX_FUZZ_CHECK(decoded.error().position <= text.size(), "error position inside the text");
        QUORIX_FUZZ_CHECK(!decoded.error().message().empty(), "error has a description");
        return 0;
    }
    QUORIX_FUZZ_CHECK(decoded->size() == text.size() * 5 / 8, "decoded length");
    QUORIX_FUZZ_CHECK(codec::base32_encode(*decoded) == text, "decode then encode gives the text back");
    return 0;
}
