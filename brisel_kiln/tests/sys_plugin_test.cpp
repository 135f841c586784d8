// The system plugin's native face, loaded by the real plugin host: its
// descriptor, attributes and the exit function.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/collections/value_key.h"
#include "brisel_vm/src/host/host_api.h"
#include "brisel_vm/src/host/plugin_calls.h"
#include "brisel_vm/src/host/plugin_loader.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace {

int builder_calls = 0;
std::uint64_t counting_str(const char*, std::size_t) { return ++builder_calls, PureValue::nil().bits; }
std::uint64_t counting_bytes(const std::uint8_t*, std::size_t) { return ++builder_calls, PureValue::nil().bits; }
std::uint64_t counting_list(const std::uint64_t*, std::size_t) { return ++builder_calls, PureValue::nil().bits; }
std::uint64_t counting_dict(const std::uint64_t*, const std::uint64_t*, std::size_t) {
  return ++builder_calls, PureValue::nil().bits;
}
std::uint64_t counting_bigint(const char*, std::size_t) { return ++builder_calls, PureValue::nil().bits; }

// The value must hold a string. The text is copied, so the result does not depend on the block
// staying alive.
std::string text_of(PureValue v) { return std::string(str_block(v)->view()); }

// Loads the plugin through the host's loader and reads its attributes, then calls exit the way the
// host does. The environment entry is static because putenv keeps the pointer instead of copying
// the text.
TEST(SysPlugin, LoadsAsModuleSysWithItsAttributesAndExit) {
  // Set before the first brisel_plugin_init of this process reads the
  // environment: a name may begin with "=".
  static char entry[] = "=BRISEL_EQ=1=2";
  ::putenv(entry);
  PluginRegistry reg;
  auto loaded = load_native_plugin(reg, BRISEL_SYS_PLUGIN, "sys");
  ASSERT_TRUE(loaded) << loaded.error().fmt();
  std::vector<std::string> names;
  for (const auto& e : loaded->attrs) names.push_back(e.first);
  // The order is part of the check: attributes appear in the order the plugin lists them.
  EXPECT_EQ(names, (std::vector<std::string>{"PROTOCOL", "argv", "environ", "platform", "executable", "version",
                                             "cpu_count", "exit"}));
  EXPECT_EQ(text_of(loaded->attrs.at("platform")), "linux");
  EXPECT_EQ(text_of(loaded->attrs.at("version")), "0.1.2");
  EXPECT_GE(loaded->attrs.at("cpu_count").as_int(), 1);
  EXPECT_GE(list_block(loaded->attrs.at("argv"))->len(), 1u);
  const PureDict* env = dict_block(loaded->attrs.at("environ"));
  PureRef key(make_str("=BRISEL_EQ"));
  auto found = env->get(*ValueKey::from_value(key.get()));
  ASSERT_TRUE(found);
  // The separator is the first "=" after the leading one, so "=BRISEL_EQ=1=2" splits into the name
  // "=BRISEL_EQ" and the value "1=2".
  EXPECT_EQ(text_of(*found), "1=2");
  // The lookup returned the value with a count of its own, which has to be given back; key is
  // released by its PureRef.
  decref(*found);

  auto module = lookup_plugin_module(reg, "sys");
  PluginCallFn exit = lookup_plugin_function(reg, "__plugin::sys::exit");
  ASSERT_TRUE(module && exit);
  const PureValue three[] = {PureValue::int47(3)};
  // The exit function does not end the process. It comes back as an error of kind Exit that
  // carries the code, and stopping is left to the caller.
  auto r = plugin_call_function(exit, "exit", three, module->callbacks, module->library);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PureVmError::Kind::Exit);
  EXPECT_EQ(r.error().code, 3);
}

// Talks to the library without the loader, to check the raw result records and what a repeated
// init does.
TEST(SysPlugin, ExitRecordsAndASecondInit) {
  void* lib = ::dlopen(BRISEL_SYS_PLUGIN, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto init = reinterpret_cast<PluginInitFn>(::dlsym(lib, "brisel_plugin_init"));
  ASSERT_NE(init, nullptr);
  const PluginDescriptor* desc = init(host_api());
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->magic, BRISEL_PLUGIN_MAGIC);
  EXPECT_EQ(desc->num_functions, 1u);
  EXPECT_EQ(desc->obj_call_method, nullptr);

  const HostApi counting{counting_str, counting_bytes, counting_list, counting_dict, counting_bigint};
  // A second init with another host table returns the same descriptor and builds nothing, so the
  // attributes are those made with the first table.
  EXPECT_EQ(init(&counting), desc);
  EXPECT_EQ(builder_calls, 0);

  struct Case {
    const char* name;
    std::vector<PureValue> args;
    std::uint64_t value;
    std::uint32_t status;
    const char* message;
  };
  // An integer argument becomes the code, sign-extended to 64 bits, so -1 arrives as all ones. A
  // float or a boolean is not taken as a code and gives 0, like no argument. Names must match
  // exactly: "Exit" and "exit_" give status 1.
  const Case cases[] = {
      {"exit", {}, 0, BRISEL_PLUGIN_STATUS_EXIT, "exit(0)"},
      {"exit", {PureValue::int47(3)}, 3, BRISEL_PLUGIN_STATUS_EXIT, "exit(3)"},
      {"exit", {PureValue::int47(-1)}, ~0ull, BRISEL_PLUGIN_STATUS_EXIT, "exit(-1)"},
      {"exit", {PureValue::from_double(3.0)}, 0, BRISEL_PLUGIN_STATUS_EXIT, "exit(0)"},
      {"exit", {PureValue::boolean(true)}, 0, BRISEL_PLUGIN_STATUS_EXIT, "exit(0)"},
      {"Exit", {}, 0, 1, "unknown function"},
      {"exit_", {}, 0, 1, "unknown function"},
  };
  for (const Case& c : cases) {
    // Arguments cross the plugin boundary as raw value bits with a count. Without arguments the
    // count is 0 and the pointer may be null.
    std::vector<std::uint64_t> words;
    for (PureValue v : c.args) words.push_back(v.bits);
    const PluginResult r = desc->call(c.name, words.data(), words.size());
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_STREQ(r.message, c.message) << c.name;
  }
  ::dlclose(lib);
}

}  // namespace
}  // namespace brisel::standalone
