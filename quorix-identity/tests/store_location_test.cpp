#include "quorix/identity/store_location.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using quorix::identity::resolve_store_location;
using quorix::identity::StoreLocationError;

struct LocationCase {
    std::string what;
    std::optional<std::string> explicit_path;
    std::map<std::string, std::string> environment;
    std::string expected;
};

TEST(StoreLocation, FollowsTheOrderOfSources) {
    const std::map<std::string, std::string> all = {
        {"QUORIX_STORE", "/env/store"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}};
    const std::vector<LocationCase> cases = {
        {"explicit wins", "/given", all, "/given"},
        {"explicit may be relative", "rel/store", all, "rel/store"},
        {"QUORIX_STORE next", std::nullopt, all, "/env/store"},
        {"empty QUORIX_STORE is unset",
         std::nullopt,
         {{"QUORIX_STORE", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
         "/xdg/quorix"},
        {"absolute XDG_DATA_HOME", std::nullopt, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/quorix"},
        {"relative XDG_DATA_HOME is ignored",
         std::nullopt,
         {{"XDG_DATA_HOME", "xdg/data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/quorix"},
        {"empty XDG_DATA_HOME is unset",
         std::nullopt,
         {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.local/share/quorix"},
        {"HOME last", std::nullopt, {{"HOME", "/home/u"}}, "/home/u/.local/share/quorix"},
    };
    for (const auto& c : cases) {
        auto environment = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.environment.find(std::string(name));
            if (it == c.environment.end()) {
                return std::nullopt;
            }
            return it->second;
        };
        std::optional<std::string_view> given;
        if (c.explicit_path) {
            given = *c.explicit_path;
        }
        auto path = resolve_store_location(given, environment);
        ASSERT_TRUE(path.has_value()) << c.what;
        EXPECT_EQ(path->string(), c.expected) << c.what;
    }
}

TEST(StoreLocation, ReportsWhyNoDirectoryWasChosen) {
    auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto empty = resolve_store_location(std::string_view(""), none);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, StoreLocationError::Kind::EmptyExplicit);
    EXPECT_EQ(empty.error().message(), "the store directory is empty");

    auto unset = resolve_store_location(std::nullopt, none);
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error().kind, StoreLocationError::Kind::NoLocation);
    EXPECT_EQ(unset.error().message(), "no store directory: QUORIX_STORE, XDG_DATA_HOME and HOME are unset");

    auto only_relative_xdg =
        resolve_store_location(std::nullopt, [](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return std::string("relative");
            return std::nullopt;
        });
    ASSERT_FALSE(only_relative_xdg.has_value());
    EXPECT_EQ(only_relative_xdg.error().kind, StoreLocationError::Kind::NoLocation);
}

TEST(StoreLocation, ReadsTheProcessEnvironmentByDefault) {
    ::setenv("QUORIX_STORE", "/from/the/process", 1);
    auto path = resolve_store_location(std::nullopt);
    ::unsetenv("QUORIX_STORE");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->string(), "/from/the/process");
}

}  // namespace
