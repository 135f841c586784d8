// The Pragma class: one pragma occurrence (kind, directive word as written,
// value, options, source line). Nothing is checked against the kind when a
// record is built; PragmaContext.add checks when it applies one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brisel_core/src/pipeline/semantic/pragma_type.h"
#include "brisel_kiln/src/bind/record.h"

namespace brisel::kiln::pragma {

struct PragmaRecord {
  semantic::PragmaType type = semantic::PragmaType::Unknown;
  std::string directive;
  bind::ObjectRef value;
  bind::ObjectRef options;
  std::optional<std::int32_t> line;
};

PyTypeObject* type_object_Pragma();

}  // namespace brisel::kiln::pragma
