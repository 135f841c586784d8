/* A small native plugin for the host's tests. One source; the build makes
 * one library per variant (CMakeLists.txt), each a libbrisel_http.so of its
 * own folder, whose macros spoil one part of the descriptor or leave out a
 * callback.
 *
 * Module "http": attributes a (Int 1), b (str "bee"), big (a BigInt);
 * functions f, a, y, x::y and the probes below. Its objects are numbered
 * handles with methods send, ping and fail and the attribute size.
 */
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "brisel_vm/src/host/plugin_abi.h"

#ifndef TEST_MAGIC
#define TEST_MAGIC BRISEL_PLUGIN_MAGIC
#endif
#ifndef TEST_ABI
#define TEST_ABI BRISEL_PLUGIN_ABI_VERSION
#endif
#ifndef TEST_MODULE
#define TEST_MODULE "http"
#endif

#define EXPORT __attribute__((visibility("default")))
/* Variants leave some of the parts below unused. */
#define MAYBE_UNUSED __attribute__((unused))

static const HostApi* host;
static atomic_int drops;
static atomic_int attr_reads;
static atomic_int next_handle = 1;
static atomic_int flag;

static uint64_t int_word(int64_t n) { return 0x7FF8000000000000ull | ((uint64_t)n & 0x7FFFFFFFFFFFull); }
static uint64_t bool_word(int b) { return b ? 0x7FF8800000000001ull : 0x7FF8800000000000ull; }
static int is_int(uint64_t w) { return (w & 0xFFFF800000000000ull) == 0x7FF8000000000000ull; }
static int64_t int_of(uint64_t w) { return ((int64_t)(w << 17)) >> 17; }
static void* payload(uint64_t w) { return (void*)(uintptr_t)(w & 0x7FFFFFFFFFFFull); }

static PluginResult ok(uint64_t value, uint32_t flags) {
  PluginResult r = {value, 0, flags, NULL};
  return r;
}
static PluginResult err(uint32_t status, const char* message) {
  PluginResult r = {0, status, 0, message};
  return r;
}
static PluginResult str(const char* text) { return ok(host->new_str(text, strlen(text)), BRISEL_RESULT_HOST_BUILT); }

static void sleep_ms(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, NULL);
}

MAYBE_UNUSED static PluginResult call(const char* name, const uint64_t* args, size_t nargs) {
  if (!strcmp(name, "f")) return ok(int_word((int64_t)nargs), 0);
  if (!strcmp(name, "a")) return ok(int_word(100), 0);
  if (!strcmp(name, "y")) return str("short name");
  if (!strcmp(name, "x::y")) return str("whole name");
  if (!strcmp(name, "fail7")) return err(7, NULL);
  if (!strcmp(name, "fail_text")) return err(1, "bad \xff input");
  if (!strcmp(name, "exit2")) {
    PluginResult r = {0xFFFFFFFF00000002ull, BRISEL_PLUGIN_STATUS_EXIT, 0, NULL};
    return r;
  }
  if (!strcmp(name, "raw_str")) return ok(host->new_str("x", 1), 0);
  if (!strcmp(name, "built_str")) return ok(host->new_str("x", 1), BRISEL_RESULT_HOST_BUILT);
  if (!strcmp(name, "a_ff")) return ok(host->new_str("a\xff", 2), BRISEL_RESULT_HOST_BUILT);
  /* bigint(text): the host's reading of the str argument's bytes. */
  if (!strcmp(name, "bigint") && nargs == 1) {
    const uint64_t* s = payload(args[0]); /* capacity, data, length */
    return ok(host->new_bigint((const char*)(uintptr_t)s[1], (size_t)s[2]), BRISEL_RESULT_HOST_BUILT);
  }
  if (!strcmp(name, "pair")) {
    uint64_t items[2] = {host->new_str("k", 1), int_word(2)};
    return ok(host->new_list(items, 2), BRISEL_RESULT_HOST_BUILT);
  }
  if (!strcmp(name, "new_obj")) return ok((uint64_t)atomic_fetch_add(&next_handle, 1), BRISEL_RESULT_OBJECT_HANDLE);
  if (!strcmp(name, "new_obj_both")) {
    return ok((uint64_t)atomic_fetch_add(&next_handle, 1), BRISEL_RESULT_OBJECT_HANDLE | BRISEL_RESULT_HOST_BUILT);
  }
  /* handle_of(obj): the handle a plugin object argument carries. */
  if (!strcmp(name, "handle_of") && nargs == 1) {
    const uint64_t* block = payload(args[0]); /* kind, handle, ... */
    if (block[0] != 0x8000000000000003ull) return err(1, "not a plugin object");
    return ok(int_word((int64_t)block[1]), 0);
  }
  if (!strcmp(name, "drops")) return ok(int_word(atomic_load(&drops)), 0);
  if (!strcmp(name, "attr_reads")) return ok(int_word(atomic_load(&attr_reads)), 0);
  /* wait_flag() blocks until set_flag() runs on another thread (at most 5 s):
   * true only when the host let that thread run meanwhile. */
  if (!strcmp(name, "wait_flag")) {
    for (int i = 0; i < 500 && !atomic_load(&flag); ++i) sleep_ms(10);
    return ok(bool_word(atomic_exchange(&flag, 0)), 0);
  }
  if (!strcmp(name, "set_flag")) {
    atomic_store(&flag, 1);
    return ok(0x7FF9000000000000ull, 0);
  }
  return err(1, "unknown function");
}

MAYBE_UNUSED static PluginResult obj_call_method(uint64_t handle, const char* name, const uint64_t* args, size_t nargs) {
  (void)args;
  if (!strcmp(name, "send")) return ok(int_word((int64_t)(handle * 100 + nargs)), 0);
  if (!strcmp(name, "ping")) return str("pong");
  if (!strcmp(name, "fail")) return err(3, "method failed");
  if (!strcmp(name, "sum")) {
    int64_t total = 0;
    for (size_t i = 0; i < nargs; ++i) total += is_int(args[i]) ? int_of(args[i]) : 0;
    return ok(int_word(total), 0);
  }
  return err(1, "no such method");
}

MAYBE_UNUSED static PluginResult obj_get_attr(uint64_t handle, const char* name) {
  atomic_fetch_add(&attr_reads, 1);
  if (!strcmp(name, "size")) return ok(int_word((int64_t)handle * 10), 0);
  return err(2, "no such attribute");
}

MAYBE_UNUSED static void obj_drop(uint64_t handle) {
  (void)handle;
  atomic_fetch_add(&drops, 1);
}

MAYBE_UNUSED static uint32_t obj_has_method(uint64_t handle, const char* name) {
  (void)handle;
  return !strcmp(name, "send") || !strcmp(name, "ping") || !strcmp(name, "fail") || !strcmp(name, "sum");
}

MAYBE_UNUSED static const char* const functions[] = {
    "f", "a", "y", "x::y", "fail7", "fail_text", "exit2", "raw_str", "built_str", "a_ff", "bigint", "pair",
    "new_obj", "new_obj_both", "handle_of", "drops", "attr_reads", "wait_flag", "set_flag",
};

MAYBE_UNUSED static PluginAttr attrs[4];
MAYBE_UNUSED static PluginDescriptor desc;

#ifdef TEST_NO_INIT
EXPORT const PluginDescriptor* another_init(const HostApi* api) {
#else
EXPORT const PluginDescriptor* brisel_plugin_init(const HostApi* api) {
#endif
#ifdef TEST_NULL_INIT
  (void)api;
  return NULL;
#else
  host = api;
  PluginAttr a = {"a", int_word(1), 0, 0};
  PluginAttr b = {"b", api->new_str("bee", 3), BRISEL_ATTR_HOST_BUILT, 0};
  PluginAttr big = {"big", api->new_bigint(" -123456789012345678901234567890 ", 33), BRISEL_ATTR_HOST_BUILT, 0};
  attrs[0] = a;
  attrs[1] = b;
  attrs[2] = big;
  uint32_t num_attrs = 3;
#ifdef TEST_RAW_ATTR
  PluginAttr raw = {"raw", api->new_str("r", 1), 0, 0};
  attrs[num_attrs++] = raw;
#endif
#ifdef TEST_DANGLING_FN
  PluginAttr dangling = {"g", api->new_str("__plugin::http::g", 17), BRISEL_ATTR_HOST_BUILT, 0};
  attrs[num_attrs++] = dangling;
#endif
  desc.magic = TEST_MAGIC;
  desc.abi_version = TEST_ABI;
  desc.module_name = TEST_MODULE;
  desc.plugin_version = "0.1.0";
  desc.num_attrs = num_attrs;
#ifdef TEST_NULL_ATTRS
  desc.attrs = NULL;
#else
  desc.attrs = attrs;
#endif
  desc.num_functions = sizeof functions / sizeof functions[0];
  desc.function_names = functions;
  desc.call = call;
#ifndef TEST_NO_METHODS
  desc.obj_call_method = obj_call_method;
#endif
#ifndef TEST_METHODS_ONLY
  desc.obj_get_attr = obj_get_attr;
  desc.obj_has_method = obj_has_method;
#endif
  desc.obj_drop = obj_drop;
  return &desc;
#endif
}
