/*
 * Writes what the commands have to say and checks text for UTF-8. An Output works in one of two
 * modes, chosen by json_: line and document_text print only in text mode, object only in JSON
 * mode, so a command can call both kinds and one appears. is_utf8 and printable share the decoder
 * utf8_sequence and step through the text with it. finish_output comes last, since it flushes and
 * can still change the exit status.
 */
#include "output.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace quorix::cli {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and
// its code point, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // The text must not be empty; both callers loop only while some is left.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only begin overlong forms, so the range starts at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values past 10FFFF. E0 80 80 decodes to 0, below the
    // minimum of 800 hex.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    code_point = value;
    return length;
}

std::string hex_escape(const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, cp);
        if (n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

std::string printable(std::string_view text, bool keep_tabs) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, cp);
        if (n == 0) {
            // Escapes one byte and resumes at the next, so a stray FF becomes \xFF and the text
            // after it is kept.
            out += hex_escape("\\x%02X", static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += keep_tabs ? "\t" : "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += hex_escape("\\x%02X", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            // These control characters are valid UTF-8, but a terminal may act on them.
            out += hex_escape("\\u%04X", static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

void Output::line(std::string_view text) const {
    if (!json_) {
        std::cout << printable(text, true) << '\n';
    }
}

void Output::document_text(std::string_view text) const {
    if (!json_) {
        std::cout << text << '\n';
    }
}

void Output::object(const Json& value) const {
    if (json_) {
        // With the default handler dump would throw on a string that is not UTF-8; this one
        // substitutes a replacement character.
        std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
}

int Output::failure(const Failure& failure, Json extra) const {
    print_error(failure.message);
    // extra is this function's own copy; its error and status keys are overwritten.
    if (json_) {
        extra["error"] = failure.message;
        extra["status"] = failure.status;
        object(extra);
    }
    return failure.status;
}

void print_error(std::string_view message) { std::cerr << "quorix: " << printable(message) << '\n'; }

int finish_output(int status) {
    std::cout.flush();
    // Cleared so that why belongs to this fflush. An earlier failure leaves it 0 and gets the
    // message without a cause.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int why = errno;
    if (flushed && std::ferror(stdout) == 0 && std::cout.good()) {
        return status;
    }
    print_error(why != 0 ? std::string("cannot write standard output: ") + std::strerror(why)
                         : std::string("cannot write standard output"));
    return kExitStore;
}

}  // namespace quorix::cli
