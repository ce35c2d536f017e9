// The JSON object type keeps its members sorted by name in one vector.
// Building one costs O(n log n) whatever the order the names arrive in (a
// sorted vector that inserts in place costs O(n²) for names arriving in
// descending order), lookups work between insertions, and the order cannot
// be broken through the interface.

#include "quorix/identity/json.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorix::Json;
using Object = Json::object_t;

// Neither appending a member out of order nor renaming one through an
// iterator compiles; changing a value through one does.
template <class M>
concept can_push_back = requires(M& m, typename M::value_type v) {
    m.push_back(v);
};
template <class M>
concept can_rename_through_arrow = requires(M& m, std::string s) {
    m.begin()->first = s;
};
template <class M>
concept can_rename_through_star = requires(M& m, std::string s) {
    (*m.begin()).first = s;
};
template <class M>
concept can_change_value = requires(M& m) {
    m.begin()->second = Json(1);
};
static_assert(!can_push_back<Object>);
static_assert(!can_rename_through_arrow<Object>);
static_assert(!can_rename_through_star<Object>);
static_assert(can_change_value<Object>);

// Counts the work of building: name comparisons and member moves.
struct Work {
    std::size_t comparisons = 0;
    std::size_t moves = 0;
};
Work work;

struct CountingLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        ++work.comparisons;
        return std::less<>{}(a, b);
    }
};

struct Counted {
    int value = 0;
    Counted() = default;
    explicit Counted(int v) : value(v) {}
    Counted(const Counted&) = default;
    Counted& operator=(const Counted&) = default;
    Counted(Counted&& other) noexcept : value(other.value) { ++work.moves; }
    Counted& operator=(Counted&& other) noexcept {
        value = other.value;
        ++work.moves;
        return *this;
    }
    auto operator<=>(const Counted&) const = default;
};

using CountedObject = quorix::detail::SortedObjectMap<std::string, Counted, CountingLess>;

std::string name_of(std::size_t i) {
    std::string digits = std::to_string(i);
    return std::string(8 - digits.size(), '0') + digits;
}

// The n indices in ascending, descending and a scattered order.
enum class Order { ascending, descending, scattered };
std::vector<std::size_t> arrival(Order order, std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    if (order == Order::descending) std::reverse(out.begin(), out.end());
    if (order == Order::scattered) {
        // A fixed permutation: multiplying by a number prime to n.
        for (std::size_t i = 0; i < n; ++i) out[i] = (i * 7919) % n;
    }
    return out;
}

using Build = std::function<void(CountedObject&, const std::vector<std::size_t>&)>;

TEST(JsonObject, BuildingCostsNLogNInEveryOrder) {
    const std::size_t n = 20000;
    const std::size_t log_n = std::bit_width(n);
    struct Way {
        const char* name;
        Build build;
    };
    const std::vector<Way> ways = {
        {"operator[]",
         [](CountedObject& o, const auto& idx) {
             for (auto i : idx) o[name_of(i)] = Counted(static_cast<int>(i));
         }},
        {"emplace",
         [](CountedObject& o, const auto& idx) {
             for (auto i : idx) o.emplace(name_of(i), Counted(static_cast<int>(i)));
         }},
        {"insert",
         [](CountedObject& o, const auto& idx) {
             for (auto i : idx) o.insert(CountedObject::value_type(name_of(i), Counted(static_cast<int>(i))));
         }},
        {"insert_or_assign",
         [](CountedObject& o, const auto& idx) {
             for (auto i : idx) o.insert_or_assign(name_of(i), Counted(static_cast<int>(i)));
         }},
        {"range",
         [](CountedObject& o, const auto& idx) {
             std::vector<std::pair<std::string, Counted>> members;
             for (auto i : idx) members.emplace_back(name_of(i), Counted(static_cast<int>(i)));
             work = {};
             o = CountedObject(members.begin(), members.end());
         }},
    };
    for (const Order order : {Order::ascending, Order::descending, Order::scattered}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + " order " + std::to_string(static_cast<int>(order)));
            const auto idx = arrival(order, n);
            CountedObject object;
            work = {};
            way.build(object, idx);
            // Ask for the order once, as the first reader does.
            ASSERT_NE(object.begin(), object.end());
            EXPECT_LE(work.moves, 8 * n * log_n);
            // A name is looked for in each of O(log n) sorted runs.
            EXPECT_LE(work.comparisons, 4 * n * log_n * log_n);
            if (order != Order::scattered) {
                EXPECT_LE(work.comparisons, 8 * n * log_n);
            }

            ASSERT_EQ(object.size(), n);
            std::size_t expect = 0;
            for (const auto& [name, member] : std::as_const(object)) {
                ASSERT_EQ(name, name_of(expect));
                ASSERT_EQ(member.value, static_cast<int>(expect));
                ++expect;
            }
        }
    }
}

// Lookups between insertions see every member inserted so far, and an
// existing name is never inserted twice.
TEST(JsonObject, LookupsWorkBetweenInsertions) {
    const std::size_t n = 1000;
    for (const Order order : {Order::ascending, Order::descending, Order::scattered}) {
        SCOPED_TRACE(static_cast<int>(order));
        Json object = Json::object();
        const auto idx = arrival(order, n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::string name = name_of(idx[k]);
            object[name] = static_cast<int>(idx[k]);
            // The member just inserted and one inserted earlier.
            const std::string earlier = name_of(idx[k / 2]);
            ASSERT_TRUE(object.contains(name));
            ASSERT_EQ(object.at(earlier).get<int>(), static_cast<int>(idx[k / 2]));
            ASSERT_EQ(object[earlier].get<int>(), static_cast<int>(idx[k / 2]));
            ASSERT_FALSE(object.emplace(earlier, -1).second);
            ASSERT_EQ(object.size(), k + 1);
        }
        std::size_t expect = 0;
        for (const auto& [name, member] : object.items()) ASSERT_EQ(name, name_of(expect++));
    }
}

// Erasing through an insertion's iterator, while members are pending,
// erases that member and returns the next one by name.
TEST(JsonObject, ErasingThroughAnInsertionsIterator) {
    struct Case {
        const char* erased;
        const char* next;  // nullptr: the end
        const char* left;
    };
    const Case cases[] = {
        {"a", "b", R"({"b":2,"c":3,"d":4})"},
        {"c", "d", R"({"a":1,"b":2,"d":4})"},
        {"d", nullptr, R"({"a":1,"b":2,"c":3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.erased);
        // The others arrive out of order, so that members are pending.
        Object object;
        for (const char* name : {"c", "d", "b", "a"}) {
            if (std::string_view(name) != c.erased) object.emplace(std::string(name), Json(name[0] - 'a' + 1));
        }
        const auto [inserted, fresh] = object.emplace(std::string(c.erased), Json(0));
        ASSERT_TRUE(fresh);
        ASSERT_EQ(inserted->first, c.erased);
        const auto next = object.erase(inserted);
        if (c.next == nullptr) {
            EXPECT_EQ(next, object.end());
        } else {
            ASSERT_NE(next, object.end());
            EXPECT_EQ(next->first, c.next);
        }
        EXPECT_EQ(Json(object).dump(), c.left);
    }
}

// Every public way of building a value from outside input yields the same
// sorted object, in any order, with the last of repeated names in parsed
// text and the first elsewhere, as nlohmann's std::map-based type does.
TEST(JsonObject, EveryWayOfBuildingAgreesWithStdMap) {
    const std::string descending = R"({"d": 4, "c": {"z": 1, "y": [2, {"b": 0, "a": 1}]}, "b": 2, "a": 1, "b": 3})";
    const auto reference = nlohmann::json::parse(descending);
    const Json parsed = Json::parse(descending);
    EXPECT_EQ(parsed.dump(), reference.dump());

    const Json listed = {{"d", 4}, {"c", {{"z", 1}, {"y", {2, {{"b", 0}, {"a", 1}}}}}}, {"b", 2}, {"a", 1}, {"b", 3}};
    const nlohmann::json listed_reference = {
        {"d", 4}, {"c", {{"z", 1}, {"y", {2, {{"b", 0}, {"a", 1}}}}}}, {"b", 2}, {"a", 1}, {"b", 3}};
    EXPECT_EQ(listed.dump(), listed_reference.dump());

    const std::map<std::string, int> map = {{"c", 3}, {"a", 1}, {"b", 2}};
    EXPECT_EQ(Json(map).dump(), R"({"a":1,"b":2,"c":3})");
    EXPECT_EQ((Json(map).get<std::map<std::string, int>>()), map);

    Json merged = Json::parse(R"({"b": 1})");
    merged.insert(parsed.begin(), parsed.end());
    merged.update(Json::parse(R"({"e": 5, "a": 0})"));
    EXPECT_EQ(merged.dump(), R"({"a":0,"b":1,"c":{"y":[2,{"a":1,"b":0}],"z":1},"d":4,"e":5})");

    // Comparison sees the order, not the arrival.
    EXPECT_EQ(Json::parse(R"({"b":1,"a":2})"), Json::parse(R"({"a":2,"b":1})"));
    EXPECT_LT(Json::parse(R"({"b":1,"a":2})"), Json::parse(R"({"a":3,"b":1})"));
}

// A large object parsed from names in descending order is whole and in
// order, and its members can be found and erased.
TEST(JsonObject, ParsesManyMembersInDescendingOrder) {
    const std::size_t n = 200000;
    std::string text = "{";
    for (std::size_t i = n; i-- > 0;) {
        text.append(1, '"').append(name_of(i)).append("\":").append(std::to_string(i)).append(i > 0 ? "," : "}");
    }
    Json value = Json::parse(text);
    ASSERT_EQ(value.size(), n);
    EXPECT_EQ(value.begin().key(), name_of(0));
    EXPECT_EQ(value.at(name_of(n / 3)).get<std::size_t>(), n / 3);
    EXPECT_EQ(value.erase(name_of(n / 3)), 1u);
    EXPECT_FALSE(value.contains(name_of(n / 3)));
    std::string previous;
    bool ordered = true;
    for (const auto& [name, member] : value.items()) {
        ordered = ordered && previous < name && member.get<std::size_t>() == std::stoul(name);
        previous = name;
    }
    EXPECT_TRUE(ordered);
}

// Members handed over as sorted and unique are taken as they are; members
// that are not are put in order, so the object's order holds either way.
TEST(JsonObject, SortedHandOverIsChecked) {
    Object::Container members;
    members.emplace_back("b", 2);
    members.emplace_back("a", 1);
    members.emplace_back("b", 3);
    const Json value(Object::from_sorted_unique(std::move(members)));
    EXPECT_EQ(value.dump(), R"({"a":1,"b":2})");
    EXPECT_EQ(value.at("b").get<int>(), 2);
}

}  // namespace
