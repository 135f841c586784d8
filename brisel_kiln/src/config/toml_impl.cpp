// toml++'s compiled part, built into our own code once: every other file
// includes its declarations only (TOML_HEADER_ONLY=0), and no shared
// library of it is loaded at start-up.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
