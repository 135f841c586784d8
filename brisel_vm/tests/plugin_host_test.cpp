// The native plugin host against the C test plugin (tests/plugins): loading
// and its refusals, the registry, calls and their results, the builders.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmp.h>
#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/host/host_api.h"
#include "brisel_vm/src/host/plugin_calls.h"
#include "brisel_vm/src/host/plugin_loader.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace {

namespace fs = std::filesystem;

// The variants share one file name and differ only in their directory.
std::string plugin(const std::string& variant) {
  return std::string(BRISEL_TEST_PLUGIN_DIR) + "/" + variant + "/libbrisel_http.so";
}

// RTLD_NOLOAD yields a handle only if the library is already in the process, and never loads it. A
// handle found this way counts as a further reference, so it is closed again; otherwise the check
// itself would keep the library open and spoil later checks.
bool is_open(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// Reads the count in the value's heap block, so v must be a value that has one, such as a string
// or a list, and not an int or nil.
std::uint64_t strong(PureValue v) { return value::block_counts(v.payload())->strong.load(); }
// Copies the bytes, so the text stays valid after the value is released. v must be a Str.
std::string text_of(PureValue v) { return std::string(str_block(v)->view()); }

// Calls a registered function of module "http" and hands the result to the caller, who owns it: a
// heap result goes into a PureRef or is released with decref. A failed call is reported here and
// gives nil.
PureValue call(PluginRegistry& reg, const std::string& fn, std::span<const PureValue> args = {}) {
  auto module = lookup_plugin_module(reg, "http");
  PluginCallFn p = lookup_plugin_function(reg, plugin_function_key("http", fn));
  EXPECT_TRUE(module && p) << fn;
  auto r = plugin_call_function(p, fn, args, module->callbacks, module->library);
  EXPECT_TRUE(r) << fn << ": " << r.error().fmt();
  return r ? *r : PureValue::nil();
}

// Returns the error text of a call that must fail. Unexpected success is reported and gives an
// empty string, so the caller's comparison fails too.
std::string call_error(PluginRegistry& reg, const std::string& fn) {
  auto module = lookup_plugin_module(reg, "http");
  // The entry point is the one registered for f whatever fn is. The name travels only as an
  // argument, so names that could not be registry keys, such as one with a null byte, still reach
  // plugin_call_function.
  PluginCallFn p = lookup_plugin_function(reg, plugin_function_key("http", "f"));
  auto r = plugin_call_function(p, fn, {}, module->callbacks, module->library);
  EXPECT_FALSE(r) << fn;
  return r ? std::string() : r.error().fmt();
}

TEST(PluginHost, RefusedLoadsCloseTheLibraryAndLeaveTheRegistryAlone) {
  struct Case {
    std::string variant;
    // Only the start is compared because some messages end in the system's own wording, as after
    // "dlsym failed: ".
    std::string message;  // a prefix
  };
  const Case cases[] = {
      {"bad_magic", "plugin 'http': invalid ABI magic 0xDEADBEEF (expected 0x42525A4C)"},
      {"old_abi", "plugin 'http': ABI version 4 (expected 5)"},
      {"alpha", "plugin module name 'alpha' does not match import spec 'http'"},
      {"null_init", "plugin 'http': brisel_plugin_init returned null"},
      {"no_init", "plugin 'http' missing symbol 'brisel_plugin_init': dlsym failed: "},
      {"null_attrs", "plugin 'http': num_attrs=3 but attrs pointer is null"},
      {"raw_attr", "plugin 'http': attr 'raw' is a non-scalar value without the host-builder flag"},
  };
  // Each variant gets a fresh registry, so the emptiness check below concerns this load alone.
  for (const Case& c : cases) {
    PluginRegistry reg;
    auto r = load_native_plugin(reg, plugin(c.variant), "http");
    ASSERT_FALSE(r) << c.variant;
    EXPECT_EQ(r.error().fmt().substr(0, c.message.size()), c.message) << r.error().fmt();
    EXPECT_FALSE(is_open(plugin(c.variant))) << c.variant;
    // A refusal must leave no partial record in any of the three tables.
    EXPECT_TRUE(reg.loaded.empty() && reg.functions.empty() && reg.modules.empty()) << c.variant;
  }
  PluginRegistry reg;
  auto missing = load_native_plugin(reg, "/nonexistent/libbrisel_http.so", "http");
  EXPECT_EQ(missing.error().fmt(), "cannot resolve plugin path '/nonexistent/libbrisel_http.so': No such file or directory");
  // A file that is no library: the loader's words, then the system's.
  const fs::path text = fs::temp_directory_path() / ("brisel_not_a_plugin_" + std::to_string(::getpid()) + ".so");
  { std::ofstream(text) << "not a library\n"; }
  ::chmod(text.c_str(), 0644);
  // The mode was set to 0644 outright, since under a loose umask the file could be writable by
  // group and be refused for that before dlopen ran.
  auto unreadable = load_native_plugin(reg, text.string(), "http");
  const std::string opened = "cannot load native plugin '" + text.string() + "': dlopen failed: ";
  EXPECT_EQ(unreadable.error().fmt().substr(0, opened.size()), opened) << unreadable.error().fmt();
  // Something must follow the fixed prefix, namely the system's reason, whose wording is not
  // pinned.
  EXPECT_GT(unreadable.error().fmt().size(), opened.size());
  fs::remove(text);
  // The explicit length keeps the null byte and the b; built from the bare literal, the view would
  // end after a.
  auto nul = load_native_plugin(reg, std::string_view("a\0b", 3), "http");
  EXPECT_EQ(nul.error().fmt(), "file name contained an unexpected NUL byte");
}

TEST(PluginHost, FilesOthersCouldWriteAreNeverOpened) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("brisel_plugin_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "libbrisel_http.so";
  fs::copy_file(plugin("http"), copy, fs::copy_options::overwrite_existing);
  // 0775 lets the group write and 0757 lets others write; either bit alone is enough for a
  // refusal.
  for (mode_t mode : {0775, 0757}) {
    ::chmod(copy.c_str(), mode);
    PluginRegistry reg;
    auto r = load_native_plugin(reg, copy.string(), "http");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().fmt().find("refused: the file is writable by group or others"), std::string::npos)
        << r.error().fmt();
    EXPECT_FALSE(is_open(copy.string()));
  }
  ::chmod(copy.c_str(), 0755);
  PluginRegistry reg;
  // The same copy loads at 0755, which shows that the mode was the only reason for the refusals.
  EXPECT_TRUE(load_native_plugin(reg, copy.string(), "http"));
  fs::remove_all(dir);
}

// The file itself stays at 0755 throughout, so the result turns on the directory. Write access to
// a directory allows replacing its entries, unless the sticky bit limits that to the owner of the
// entry or directory and to root.
TEST(PluginHost, ADirectoryOthersMayWriteIsRefusedUnlessStickyAndTheFileOurs) {
  const fs::path dir = fs::temp_directory_path() / ("brisel_plugin_dir_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "libbrisel_http.so";
  fs::copy_file(plugin("http"), copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  struct Case {
    mode_t dir_mode;
    bool loads;
  };
  for (const Case& c : {Case{0777, false}, Case{0775, false}, Case{01777, true}, Case{0755, true}}) {
    ::chmod(dir.c_str(), c.dir_mode);
    // The registry ends with each pass and lets go of its library, so a load in one pass does not
    // carry over into the next.
    PluginRegistry reg;
    auto r = load_native_plugin(reg, copy.string(), "http");
    EXPECT_EQ(static_cast<bool>(r), c.loads) << std::oct << c.dir_mode;
    if (!r) {
      EXPECT_NE(r.error().fmt().find("refused: the directory " + dir.string() + " is writable by others"),
                std::string::npos)
          << r.error().fmt();
      EXPECT_FALSE(is_open(copy.string()));
    }
  }
  // Giving a file to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    // A file of another user's in a sticky directory: its owner may swap it.
    ::chmod(dir.c_str(), 01777);
    // The directory is sticky, which passed above with our own file, so the new owner is the one
    // thing that changes the outcome.
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    PluginRegistry reg;
    auto r = load_native_plugin(reg, copy.string(), "http");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().fmt().find("refused: the file is owned by another user"), std::string::npos) << r.error().fmt();
  }
  ::chmod(dir.c_str(), 0755);
  fs::remove_all(dir);
}

TEST(PluginHost, ALoadRecordsAttributesThenFunctions) {
  PluginRegistry reg;
  auto r = load_native_plugin(reg, plugin("http"), "http");
  ASSERT_TRUE(r) << r.error().fmt();
  std::vector<std::string> names;
  // The entries come in the order they were recorded, not sorted: "x::y" is present but is not
  // among the first five, though it would sort before "y".
  for (const auto& e : r->attrs) names.push_back(e.first);
  // Function "a" takes the place of attribute "a".
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"a", "b", "big", "f", "y"}));
  // A function appears among the attributes as a text, "__plugin::", the module, "::" and its
  // name. The same text is its key in the registry, even when the name itself contains "::".
  EXPECT_EQ(text_of(r->attrs.at("a")), "__plugin::http::a");
  EXPECT_EQ(text_of(r->attrs.at("x::y")), "__plugin::http::x::y");
  EXPECT_EQ(text_of(r->attrs.at("b")), "bee");
  EXPECT_TRUE(r->attrs.at("big").has_tag(PureTag::BigInt));
  EXPECT_NE(lookup_plugin_function(reg, "__plugin::http::x::y"), nullptr);
  EXPECT_EQ(lookup_plugin_function(reg, "__plugin::http::g"), nullptr);
  ASSERT_NE(r->ns, nullptr);
  EXPECT_TRUE(r->ns->entries.empty());

  // The same file again, directly or through a link under another name.
  auto again = load_native_plugin(reg, plugin("http"), "http");
  EXPECT_EQ(again.error().fmt(), "plugin 'http' already loaded");
  const fs::path link = fs::temp_directory_path() / ("brisel_link_" + std::to_string(::getpid()) + ".so");
  fs::create_symlink(plugin("http"), link);
  auto linked = load_native_plugin(reg, link.string(), "http");
  EXPECT_EQ(linked.error().fmt(), "plugin 'http' already loaded");
  fs::remove(link);
  // Neither refused repeat added an entry.
  EXPECT_EQ(reg.loaded.size(), 1u);
}

TEST(PluginHost, TheLibraryStaysOpenWhileAnyHolderLives) {
  // Declared outside the block so that it outlives the registry.
  std::optional<PluginModuleEntry> held;
  {
    PluginRegistry reg;
    ASSERT_TRUE(load_native_plugin(reg, plugin("http"), "http"));
    // The entry carries its own hold on the library, so the library survives the end of the
    // registry until held is reset.
    held = lookup_plugin_module(reg, "http");
  }
  EXPECT_TRUE(is_open(plugin("http")));
  held.reset();
  EXPECT_FALSE(is_open(plugin("http")));
}

TEST(PluginHost, CallResults) {
  PluginRegistry reg;
  ASSERT_TRUE(load_native_plugin(reg, plugin("http"), "http"));
  // The results match the argument counts, 2 for this pair and 0 for a call without arguments; nil
  // counts like any other argument.
  const PureValue two[] = {PureValue::int47(1), PureValue::nil()};
  EXPECT_EQ(call(reg, "f", two).as_int(), 2);
  EXPECT_EQ(call(reg, "f").as_int(), 0);
  // 'x::y' is called by its whole name, not as 'y'.
  PureRef whole(call(reg, "x::y"));
  EXPECT_EQ(text_of(whole.get()), "whole name");
  PureRef built(call(reg, "built_str"));
  EXPECT_EQ(text_of(built.get()), "x");

  EXPECT_EQ(call_error(reg, "fail7"), "plugin error (code 7)");
  // The three escaped bytes are U+FFFD in UTF-8, the replacement character, so an error text holds
  // it where the plugin's bytes were not valid.
  EXPECT_EQ(call_error(reg, "fail_text"), "bad \xEF\xBF\xBD input");
  EXPECT_EQ(call_error(reg, "raw_str"), "plugin returned a non-scalar value without the host-builder flag");
  EXPECT_EQ(call_error(reg, std::string("f\0g", 3)), "plugin function name contains null byte");
  auto module = lookup_plugin_module(reg, "http");
  // Called directly because an exit is told apart by the error's kind and code, which call_error
  // drops in favour of the text.
  auto exit = plugin_call_function(lookup_plugin_function(reg, "__plugin::http::exit2"), "exit2", {},
                                   module->callbacks, module->library);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().kind, PureVmError::Kind::Exit);
  EXPECT_EQ(exit.error().code, 2);
  EXPECT_EQ(exit.error().fmt(), "exit(2)");
  // The length 5 takes in the trailing null byte, so the name is not "send" and must not be cut
  // down to it.
  EXPECT_FALSE(plugin_has_method(0, module->callbacks.has_method, std::string_view("send\0", 5)));
  EXPECT_TRUE(plugin_has_method(0, module->callbacks.has_method, "send"));
}

TEST(PluginHost, ResultRecords) {
  // These records are made by hand, with empty callbacks and no library, so no plugin needs to be
  // loaded.
  const ObjectCallbacks none{};
  const LibraryRef no_library;
  // The exit code is the low 32 bits of the value: 0xFFFFFFFF00000003 gives 3.
  auto exit = plugin_result_to_value(PluginResult{0xFFFFFFFF00000003ull, BRISEL_PLUGIN_STATUS_EXIT, 0, nullptr},
                                     none, no_library);
  EXPECT_EQ(exit.error().code, 3);
  auto five = plugin_result_to_value(PluginResult{PureValue::int47(5).bits, 0, 0, nullptr}, none, no_library);
  EXPECT_EQ(five->as_int(), 5);
  // Both flags: the object-handle flag wins.
  auto obj = plugin_result_to_value(PluginResult{9, 0, 3, nullptr}, none, no_library);
  ASSERT_TRUE(obj && is_extended_kind(*obj, kExtendedPluginObject));
  auto parts = plugin_object_parts(*obj);
  // The value word 9 is taken over as the handle and is not read as the bits of a PureValue.
  EXPECT_EQ(parts->handle, 9u);
  decref(*obj);
  EXPECT_FALSE(plugin_object_parts(PureValue::int47(9)));
}

TEST(PluginHost, ObjectsDropOnceWithTheirLastReference) {
  PluginRegistry reg;
  ASSERT_TRUE(load_native_plugin(reg, plugin("http"), "http"));
  // The count is compared with this starting value, so it need not begin at zero.
  const std::int64_t before = call(reg, "drops").as_int();
  PureValue obj = call(reg, "new_obj");
  ASSERT_TRUE(is_extended_kind(obj, kExtendedPluginObject));
  // With a second reference taken, the first decref must not reach the plugin's drop.
  clone_refcount(obj);
  decref(obj);
  EXPECT_EQ(call(reg, "drops").as_int(), before);
  // The call only borrows the object. Had it used up the reference, the release below would not be
  // the one that raises the count.
  const PureValue args[] = {obj};
  EXPECT_EQ(static_cast<std::uint64_t>(call(reg, "handle_of", args).as_int()), plugin_object_parts(obj)->handle);
  decref(obj);
  EXPECT_EQ(call(reg, "drops").as_int(), before + 1);
}

TEST(PluginHost, Builders) {
  struct Int {
    const char* text;
    bool big;
    const char* value;
  };
  // Integers from -70368744177664 to 70368744177663 stay inline and the next one on either side
  // becomes a BigInt. White space around the number and a plus sign are accepted, while malformed
  // or empty text gives 0, not an error.
  const Int ints[] = {
      {"70368744177663", false, "70368744177663"},    {"70368744177664", true, "70368744177664"},
      {"-70368744177664", false, "-70368744177664"},  {"-70368744177665", true, "-70368744177665"},
      {" \t+5\n", false, "5"},                          {"12x", false, "0"},
      {"1 2", false, "0"},                              {"", false, "0"},
      {"-", false, "0"},
  };
  for (const Int& c : ints) {
    PureRef v(PureValue::from_bits(host_new_bigint(c.text, std::strlen(c.text))));
    EXPECT_EQ(v.get().has_tag(PureTag::BigInt), c.big) << c.text;
    if (c.big) {
      char* s = mpz_get_str(nullptr, 10, value::bigint_mpz(value::Value::from_bits(v.get().bits)));
      EXPECT_STREQ(s, c.value);
      std::free(s);
    } else {
      EXPECT_EQ(std::to_string(v.get().as_int()), c.value) << c.text;
    }
  }
  // A null pointer counts as empty input even with a nonzero length, for integers, strings and
  // lists alike.
  EXPECT_EQ(PureValue::from_bits(host_new_bigint(nullptr, 3)).as_int(), 0);

  PureRef s(PureValue::from_bits(host_new_str("a\xff", 2)));
  EXPECT_EQ(text_of(s.get()), "a\xEF\xBF\xBD");
  PureRef empty(PureValue::from_bits(host_new_str(nullptr, 4)));
  EXPECT_EQ(text_of(empty.get()), "");
  PureRef list(PureValue::from_bits(host_new_list(nullptr, 3)));
  EXPECT_EQ(list_block(list.get())->len(), 0u);

  // An unhashable key: the invalid word, and every key and value released.
  PureValue bad = PureValue::from_bits(host_new_list(nullptr, 0));
  PureValue twenty = PureValue::from_bits(host_new_str("20", 2));
  // The builder takes over one reference to each key and value, even when it fails. The extra ones
  // keep both blocks alive, so their counts can be read afterwards: 2 before the call, 1 after it.
  clone_refcount(bad);
  clone_refcount(twenty);
  const std::uint64_t keys[] = {PureValue::int47(1).bits, bad.bits};
  const std::uint64_t values[] = {PureValue::int47(10).bits, twenty.bits};
  EXPECT_EQ(host_new_dict(keys, values, 2), BRISEL_INVALID_VALUE);
  EXPECT_EQ(strong(bad), 1u);
  EXPECT_EQ(strong(twenty), 1u);
  decref(bad);
  decref(twenty);

  // A later equal key replaces the value and releases the earlier one.
  PureValue first = PureValue::from_bits(host_new_str("first", 5));
  clone_refcount(first);
  // Int 1 and float 1.0 are equal as keys, so the two pairs make one entry, whose value is 2.
  const std::uint64_t k2[] = {PureValue::int47(1).bits, PureValue::from_double(1.0).bits};
  const std::uint64_t v2[] = {first.bits, PureValue::int47(2).bits};
  PureRef d(PureValue::from_bits(host_new_dict(k2, v2, 2)));
  EXPECT_EQ(dict_block(d.get())->len(), 1u);
  // The dict is still alive here, so the remaining reference is the test's own and the dict has
  // let go of "first".
  EXPECT_EQ(strong(first), 1u);
  decref(first);
}

}  // namespace
}  // namespace brisel::standalone
