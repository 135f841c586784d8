#include "brisel_kiln/src/core/scope/name_objects.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brisel_kiln/src/bind/convert.h"

namespace brisel::kiln::core {
namespace name_objects_detail {

struct CachedName {
  const PyObject* object = nullptr;  // not owned: only its address is compared
  NameId id = 0;
};

constexpr std::size_t kCacheSize = 512;

// Read and written under the interpreter lock, which every caller holds
// (it reads a Python object).
CachedName cache[kCacheSize];

std::size_t slot_of(const PyObject* name) { return (reinterpret_cast<std::uintptr_t>(name) >> 4) & (kCacheSize - 1); }

// The text of an exact str held as compact ASCII (nearly every name), read
// without a call.
bool ascii_text(PyObject* name, std::string_view& out) {
  if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name)) return false;
  out = std::string_view(static_cast<const char*>(PyUnicode_DATA(name)),
                         static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
  return true;
}

}  // namespace name_objects_detail

using namespace name_objects_detail;

std::optional<NameKey> name_key_of(PyObject* name, const char* what) {
  std::string_view ascii;
  std::optional<std::string_view> text;
  if (ascii_text(name, ascii)) {
    text = ascii;
  } else if (!(text = bind::to_str(name, what))) {
    return std::nullopt;
  }
  CachedName& entry = cache[slot_of(name)];
  if (entry.object == name) {
    const std::string& known = name_text(entry.id);
    if (std::string_view(known) == *text) {
      return NameKey(entry.id);
    }
  }
  const NameId id = intern_name(*text);
  entry = CachedName{name, id};
  return NameKey(id);
}

}  // namespace brisel::kiln::core
