// The Python faces of enums: BriselEnumVariant (one variant; equal to any
// other variant object of the same enum and variant names) and
// BriselEnumType (the object bound to an enum's name, whose attributes are
// its variants). Value conversion reaches the variant class through the
// EnumOps table of vm/value/value_hooks.h, installed by install_enum_objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel_kiln/src/vm/enums/enum_registry.h"

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_BriselEnumVariant();
PyTypeObject* type_object_BriselEnumType();

// New objects, or null with the error set.
PyObject* make_enum_variant_object(EnumVariantRecord record);
PyObject* make_enum_type_object(EnumDefRecord record);

// The qualified text ("Color.Red") of a BriselEnumVariant; none for other
// objects.
std::optional<std::string> enum_variant_qualified(PyObject* obj);

// The name and variants of a BriselEnumType (or subclass); none for other
// objects.
std::optional<EnumDefRecord> enum_type_record(PyObject* obj);

// Fills and installs the EnumOps table (the variant class and the enum
// registry's entries).
void install_enum_objects();

}  // namespace brisel::kiln::vm
