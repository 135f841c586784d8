/*
 * Picks the farewell text by reducing the clock's nanoseconds modulo the size of a text list.
 */
#include "brisel_repl/src/app/exit_quip.h"

#include <time.h>

#include "brisel_tools/src/exit_texts.h"

namespace brisel::repl {

std::string_view exit_quip_at(std::uint32_t nanos, bool interrupted) {
  const auto meta = tools::exit_texts_meta();
  // Dividing by 100 first drops the two zeros these readings share: 700 gives index 7 and 800
  // gives 8, before the modulo.
  if (nanos % 100 == 0) return meta[(nanos / 100) % meta.size()];
  const auto texts = interrupted ? tools::exit_texts_interrupted() : tools::exit_texts_normal();
  return texts[nanos % texts.size()];
}

std::string_view exit_quip(bool interrupted) {
  struct timespec now;
  // Before the epoch there is no duration since it.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return tools::exit_texts_meta()[0];
  return exit_quip_at(static_cast<std::uint32_t>(now.tv_nsec), interrupted);
}

}  // namespace brisel::repl
