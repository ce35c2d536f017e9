#include "quorix/identity/file_trust.hpp"

#include "store_trust.hpp"

namespace quorix::identity {

std::optional<StoreFileFault> distrusted_by(const struct ::stat& st, ::uid_t owner) noexcept {
    return detail::distrust(st, owner);
}

}  // namespace quorix::identity
