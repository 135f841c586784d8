#include "brisel_kiln/src/vm/frame/capture_name.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include "brisel_core/src/common/text.h"

namespace brisel::kiln::vm {

CaptureName capture_name(std::string_view text) {
  // Nodes never move, so the kept strings' addresses hold for good; the
  // table is never freed (scopes may outlive any owner it could have).
  static std::mutex lock;
  static auto* const kept = new std::unordered_set<std::string, TextHash, std::equal_to<>>();
  std::lock_guard<std::mutex> hold(lock);
  auto it = kept->find(text);
  if (it == kept->end()) it = kept->emplace(text).first;
  return CaptureName(&*it);
}

}  // namespace brisel::kiln::vm
