// libFuzzer target: the store's readers on hostile directory entries. The
// first input byte chooses what is put at one of the names the store reads
// (a regular file holding the rest of the input, a FIFO, a link to
// /dev/zero, a directory, a dangling link, a symbolic link loop, a sparse
// file above the store's bounds), the second byte chooses the name. Then
// every reader runs: none may block (libFuzzer's -timeout catches that),
// crash or read without bound; a certificate that is a readable UTF-8 file
// is listed with its exact bytes; anything at a revocation marker's name
// revokes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quorix/identity/store.hpp"
#include "utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace qi = quorix::identity;

enum class Entry : std::uint8_t { File, Fifo, DevZero, Directory, Dangling, Loop, Oversized, kCount };

struct Place {
    const char* path;   // under the store root
    std::size_t limit;  // the store's bound for it
};

const Place kPlaces[] = {
    {"config.toml", qi::kMaxStoredRecordSize},
    {"zz/identity.toml", qi::kMaxStoredRecordSize},
    {"zz/secret.key", qi::kMaxStoredRecordSize},
    {"delegations/X.json", qi::kMaxStoredDocumentSize},
    {"delegations/X.revocation.json", qi::kMaxStoredDocumentSize},
    {"delegations", qi::kMaxStoredDocumentSize},
    {"zz", qi::kMaxStoredRecordSize},
};

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "quorix-store-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

bool make_entry(const fs::path& path, Entry entry, std::size_t limit, std::string_view content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    switch (entry) {
        case Entry::File: {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            return static_cast<bool>(out);
        }
        case Entry::Fifo: return ::mkfifo(path.c_str(), 0644) == 0;
        case Entry::DevZero: return ::symlink("/dev/zero", path.c_str()) == 0;
        case Entry::Directory: return ::mkdir(path.c_str(), 0755) == 0;
        case Entry::Dangling: return ::symlink("/nonexistent/quorix-fuzz", path.c_str()) == 0;
        case Entry::Loop: return ::symlink(path.c_str(), path.c_str()) == 0;
        case Entry::Oversized: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) return false;
            const bool sized = ::ftruncate(fd, static_cast<off_t>(limit + 1)) == 0;
            ::close(fd);
            return sized;
        }
        case Entry::kCount: break;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto entry = static_cast<Entry>(data[0] % static_cast<std::uint8_t>(Entry::kCount));
    const Place& place = kPlaces[data[1] % (sizeof kPlaces / sizeof kPlaces[0])];
    const std::string_view content(reinterpret_cast<const char*>(data) + 2, size - 2);

    const fs::path root = scratch() / "store";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    const fs::path target = root / place.path;
    if (!make_entry(target, entry, place.limit, content)) return 0;

    auto store = qi::IdentityStore::open(root);
    if (!store) {
        QUORIX_FUZZ_CHECK(
            store.error().is(qi::IdentityError::Kind::Io) || store.error().is(qi::IdentityError::Kind::Serialization),
            "a store that does not open gives Io or Serialization");
        return 0;
    }
    (void)store->load_by_name("zz");
    (void)store->list_identities();
    if (fs::is_directory(root / "zz", ec)) {
        // The directory of an identity "zz" leads to the hostile one.
        static const qi::Identity zz = qi::Identity::create("zz", qi::KeyPair::generate().public_key());
        fs::create_directory_symlink("zz", store->identity_dir(zz), ec);
        auto secret = store->load_secret_key(zz);
        QUORIX_FUZZ_CHECK(!secret || entry == Entry::File, "only a regular file gives a secret key");
    }

    auto listed = store->list_delegations();
    const std::string_view name = place.path;
    if (name == "delegations/X.json" || name == "delegations/X.revocation.json" || name == "zz") {
        QUORIX_FUZZ_CHECK(listed.has_value(), "a hostile entry in a listable directory is no listing error");
    }
    if (name == "delegations" && entry != Entry::File) {
        QUORIX_FUZZ_CHECK(
            listed.has_value() || entry == Entry::Fifo || entry == Entry::DevZero || entry == Entry::Oversized,
            "a delegations directory that leads nowhere lists nothing");
    }
    if (listed && name == "delegations/X.json") {
        const bool readable = entry == Entry::File && qi::detail::is_valid_utf8(content);
        QUORIX_FUZZ_CHECK(listed->size() == (readable ? 1u : 0u), "only a readable certificate is listed");
        if (readable) {
            QUORIX_FUZZ_CHECK((*listed)[0].first == "X" && (*listed)[0].second == content,
                              "a listed certificate has its exact bytes");
        }
    }
    if (name == "delegations/X.revocation.json") {
        QUORIX_FUZZ_CHECK(store->is_revoked_locally("X"), "anything at a marker's name revokes");
    } else if (name != "delegations") {
        QUORIX_FUZZ_CHECK(!store->is_revoked_locally("X"), "no marker, no revocation");
    }
    return 0;
}
