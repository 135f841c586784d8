/*
 * Picks a farewell text from the list for the reason, using the clock instead of a random
 * generator, so no state is kept between calls.
 */
#include "brisel_kiln/src/repl/exit_messages.h"

#include <chrono>
#include <cstdint>
#include <span>

#include "brisel_tools/src/exit_texts.h"

namespace brisel::kiln::repl {

namespace exit_messages_detail {

std::uint64_t subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Before the epoch the remainder would be negative and turn into a huge unsigned number.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

}  // namespace exit_messages_detail

std::string_view exit_message(std::string_view reason) {
  std::span<const std::string_view> list = tools::exit_texts_normal();
  if (reason == "abort") list = tools::exit_texts_interrupted();
  else if (reason == "weird") list = tools::exit_texts_meta();
  // The chosen list must hold at least one text. With 10 texts, 123456789 ns gives index 9.
  return list[exit_messages_detail::subsecond_nanos() % list.size()];
}

}  // namespace brisel::kiln::repl
