// The farewell texts of interactive sessions: the normal ones, those of an
// interrupted or aborted session, and the meta ones. The REPL's exit quip
// and the module's repl_exit_message pick from these same lists.
#pragma once

#include <span>
#include <string_view>

namespace brisel::tools {

// 41 texts.
std::span<const std::string_view> exit_texts_normal();
// 39 texts.
std::span<const std::string_view> exit_texts_interrupted();
// 10 texts.
std::span<const std::string_view> exit_texts_meta();

}  // namespace brisel::tools
