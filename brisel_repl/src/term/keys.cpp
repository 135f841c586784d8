#include "brisel_repl/src/term/keys.h"

#include <utf8proc.h>

namespace brisel::repl::term {
namespace {

// The keys of CSI and SS3 sequences: a letter final ("\x1b[A", "\x1bOA",
// "\x1b[1;5A") with number 0, or a number before a "~" final ("\x1b[3~").
struct SequenceKey {
  char final;
  std::uint8_t number;
  KeyCode code;
  std::uint8_t mods;
};

constexpr SequenceKey kSequenceKeys[] = {
    {'A', 0, KeyCode::Up, 0},       {'B', 0, KeyCode::Down, 0},     {'C', 0, KeyCode::Right, 0},
    {'D', 0, KeyCode::Left, 0},     {'H', 0, KeyCode::Home, 0},     {'F', 0, KeyCode::End, 0},
    {'Z', 0, KeyCode::BackTab, kShift},
    {'~', 1, KeyCode::Home, 0},     {'~', 2, KeyCode::Insert, 0},   {'~', 3, KeyCode::Delete, 0},
    {'~', 4, KeyCode::End, 0},      {'~', 5, KeyCode::PageUp, 0},   {'~', 6, KeyCode::PageDown, 0},
    {'~', 7, KeyCode::Home, 0},     {'~', 8, KeyCode::End, 0},
};

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char kEsc = '\x1b';
// An unfinished sequence longer than this is no key: what came of it is
// dropped without waiting for the rest.
constexpr std::size_t kMaxSequence = 256;

// What the bytes at one position make.
struct Step {
  enum class Kind : std::uint8_t { Event, Skip, More, PasteStart } kind;
  std::size_t len = 0;
  Event event{};
};

Step more() { return {Step::Kind::More, 0, {}}; }
Step skip(std::size_t len) { return {Step::Kind::Skip, len, {}}; }
Step key(std::size_t len, KeyCode code, char32_t ch = 0, std::uint8_t mods = 0) {
  return {Step::Kind::Event, len, Key{code, ch, mods}};
}

bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }

Step control_byte(unsigned char b) {
  switch (b) {
    case '\r': case '\n': return key(1, KeyCode::Enter);
    case '\t': return key(1, KeyCode::Tab);
    case 0x7f: case 0x08: return key(1, KeyCode::Backspace);
    case 0x00: return key(1, KeyCode::Char, U' ', kControl);
    default: break;
  }
  // Ctrl with a letter sends its position in the alphabet; 0x1c to 0x1f
  // are Ctrl with \ ] ^ _.
  if (b <= 0x1a) return key(1, KeyCode::Char, char32_t('a' + b - 1), kControl);
  return key(1, KeyCode::Char, char32_t(b + 0x40), kControl);
}

Step utf8_char(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t need = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (need == 0) return skip(1);
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return more();
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return skip(1);
  }
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(need), &cp);
  if (n != static_cast<utf8proc_ssize_t>(need)) return skip(1);
  return key(need, KeyCode::Char, static_cast<char32_t>(cp));
}

// One key without ESC in front: a control byte, a printable ASCII
// character (capitals carry SHIFT) or a UTF-8 character.
Step plain_key(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7f) return control_byte(b);
  if (b < 0x80) return key(1, KeyCode::Char, b, is_upper(b) ? kShift : 0);
  return utf8_char(s, i);
}

// The modifier parameter of a sequence (1 + shift 1, alt 2, ctrl 4).
std::uint8_t modifier_bits(unsigned m) {
  if (m < 2) return 0;
  unsigned bits = m - 1;
  return static_cast<std::uint8_t>(((bits & 1) ? kShift : 0) | ((bits & 2) ? kAlt : 0) | ((bits & 4) ? kControl : 0));
}

const SequenceKey* find_key(char final, unsigned number) {
  for (const auto& k : kSequenceKeys) {
    if (k.final == final && k.number == number) return &k;
  }
  return nullptr;
}

// The numbers of a parameter text "1;5"; false when it holds anything else.
bool parse_params(std::string_view p, unsigned (&out)[2], std::size_t& count) {
  count = 0;
  out[0] = out[1] = 0;
  if (p.empty()) return true;
  unsigned v = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == ';') {
      if (count == 2) return false;
      out[count++] = digits ? v : 0;
      v = 0;
      digits = false;
    } else if (p[i] >= '0' && p[i] <= '9') {
      if (v > 100000) return false;
      v = v * 10 + unsigned(p[i] - '0');
      digits = true;
    } else {
      return false;
    }
  }
  return true;
}

// "\x1b[" params intermediates final.
Step csi(std::string_view s, std::size_t i) {
  std::size_t j = i + 2;
  std::size_t params_end = 0;
  for (;; ++j) {
    if (j >= s.size()) return j - i > kMaxSequence ? skip(j - i) : more();
    auto b = static_cast<unsigned char>(s[j]);
    if (b >= 0x30 && b <= 0x3f) {
      if (params_end) return skip(j - i);  // a parameter after an intermediate
      continue;
    }
    if (b >= 0x20 && b <= 0x2f) {
      if (!params_end) params_end = j;
      continue;
    }
    if (b >= 0x40 && b <= 0x7e) break;
    return skip(j - i);  // not a sequence byte: drop what came so far
  }
  const std::size_t len = j + 1 - i;
  const std::string_view params = s.substr(i + 2, (params_end ? params_end : j) - (i + 2));
  const bool intermediates = params_end != 0;
  const char final = s[j];
  if (intermediates) return skip(len);
  if (final == '~' && params == "200") return {Step::Kind::PasteStart, len, {}};
  unsigned n[2];
  std::size_t count = 0;
  if (!parse_params(params, n, count)) return skip(len);
  if (final == 'R' && count == 2 && n[0] >= 1 && n[1] >= 1 && n[0] <= 0xffff && n[1] <= 0xffff) {
    return {Step::Kind::Event, len,
            CursorReport{static_cast<std::uint16_t>(n[1] - 1), static_cast<std::uint16_t>(n[0] - 1)}};
  }
  const SequenceKey* k = nullptr;
  if (final == '~') k = count >= 1 ? find_key('~', n[0]) : nullptr;
  else if (count == 0 || n[0] <= 1) k = find_key(final, 0);
  if (!k) return skip(len);
  return key(len, k->code, 0, static_cast<std::uint8_t>(k->mods | modifier_bits(count == 2 ? n[1] : 1)));
}

// "\x1b]" ... to BEL or "\x1b\\" (and the other string sequences): skipped
// whole.
Step string_sequence(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 2; j < s.size(); ++j) {
    if (j - i > kMaxSequence) return skip(j - i);
    if (s[j] == '\x07') return skip(j + 1 - i);
    if (s[j] == kEsc) {
      if (j + 1 >= s.size()) return more();
      return skip(j + (s[j + 1] == '\\' ? 2 : 0) - i);
    }
  }
  return more();
}

Step parse(std::string_view s, std::size_t i) {
  if (s[i] != kEsc) return plain_key(s, i);
  if (i + 1 >= s.size()) return more();
  const char c = s[i + 1];
  switch (c) {
    case '[':
      return csi(s, i);
    case 'O': {
      if (i + 2 >= s.size()) return more();
      const SequenceKey* k = find_key(s[i + 2], 0);
      return k ? key(3, k->code, 0, k->mods) : skip(3);
    }
    case ']': case 'P': case '_': case '^': case 'X':
      return string_sequence(s, i);
    case kEsc:
      return key(1, KeyCode::Esc);
    default: {
      // ESC in front of a key: the key with ALT.
      Step inner = plain_key(s, i + 1);
      if (inner.kind != Step::Kind::Event) return inner.kind == Step::Kind::More ? more() : skip(1 + inner.len);
      std::get<Key>(inner.event).mods |= kAlt;
      inner.len += 1;
      return inner;
    }
  }
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 4096) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Event> KeyDecoder::next() {
  const std::string_view s = buf_;
  while (pos_ < s.size()) {
    if (in_paste_) {
      auto end = s.find(kPasteEnd, pos_);
      if (end == std::string_view::npos) {
        // Keep back a tail that may be the start of the end marker.
        std::size_t keep = 0;
        for (std::size_t k = std::min(kPasteEnd.size() - 1, s.size() - pos_); k > 0; --k) {
          if (kPasteEnd.starts_with(s.substr(s.size() - k))) {
            keep = k;
            break;
          }
        }
        paste_.append(s.substr(pos_, s.size() - pos_ - keep));
        pos_ = s.size() - keep;
        return std::nullopt;
      }
      paste_.append(s.substr(pos_, end - pos_));
      pos_ = end + kPasteEnd.size();
      in_paste_ = false;
      Paste p{std::move(paste_)};
      paste_.clear();
      return Event{std::move(p)};
    }
    Step step = parse(s, pos_);
    switch (step.kind) {
      case Step::Kind::More:
        return std::nullopt;
      case Step::Kind::Skip:
        pos_ += step.len;
        break;
      case Step::Kind::PasteStart:
        pos_ += step.len;
        in_paste_ = true;
        break;
      case Step::Kind::Event:
        pos_ += step.len;
        return std::move(step.event);
    }
  }
  return std::nullopt;
}

bool KeyDecoder::waiting() const { return !in_paste_ && pos_ < buf_.size(); }

std::optional<Event> KeyDecoder::expire() {
  if (!waiting()) return std::nullopt;
  const bool lone_esc = buf_.size() - pos_ == 1 && buf_[pos_] == kEsc;
  pos_ = buf_.size();
  if (lone_esc) return Event{Key{KeyCode::Esc, 0, 0}};
  return std::nullopt;
}

}  // namespace brisel::repl::term
