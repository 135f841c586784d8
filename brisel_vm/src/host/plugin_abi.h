/* The native plugin binary interface: the records, function pointers and
 * constants a plugin library and the host exchange. Plain C (a plugin may be
 * written in C), fixed little-endian layouts with natural alignment on 64-bit
 * targets; every value that crosses is one 64-bit value word. Nothing unwinds
 * across it: failures travel as a status and a message.
 *
 * A plugin exports `brisel_plugin_init`, which receives the host's table of
 * value builders and returns its descriptor. The host (brisel_vm/src/host/)
 * and the system plugin (brisel_sys/) share this header; the asserts below
 * pin every offset the interface fixes.
 */
#ifndef BRISEL_PLUGIN_ABI_H
#define BRISEL_PLUGIN_ABI_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
namespace brisel::standalone {
extern "C" {
#define BRISEL_ABI_ASSERT(cond) static_assert(cond, #cond)
#else
#include <stddef.h>
#include <stdint.h>
#define BRISEL_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/* "BRZL" read from the most significant byte. */
#define BRISEL_PLUGIN_MAGIC 0x42525A4Cu
#define BRISEL_PLUGIN_ABI_VERSION 5u
/* PluginResult.status: 0 success, this value an exit request (the code in
 * the low 32 bits of `value`), any other value an error. */
#define BRISEL_PLUGIN_STATUS_EXIT 0x45584954u
/* PluginResult.flags: `value` is an opaque object handle of the plugin. */
#define BRISEL_RESULT_OBJECT_HANDLE 1u
/* PluginResult.flags: `value` was made by the HostApi builders (its
 * reference passes to the host). */
#define BRISEL_RESULT_HOST_BUILT 2u
/* PluginAttr.flags: the value was made by the HostApi builders. */
#define BRISEL_ATTR_HOST_BUILT 1u
/* What HostApi.new_dict answers for an unhashable key. */
#define BRISEL_INVALID_VALUE 0x7FFBFFFFFFFFFFFFull

/* The outcome of a function call, method call or attribute read; returned
 * by value. */
typedef struct PluginResult {
  uint64_t value;
  uint32_t status;
  uint32_t flags;       /* read only when status is 0 */
  const char* message;  /* for an error: text or null; never freed by the host */
} PluginResult;

/* A module's four object callbacks, in descriptor order; any may be null. */
typedef struct ObjectCallbacks {
  PluginResult (*call_method)(uint64_t handle, const char* name, const uint64_t* args, size_t nargs);
  PluginResult (*get_attr)(uint64_t handle, const char* name);
  void (*drop)(uint64_t handle);
  uint32_t (*has_method)(uint64_t handle, const char* name);
} ObjectCallbacks;

/* One module attribute. */
typedef struct PluginAttr {
  const char* name;
  uint64_t value;
  uint32_t flags;  /* BRISEL_ATTR_HOST_BUILT; other bits ignored */
  uint32_t padding;
} PluginAttr;

/* The host's value builders. Each returns a new word holding one reference,
 * which belongs to the caller. */
typedef struct HostApi {
  uint64_t (*new_str)(const char* bytes, size_t length);
  uint64_t (*new_bytes)(const uint8_t* bytes, size_t length);
  uint64_t (*new_list)(const uint64_t* items, size_t count);
  uint64_t (*new_dict)(const uint64_t* keys, const uint64_t* values, size_t count);
  uint64_t (*new_bigint)(const char* text, size_t length);
} HostApi;

/* What brisel_plugin_init returns. */
typedef struct PluginDescriptor {
  uint32_t magic;        /* BRISEL_PLUGIN_MAGIC */
  uint32_t abi_version;  /* BRISEL_PLUGIN_ABI_VERSION */
  const char* module_name;
  const char* plugin_version;
  uint32_t num_attrs;
  uint32_t padding0;
  const PluginAttr* attrs;
  uint32_t num_functions;
  uint32_t padding1;
  const char* const* function_names;
  PluginResult (*call)(const char* name, const uint64_t* args, size_t nargs);
  PluginResult (*obj_call_method)(uint64_t handle, const char* name, const uint64_t* args, size_t nargs);
  PluginResult (*obj_get_attr)(uint64_t handle, const char* name);
  void (*obj_drop)(uint64_t handle);
  uint32_t (*obj_has_method)(uint64_t handle, const char* name);
} PluginDescriptor;

typedef const PluginDescriptor* (*PluginInitFn)(const HostApi* host);

BRISEL_ABI_ASSERT(sizeof(void*) == 8);
BRISEL_ABI_ASSERT(sizeof(PluginResult) == 24);
BRISEL_ABI_ASSERT(offsetof(PluginResult, status) == 8);
BRISEL_ABI_ASSERT(offsetof(PluginResult, flags) == 12);
BRISEL_ABI_ASSERT(offsetof(PluginResult, message) == 16);
BRISEL_ABI_ASSERT(sizeof(ObjectCallbacks) == 32);
BRISEL_ABI_ASSERT(sizeof(PluginAttr) == 24);
BRISEL_ABI_ASSERT(offsetof(PluginAttr, value) == 8);
BRISEL_ABI_ASSERT(offsetof(PluginAttr, flags) == 16);
BRISEL_ABI_ASSERT(sizeof(HostApi) == 40);
BRISEL_ABI_ASSERT(sizeof(PluginDescriptor) == 96);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, module_name) == 8);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, plugin_version) == 16);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, num_attrs) == 24);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, attrs) == 32);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, num_functions) == 40);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, function_names) == 48);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, call) == 56);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, obj_call_method) == 64);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, obj_get_attr) == 72);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, obj_drop) == 80);
BRISEL_ABI_ASSERT(offsetof(PluginDescriptor, obj_has_method) == 88);

#undef BRISEL_ABI_ASSERT

#ifdef __cplusplus
}  // extern "C"
}  // namespace brisel::standalone
#endif

#endif /* BRISEL_PLUGIN_ABI_H */
