// A PostgreSQL server for the Python tests: started as the C++ tests start
// theirs, its URL printed as one line, stopped (and its directory removed)
// when standard input closes, or by its watchdog when this process dies.

#include <iostream>
#include <string>

#include "pg_server.hpp"

int main() {
    quorix::feed::testing::TestPostgres server;
    if (auto started = server.start(); !started) {
        std::cerr << "cannot start PostgreSQL: " << started.message() << '\n';
        return 1;
    }
    std::cout << server.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") {
            std::cout << (server.stop() ? "stopped" : "not stopped") << std::endl;
        } else if (line == "start") {
            std::cout << (server.start_again() ? "started" : "not started") << std::endl;
        }
    }
    return 0;
}
