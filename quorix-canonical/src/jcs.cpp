#include "quorix/canonical/jcs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorix/canonical/node.hpp"
#include "admission_internal.hpp"
#include "stop_internal.hpp"
#include "views_internal.hpp"

namespace quorix::canonical {

// The admission check is written by hand for this system: the exact rules,
// the reason texts and the offsets they report are our own, and no library
// reports them the same way. It is iterative (an explicit container stack),
// runs in linear time and allocates only for member names.

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
    return r;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kI64Min : kI64Max;
    return r;
}

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_noncharacter(std::uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// What a one-character escape ("\n", "\"", ...) stands for: 0 for any other
// character after the reverse solidus ("u" included).
char simple_escape(unsigned char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Byte classes inside a string: 0 = plain ASCII, 1 = quote, 2 = backslash,
// 3 = control character, 4 = start of a multi-byte sequence (or a stray byte).
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        if (i < 0x20) t[i] = 3;
        else if (i == '"') t[i] = 1;
        else if (i == '\\') t[i] = 2;
        else if (i >= 0x80) t[i] = 4;
        else t[i] = 0;
    }
    return t;
}();

// Decodes one multi-byte UTF-8 sequence (RFC 3629) starting at p[0] >= 0x80.
// Gives its length and code point, or 0 when the bytes are not valid UTF-8.
// Bytes at or past `end` are never read.
std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
    const unsigned char c = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 0;
        cp = (static_cast<std::uint32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // encoded surrogate
        cp = (static_cast<std::uint32_t>(c & 0x0F) << 12) | (static_cast<std::uint32_t>(p[1] & 0x3F) << 6) |
             (p[2] & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        cp = (static_cast<std::uint32_t>(c & 0x07) << 18) | (static_cast<std::uint32_t>(p[1] & 0x3F) << 12) |
             (static_cast<std::uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

AdmissionError syntax(std::size_t offset, const char* reason) {
    AdmissionError e;
    e.kind = AdmissionError::Kind::Syntax;
    e.offset = offset;
    e.reason = reason;
    return e;
}

AdmissionError not_scalar(std::size_t offset, const char* reason) {
    AdmissionError e;
    e.kind = AdmissionError::Kind::StringNotScalar;
    e.offset = offset;
    e.reason = reason;
    return e;
}

// The number rules over one grammatical number token: integral values only,
// of magnitude below 2^53.
std::expected<void, AdmissionError> check_number_value(std::string_view token) {
    std::string_view t = token;
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);

    std::int64_t exponent = 0;
    const std::size_t epos = t.find_first_of("eE");
    if (epos != std::string_view::npos) {
        std::string_view e = t.substr(epos + 1);
        t = t.substr(0, epos);
        bool negative = false;
        if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
            negative = e.front() == '-';
            e.remove_prefix(1);
        }
        for (const char ch : e) {
            const int d = ch - '0';
            if (negative) {
                exponent = exponent < (kI64Min + d) / 10 ? kI64Min : exponent * 10 - d;
            } else {
                exponent = exponent > (kI64Max - d) / 10 ? kI64Max : exponent * 10 + d;
            }
        }
    }

    std::string_view int_part = t;
    std::string_view frac_part;
    const std::size_t dot = t.find('.');
    if (dot != std::string_view::npos) {
        int_part = t.substr(0, dot);
        frac_part = t.substr(dot + 1);
    }
    exponent = sat_sub(exponent, static_cast<std::int64_t>(frac_part.size()));

    // The digit string is int_part followed by frac_part; find its first and
    // last non-zero digit without building it.
    const std::size_t total = int_part.size() + frac_part.size();
    auto digit_at = [&](std::size_t i) { return i < int_part.size() ? int_part[i] : frac_part[i - int_part.size()]; };
    std::size_t first = 0;
    while (first < total && digit_at(first) == '0') ++first;
    if (first == total) return {};  // zero: integral and safe

    std::size_t last = total - 1;
    while (digit_at(last) == '0') --last;
    exponent = sat_add(exponent, static_cast<std::int64_t>(total - 1 - last));
    const std::size_t count = last - first + 1;

    if (exponent < 0) {
        AdmissionError err;
        err.kind = AdmissionError::Kind::NonIntegerNumber;
        err.token = std::string(token);
        return std::unexpected(std::move(err));
    }

    bool unsafe;
    if (exponent > 16 || count > 16) {
        unsafe = true;
    } else {
        const std::int64_t n = static_cast<std::int64_t>(count) + exponent;
        if (n < 16) {
            unsafe = false;
        } else if (n > 16) {
            unsafe = true;
        } else {
            static constexpr std::string_view kLimit = "9007199254740992";
            int cmp = 0;
            for (std::size_t i = 0; i < 16 && cmp == 0; ++i) {
                const char ch = i < count ? digit_at(first + i) : '0';
                cmp = ch < kLimit[i] ? -1 : (ch > kLimit[i] ? 1 : 0);
            }
            unsafe = cmp >= 0;
        }
    }
    if (unsafe) {
        AdmissionError err;
        err.kind = AdmissionError::Kind::UnsafeInteger;
        err.token = std::string(token);
        return std::unexpected(std::move(err));
    }
    return {};
}

// The member names seen so far in one open object. Small objects (the usual
// case) are searched linearly in reused strings, without allocating; larger
// ones move to a hash set so that duplicate detection stays linear overall.
class NameSet {
public:
    // False when the name is already present.
    bool insert(const std::string& name) {
        if (!hashed_) {
            for (std::size_t i = 0; i < count_; ++i)
                if (small_[i] == name) return false;
            if (count_ < kSmall) {
                if (small_.size() <= count_) small_.emplace_back(name);
                else small_[count_].assign(name);
                ++count_;
                return true;
            }
            for (std::size_t i = 0; i < count_; ++i) big_.insert(small_[i]);
            hashed_ = true;
        }
        return big_.insert(name).second;
    }

    void reset() {
        count_ = 0;
        if (hashed_) {
            hashed_ = false;
            // Give back a large table rather than clearing it again and again
            // for later objects at this level.
            if (big_.bucket_count() > 64) big_ = std::unordered_set<std::string>();
            else big_.clear();
        }
    }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::string> small_;
    std::size_t count_ = 0;
    bool hashed_ = false;
    std::unordered_set<std::string> big_;
};

// Builds the JSON value while the admission check reads the input, so that
// admitted bytes are read once. The value is the one the JSON reader gives
// for the same text: integers without fraction or exponent as 64-bit
// integers (unsigned when not negative), other numbers as doubles, member
// names and strings unescaped.
//
// The values of the open containers wait on one stack (and member names on
// another); a container is made when it closes, its vector allocated once
// at its final size. An object's members are sorted by name then, unless
// they came in order, as stored documents do.
class DomSink {
public:
    void begin_array() { frames_.push_back({false, values_.size(), names_.size(), true}); }
    void begin_object() { frames_.push_back({true, values_.size(), names_.size(), true}); }
    void end() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const std::size_t count = values_.size() - frame.first_value;
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.first_value);
        Json made;
        if (!frame.object) {
            Json::array_t array;
            array.reserve(count);
            for (auto value = first; value != values_.end(); ++value) array.push_back(std::move(*value));
            made = Json(std::move(array));
        } else {
            Members members;
            members.reserve(count);
            auto name = names_.begin() + static_cast<std::ptrdiff_t>(frame.first_name);
            for (auto value = first; value != values_.end(); ++value, ++name)
                members.emplace_back(std::move(*name), std::move(*value));
            // Names were checked to be unique, so there are no ties.
            if (!frame.in_order)
                std::sort(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
            made = Json(Json::object_t::from_sorted_unique(std::move(members)));
            names_.resize(frame.first_name);
        }
        values_.erase(first, values_.end());
        push(std::move(made));
    }
    void key(const std::string& name) {
        Frame& frame = frames_.back();
        if (frame.in_order && names_.size() > frame.first_name && !(names_.back() < name)) frame.in_order = false;
        names_.push_back(name);
    }
    // Where the unescaped content of a string value goes (a string the
    // value owns on the heap, so it stays put while the stack grows).
    std::string* string_value() {
        Json& slot = push(Json(Json::value_t::string));
        return slot.get_ptr<std::string*>();
    }
    void literal(unsigned char first) {
        if (first == 'n') push(Json(nullptr));
        else push(Json(first == 't'));
    }
    // An admitted number token: integral, at most 2^53 - 1 in magnitude.
    void number(std::string_view token) {
        const char* first = token.data();
        const char* last = first + token.size();
        if (token.find_first_of(".eE") != std::string_view::npos) {
            double value = 0;
            std::from_chars(first, last, value);
            push(Json(value));
        } else if (token.front() == '-') {
            std::int64_t value = 0;
            std::from_chars(first, last, value);
            push(Json(value));
        } else {
            std::uint64_t value = 0;
            std::from_chars(first, last, value);
            push(Json(value));
        }
    }
    Json take() { return std::move(root_); }

private:
    using Members = std::vector<Json::object_t::value_type>;
    struct Frame {
        bool object;
        std::size_t first_value;
        std::size_t first_name;
        bool in_order;  // member names arrived in ascending order so far
    };

    Json& push(Json&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        values_.push_back(std::move(value));
        return values_.back();
    }

    Json root_;
    std::vector<Frame> frames_;
    std::vector<Json> values_;
    std::vector<std::string> names_;
};

// Keeps the string values of chosen members of the top-level object while
// the admission check reads the input, and nothing else.
class MemberSink {
public:
    MemberSink(std::span<const std::string_view> names, std::span<std::optional<std::string>> values)
        : names_(names), values_(values) {}

    void begin_array() { open_container(); }
    void begin_object() { open_container(); }
    void end() {
        --depth_;
        wanted_ = kNone;
    }
    void key(const std::string& name) {
        wanted_ = kNone;
        if (depth_ != 1) return;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) wanted_ = i;
        }
    }
    std::string* string_value() {
        if (wanted_ == kNone) return nullptr;
        auto& slot = values_[std::exchange(wanted_, kNone)];
        slot.emplace();
        return &*slot;
    }
    void literal(unsigned char) { wanted_ = kNone; }
    void number(std::string_view) { wanted_ = kNone; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    void open_container() {
        ++depth_;
        wanted_ = kNone;
    }

    std::span<const std::string_view> names_;
    std::span<std::optional<std::string>> values_;
    std::size_t depth_ = 0;
    std::size_t wanted_ = kNone;  // the slot the next value fills, when it is a string
};

// Reads what it admits into a Sink with the interface of DomSink (or into
// nothing, given no sink).
template <class Sink>
class Checker {
public:
    explicit Checker(std::string_view bytes, Sink* sink = nullptr)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), n_(bytes.size()), sink_(sink) {}

    std::expected<void, AdmissionError> run();

private:
    enum class Frame : std::uint8_t { Array, Object };

    void skip_ws() {
        while (pos_ < n_ && is_ws(p_[pos_])) ++pos_;
    }
    // Reads the string whose opening quote is at pos_; leaves pos_ just past
    // the closing quote. The unescaped content goes to `out` when given.
    std::expected<void, AdmissionError> read_string(std::string* out);
    std::expected<void, AdmissionError> read_number();
    std::expected<std::uint32_t, AdmissionError> read_u_escape(std::size_t backslash);

    const unsigned char* p_;
    std::size_t n_;
    Sink* sink_;
    std::size_t pos_ = 0;
    std::vector<Frame> stack_;
    // Member names of the open objects, indexed by object nesting level.
    std::vector<NameSet> names_;
    std::size_t open_objects_ = 0;
    std::string name_buf_;
};

template <class Sink>
std::expected<std::uint32_t, AdmissionError> Checker<Sink>::read_u_escape(std::size_t backslash) {
    // p_[backslash] == '\\', p_[backslash + 1] == 'u'
    if (n_ - (backslash + 2) < 4) return std::unexpected(not_scalar(backslash, "truncated \\u escape"));
    std::uint32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = hex_value(p_[backslash + 2 + i]);
        if (h < 0) return std::unexpected(not_scalar(backslash, "malformed \\u escape"));
        unit = (unit << 4) | static_cast<std::uint32_t>(h);
    }
    return unit;
}

template <class Sink>
std::expected<void, AdmissionError> Checker<Sink>::read_string(std::string* out) {
    const std::size_t open = pos_;
    std::size_t i = pos_ + 1;
    for (;;) {
        // A raw run: bytes up to a quote, a backslash, a control character
        // or the end of the input.
        const std::size_t run_start = i;
        bool noncharacter = false;
        while (i < n_) {
            const unsigned char c = p_[i];
            const std::uint8_t cls = kStringClass[c];
            if (cls == 0) {
                ++i;
                continue;
            }
            if (cls != 4) break;
            std::uint32_t cp = 0;
            const std::size_t len = decode_utf8(p_ + i, p_ + n_, cp);
            if (len == 0) return std::unexpected(not_scalar(run_start, "invalid UTF-8"));
            if (len >= 3 && is_noncharacter(cp)) noncharacter = true;
            i += len;
        }
        if (noncharacter) return std::unexpected(not_scalar(run_start, "Unicode noncharacter in string"));
        if (out != nullptr) {
            const char* run = reinterpret_cast<const char*>(p_ + run_start);
            const std::size_t length = i - run_start;
            // Growing an empty string rounds its capacity up (16 to 29 bytes
            // take 30); a fresh one holds exactly the run, which for most
            // strings is all of it.
            if (out->empty() && out->capacity() < length) *out = std::string(run, length);
            else out->append(run, length);
        }

        if (i >= n_) return std::unexpected(not_scalar(open, "unterminated string literal"));
        const unsigned char c = p_[i];
        if (c == '"') {
            pos_ = i + 1;
            return {};
        }
        if (c < 0x20) return std::unexpected(not_scalar(i, "raw control character in string"));

        // An escape.
        const std::size_t backslash = i;
        if (backslash + 1 >= n_) return std::unexpected(not_scalar(backslash, "unterminated escape sequence"));
        const unsigned char e = p_[backslash + 1];
        const char simple = simple_escape(e);
        if (simple == 0 && e != 'u') return std::unexpected(syntax(backslash + 2, "unknown escape sequence"));
        if (e != 'u') {
            if (out != nullptr) out->push_back(simple);
            i = backslash + 2;
            continue;
        }
        auto unit = read_u_escape(backslash);
        if (!unit) return std::unexpected(std::move(unit.error()));
        std::uint32_t cp = *unit;
        i = backslash + 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(not_scalar(backslash, "unpaired low surrogate escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(i + 1 < n_ && p_[i] == '\\' && p_[i + 1] == 'u'))
                return std::unexpected(not_scalar(backslash, "unpaired high surrogate escape"));
            auto low = read_u_escape(i);
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF)
                return std::unexpected(
                    not_scalar(backslash, "high surrogate escape not followed by a low surrogate escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
        }
        if (is_noncharacter(cp)) return std::unexpected(not_scalar(backslash, "Unicode noncharacter in string"));
        if (out != nullptr) append_utf8(*out, cp);
    }
}

template <class Sink>
std::expected<void, AdmissionError> Checker<Sink>::read_number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (p_[i] == '-') {
        ++i;
        if (i >= n_ || !is_digit(p_[i])) return std::unexpected(syntax(i, "expected a digit in a number"));
    }
    if (p_[i] == '0') {
        ++i;
    } else {
        while (i < n_ && is_digit(p_[i])) ++i;
    }
    if (i < n_ && p_[i] == '.') {
        ++i;
        if (i >= n_ || !is_digit(p_[i])) return std::unexpected(syntax(i, "expected a digit after the decimal point"));
        while (i < n_ && is_digit(p_[i])) ++i;
    }
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
        ++i;
        if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
        if (i >= n_ || !is_digit(p_[i])) return std::unexpected(syntax(i, "expected a digit in the exponent"));
        while (i < n_ && is_digit(p_[i])) ++i;
    }
    pos_ = i;
    const std::string_view token(reinterpret_cast<const char*>(p_ + start), i - start);
    if (auto checked = check_number_value(token); !checked) return checked;
    if (sink_ != nullptr) sink_->number(token);
    return {};
}

template <class Sink>
std::expected<void, AdmissionError> Checker<Sink>::run() {
    if (n_ > kMaxDocumentSize) {
        AdmissionError e;
        e.kind = AdmissionError::Kind::TooLarge;
        e.len = n_;
        e.limit = kMaxDocumentSize;
        return std::unexpected(std::move(e));
    }

    skip_ws();
    for (;;) {
        // Here a value must start; pos_ is past any white space.
        bool closed_container = false;
        if (pos_ >= n_) return std::unexpected(syntax(n_, "expected a JSON value, found end of input"));
        const unsigned char c = p_[pos_];
        if (c == '[' || c == '{') {
            if (stack_.size() >= kMaxDepth) {
                AdmissionError e;
                e.kind = AdmissionError::Kind::TooDeep;
                e.limit = kMaxDepth;
                e.offset = pos_;
                return std::unexpected(std::move(e));
            }
            ++pos_;
            skip_ws();
            if (c == '[') {
                stack_.push_back(Frame::Array);
                if (sink_ != nullptr) sink_->begin_array();
                if (pos_ < n_ && p_[pos_] == ']') {
                    ++pos_;
                    stack_.pop_back();
                    if (sink_ != nullptr) sink_->end();
                    closed_container = true;
                } else {
                    continue;  // first element
                }
            } else {
                stack_.push_back(Frame::Object);
                if (sink_ != nullptr) sink_->begin_object();
                if (names_.size() <= open_objects_) names_.emplace_back();
                ++open_objects_;
                if (pos_ < n_ && p_[pos_] == '}') {
                    ++pos_;
                    stack_.pop_back();
                    if (sink_ != nullptr) sink_->end();
                    --open_objects_;
                    closed_container = true;
                }
                // otherwise fall through to reading the first member name
            }
        } else if (c == '"') {
            if (auto r = read_string(sink_ != nullptr ? sink_->string_value() : nullptr); !r) return r;
        } else if (c == '-' || is_digit(c)) {
            if (auto r = read_number(); !r) return r;
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view lit = c == 't' ? "true" : (c == 'f' ? "false" : "null");
            if (n_ - pos_ < lit.size() || std::string_view(reinterpret_cast<const char*>(p_ + pos_), lit.size()) != lit)
                return std::unexpected(syntax(pos_, "expected one of null, true, false"));
            pos_ += lit.size();
            if (sink_ != nullptr) sink_->literal(c);
        } else {
            return std::unexpected(syntax(pos_, "expected a JSON value"));
        }

        // After a value (or a freshly opened object that wants a member
        // name): decide what comes next.
        bool want_name = !closed_container && c == '{';
        for (;;) {
            if (!want_name) {
                skip_ws();
                if (stack_.empty()) {
                    if (pos_ != n_) {
                        AdmissionError e;
                        e.kind = AdmissionError::Kind::TrailingContent;
                        e.offset = pos_;
                        return std::unexpected(std::move(e));
                    }
                    return {};
                }
                const unsigned char d = pos_ < n_ ? p_[pos_] : 0;
                if (stack_.back() == Frame::Array) {
                    if (pos_ < n_ && d == ',') {
                        ++pos_;
                        skip_ws();
                        break;  // next element
                    }
                    if (pos_ < n_ && d == ']') {
                        ++pos_;
                        stack_.pop_back();
                        if (sink_ != nullptr) sink_->end();
                        continue;
                    }
                    return std::unexpected(syntax(pos_, "expected ',' or ']' in array"));
                }
                if (pos_ < n_ && d == '}') {
                    ++pos_;
                    stack_.pop_back();
                    if (sink_ != nullptr) sink_->end();
                    --open_objects_;
                    names_[open_objects_].reset();
                    continue;
                }
                if (!(pos_ < n_ && d == ',')) return std::unexpected(syntax(pos_, "expected ',' or '}' in object"));
                ++pos_;
                skip_ws();
            }
            // A member name, a colon, then its value.
            if (pos_ >= n_ || p_[pos_] != '"')
                return std::unexpected(syntax(pos_, "object member name must be a string"));
            const std::size_t quote = pos_;
            name_buf_.clear();
            if (auto r = read_string(&name_buf_); !r) return r;
            auto& names = names_[open_objects_ - 1];
            if (!names.insert(name_buf_)) {
                AdmissionError e;
                e.kind = AdmissionError::Kind::DuplicateMember;
                e.name = name_buf_;
                e.offset = quote;
                return std::unexpected(std::move(e));
            }
            if (sink_ != nullptr) sink_->key(name_buf_);
            skip_ws();
            if (pos_ >= n_ || p_[pos_] != ':')
                return std::unexpected(syntax(pos_, "expected ':' after an object member name"));
            ++pos_;
            skip_ws();
            break;  // the member's value
        }
    }
}

// ---- canonical form ----

[[noreturn]] void canonical_failure() { detail::stop("canonicalizing a Value is infallible"); }

void write_string(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // Runs of characters written as they are go out in one append.
    const auto* run = p;
    while (p < end) {
        // Eight plain characters at a time: no byte below 0x20 or from
        // 0x80, no quote, no backslash. A word that might hold one is gone
        // through byte by byte below (the tests may also flag a plain byte
        // after a flagged one; that only sends the word there).
        while (end - p >= 8) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
            constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
            const std::uint64_t flagged = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                                          zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'));
            if (flagged != 0) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x80) {
            std::uint32_t cp = 0;
            const std::size_t len = decode_utf8(p, end, cp);
            if (len == 0) canonical_failure();
            p += len;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        ++p;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
}

// ECMAScript Number::toString for a finite double.
void write_double(std::string& out, double x) {
    if (!std::isfinite(x)) canonical_failure();
    if (x == 0) {
        out.push_back('0');
        return;
    }
    if (x < 0) {
        out.push_back('-');
        x = -x;
    }
    // Shortest round-trip digits, closest to x: "d[.ddd]e±XX".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (res.ec != std::errc()) canonical_failure();
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (const char ch : sci.substr(0, epos))
        if (ch != '.') digits.push_back(ch);
    int e10 = 0;
    {
        std::string_view ex = sci.substr(epos + 1);
        if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
        std::from_chars(ex.data(), ex.data() + ex.size(), e10);
    }
    const int k = static_cast<int>(digits.size());
    const int n = e10 + 1;  // x = 0.digits * 10^n
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out += std::to_string(std::abs(n - 1));
    }
}

// Member order of RFC 8785: names compared as UTF-16 code units. UTF-8 byte
// order equals code point order, which differs from UTF-16 order only in that
// U+E000..U+FFFF (lead bytes EE, EF) sort after the supplementary planes
// (lead bytes F0..F4). Raising EE and EF above F4 gives UTF-16 order.
bool utf16_less(const std::string& a, const std::string& b) {
    const std::size_t m = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < m; ++i) {
        auto key = [](char ch) {
            const unsigned v = static_cast<unsigned char>(ch);
            return (v == 0xEE || v == 0xEF) ? v + 0x10 : v;
        };
        const unsigned x = key(a[i]);
        const unsigned y = key(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool needs_utf16_sort(const std::string& name) {
    for (const char ch : name) {
        const auto v = static_cast<unsigned char>(ch);
        if (v == 0xEE || v == 0xEF) return true;
    }
    return false;
}

// One open array or object of write_value: the container, the members of an
// object in canonical order, and how many elements are written.
struct OpenContainer {
    const Json* container;
    std::vector<const Json::object_t::value_type*> members;  // objects only
    std::size_t written = 0;
};

// Writes one value that is not an array or object.
void write_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: {
            char buf[32];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            return;
        }
        case Json::value_t::number_unsigned: {
            char buf[32];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
            out.append(buf, r.ptr);
            return;
        }
        case Json::value_t::number_float: write_double(out, v.get<double>()); return;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
        case Json::value_t::discarded: canonical_failure();
    }
    canonical_failure();
}

// The canonical text of v, without recursion: open arrays and objects are
// kept on a stack of their own, so any nesting that fits in memory is
// written.
void write_value(std::string& out, const Json& root) {
    std::vector<OpenContainer> open;
    const Json* next = &root;
    for (;;) {
        if (next->is_array()) {
            out.push_back('[');
            open.push_back(OpenContainer{next, {}, 0});
        } else if (next->is_object()) {
            const auto& obj = next->get_ref<const Json::object_t&>();
            std::vector<const Json::object_t::value_type*> members;
            members.reserve(obj.size());
            bool resort = false;
            for (const auto& m : obj) {
                members.push_back(&m);
                resort = resort || needs_utf16_sort(m.first);
            }
            if (resort)
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto* a, const auto* b) { return utf16_less(a->first, b->first); });
            out.push_back('{');
            open.push_back(OpenContainer{next, std::move(members), 0});
        } else {
            write_scalar(out, *next);
        }

        // The next value to write: the next element of the innermost open
        // container, closing those that are done.
        next = nullptr;
        while (next == nullptr && !open.empty()) {
            OpenContainer& top = open.back();
            if (top.container->is_array()) {
                const auto& elements = top.container->get_ref<const Json::array_t&>();
                if (top.written < elements.size()) {
                    if (top.written > 0) out.push_back(',');
                    next = &elements[top.written++];
                } else {
                    out.push_back(']');
                    open.pop_back();
                }
            } else {
                if (top.written < top.members.size()) {
                    if (top.written > 0) out.push_back(',');
                    const auto* member = top.members[top.written++];
                    write_string(out, member->first);
                    out.push_back(':');
                    next = &member->second;
                } else {
                    out.push_back('}');
                    open.pop_back();
                }
            }
        }
        if (next == nullptr) return;
    }
}

// Appends a JSON Pointer reference token ("~" and "/" escaped).
void append_token(std::string& pointer, std::string_view token) {
    pointer.push_back('/');
    for (const char c : token) {
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer.push_back(c);
        }
    }
}

bool is_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(p, end, cp);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

}  // namespace

std::expected<void, AdmissionError> check_admission(std::string_view bytes) { return Checker<DomSink>(bytes).run(); }

std::expected<void, AdmissionError> detail::admit_reading_members(std::string_view bytes,
                                                                  std::span<const std::string_view> names,
                                                                  std::span<std::optional<std::string>> values) {
    for (auto& value : values) value.reset();
    MemberSink sink(names, values);
    return Checker<MemberSink>(bytes, &sink).run();
}

namespace {

// The code unit of the \u escape at text[at] ("\uXXXX"), when well-formed.
std::optional<std::uint32_t> u_escape_at(std::string_view text, std::size_t at) {
    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(text[i]));
        if (digit < 0) return std::nullopt;
        unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    return unit;
}

}  // namespace

std::string detail::decode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t backslash = text.find('\\', i);
        if (backslash == std::string_view::npos || backslash + 1 >= text.size()) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, backslash - i));
        if (const char simple = simple_escape(static_cast<unsigned char>(text[backslash + 1])); simple != 0) {
            out.push_back(simple);
            i = backslash + 2;
            continue;
        }
        const auto unit = u_escape_at(text, backslash);
        if (!unit) {
            out.push_back('\\');
            i = backslash + 1;
            continue;
        }
        i = backslash + 6;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (const auto low = u_escape_at(text, i); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            }
        }
        append_utf8(out, cp);
    }
    return out;
}

CanonicalResult<Json> admit_document(std::string_view bytes) {
    // The check builds the value as it goes: the bytes are read once, and
    // the value is the one the JSON reader would give for them. Only memory
    // exhaustion can make building fail.
    try {
        DomSink dom;
        if (auto checked = Checker<DomSink>(bytes, &dom).run(); !checked)
            return std::unexpected(CanonicalError::admission(checked.error()));
        return dom.take();
    } catch (const std::exception& e) {
        return std::unexpected(
            CanonicalError::proof(std::string("admitted document does not deserialize: ") + e.what()));
    }
}

std::string canonicalize(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

CanonicalResult<void> check_canonical_text(const Json& value) {
    // Depth first, without recursion. Each open container keeps the position
    // of the element being looked at, so the pointer of a fault is built
    // only when one is found.
    struct Open {
        const Json* container;
        std::size_t index = 0;                    // arrays
        Json::object_t::const_iterator member{};  // objects
    };
    std::vector<Open> open;
    // The pointer names the value being looked at, or with whole_member
    // false the object whose member name is at fault.
    auto fault = [&](const char* what, bool whole_member = true) -> CanonicalResult<void> {
        std::string pointer;
        const std::size_t levels = whole_member ? open.size() : open.size() - 1;
        for (std::size_t level = 0; level < levels; ++level) {
            const Open& o = open[level];
            if (o.container->is_array()) {
                append_token(pointer, std::to_string(o.index - 1));
            } else {
                append_token(pointer, std::prev(o.member)->first);
            }
        }
        // Every name in it was found UTF-8 before the walk went below it.
        return std::unexpected(
            CanonicalError::proof("value has no canonical text: " + std::string(what) + " at \"" + pointer + "\""));
    };
    const Json* next = &value;
    for (;;) {
        switch (next->type()) {
            case Json::value_t::null:
            case Json::value_t::boolean:
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned: break;
            case Json::value_t::number_float:
                if (!std::isfinite(next->get<double>())) return fault("a number that is not finite");
                break;
            case Json::value_t::string:
                if (!is_utf8(next->get_ref<const std::string&>())) return fault("text that is not UTF-8");
                break;
            case Json::value_t::array: open.push_back(Open{next}); break;
            case Json::value_t::object:
                open.push_back(Open{next, 0, next->get_ref<const Json::object_t&>().begin()});
                break;
            case Json::value_t::binary:
            case Json::value_t::discarded: return fault("a binary value");
        }
        next = nullptr;
        while (next == nullptr && !open.empty()) {
            Open& top = open.back();
            if (top.container->is_array()) {
                const auto& elements = top.container->get_ref<const Json::array_t&>();
                if (top.index < elements.size()) {
                    next = &elements[top.index++];
                } else {
                    open.pop_back();
                }
            } else {
                if (top.member != top.container->get_ref<const Json::object_t&>().end()) {
                    if (!is_utf8(top.member->first)) return fault("a member name that is not UTF-8", false);
                    next = &(top.member++)->second;
                } else {
                    open.pop_back();
                }
            }
        }
        if (next == nullptr) return {};
    }
}

namespace detail {

HashingText hashing_text(const Json::object_t& object) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(object.size());
    bool resort = false;
    for (const auto& m : object) {
        members.push_back(&m);
        resort = resort || needs_utf16_sort(m.first);
    }
    if (resort)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return utf16_less(a->first, b->first); });
    HashingText out;
    out.text.push_back('{');
    bool first = true;
    bool seen_hash = false;
    for (const auto* m : members) {
        if (m->first == kProofMember) continue;
        if (m->first == kContentHashMember) {
            out.splice_at = out.text.size();
            out.members_before = !first;
            seen_hash = true;
            continue;
        }
        if (!first) out.text.push_back(',');
        first = false;
        out.members_after = seen_hash;
        write_string(out.text, m->first);
        out.text.push_back(':');
        write_value(out.text, m->second);
    }
    out.text.push_back('}');
    return out;
}

std::string signing_text(const HashingText& hashing, const std::string& content_hash) {
    std::string out;
    out.reserve(hashing.text.size() + content_hash.size() + 20);
    out.append(hashing.text, 0, hashing.splice_at);
    if (hashing.members_before) out.push_back(',');
    write_string(out, std::string(kContentHashMember));
    out.push_back(':');
    write_string(out, content_hash);
    // A member that follows brings its own "," when one precedes.
    if (!hashing.members_before && hashing.members_after) out.push_back(',');
    out.append(hashing.text, hashing.splice_at);
    return out;
}

}  // namespace detail

}  // namespace quorix::canonical
