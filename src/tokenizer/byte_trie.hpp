#pragma once
// A trie over byte strings for prefix searches (each node may end a key).
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmira::tok {

class ByteTrie {
 public:
  ByteTrie() : value_(1, -1) {}
  // Inserts key with value; a later insert of the same key wins.
  void insert(std::string_view key, int32_t value);
  // Calls fn(length, value) for every key that is a prefix of text, shortest first.
  template <typename Fn>
  void for_each_prefix(std::string_view text, Fn&& fn) const {
    uint32_t node = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      auto it = edges_.find(edge_key(node, static_cast<unsigned char>(text[i])));
      if (it == edges_.end()) return;
      node = it->second;
      if (value_[node] >= 0) fn(i + 1, value_[node]);
    }
  }

 private:
  static uint64_t edge_key(uint32_t node, unsigned char byte) { return (static_cast<uint64_t>(node) << 8) | byte; }
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<int32_t> value_;
};

}  // namespace velmira::tok
