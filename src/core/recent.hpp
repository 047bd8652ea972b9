#pragma once
// A set that remembers only its latest entries: what was seen (trade ids, ended orders)
// in bounded memory, the oldest forgotten first.

#include <deque>
#include <unordered_set>

namespace hl {

template <class K>
class RecentSet {
 public:
  explicit RecentSet(size_t capacity) : capacity_(capacity) {}

  bool contains(const K& k) const { return set_.contains(k); }
  // False when k was already there.
  bool insert(const K& k) {
    if (!set_.insert(k).second) return false;
    order_.push_back(k);
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  size_t size() const { return set_.size(); }

 private:
  size_t capacity_;
  std::unordered_set<K> set_;
  std::deque<K> order_;
};

}  // namespace hl
