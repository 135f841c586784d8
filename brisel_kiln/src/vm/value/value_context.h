// The per-thread current tables of the running VM.
//
// Symbol indexes, struct handles and function indexes inside a Value mean
// something only against the tables of the VM running on this thread. On
// every entry the VM saves the thread's pointers, publishes its own and
// restores the saved ones on exit (PublishTables). Any pointer may be null:
// no VM running, or the table absent. Conversion, release and the struct
// operations read them; a word must not be interpreted on another thread.
//
// FunctionTable, EnumRegistry, TraitRegistry and StructRegistry are defined
// (in brisel::vm) by the VM, enum, trait and struct modules; the value code
// reaches into them only through the operation tables of vm/value/value_hooks.h.
#pragma once

#include <cstdint>

namespace brisel::kiln::vm {

class SymbolTable;
class TypeMethodTable;
struct FunctionTable;
struct EnumRegistry;
struct TraitRegistry;
struct StructRegistry;
class StructTypeIndex;

struct CurrentTables {
  FunctionTable* functions = nullptr;
  SymbolTable* symbols = nullptr;
  EnumRegistry* enums = nullptr;
  TraitRegistry* traits = nullptr;
  StructRegistry* structs = nullptr;
  // The index of the type objects of the VM whose registry is
  // `struct_types_of`: a VM function called from Python forks that
  // registry, whose types keep their ids, and constructs through the index
  // as its caller does. Read only while `structs` is that registry.
  const StructTypeIndex* struct_types = nullptr;
  const StructRegistry* struct_types_of = nullptr;
  TypeMethodTable* type_methods = nullptr;
  std::uint32_t depth = 0;  // VM nesting depth on this thread
};

// This thread's slots.
CurrentTables& current_tables();

// Publishes `tables` for the lifetime of the object, then restores.
class PublishTables {
 public:
  explicit PublishTables(const CurrentTables& tables) : saved_(current_tables()) {
    current_tables() = tables;
  }
  ~PublishTables() { current_tables() = saved_; }
  PublishTables(const PublishTables&) = delete;
  PublishTables& operator=(const PublishTables&) = delete;

 private:
  CurrentTables saved_;
};

}  // namespace brisel::kiln::vm
