// The hot-loop detector: counts calls (or loop entries) per text key and
// says when a key becomes hot, once, at the threshold. A key marked compiled
// never becomes hot again until the detector is reset.
//
// The tracing table holds the loops the VM's own detector is tracing; it is
// fixed-size entries without text and only the VM fills it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"

namespace brisel::kiln::vm {

struct CodeObject;

inline constexpr std::uint32_t kDefaultHotThreshold = 100;

struct TracingEntry {
  std::uint64_t code_id = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t iterations = 0;
};

// A stamp no detector of the process had before (never 0).
std::uint32_t fresh_detector_stamp();

struct HotLoopDetector {
  explicit HotLoopDetector(std::uint32_t threshold_ = kDefaultHotThreshold)
      : stamp(fresh_detector_stamp()), threshold(threshold_) {}
  // The call sites it passed are made Calls again (restore_passed_sites).
  ~HotLoopDetector();
  HotLoopDetector(const HotLoopDetector&) = default;
  HotLoopDetector& operator=(const HotLoopDetector&) = default;

  // True exactly when these `turns` calls (at least 1) make `key` hot.
  bool record_call(std::string_view key, std::uint32_t turns = 1);
  // The count of `key` so far (0 for an unknown key).
  std::uint32_t count_of(std::string_view key) const {
    auto it = counters.find(key);
    return it == counters.end() ? 0 : it->second;
  }
  // Stops tracking `key`: it leaves the hot set; its count stays.
  void mark_compiled(std::string_view key);
  bool is_hot(std::string_view key) const { return hot.find(key) != hot.end(); }
  bool is_compiled(std::string_view key) const { return compiled.find(key) != compiled.end(); }
  // Empties counters, both sets and the tracing table and takes a fresh
  // stamp; the threshold stays.
  void reset();

  using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> counters;
  KeySet hot;
  KeySet compiled;
  std::vector<TracingEntry> tracing;
  // The code id of the running code object: loop keys are made with it.
  std::uint64_t code_id = 0;
  // The code id of the loop a recording was opened for.
  std::uint64_t recording_code_id = 0;
  // Loops of the VM (code id, offset) that were reported hot and whose
  // recording gave nothing to run: their turns need no counting (they are
  // not reported again until a reset), so the VM's loop hooks pass them by
  // with one lookup. Emptied by reset.
  struct LoopHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
      return static_cast<std::size_t>(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, LoopHash> settled_loops;
  // Function values called, by their code id mixed with the function's
  // name and parameter count: the function id, the name and count (to tell
  // a clash of keys), and whether the function became hot. Once hot a call
  // of it is not counted again, so that the count's text key is hashed only
  // while it may still become hot. Emptied by reset.
  struct FunctionValue {
    std::string id;
    std::string name;
    std::uint64_t nargs = 0;
    bool hot = false;
    // A VMFunction object's function that became hot inside its own
    // recursion: it is recorded at its next call from outside it. (A
    // function value's call that makes it hot is recorded where it is,
    // inside its recursion too.)
    bool pending = false;
    // Recordings still to try for a function value that became hot inside
    // its own recursion, whose recorded call may be a base case that makes
    // no recursive call (no trace of the recursion to compile): its next
    // call is recorded again, up to this many times.
    std::uint8_t nested_tries = 0;
    bool nested_recording = false;  // the open recording is one of those
  };
  std::unordered_map<std::uint64_t, FunctionValue> function_values;
  // By function-table index, once the function value there was found hot:
  // kPassCall, so that the hot loop passes its later calls with one test,
  // or kOutsideCall for a function recorded at its next call from outside
  // it (pending), whose calls the general loop's hook takes, or
  // kCompiledCall for a recursive one with compiled code, whose every call
  // (those of its own code too) the hook runs there while its arguments
  // are Ints, or that waits for a recording of its recursion (nested_tries). (An index reused by another function leaves that one
  // uncounted, which only costs it the JIT.) Emptied by reset, and when a
  // function is compiled.
  static constexpr std::uint8_t kPassCall = 1;
  static constexpr std::uint8_t kOutsideCall = 2;
  static constexpr std::uint8_t kCompiledCall = 3;
  std::vector<std::uint8_t> hot_function_indexes;
  // Function ids whose compiled code (of a trace that calls itself) runs
  // for calls of their function values from outside them.
  KeySet compiled_recursive;
  // Compiled loops (code id, offset) by the number of runs in a row that
  // left through a failed guard before finishing a turn: past a few the
  // loop is settled (left to the interpreter), so that a trace failing at
  // once every time is not entered at every turn. Emptied by reset.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, LoopHash> early_exits;
  // Compiled loops (code id, offset) by their first runs and the work those
  // did (loop heads passed, of the loop and its inner loops, times the
  // trace's operations): a loop whose runs do little on average is settled,
  // since entering its code costs more than those turns save (a short loop
  // of a few turns entered again and again). A loop past its first runs
  // keeps `entries` at kProvenRuns.
  struct RunCount {
    std::uint32_t entries = 0;
    std::uint64_t work = 0;
  };
  static constexpr std::uint32_t kProvenRuns = ~std::uint32_t{0};
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, RunCount, LoopHash> run_counts;
  // Loops (code id, offset) by the number of their recordings dropped
  // because the recorded turn left the loop: past a few the loop stays
  // settled, so that a loop whose turns mostly leave it is not recorded at
  // every entry. Emptied by reset.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, LoopHash> dropped_recordings;
  // The call sites of the hot form this detector's hooks made CallPassed
  // (hot_code.h), by code and instruction index: made Calls again when it
  // is reset or goes, so that the next detector counts their calls.
  struct PassedSite {
    std::weak_ptr<CodeObject> code;
    std::uint32_t index = 0;
  };
  std::vector<PassedSite> passed_sites;
  void restore_passed_sites();
  // What the code objects' loop marks (loop_marks.h) of this detector
  // carry: a mark of another stamp is no mark. Renewed by reset.
  std::uint32_t stamp;
  std::uint32_t threshold;
};

}  // namespace brisel::kiln::vm
