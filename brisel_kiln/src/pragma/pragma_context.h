// The PragmaContext class: the pragma state of one compilation or run (the
// accepted Pragma records and the settings they produced), the queries later
// stages ask, and a stack of saved settings for nested scopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::pragma {

PyTypeObject* type_object_PragmaContext();

// The settings the runtime object shows, copied under a shared borrow.
struct PragmaFlags {
  std::int32_t optimize_level = 0;
  bool cache_enabled = true;
  bool debug_mode = false;
  bool tco_enabled = true;
  bool jit_enabled = false;
};

// `obj` must be a PragmaContext. nullopt with the panic "Already mutably
// borrowed" while one of its own changing operations runs.
std::optional<PragmaFlags> read_pragma_flags(PyObject* obj);

// An ND setting of a run, checked and converted as `PragmaContext.add`
// does: the lower-cased mode name of "nd_mode", the number of "nd_workers"
// and "nd_batch_size" (the directive lower-cased first). Nothing with the
// Python error `add` would raise when the value is refused; nothing and no
// error for any other directive.
struct NdPragma {
  enum class Kind : std::uint8_t { Mode, Workers, BatchSize };
  Kind kind = Kind::Mode;
  std::string mode;
  std::int32_t number = 0;
};
std::optional<NdPragma> nd_pragma_setting(std::string_view directive, PyObject* value);

}  // namespace brisel::kiln::pragma
