/*
 * Inserts keys into a trie stored as an edge map from (node, byte) to child node. Each new child
 * takes the next index, value_.size(), so node ids and value_ slots stay in step; -1 marks a node
 * where no key ends.
 */
#include "tokenizer/byte_trie.hpp"

namespace velmira::tok {

void ByteTrie::insert(std::string_view key, int32_t value) {
  uint32_t node = 0;
  for (char ch : key) {
    auto [it, added] = edges_.try_emplace(edge_key(node, static_cast<unsigned char>(ch)), static_cast<uint32_t>(value_.size()));
    if (added) value_.push_back(-1);
    node = it->second;
  }
  value_[node] = value;
}

}  // namespace velmira::tok
