#include "values.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <limits>

#include "errors.hpp"

namespace py = pybind11;

namespace quorix::python {

namespace {

// The datetime module's classes, imported once while the extension itself
// is imported and kept for the life of the interpreter (never released, so
// nothing is destroyed after finalisation). An import may release the
// interpreter lock, so it must not happen under a guard other threads can
// wait on, such as a function-local static's.
PyObject* g_datetime_class = nullptr;
PyObject* g_timedelta_class = nullptr;
PyObject* g_utc = nullptr;

// The UTF-8 bytes of a str. A lone surrogate (from surrogateescape, or
// written as "\udc80") has no UTF-8 form: InvalidArgument naming `what`.
std::string utf8_of(const py::handle& text, const std::string& what) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        raise(ErrorClass::InvalidArgument, what + " holds a lone surrogate, which is not text");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void import_time_classes() {
    const py::module_ datetime = py::module_::import("datetime");
    g_datetime_class = py::object(datetime.attr("datetime")).release().ptr();
    g_timedelta_class = py::object(datetime.attr("timedelta")).release().ptr();
    g_utc = py::object(datetime.attr("timezone").attr("utc")).release().ptr();
}

py::object to_python(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(value.get<bool>());
        case Json::value_t::number_integer: return py::int_(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(value.get<double>());
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return py::str(text.data(), text.size());
        }
        case Json::value_t::array: {
            py::list out;
            for (const auto& item : value) {
                out.append(to_python(item));
            }
            return out;
        }
        case Json::value_t::object: {
            py::dict out;
            for (const auto& [key, item] : value.items()) {
                out[py::str(key.data(), key.size())] = to_python(item);
            }
            return out;
        }
        default: break;
    }
    raise(ErrorClass::Error, "a JSON value of this kind has no Python form");
}

py::object to_datetime(identity::UtcInstant instant) {
    using namespace std::chrono;
    // A datetime holds the years 1 to 9999: from 0001-01-01T00:00:00Z on.
    constexpr std::int64_t kYearOne = -62'135'596'800;
    if (!instant.in_rfc3339_range() || instant.unix_seconds() < kYearOne) {
        raise(ErrorClass::TimeRangeError,
              "the instant " + identity::format_rfc3339_fraction(instant) + " lies outside the years 1 to 9999");
    }
    constexpr std::int64_t kDay = 86'400;
    std::int64_t day_count = instant.unix_seconds() / kDay;
    std::int64_t second_of_day = instant.unix_seconds() % kDay;
    if (second_of_day < 0) {
        second_of_day += kDay;
        day_count -= 1;
    }
    const year_month_day date{sys_days{days{day_count}}};
    const py::handle datetime_class(g_datetime_class);
    return datetime_class(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                          static_cast<unsigned>(date.day()), second_of_day / 3600, second_of_day % 3600 / 60,
                          second_of_day % 60, instant.subsec_nanos() / 1000, py::arg("tzinfo") = py::handle(g_utc));
}

namespace {
constexpr long long kMaxDays = 3'660'000;  // about 10,000 years
}  // namespace

std::chrono::microseconds to_duration(const py::handle& value, const char* what) {
    if (py::isinstance(value, py::handle(g_timedelta_class))) {
        const auto days = value.attr("days").cast<long long>();
        const auto seconds = value.attr("seconds").cast<long long>();
        const auto micros = value.attr("microseconds").cast<long long>();
        // timedelta reaches 999,999,999 days: refuse beyond 10,000 years
        // before the count meets a 64-bit microsecond count.
        if (days > kMaxDays || days < -kMaxDays) {
            raise(ErrorClass::InvalidArgument, std::string(what) + " is too long");
        }
        return std::chrono::microseconds((days * 86400 + seconds) * 1000000 + micros);
    }
    if (py::isinstance<py::bool_>(value)) {
        raise(ErrorClass::InvalidArgument, std::string(what) + " must be a timedelta or a number of seconds");
    }
    if (py::isinstance<py::int_>(value)) {
        const auto seconds = value.cast<py::int_>();
        // Python ints are unbounded: refuse anything beyond 10,000 years
        // before it meets a C++ integer.
        if (seconds > py::int_(316'000'000'000LL) || seconds < py::int_(-316'000'000'000LL)) {
            raise(ErrorClass::InvalidArgument, std::string(what) + " is too long");
        }
        return std::chrono::microseconds(seconds.cast<long long>() * 1000000);
    }
    if (py::isinstance<py::float_>(value)) {
        const double seconds = value.cast<double>();
        if (!(seconds > -3.16e11 && seconds < 3.16e11)) {
            raise(ErrorClass::InvalidArgument, std::string(what) + " is not a usable number of seconds");
        }
        return std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    }
    raise(ErrorClass::InvalidArgument, std::string(what) + " must be a timedelta or a number of seconds");
}

std::string document_bytes(const py::handle& value) {
    if (py::isinstance<py::bytes>(value)) {
        return value.cast<std::string>();
    }
    if (py::isinstance<py::str>(value)) {
        return utf8_of(value, "the document");
    }
    if (PyObject_CheckBuffer(value.ptr()) != 0) {
        const py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
        if (info.itemsize != 1 || info.ndim > 1 || (info.ndim == 1 && info.strides[0] != 1)) {
            throw py::type_error("a document must be contiguous bytes");
        }
        return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size));
    }
    throw py::type_error("a document must be bytes, bytearray, memoryview or str");
}

std::string text_arg(const py::handle& value, const char* what) {
    if (py::isinstance<py::str>(value)) {
        return utf8_of(value, what);
    }
    if (py::isinstance<py::bytes>(value)) {
        std::string bytes = value.cast<std::string>();
        PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
        if (decoded == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            raise(ErrorClass::InvalidArgument, std::string(what) + " is not well-formed UTF-8");
        }
        Py_DECREF(decoded);
        return bytes;
    }
    throw py::type_error(std::string(what) + " must be a str");
}

std::vector<std::string> text_list(const py::handle& value, const char* what) {
    std::vector<std::string> out;
    if (value.is_none()) {
        return out;
    }
    if (py::isinstance<py::str>(value)) {
        out.push_back(utf8_of(value, what));
        return out;
    }
    if (!py::isinstance<py::iterable>(value) || py::isinstance<py::bytes>(value)) {
        throw py::type_error(std::string(what) + " must be a str or an iterable of str");
    }
    for (const auto item : value) {
        if (!py::isinstance<py::str>(item)) {
            throw py::type_error(std::string(what) + " must hold only str items");
        }
        out.push_back(utf8_of(item, what));
    }
    return out;
}

std::optional<std::string> optional_text(const py::handle& value, const char* what) {
    if (value.is_none()) {
        return std::nullopt;
    }
    if (!py::isinstance<py::str>(value)) {
        throw py::type_error(std::string(what) + " must be a str or None");
    }
    return utf8_of(value, what);
}

Password& Password::operator=(Password&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
    }
    return *this;
}

Password::~Password() { wipe(); }

void Password::wipe() noexcept {
    if (text_ && !text_->empty()) {
        OPENSSL_cleanse(text_->data(), text_->size());
    }
    text_.reset();
}

std::optional<Password> read_password(const py::handle& value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    std::optional<Password> password;
    if (py::isinstance<py::str>(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            raise(ErrorClass::InvalidArgument, "the password holds a lone surrogate, which is not text");
        }
        password.emplace(data, static_cast<std::size_t>(size));
    } else if (PyObject_CheckBuffer(value.ptr()) != 0) {
        const py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
        if (info.itemsize != 1 || info.ndim > 1 || (info.ndim == 1 && info.strides[0] != 1)) {
            throw py::type_error("a password must be contiguous bytes");
        }
        password.emplace(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size));
    } else {
        throw py::type_error("a password must be str, bytes or None");
    }
    if (password->view().empty()) {
        raise(ErrorClass::InvalidArgument, "the password is empty");
    }
    return password;
}

}  // namespace quorix::python
