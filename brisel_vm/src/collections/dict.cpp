/*
 * Reads and writes an insertion-ordered map while a borrow flag guards it against use during its
 * own change. Reads take a shared borrow and hand out owned copies, so the caller may change the
 * dict once they return. insert_value turns a value into a key first, then goes through insert,
 * which takes the exclusive borrow.
 */
#include "brisel_vm/src/collections/dict.h"

#include "brisel_vm/src/collections/borrow.h"

namespace brisel::standalone {

std::vector<PureValue> PureDict::keys() const {
  SharedBorrow guard(borrow);
  std::vector<PureValue> out;
  out.reserve(map.size());
  // to_value ends the process on a struct key; key_list copies such keys as they are.
  for (const auto& entry : map) out.push_back(entry.first.to_value());
  return out;
}

std::vector<PureValue> PureDict::values() const {
  SharedBorrow guard(borrow);
  std::vector<PureValue> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(clone_refcount(entry.second));
  return out;
}

std::vector<ValueKey> PureDict::key_list() const {
  SharedBorrow guard(borrow);
  std::vector<ValueKey> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

PureResult<PureValue> PureDict::get(const ValueKey& key) const {
  SharedBorrow guard(borrow);
  auto it = map.find(key);
  if (it == map.end()) return brisel::unexpected(PureVmError::key_error(key.debug()));
  return clone_refcount(it->second);
}

bool PureDict::contains(const ValueKey& key) const {
  SharedBorrow guard(borrow);
  return map.find(key) != map.end();
}

void PureDict::insert(ValueKey key, PureValue v) {
  // Stays nil when the key is new.
  PureValue replaced = PureValue::nil();
  {
    ExclusiveBorrow guard(borrow);
    auto [it, fresh] = map.try_emplace(std::move(key), v);
    if (!fresh) {
      replaced = it->second;
      it.value() = v;
    }
  }
  decref(replaced);  // after the borrow: it may be the last reference of anything
}

PureResult<void> PureDict::insert_value(PureValue key, PureValue v, const StructKeyContext* context) {
  // The key is made before insert borrows the dict, since keying a struct can run call_hash; a
  // failure returns here with v untouched.
  BRISEL_TRY(k, ValueKey::from_value(key, context));
  insert(std::move(k), v);
  return {};
}

std::size_t PureDict::len() const {
  SharedBorrow guard(borrow);
  return map.size();
}

}  // namespace brisel::standalone
