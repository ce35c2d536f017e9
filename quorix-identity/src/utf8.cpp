#include "utf8.hpp"

namespace quorix::identity::detail {

std::int32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int need = 0;
    std::uint32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
        ++pos;
        return -1;
    }
    std::size_t next = pos + 1;
    for (int k = 0; k < need; ++k, ++next) {
        if (next >= text.size()) {
            pos = next;
            return -1;
        }
        const auto b = static_cast<unsigned char>(text[next]);
        if (b < lo || b > hi) {
            pos = next;
            return -1;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    pos = next;
    return static_cast<std::int32_t>(cp);
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    // ASCII, the common case, a byte at a time without decoding.
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    while (pos < text.size()) {
        if (next_code_point(text, pos) < 0) return false;
    }
    return true;
}

}  // namespace quorix::identity::detail
