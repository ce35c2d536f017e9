#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix {

namespace detail {

// The iterator over an object's members that may change the value but not
// the name: it yields (const name&, value&) pairs, as a flat map does, so a
// name cannot be renamed out of order.
template <class Base, class Key, class T>
class MemberIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::pair<Key, T>;
    using difference_type = std::ptrdiff_t;
    using reference = std::pair<const Key&, T&>;
    struct pointer {
        reference member;
        const reference* operator->() const noexcept { return &member; }
    };

    MemberIterator() = default;
    explicit MemberIterator(Base at) noexcept : at_(at) {}

    reference operator*() const noexcept { return {at_->first, at_->second}; }
    pointer operator->() const noexcept { return pointer{**this}; }
    MemberIterator& operator++() noexcept {
        ++at_;
        return *this;
    }
    MemberIterator operator++(int) noexcept { return MemberIterator(at_++); }
    MemberIterator& operator--() noexcept {
        --at_;
        return *this;
    }
    MemberIterator operator--(int) noexcept { return MemberIterator(at_--); }
    friend bool operator==(const MemberIterator& a, const MemberIterator& b) noexcept { return a.at_ == b.at_; }

    // The same position, read-only.
    template <class ConstBase, std::enable_if_t<std::is_convertible_v<Base, ConstBase>, int> = 0>
    operator ConstBase() const noexcept {  // NOLINT(google-explicit-constructor)
        return at_;
    }
    Base base() const noexcept { return at_; }

private:
    Base at_{};
};

// The object type of the JSON value: members in one vector, iterated in
// ascending byte order of the name, names unique. It offers the interface
// of the std::map it replaces (find, at, count, contains, emplace, insert,
// insert_or_assign, operator[], erase, iteration in name order) at a
// fraction of its memory: one allocation per object instead of one node per
// member. Names cannot be changed in place: a mutable iterator yields
// (const name&, value&), and there is no way to append unordered.
//
// Building is O(n log n) in any order of arrival: a member that sorts after
// the last is appended; any other new member waits in a pending tail, kept
// as sorted runs whose sizes are the binary digits of its length, so each
// member is moved O(log n) times; finding a name among the runs costs
// O(log n) comparisons when names arrive in either order, O(log² n) at
// worst. The
// first read that needs the order (begin, find, lower_bound, at, count,
// contains, comparison, erase, copy) merges the tail in, in place; that
// merge is safe when several threads read the same object.
//
// Unlike std::map, inserting or erasing moves members: iterators and
// references to members do not survive a change of the same object, and an
// iterator returned by an insertion designates its member only until the
// next call on the object.
template <class Key, class T, class Compare = std::less<>, class Allocator = std::allocator<std::pair<const Key, T>>>
class SortedObjectMap {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;
    using key_compare = Compare;
    using allocator_type = typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>;
    using Container = std::vector<value_type, allocator_type>;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using const_iterator = typename Container::const_iterator;
    using iterator = MemberIterator<typename Container::iterator, Key, T>;
    using reference = typename iterator::reference;
    using const_reference = const value_type&;

    SortedObjectMap() noexcept(noexcept(Container())) = default;
    explicit SortedObjectMap(const Allocator& alloc) : members_(allocator_type(alloc)) {}
    template <class It>
    SortedObjectMap(It first, It last, const Allocator& alloc = Allocator()) : members_(allocator_type(alloc)) {
        insert(first, last);
    }
    SortedObjectMap(std::initializer_list<std::pair<const Key, T>> init, const Allocator& alloc = Allocator())
        : members_(allocator_type(alloc)) {
        insert(init.begin(), init.end());
    }
    SortedObjectMap(const SortedObjectMap& other) : members_((other.settle(), other.members_)) {
        settled_ = members_.size();
    }
    SortedObjectMap(SortedObjectMap&& other) noexcept
        : members_(std::move(other.members_)),
          settled_(std::exchange(other.settled_, 0)),
          state_(other.state_.exchange(kSettled, std::memory_order_relaxed)) {
        other.members_.clear();
    }
    SortedObjectMap& operator=(const SortedObjectMap& other) {
        if (this != &other) *this = SortedObjectMap(other);
        return *this;
    }
    SortedObjectMap& operator=(SortedObjectMap&& other) noexcept {
        if (this != &other) {
            members_ = std::move(other.members_);
            other.members_.clear();
            settled_ = std::exchange(other.settled_, 0);
            state_.store(other.state_.exchange(kSettled, std::memory_order_relaxed), std::memory_order_relaxed);
        }
        return *this;
    }
    ~SortedObjectMap() = default;

    // Takes members as a reader that checked them produces: sorted by name
    // and unique, which costs one comparison per member; members that are
    // not are sorted, and of equal names the first is kept.
    static SortedObjectMap from_sorted_unique(Container&& members) {
        SortedObjectMap out;
        out.members_ = std::move(members);
        const auto in_order = [](const value_type& a, const value_type& b) { return Compare{}(a.first, b.first); };
        if (std::adjacent_find(out.members_.begin(), out.members_.end(), std::not_fn(in_order)) != out.members_.end()) {
            std::stable_sort(out.members_.begin(), out.members_.end(), in_order);
            out.members_.erase(
                std::unique(out.members_.begin(), out.members_.end(),
                            [](const value_type& a, const value_type& b) { return !Compare{}(a.first, b.first); }),
                out.members_.end());
        }
        out.settled_ = out.members_.size();
        return out;
    }

    size_type size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    size_type max_size() const noexcept { return members_.max_size(); }
    void reserve(size_type n) { members_.reserve(n); }
    void clear() noexcept {
        members_.clear();
        settled_ = 0;
        state_.store(kSettled, std::memory_order_relaxed);
    }
    void swap(SortedObjectMap& other) noexcept { std::swap(*this, other); }

    iterator begin() {
        settle();
        return iterator(members_.begin());
    }
    const_iterator begin() const {
        settle();
        return members_.cbegin();
    }
    const_iterator cbegin() const { return begin(); }
    // The end does not merge pending members, so that comparing an
    // insertion's iterator with it is sound.
    iterator end() noexcept { return iterator(members_.end()); }
    const_iterator end() const noexcept { return members_.cend(); }
    const_iterator cend() const noexcept { return end(); }

    template <class K>
    iterator lower_bound(const K& key) {
        settle();
        return iterator(members_.begin() + static_cast<difference_type>(lower_index(0, members_.size(), key)));
    }
    template <class K>
    const_iterator lower_bound(const K& key) const {
        settle();
        return members_.cbegin() + static_cast<difference_type>(lower_index(0, members_.size(), key));
    }

    template <class K>
    iterator find(const K& key) {
        settle();
        return iterator(members_.begin() + static_cast<difference_type>(index_of(key)));
    }
    template <class K>
    const_iterator find(const K& key) const {
        settle();
        return members_.cbegin() + static_cast<difference_type>(index_of(key));
    }
    iterator find(const char* key) { return find(std::string_view(key)); }
    const_iterator find(const char* key) const { return find(std::string_view(key)); }

    template <class K>
    size_type count(const K& key) const {
        return find(key) != end() ? 1 : 0;
    }
    template <class K>
    bool contains(const K& key) const {
        return find(key) != end();
    }

    template <class K>
    T& at(const K& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }

    // Inserts (key, T(args...)) unless the name is present.
    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        const size_type n = members_.size();
        if (settled_ == n && (n == 0 || Compare{}(members_.back().first, key))) {
            append(std::forward<K>(key), std::forward<Args>(args)...);
            ++settled_;
            return {iterator(members_.end() - 1), true};
        }
        if (const size_type at = index_of(key); at != n) return {iterator(members_.begin() + pos(at)), false};
        // The new member is merged with the runs of sizes 1, 2, 4, ... at the
        // end; its place among them is counted before its name is moved.
        const size_type pending = n - settled_ + 1;
        size_type below = 0;
        size_type run_end = n;
        for (size_type run = 1; (pending & run) == 0; run <<= 1) {
            below += count_below(run_end - run, run_end, key);
            run_end -= run;
        }
        append(std::forward<K>(key), std::forward<Args>(args)...);
        state_.store(kPending, std::memory_order_relaxed);
        for (size_type run = 1; (pending & run) == 0; run <<= 1) {
            std::inplace_merge(members_.end() - pos(2 * run), members_.end() - pos(run), members_.end(), by_name);
        }
        return {iterator(members_.begin() + pos(run_end + below)), true};
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        return try_emplace(std::forward<K>(key), std::forward<V>(value));
    }
    template <class P>
    std::pair<iterator, bool> emplace(P&& member) {
        return try_emplace(std::forward<P>(member).first, std::forward<P>(member).second);
    }
    template <class K, class V>
    iterator emplace_hint(const_iterator, K&& key, V&& value) {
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
    // Inserts the members of a range whose names are not present; of equal
    // names in the range the first is kept.
    template <class It>
    void insert(It first, It last) {
        if (first == last) return;
        settle();
        const size_type old = members_.size();
        for (; first != last; ++first) members_.emplace_back(first->first, first->second);
        const auto middle = members_.begin() + pos(old);
        std::stable_sort(middle, members_.end(), by_name);
        std::inplace_merge(members_.begin(), middle, members_.end(), by_name);
        members_.erase(
            std::unique(members_.begin(), members_.end(),
                        [](const value_type& a, const value_type& b) { return !Compare{}(a.first, b.first); }),
            members_.end());
        settled_ = members_.size();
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

    // Erasing returns the member after the erased ones in name order.
    iterator erase(const_iterator at) { return erase(at, std::next(at)); }
    iterator erase(iterator at) { return erase(const_iterator(at)); }
    iterator erase(const_iterator first, const_iterator last) {
        if (settled_ == members_.size()) {
            const auto next = members_.erase(first, last);
            settled_ = members_.size();
            return iterator(next);
        }
        // Only an insertion's iterator reaches here: the successor is found
        // by name once the rest is in order again.
        if (first == last) return iterator(members_.begin() + (first - members_.cbegin()));
        Key erased = std::move(members_[static_cast<size_type>(last - members_.cbegin()) - 1].first);
        members_.erase(first, last);
        std::sort(members_.begin(), members_.end(), by_name);
        settled_ = members_.size();
        state_.store(kSettled, std::memory_order_relaxed);
        return iterator(members_.begin() + pos(lower_index(0, members_.size(), erased)));
    }
    iterator erase(iterator first, iterator last) { return erase(const_iterator(first), const_iterator(last)); }
    template <class K, std::enable_if_t<
                           !std::is_convertible_v<K, const_iterator> && !std::is_convertible_v<K, iterator>, int> = 0>
    size_type erase(const K& key) {
        auto it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    friend bool operator==(const SortedObjectMap& a, const SortedObjectMap& b) {
        a.settle();
        b.settle();
        return a.members_ == b.members_;
    }
    friend auto operator<=>(const SortedObjectMap& a, const SortedObjectMap& b) {
        a.settle();
        b.settle();
        return a.members_ <=> b.members_;
    }

private:
    static constexpr unsigned char kSettled = 0;
    static constexpr unsigned char kPending = 1;
    static constexpr unsigned char kMerging = 2;

    static bool by_name(const value_type& a, const value_type& b) { return Compare{}(a.first, b.first); }
    static difference_type pos(size_type i) noexcept { return static_cast<difference_type>(i); }

    template <class K, class... Args>
    void append(K&& key, Args&&... args) {
        members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
    }

    // The first index in [from, to) whose name is not below key.
    template <class K>
    size_type lower_index(size_type from, size_type to, const K& key) const {
        const auto it = std::lower_bound(members_.cbegin() + pos(from), members_.cbegin() + pos(to), key,
                                         [](const value_type& m, const K& k) { return Compare{}(m.first, k); });
        return static_cast<size_type>(it - members_.cbegin());
    }
    // How many names in the sorted run [from, to) are below key.
    template <class K>
    size_type count_below(size_type from, size_type to, const K& key) const {
        if (!Compare{}(members_[from].first, key)) return 0;
        if (Compare{}(members_[to - 1].first, key)) return to - from;
        return lower_index(from, to, key) - from;
    }
    // The index of the member named key, or size() if there is none; it
    // searches the sorted prefix and then each pending run whose names span
    // the key (names arriving in either order skip every run at once).
    template <class K>
    size_type index_of(const K& key) const {
        const size_type n = members_.size();
        size_type from = 0;
        size_type run = settled_;
        for (;;) {
            const size_type to = from + run;
            if (run != 0 && !Compare{}(key, members_[from].first) && !Compare{}(members_[to - 1].first, key)) {
                const size_type at = lower_index(from, to, key);
                if (!Compare{}(key, members_[at].first)) return at;
            }
            if (to == n) return n;
            from = to;
            run = std::bit_floor(n - from);
        }
    }

    // Merges the pending runs into the sorted prefix, in place. A reader
    // that finds another merging waits for it.
    void settle() const {
        unsigned char state = state_.load(std::memory_order_acquire);
        while (state != kSettled) {
            if (state == kPending &&
                state_.compare_exchange_weak(state, kMerging, std::memory_order_acquire, std::memory_order_acquire)) {
                merge_pending();
                state_.store(kSettled, std::memory_order_release);
                return;
            }
            if (state == kMerging) {
                std::this_thread::yield();
                state = state_.load(std::memory_order_acquire);
            }
        }
    }
    void merge_pending() const {
        // The runs, from the smallest, each merged with the merged ones after
        // it; then the whole tail with the prefix.
        const size_type n = members_.size();
        size_type pending = n - settled_;
        size_type merged_from = n;
        while (pending != 0) {
            const size_type run = pending & (~pending + 1);
            pending -= run;
            std::inplace_merge(members_.begin() + pos(merged_from - run), members_.begin() + pos(merged_from),
                               members_.end(), by_name);
            merged_from -= run;
        }
        std::inplace_merge(members_.begin(), members_.begin() + pos(settled_), members_.end(), by_name);
        settled_ = n;
    }

    mutable Container members_;
    // members_[0, settled_) are in order; the rest are pending runs.
    mutable size_type settled_ = 0;
    mutable std::atomic<unsigned char> state_{kSettled};
};

}  // namespace detail

// The JSON value model of the whole system: objects iterate their members in
// ascending byte order of the name and hold them in one sorted vector;
// integers read from text are held as 64-bit integers, numbers with a
// fraction or exponent as doubles.
using Json = nlohmann::basic_json<detail::SortedObjectMap>;

}  // namespace quorix
