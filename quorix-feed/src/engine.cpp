// What every engine shares: the names of the document kinds.

#include "quorix/feed/engine.hpp"

namespace quorix::feed {

std::string_view kind_name(DocumentKind kind) noexcept {
    return kind == DocumentKind::Revocation ? "revocation" : "certificate";
}

}  // namespace quorix::feed
