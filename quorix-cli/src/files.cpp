#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace quorix::cli {

Outcome<std::string> read_input(const std::string& path) {
    if (path == "-") {
        std::ostringstream buffer;
        buffer << std::cin.rdbuf();
        if (std::cin.bad()) {
            return fail(kExitStore, "cannot read standard input");
        }
        return buffer.str();
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return fail(kExitStore, "cannot read " + path + ": Is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(kExitStore, "cannot read " + path + ": " + std::strerror(errno));
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return fail(kExitStore, "cannot read " + path);
    }
    return content;
}

}  // namespace quorix::cli
