#include "brisel_vm/src/host/plugin_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "brisel_core/src/common/private_dir.h"
#include "brisel_core/src/common/text.h"
#include "brisel_vm/src/host/elf_check.h"
#include "brisel_vm/src/host/host_api.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace plugin_loader_detail {

PureVmError plain(std::string text) { return PureVmError::runtime(std::move(text)); }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string hex8(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(n));
  return buf;
}

// A C text of the plugin's, read as UTF-8 (null is not text).
bool utf8_text(const char* s, std::string& out) {
  if (!s) return false;
  out.assign(s);
  return is_valid_utf8(out);
}

// Plugin constructors run inside dlopen, before any descriptor check, so a
// file that someone else could have written is refused before it is loaded.
// The file is opened once and the checks and the load both go through that
// descriptor: a swap of the path between the check and the load cannot
// bring in another file.
std::optional<std::string> unsafe_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("the file is writable by group or others");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::string("the file is owned by another user");
  return std::nullopt;
}

// Closes the library, and then its file, unless released: every failure
// after the dlopen. The file's descriptor is the one the library was
// loaded through (see close_plugin_library).
class OpenLibrary {
 public:
  OpenLibrary(void* handle, int fd) : handle_(handle), fd_(fd) {}
  ~OpenLibrary() {
    if (fd_ >= 0 || handle_) close_plugin_library(handle_, fd_);
  }
  OpenLibrary(const OpenLibrary&) = delete;
  OpenLibrary& operator=(const OpenLibrary&) = delete;
  void* get() const { return handle_; }
  int fd() const { return fd_; }
  void* release() {
    fd_ = -1;
    return std::exchange(handle_, nullptr);
  }

 private:
  void* handle_;
  int fd_;
};

// Inserts or replaces; a replaced value is released and the first position kept.
void put_attr(hash::OrderedMap<std::string, PureValue>& attrs, std::string name, PureValue value) {
  auto it = attrs.find(name);
  if (it == attrs.end()) {
    attrs.emplace(std::move(name), value);
    return;
  }
  decref(std::exchange(it.value(), value));
}

}  // namespace plugin_loader_detail

LoadedPlugin::LoadedPlugin(LoadedPlugin&& o) noexcept
    : module_name(std::move(o.module_name)), attrs(std::move(o.attrs)), ns(std::exchange(o.ns, nullptr)) {
  o.attrs.clear();
}

LoadedPlugin::~LoadedPlugin() {
  hash::OrderedMap<std::string, PureValue> taken = std::move(attrs);
  attrs.clear();
  for (const auto& entry : taken) decref(entry.second);
  if (ns) {
    clear_module_namespace(*ns);
    native_namespace_release(ns);
  }
}

PureResult<PureValue> check_plugin_attr_value(PureValue value, std::uint32_t flags, std::string_view attr,
                                              std::string_view import_name) {
  const bool scalar = value.is_float() || static_cast<unsigned>(value.tag()) <= 3;
  if ((flags & BRISEL_ATTR_HOST_BUILT) || scalar) return value;
  return unexpected(plugin_loader_detail::plain("plugin " + plugin_loader_detail::quoted(import_name) + ": attr " +
                                                plugin_loader_detail::quoted(attr) +
                                                " is a non-scalar value without the host-builder flag"));
}

PureResult<LoadedPlugin> load_native_plugin(PluginRegistry& registry, std::string_view path, std::string_view name) {
  namespace d = plugin_loader_detail;
  ExclusiveBorrow exclusive(registry.borrow);
  const std::string plugin = "plugin " + d::quoted(name);
  auto fail = [](std::string text) -> PureResult<LoadedPlugin> { return unexpected(d::plain(std::move(text))); };

  // 1-2: the canonical path, not loaded yet, and safe to open.
  if (path.find('\0') != std::string_view::npos) return fail("file name contained an unexpected NUL byte");
  const std::string given(path);
  char resolved[PATH_MAX];
  if (!::realpath(given.c_str(), resolved)) {
    return fail("cannot resolve plugin path " + d::quoted(given) + ": " + std::strerror(errno));
  }
  const std::string canonical(resolved);
  if (registry.loaded.contains(canonical)) return fail(plugin + " already loaded");
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot load native plugin " + d::quoted(given) + ": refused: " + std::strerror(errno));
  std::optional<std::string> refusal = d::unsafe_file(fd);
  if (!refusal) {
    struct stat st{};
    refusal = ::fstat(fd, &st) == 0 ? unsafe_parent_directory(canonical, st) : std::string(std::strerror(errno));
  }
  if (refusal) {
    (void)::close(fd);
    return fail("cannot load native plugin " + d::quoted(given) + ": refused: " + *refusal);
  }

  // A truncated file would be mapped past its end and kill the process
  // inside dlopen; it fails as the loader words a short file.
  if (std::optional<std::string> why = elf_file_truncation(fd)) {
    (void)::close(fd);
    return fail("cannot load native plugin " + d::quoted(given) + ": " + canonical + ": " + *why);
  }

  // 3-5: open (the checked file, through its descriptor), find the entry
  // point, call it.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_LAZY | RTLD_LOCAL);
  const char* open_error = handle ? nullptr : ::dlerror();
  d::OpenLibrary lib(handle, fd);
  // The loader's fixed words, then what the system says (when it says
  // anything): which file could not be read or which symbol is missing. The
  // system names the descriptor's path; the user knows the file's.
  if (!lib.get()) {
    if (!open_error) return fail("cannot load native plugin " + d::quoted(given) + ": dlopen failed, but system did not report the error");
    std::string text = open_error;
    if (text.starts_with(by_descriptor)) text = canonical + text.substr(by_descriptor.size());
    return fail("cannot load native plugin " + d::quoted(given) + ": dlopen failed: " + text);
  }
  ::dlerror();
  void* symbol = ::dlsym(lib.get(), "brisel_plugin_init");
  if (!symbol) {
    const char* why = ::dlerror();
    return fail(plugin + " missing symbol 'brisel_plugin_init': " +
                (why ? std::string("dlsym failed: ") + why : std::string("dlsym failed")));
  }
  const PluginDescriptor* desc = reinterpret_cast<PluginInitFn>(symbol)(host_api());
  if (!desc) return fail(plugin + ": brisel_plugin_init returned null");

  // 6-9: the header.
  if (desc->magic != BRISEL_PLUGIN_MAGIC) {
    return fail(plugin + ": invalid ABI magic " + d::hex8(desc->magic) + " (expected " +
                d::hex8(BRISEL_PLUGIN_MAGIC) + ")");
  }
  if (desc->abi_version != BRISEL_PLUGIN_ABI_VERSION) {
    return fail(plugin + ": ABI version " + std::to_string(desc->abi_version) + " (expected " +
                std::to_string(BRISEL_PLUGIN_ABI_VERSION) + ")");
  }
  LoadedPlugin out;
  if (!d::utf8_text(desc->module_name, out.module_name)) return fail(plugin + ": invalid UTF-8 in module_name");
  if (out.module_name != name) {
    return fail("plugin module name " + d::quoted(out.module_name) + " does not match import spec " + d::quoted(name));
  }

  // 10-11: the attributes, each with a reference of the host's own.
  if (desc->num_attrs != 0 && !desc->attrs) {
    return fail(plugin + ": num_attrs=" + std::to_string(desc->num_attrs) + " but attrs pointer is null");
  }
  for (std::uint32_t i = 0; i < desc->num_attrs; ++i) {
    const PluginAttr& attr = desc->attrs[i];
    std::string attr_name;
    if (!d::utf8_text(attr.name, attr_name)) return fail(plugin + ": invalid UTF-8 in attr name");
    PureResult<PureValue> value =
        check_plugin_attr_value(PureValue::from_bits(attr.value), attr.flags, attr_name, name);
    if (!value) return unexpected(std::move(value.error()));
    d::put_attr(out.attrs, std::move(attr_name), clone_refcount(*value));
  }

  // 12-13: the functions. Their call pointers reach the registry only once
  // the whole load has passed, so a failed load leaves no pointer into the
  // library it closes.
  if (desc->num_functions != 0 && !desc->function_names) {
    return fail(plugin + ": num_functions=" + std::to_string(desc->num_functions) +
                " but functions pointer is null");
  }
  std::vector<std::string> keys;
  keys.reserve(desc->num_functions);
  for (std::uint32_t i = 0; i < desc->num_functions; ++i) {
    std::string function;
    if (!d::utf8_text(desc->function_names[i], function)) return fail(plugin + ": invalid UTF-8 in function name");
    std::string key = plugin_function_key(out.module_name, function);
    d::put_attr(out.attrs, std::move(function), make_str(key));
    keys.push_back(std::move(key));
  }

  // 14-15: record the module and the library.
  const int library_fd = lib.fd();
  LibraryRef library(plugin_library_new(lib.release(), library_fd));
  for (std::string& key : keys) registry.functions.insert_or_assign(std::move(key), desc->call);
  const ObjectCallbacks callbacks{desc->obj_call_method, desc->obj_get_attr, desc->obj_drop, desc->obj_has_method};
  registry.modules.insert_or_assign(out.module_name, PluginModuleEntry{callbacks, library});
  registry.loaded.emplace(canonical, std::move(library));
  out.ns = native_namespace_new();
  return out;
}

}  // namespace brisel::standalone
