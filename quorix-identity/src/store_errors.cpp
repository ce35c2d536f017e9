#include "store_errors.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace quorix::identity::detail {

namespace fs = std::filesystem;

IdentityError io_error(int err) { return IdentityError::io(std::error_code(err, std::generic_category())); }

IdentityError file_error(int err, const fs::path& path) {
    return IdentityError::io(std::error_code(err, std::generic_category()), path.string());
}

IdentityError file_error(StoreFileFault fault, const fs::path& path) {
    return IdentityError::io(make_error_code(fault), path.string());
}

IdentityError in_file(IdentityError error, const fs::path& path) {
    if (!error.is(IdentityError::Kind::Serialization)) return error;
    std::string text = error.text();
    text.append(": ");
    text.append(path.string());
    return IdentityError::serialization(std::move(text));
}

}  // namespace quorix::identity::detail
