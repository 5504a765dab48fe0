#include "tavirel_api/core/json_table.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavirel_api::json_table {

namespace {

[[noreturn]] void malformed(const char* what) { throw std::logic_error(std::string("malformed JSON table: ") + what); }

bool opens(Kind kind) { return kind == Kind::Object || kind == Kind::Array; }

Json scalar(const Node& node) {
  switch (node.kind) {
    case Kind::String: return Json(node.text);
    case Kind::Integer: return Json(node.integer);
    case Kind::Float: return Json(node.number);
    case Kind::Boolean: return Json(node.boolean);
    case Kind::Null: return Json(nullptr);
    default: malformed("not a value");
  }
}

// The number of direct children of every container, by the container's place in the table.
std::vector<std::uint32_t> child_counts(std::span<const Node> table) {
  std::vector<std::uint32_t> counts(table.size(), 0);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Kind kind = table[i].kind;
    if (kind == Kind::End) {
      if (open.empty()) malformed("end() without a container");
      open.pop_back();
      continue;
    }
    if (!open.empty()) ++counts[open.back()];
    else if (i != 0) malformed("more than one value");
    if (opens(kind)) open.push_back(i);
  }
  if (!open.empty()) malformed("a container is not closed");
  return counts;
}

}  // namespace

Json build(std::span<const Node> table) {
  if (table.empty()) malformed("empty");
  const std::vector<std::uint32_t> counts = child_counts(table);
  const auto make = [&](std::size_t i) {
    const Node& node = table[i];
    if (node.kind == Kind::Object) {
      Json value = Json::object();
      value.get_ptr<Json::object_t*>()->reserve(counts[i]);
      return value;
    }
    if (node.kind == Kind::Array) {
      Json value = Json::array();
      value.get_ptr<Json::array_t*>()->reserve(counts[i]);
      return value;
    }
    return scalar(node);
  };

  Json root = make(0);
  // Containers being filled. Each was sized for all its children, so a pointer into its
  // parent stays valid while it is open.
  std::vector<Json*> open;
  if (opens(table[0].kind)) open.push_back(&root);
  for (std::size_t i = 1; i < table.size(); ++i) {
    const Node& node = table[i];
    if (node.kind == Kind::End) {
      open.pop_back();
      continue;
    }
    Json& parent = *open.back();
    Json* placed = nullptr;
    if (parent.is_object()) {
      if (!node.key) malformed("an object member without a key");
      // A view measures the key once instead of at every comparison with the members before it.
      auto [member, added] = parent.get_ptr<Json::object_t*>()->emplace(std::string_view(node.key), make(i));
      if (!added) malformed("a key given twice in one object");
      placed = &member->second;
    } else {
      if (node.key) malformed("an array item with a key");
      placed = &parent.get_ptr<Json::array_t*>()->emplace_back(make(i));
    }
    if (opens(node.kind)) open.push_back(placed);
  }
  return root;
}

}  // namespace tavirel_api::json_table
