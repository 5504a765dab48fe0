#pragma once
// The object storage of our JSON type: members in insertion order, as every file and answer
// needs them, found through a hash index once an object has more than a few members, so that
// reading an object of n members costs O(n) rather than O(n^2).
//
// The members are a plain vector (the JSON library walks it directly); the index holds their
// positions. Keys are not const, so a growing vector moves its members instead of deep-copying
// them (a pair with a const key has no non-throwing move). Only changes keep the index up to date, so reads of one object from many threads
// never write; a change made around the index (the library's clear) leaves it unused, and
// lookups scan, until the next change rebuilds it.
#include <cstddef>
#include <cstdint>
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

namespace tavirel_api {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap
    : public std::vector<std::pair<Key, T>,
                         typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container =
      std::vector<std::pair<Key, T>, typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Objects this small are searched member by member: cheaper than hashing.
  static constexpr size_type INDEX_FROM = 32;
  // Room taken at an object's first member: most objects hold a handful, and growing one by
  // one would move them three times.
  static constexpr size_type FIRST_ROOM = 4;

  IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedOrderedMap(const Allocator& alloc) : Container{typename Container::allocator_type(alloc)} {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator())
      : Container{first, last, typename Container::allocator_type(alloc)} {}
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container{init, typename Container::allocator_type(alloc)} {}

  template <class KeyType>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& t) {
    if (const size_type at = position(key); at != npos) return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    if (this->capacity() == 0) Container::reserve(FIRST_ROOM);
    Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
    note_appended();
    return {std::prev(this->end()), true};
  }

  template <class KeyType>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  template <class KeyType>
  const T& operator[](KeyType&& key) const {
    return at(std::forward<KeyType>(key));
  }

  template <class KeyType>
  T& at(const KeyType& key) {
    const size_type pos = position(key);
    if (pos == npos) throw std::out_of_range("key not found");
    return (*this)[pos].second;
  }
  template <class KeyType>
  const T& at(const KeyType& key) const {
    const size_type pos = position(key);
    if (pos == npos) throw std::out_of_range("key not found");
    return Container::operator[](pos).second;
  }

  template <class KeyType, std::enable_if_t<!std::is_convertible_v<KeyType, const_iterator>, int> = 0>
  size_type erase(const KeyType& key) {
    const size_type pos = position(key);
    if (pos == npos) return 0;
    erase(this->begin() + static_cast<std::ptrdiff_t>(pos));
    return 1;
  }

  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }

  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto next = Container::erase(first, last);
    rebuild_index();
    return next;
  }

  template <class KeyType>
  size_type count(const KeyType& key) const {
    return position(key) == npos ? 0 : 1;
  }

  template <class KeyType>
  iterator find(const KeyType& key) {
    const size_type pos = position(key);
    return pos == npos ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(pos);
  }
  template <class KeyType>
  const_iterator find(const KeyType& key) const {
    const size_type pos = position(key);
    return pos == npos ? Container::end() : Container::begin() + static_cast<std::ptrdiff_t>(pos);
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (const size_type at = position(value.first); at != npos)
      return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    if (this->capacity() == 0) Container::reserve(FIRST_ROOM);
    Container::push_back(value);
    note_appended();
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                                           std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);

  static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
  template <class KeyType>
  static std::string_view view_of(const KeyType& key) {
    static_assert(std::is_convertible_v<const KeyType&, std::string_view>, "keys are read as text in place");
    return std::string_view(key);
  }

  template <class KeyType>
  size_type position(const KeyType& key) const {
    const size_type n = this->size();
    const std::string_view wanted = view_of(key);
    if (n < INDEX_FROM || indexed_size_ != n) {
      // Views compare lengths before bytes, and most members differ in length.
      for (size_type i = 0; i < n; ++i)
        if (std::string_view(Container::operator[](i).first) == wanted) return i;
      return npos;
    }
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = hash_of(wanted) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = index_[slot];
      if (entry == 0) return npos;
      if (std::string_view(Container::operator[](entry - 1).first) == wanted) return entry - 1;
    }
  }

  // Called after one member was appended at the end.
  void note_appended() {
    const size_type n = this->size();
    if (n < INDEX_FROM) return;
    if (indexed_size_ + 1 == n && index_.size() >= 2 * n) {
      place(n - 1);
      indexed_size_ = n;
    } else {
      rebuild_index();
    }
  }

  void rebuild_index() {
    const size_type n = this->size();
    if (n < INDEX_FROM) {
      index_.clear();
      indexed_size_ = 0;
      return;
    }
    std::size_t capacity = 64;
    while (capacity < 4 * n) capacity *= 2;
    index_.assign(capacity, 0);
    for (size_type i = 0; i < n; ++i) place(i);
    indexed_size_ = n;
  }

  void place(size_type pos) {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_of(std::string_view(Container::operator[](pos).first)) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(pos + 1);
  }

  // Positions + 1 (0: an empty slot), linear probing; in use while it covers all members.
  std::vector<std::uint32_t> index_;
  size_type indexed_size_ = 0;
};

}  // namespace tavirel_api
