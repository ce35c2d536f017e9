#include "output.hpp"

#include <iostream>

namespace quorix::cli {

void Output::line(std::string_view text) const {
    if (!json_) {
        std::cout << text << '\n';
    }
}

void Output::object(const Json& value) const {
    if (json_) {
        std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
}

int Output::failure(const Failure& failure, Json extra) const {
    print_error(failure.message);
    if (json_) {
        extra["error"] = failure.message;
        extra["status"] = failure.status;
        object(extra);
    }
    return failure.status;
}

void print_error(std::string_view message) {
    // One line: embedded line breaks would split the message.
    std::string text(message);
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::cerr << "quorix: " << text << '\n';
}

}  // namespace quorix::cli
