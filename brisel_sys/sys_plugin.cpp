// The system module as a native plugin: module "sys" with seven attributes
// and the one function "exit". The attribute values are built once per
// process, with the builder table of the first host that asks; every later
// call, from any host, gets the same descriptor.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "brisel_vm/src/host/plugin_abi.h"
#include "brisel_sys/sys_values.h"

namespace {

using brisel::standalone::HostApi;
using brisel::standalone::PluginAttr;
using brisel::standalone::PluginDescriptor;
using brisel::standalone::PluginResult;

constexpr std::uint64_t kIntBase = 0x7FF8000000000000ull;
constexpr std::uint64_t kPayloadMask = (std::uint64_t{1} << 47) - 1;

// A small integer: bits 47 to 62 those of the Int base.
bool is_small_int(std::uint64_t w) { return ((w >> 47) & 0xFFFF) == (kIntBase >> 47); }
std::uint64_t small_int(std::uint64_t n) { return kIntBase | (n & kPayloadMask); }

std::uint64_t host_str(const HostApi* host, const std::string& s) { return host->new_str(s.data(), s.size()); }

PluginResult sys_plugin_call(const char* name, const std::uint64_t* args, std::size_t nargs) {
  if (!name || std::strcmp(name, "exit") != 0) return PluginResult{0, 1, 0, "unknown function"};
  std::int32_t code = 0;
  if (nargs >= 1 && is_small_int(args[0])) code = static_cast<std::int32_t>(static_cast<std::uint32_t>(args[0]));
  // The host neither reads nor frees the message of an exit request; it
  // stays valid until this thread's next exit.
  thread_local char message[32];
  std::snprintf(message, sizeof message, "exit(%" PRId32 ")", code);
  return PluginResult{static_cast<std::uint64_t>(static_cast<std::int64_t>(code)), BRISEL_PLUGIN_STATUS_EXIT, 0,
                      message};
}

struct PluginState {
  PluginAttr attrs[7];
  const char* function_names[1] = {"exit"};
  PluginDescriptor desc{};
};

const PluginState* build_state(const HostApi* host) {
  auto* s = new PluginState();
  std::vector<std::uint64_t> words;
  for (const std::string& arg : brisel::sys::process_arguments()) words.push_back(host_str(host, arg));
  const std::uint64_t argv = host->new_list(words.data(), words.size());
  std::vector<std::uint64_t> names, values;
  for (const auto& [name, value] : brisel::sys::environment_pairs()) {
    names.push_back(host_str(host, name));
    values.push_back(host_str(host, value));
  }
  const std::uint64_t env = host->new_dict(names.data(), values.data(), names.size());
  std::string exe;
  if (!brisel::sys::executable_path(exe)) exe.clear();
  const std::uint32_t built = BRISEL_ATTR_HOST_BUILT;
  s->attrs[0] = PluginAttr{"PROTOCOL", host_str(host, brisel::sys::kProtocol), built, 0};
  s->attrs[1] = PluginAttr{"argv", argv, built, 0};
  s->attrs[2] = PluginAttr{"environ", env, built, 0};
  s->attrs[3] = PluginAttr{"platform", host_str(host, brisel::sys::kPlatform), built, 0};
  s->attrs[4] = PluginAttr{"executable", host_str(host, exe), built, 0};
  s->attrs[5] = PluginAttr{"version", host_str(host, brisel::sys::kVersion), built, 0};
  s->attrs[6] = PluginAttr{"cpu_count", small_int(brisel::sys::processor_count()), 0, 0};
  PluginDescriptor& d = s->desc;
  d.magic = BRISEL_PLUGIN_MAGIC;
  d.abi_version = BRISEL_PLUGIN_ABI_VERSION;
  d.module_name = "sys";
  d.plugin_version = "0.1.0";
  d.num_attrs = 7;
  d.attrs = s->attrs;
  d.num_functions = 1;
  d.function_names = s->function_names;
  d.call = &sys_plugin_call;
  return s;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const PluginDescriptor* brisel_plugin_init(const HostApi* host) {
  // Built once, by the first caller with a table; callers meanwhile wait.
  static std::atomic<const PluginState*> built{nullptr};
  if (const PluginState* done = built.load(std::memory_order_acquire)) return &done->desc;
  if (!host) return nullptr;
  static const PluginState* const state = build_state(host);
  built.store(state, std::memory_order_release);
  return &state->desc;
}
