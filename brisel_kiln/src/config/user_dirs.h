// Where the system keeps its per-user files: the data, cache, state and
// configuration directories (the XDG base-directory variables, with
// fallbacks below the home directory) and the path of brisel.toml.
//
// Every operation returns a path (it cannot fail), reads the environment
// afresh on each call (nothing is cached), touches no file and creates no
// directory (each caller creates what it needs); a relative result stays
// relative. Paths are the file system's bytes.
#pragma once

#include <string>

namespace brisel::kiln::config {

// HOME when it is set and valid UTF-8 (even empty); else HOME's bytes when
// set and not empty, else the user database's directory for the real user
// id when not empty; else ".".
std::string home_dir();

// $XDG_DATA_HOME/brisel, else ~/.local/share/brisel.
std::string user_data_dir();
// $XDG_CACHE_HOME/brisel, else ~/.cache/brisel.
std::string user_cache_dir();
// $XDG_STATE_HOME/brisel, else ~/.local/state/brisel.
std::string user_state_dir();
// $XDG_CONFIG_HOME/brisel, else ~/.config/brisel.
std::string user_config_dir();

// $BRISEL_CONFIG unchanged when it is set and valid UTF-8 (an empty value
// gives an empty path), else user_config_dir()/brisel.toml.
std::string config_file_path();

// `dir` joined with `component`: `component` alone for an empty `dir`, no
// doubled "/" after a `dir` that ends with one.
std::string join_path(std::string dir, const std::string& component);

}  // namespace brisel::kiln::config
