// What every engine shares: the names of the document kinds.

#include "quorix/feed/engine.hpp"

namespace quorix::feed {

std::string_view kind_name(DocumentKind kind) noexcept {
    switch (kind) {
        case DocumentKind::Revocation: return "revocation";
        case DocumentKind::Checkpoint: return "checkpoint";
        case DocumentKind::Certificate: break;
    }
    return "certificate";
}

}  // namespace quorix::feed
