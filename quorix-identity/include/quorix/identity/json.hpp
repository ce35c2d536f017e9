#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix {

namespace detail {

// The object type of the JSON value: members in one vector, sorted by name
// in ascending byte order, names unique. It offers the interface of the
// std::map it replaces (find, at, count, contains, emplace, insert,
// insert_or_assign, operator[], erase, iteration in name order) at a
// fraction of its memory: one allocation per object instead of one node per
// member. Inserting keeps the order (a binary search, then a shift of the
// members after it); lookups are binary searches.
//
// Unlike std::map, inserting or erasing moves the members after the place
// it happens at: iterators and references to members do not survive a
// change of the same object.
template <class Key, class T, class Compare = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class SortedObjectMap
    : public std::vector<std::pair<Key, T>,
                         typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>> {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;
    using key_compare = Compare;
    using allocator_type = typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>;
    using Container = std::vector<value_type, allocator_type>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;

    SortedObjectMap() noexcept(noexcept(Container())) = default;
    explicit SortedObjectMap(const Allocator& alloc) : Container(allocator_type(alloc)) {}
    template <class It>
    SortedObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container(allocator_type(alloc)) {
        insert(first, last);
    }
    SortedObjectMap(std::initializer_list<std::pair<const Key, T>> init, const Allocator& alloc = Allocator())
        : Container(allocator_type(alloc)) {
        insert(init.begin(), init.end());
    }

    // Takes members already sorted by name and unique (as a reader that
    // checked them produces), without searching.
    static SortedObjectMap from_sorted_unique(Container&& members) {
        SortedObjectMap out;
        static_cast<Container&>(out) = std::move(members);
        return out;
    }

    template <class K>
    iterator lower_bound(const K& key) {
        return std::lower_bound(this->begin(), this->end(), key,
                                [](const value_type& m, const K& k) { return Compare{}(m.first, k); });
    }
    template <class K>
    const_iterator lower_bound(const K& key) const {
        return std::lower_bound(this->begin(), this->end(), key,
                                [](const value_type& m, const K& k) { return Compare{}(m.first, k); });
    }

    template <class K>
    iterator find(const K& key) {
        auto it = lower_bound(key);
        return it != this->end() && !Compare{}(key, it->first) ? it : this->end();
    }
    template <class K>
    const_iterator find(const K& key) const {
        auto it = lower_bound(key);
        return it != this->end() && !Compare{}(key, it->first) ? it : this->end();
    }
    iterator find(const char* key) { return find(std::string_view(key)); }
    const_iterator find(const char* key) const { return find(std::string_view(key)); }

    template <class K>
    size_type count(const K& key) const {
        return find(key) != this->end() ? 1 : 0;
    }
    template <class K>
    bool contains(const K& key) const {
        return find(key) != this->end();
    }

    template <class K>
    T& at(const K& key) {
        auto it = find(key);
        if (it == this->end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const {
        auto it = find(key);
        if (it == this->end()) throw std::out_of_range("key not found");
        return it->second;
    }

    // Inserts (key, T(args...)) unless the name is present.
    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        auto it = lower_bound(key);
        if (it != this->end() && !Compare{}(key, it->first)) return {it, false};
        it = Container::emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                std::forward_as_tuple(std::forward<Args>(args)...));
        return {it, true};
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        return try_emplace(std::forward<K>(key), std::forward<V>(value));
    }
    template <class P>
    std::pair<iterator, bool> emplace(P&& member) {
        return try_emplace(std::forward<P>(member).first, std::forward<P>(member).second);
    }
    // The hint is tried first (the end, for members arriving in order).
    template <class K, class V>
    iterator emplace_hint(const_iterator hint, K&& key, V&& value) {
        const bool after_prev = hint == this->cbegin() || Compare{}(std::prev(hint)->first, key);
        const bool before_hint = hint == this->cend() || Compare{}(key, hint->first);
        if (after_prev && before_hint) {
            return Container::emplace(hint, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                      std::forward_as_tuple(std::forward<V>(value)));
        }
        return try_emplace(std::forward<K>(key), std::forward<V>(value)).first;
    }
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
        auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
        if (!inserted) it->second = std::forward<V>(value);
        return {it, inserted};
    }

    std::pair<iterator, bool> insert(const value_type& member) { return try_emplace(member.first, member.second); }
    std::pair<iterator, bool> insert(value_type&& member) {
        return try_emplace(std::move(member.first), std::move(member.second));
    }
    std::pair<iterator, bool> insert(const std::pair<const Key, T>& member) {
        return try_emplace(member.first, member.second);
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) try_emplace(first->first, first->second);
    }

    T& operator[](const Key& key) { return try_emplace(key).first->second; }
    T& operator[](Key&& key) { return try_emplace(std::move(key)).first->second; }
    template <class K, std::enable_if_t<!std::is_convertible_v<K, const Key&>, int> = 0>
    T& operator[](K&& key) {
        return try_emplace(Key(std::forward<K>(key))).first->second;
    }
    T& operator[](const char* key) { return try_emplace(Key(key)).first->second; }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    using Container::erase;
    iterator erase(iterator pos) { return Container::erase(pos); }
    iterator erase(const_iterator pos) { return Container::erase(pos); }
    template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator> &&
                                            !std::is_convertible_v<K, iterator>,
                                        int> = 0>
    size_type erase(const K& key) {
        auto it = find(key);
        if (it == this->end()) return 0;
        Container::erase(it);
        return 1;
    }
};

}  // namespace detail

// The JSON value model of the whole system: objects iterate their members in
// ascending byte order of the name and hold them in one sorted vector;
// integers read from text are held as 64-bit integers, numbers with a
// fraction or exponent as doubles.
using Json = nlohmann::basic_json<detail::SortedObjectMap>;

}  // namespace quorix
