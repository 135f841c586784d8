/*
 * Collects output in one buffer and turns the bytes that are read into events. Both read_event and
 * cursor_position get their events from next_event, which empties the decoder before it reads
 * again. What arrives while cursor_position waits for its answer goes into pending_, and
 * read_event serves that queue first, so input keeps its order.
 */
#include "brisel_repl/src/term/terminal.h"

#include <chrono>

#include <fmt/format.h>

namespace brisel::repl::term {
namespace {

// How long the terminal may take to answer a cursor-position query.
constexpr int kQueryTimeoutMs = 2000;

}  // namespace

void Terminal::move_to(std::uint16_t col, std::uint16_t row) {
  // The sequence takes the row first and counts from 1: move_to(4, 2) writes "\x1b[3;5H".
  fmt::format_to(std::back_inserter(out_), "\x1b[{};{}H", row + 1, col + 1);
  last_move_ = {col, row};
}

Result<void, std::string> Terminal::flush() {
  if (out_.empty()) return {};
  std::string bytes = std::move(out_);
  // A moved-from string has no specified content, so it is emptied before new output is added.
  // After a failed write the bytes are gone; a later flush does not repeat them.
  out_.clear();
  return ops_.write(ops_.self, bytes);
}

Result<std::optional<Event>, std::string> Terminal::next_event(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  char buf[4096];
  for (;;) {
    // One read can bring several events; reading before these are handed out would block with
    // input already at hand.
    if (auto ev = decoder_.next()) return std::optional<Event>(std::move(*ev));
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::optional<Event>();
      wait = static_cast<int>(left);
    }
    const bool partial = decoder_.waiting();
    // The bytes so far may be a lone ESC or the start of a longer sequence; the short wait tells
    // which, even when the caller set no limit.
    if (partial && (wait < 0 || wait > kEscTimeoutMs)) wait = kEscTimeoutMs;
    BRISEL_TRY(got, ops_.read(ops_.self, buf, sizeof buf, wait));
    if (got.resized) {
      BRISEL_TRY(now, size());
      return std::optional<Event>(Resize{now.cols, now.rows});
    }
    if (got.bytes == 0) {
      if (partial) {
        if (auto ev = decoder_.expire()) return std::optional<Event>(std::move(*ev));
      }
      // A time-out is not the end yet: the next round compares the clock with the deadline.
      continue;
    }
    decoder_.feed(std::string_view(buf, got.bytes));
  }
}

Result<Event, std::string> Terminal::read_event() {
  for (;;) {
    if (!pending_.empty()) {
      Event ev = std::move(pending_.front());
      pending_.pop_front();
      return ev;
    }
    BRISEL_TRY(ev, next_event(-1));
    // A late answer to a query that timed out is no input.
    if (ev && !std::holds_alternative<CursorReport>(*ev)) return std::move(*ev);
  }
}

Result<CursorReport, std::string> Terminal::cursor_position() {
  write("\x1b[6n");
  BRISEL_TRY_VOID(flush());
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kQueryTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return unexpected(std::string("the terminal did not report its cursor position"));
    BRISEL_TRY(ev, next_event(static_cast<int>(left)));
    // The wait ran out; the check at the top of the loop turns that into the error.
    if (!ev) continue;
    if (auto* report = std::get_if<CursorReport>(&*ev)) return *report;
    pending_.push_back(std::move(*ev));
  }
}

}  // namespace brisel::repl::term
