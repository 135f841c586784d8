/*
 * Checks how terminal input bytes turn into key, paste, cursor and resize events. The table feeds
 * chunks to one KeyDecoder and drains it after each, so a sequence split between reads has to
 * survive inside the decoder. Input that may still grow gives no event: waiting() reports it, and
 * expire() settles it as an ESC key or drops it. The last two tests read through Terminal on a
 * fake terminal, where read_event() applies the time-out itself.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "brisel_repl/src/term/keys.h"
#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/tests/fake_terminal.h"

namespace brisel::repl::term {

// Readable failures for the key alternative (found by argument lookup).
void PrintTo(const Key& k, std::ostream* os) {
  *os << "Key(code " << int(k.code) << ", ch " << std::uint32_t(k.ch) << ", mods " << int(k.mods) << ")";
}

namespace {

Event key(KeyCode code, std::uint8_t mods = 0) { return Key{code, 0, mods}; }
Event ch(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, mods}; }

// Feeds the chunks one after the other and collects every complete event.
std::vector<Event> decode(const std::vector<std::string>& chunks) {
  // One decoder serves all the chunks; a new one for each would lose the unfinished bytes.
  KeyDecoder d;
  std::vector<Event> out;
  for (const auto& c : chunks) {
    d.feed(c);
    while (auto ev = d.next()) out.push_back(*ev);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Event> events;
};

TEST(KeyDecoder, Table) {
  // Modifier parameters are one more than their bits: 2 is shift, 3 alt, 5 control. Cursor reports
  // count from 1 with the row first, so "12;40" becomes column 39, row 11. The control bytes need
  // an explicit length because they include a NUL, and literals such as "\x1b" "b" are split so
  // that the hex escape does not swallow the letter.
  const Case cases[] = {
      {"ctrl letter", {"\x03"}, {ch('c', kControl)}},
      {"back tab", {"\x1b[Z"}, {key(KeyCode::BackTab, kShift)}},
      {"paste is one event", {"\x1b[200~a\r\nb\x1b[201~"}, {Paste{"a\r\nb"}}},
      {"paste split inside its end marker", {"\x1b[200~a\x1b[20", "1~x"}, {Paste{"a"}, ch('x')}},
      {"paste keeps escapes and controls", {"\x1b[200~\x1b[A\x03\x1b[201~"}, {Paste{"\x1b[A\x03"}}},
      {"unknown CSI dropped whole", {"\x1b[15~x"}, {ch('x')}},
      {"unknown with intermediates dropped", {"\x1b[2 qy"}, {ch('y')}},
      {"mouse report dropped", {"\x1b[<0;10;5Mz"}, {ch('z')}},
      {"title string dropped", {"\x1b]0;title\x07q"}, {ch('q')}},
      {"unknown SS3 dropped", {"\x1bOzw"}, {ch('w')}},
      {"ESC then sequence in a later read", {"\x1b", "[A"}, {key(KeyCode::Up)}},
      {"arrows with modifiers", {"\x1b[1;5C\x1b[1;2D\x1b[1;3A"},
       {key(KeyCode::Right, kControl), key(KeyCode::Left, kShift), key(KeyCode::Up, kAlt)}},
      {"SS3 arrows and home", {"\x1bOB\x1bOH"}, {key(KeyCode::Down), key(KeyCode::Home)}},
      {"tilde keys", {"\x1b[3~\x1b[5~\x1b[6~\x1b[2~\x1b[4~\x1b[3;5~"},
       {key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown), key(KeyCode::Insert),
        key(KeyCode::End), key(KeyCode::Delete, kControl)}},
      {"alt with a letter", {"\x1b" "b"}, {ch('b', kAlt)}},
      {"ESC ESC", {"\x1b\x1b[B"}, {key(KeyCode::Esc), key(KeyCode::Down)}},
      {"capitals carry shift", {"Gg"}, {ch('G', kShift), ch('g')}},
      {"control bytes", {std::string("\r\n\t\x7f\x08\x00\x1f", 7)},
       {key(KeyCode::Enter), key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Backspace),
        key(KeyCode::Backspace), ch(' ', kControl), ch('_', kControl)}},
      {"UTF-8 characters, split across reads", {"\xc3\xa9\xe4\xb8", "\xad"}, {ch(U'\u00e9'), ch(U'\u4e2d')}},
      {"malformed UTF-8 dropped", {"\xff\xc3(\xed\xa0\x80" "a"}, {ch('('), ch('a')}},
      {"cursor report", {"\x1b[12;40R"}, {CursorReport{39, 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.chunks), c.events);
  }
}

TEST(KeyDecoder, LoneEscWaitsThenIsEsc) {
  KeyDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.waiting());
  // ESC alone could be the start of a sequence, so it becomes a key only when the caller gives up
  // waiting.
  EXPECT_EQ(d.expire(), Event(key(KeyCode::Esc)));
  EXPECT_FALSE(d.waiting());
  // A sequence cut off for good is dropped, not typed.
  d.feed("\x1b[1;");
  EXPECT_FALSE(d.next());
  EXPECT_FALSE(d.expire());
  d.feed("x");
  EXPECT_EQ(d.next(), Event(ch('x')));
}

TEST(KeyDecoder, OpenPasteDoesNotTimeOut) {
  KeyDecoder d;
  d.feed("\x1b[200~abc");
  EXPECT_FALSE(d.next());
  // waiting() is false although the paste is incomplete, so a slow paste is not cut by the
  // time-out; both parts arrive as one event.
  EXPECT_FALSE(d.waiting());
  d.feed("def\x1b[201~");
  EXPECT_EQ(d.next(), Event(Paste{"abcdef"}));
}

TEST(KeyDecoder, LongUnknownSequenceIsDroppedWhole) {
  KeyDecoder d;
  // The whole run up to the final "x" must vanish. Giving up halfway would type the remaining
  // digits into the input.
  d.feed("\x1b[" + std::string(300, '1') + "x");
  std::vector<Event> got;
  while (auto ev = d.next()) got.push_back(*ev);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(d.waiting());
  d.feed("y");
  EXPECT_EQ(d.next(), Event(ch('y')));
}

TEST(TerminalInput, LoneEscAfterTimeoutAndResize) {
  test::FakeTerminal fake(40, 10);
  Terminal t(fake.ops());
  // Nothing follows the ESC: the read with the time-out comes back empty.
  fake.type("\x1b");
  EXPECT_EQ(*t.read_event(), Event(key(KeyCode::Esc)));
  // A byte behind it within the time-out makes it ALT.
  fake.type("\x1b");
  fake.type("a");
  EXPECT_EQ(*t.read_event(), Event(ch('a', kAlt)));
  fake.resize_to(30, 8);
  EXPECT_EQ(*t.read_event(), Event(Resize{30, 8}));
}

TEST(TerminalInput, TypeaheadSurvivesCursorQuery) {
  test::FakeTerminal fake(40, 10);
  fake.put_cursor(3, 4);
  Terminal t(fake.ops());
  fake.type("ab");
  // The reply to the query arrives behind "ab". It has to be picked out, with the two keys kept in
  // order for the later reads.
  auto pos = t.cursor_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (CursorReport{3, 4}));
  EXPECT_EQ(*t.read_event(), Event(ch('a')));
  EXPECT_EQ(*t.read_event(), Event(ch('b')));
}

}  // namespace
}  // namespace brisel::repl::term
