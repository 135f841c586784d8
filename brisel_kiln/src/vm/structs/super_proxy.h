// SuperProxy: the object behind `super` inside a method. It holds, for one
// instance, the methods `super` can reach (the first definition along the
// resolution order after the starting type wins) and which struct type
// supplied each, and hands each method out bound to the instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brisel_kiln/src/vm/value/symbols.h"

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_SuperProxy();

struct SuperProxyState {
  MethodMap methods;
  std::optional<std::uint32_t> handle;
  PyObject* instance = nullptr;  // owned
  std::unordered_map<std::string, std::string> owners;
  std::uint64_t registry_id = 0;

  SuperProxyState() = default;
  SuperProxyState(SuperProxyState&& o) noexcept;
  SuperProxyState& operator=(SuperProxyState&&) = delete;
  ~SuperProxyState();
};

// A new SuperProxy taking over `state` (instance must be set), or null with
// the error set.
PyObject* make_super_proxy(SuperProxyState&& state);

// What a call through a proxy needs of its method `name`: the function and
// the instance's Python object (new references), the type that supplies the
// method, and the instance's handle with the id of the registry it belongs
// to when the proxy was made for a handle.
struct SuperMethod {
  PyObject* fn = nullptr;
  PyObject* instance = nullptr;
  std::optional<std::string> owner;
  std::optional<std::uint32_t> handle;
  std::uint64_t registry_id = 0;
};
// None when `proxy` is not a SuperProxy or has no method of that name (no
// error set then).
std::optional<SuperMethod> super_proxy_method(PyObject* proxy, std::string_view name);

}  // namespace brisel::kiln::vm
