/*
 * Splits terminal output into printable text, control characters and escape sequences and reports
 * them to a ParserHandler. Feed decodes UTF-8 and hands the code points to step, the state
 * machine; printable ASCII in the ground state bypasses it in whole runs. clear, collect and param
 * build up seq_, which is dispatched on the final byte. The state, the partly decoded character
 * and the collected string are members, so input may be split between Feed calls at any byte.
 */
#include "research/internal/vt/parser.h"

#include <cstdint>

#include "base/strings.h"

namespace dovrel::vt {
namespace {

constexpr char32_t kESC = 0x1B;

// C0 controls that are executed (or ignored inside strings): all but CAN, SUB and ESC.
bool executable(char32_t c) { return c < 0x20 && c != 0x18 && c != 0x1A && c != kESC; }

}  // namespace

void Parser::clear() {
  seq_.prefix = 0;
  seq_.inter[0] = seq_.inter[1] = 0;
  seq_.interCount = 0;
  seq_.final = 0;
  // A sequence starts with one parameter of 0, as the browser's parser starts it.
  seq_.count = 1;
  seq_.values[0] = 0;
  // The sub-parameters of parameter i are subs[subStart[i]] up to, but not including,
  // subs[subStart[i+1]], so subStart is used up to index count.
  seq_.subStart[0] = seq_.subStart[1] = 0;
  rejectDigits_ = rejectSubDigits_ = digitIsSub_ = false;
}

// Keeps a prefix or intermediate byte. The prefix only comes first, in CSI and DCS entry.
void Parser::collect(char32_t c) {
  if (c >= 0x3C && c <= 0x3F && seq_.interCount == 0 && seq_.prefix == 0) {
    seq_.prefix = static_cast<char>(c);
    return;
  }
  if (seq_.interCount < 2) seq_.inter[seq_.interCount] = static_cast<char>(c);
  seq_.interCount++;
}

// For "38:2:5;1", 38 goes to values[0], 2 and 5 go to subs[0] and subs[1], and subStart[1] ends at
// 2. The ';' opens values[1] with 0 and an empty sub-parameter range from 2 to 2, and the 1 then
// fills that value.
void Parser::param(char32_t c) {
  Sequence& s = seq_;
  if (c == ';') {
    digitIsSub_ = false;
    if (s.count >= Sequence::kMaxParams) {
      // Stays set until clear, so digits and sub-parameters beyond the limit are dropped instead
      // of running into the last kept parameter.
      rejectDigits_ = true;
      return;
    }
    s.values[s.count] = 0;
    s.count++;
    s.subStart[s.count] = s.subStart[s.count - 1];
    return;
  }
  if (c == ':') {
    digitIsSub_ = true;
    int used = s.subStart[s.count];
    if (rejectDigits_ || used >= Sequence::kMaxParams) {
      rejectSubDigits_ = true;
      return;
    }
    // -1 marks a sub-parameter with no digits, as between the last two colons of "38:2::1", and
    // tells it from a written 0. The first digit replaces it.
    s.subs[used] = -1;
    s.subStart[s.count] = used + 1;
    return;
  }
  if (rejectDigits_ || (digitIsSub_ && rejectSubDigits_)) return;
  int* v;
  if (digitIsSub_) {
    if (s.subStart[s.count] == 0) return;
    v = &s.subs[s.subStart[s.count] - 1];
  } else {
    v = &s.values[s.count - 1];
  }
  int digit = static_cast<int>(c - '0');
  if (*v < 0) {
    *v = digit;
  } else {
    int64_t next = int64_t{*v} * 10 + digit;
    *v = next > INT32_MAX ? INT32_MAX : static_cast<int>(next);
  }
}

// OscEnd is called for failed strings too; one that grew too long arrives empty with ok false,
// whatever ended it.
void Parser::endOsc(ParserHandler& h, bool ok) {
  if (oscTooLong_) {
    osc_.clear();
    ok = false;
  }
  h.OscEnd(osc_, ok);
  osc_.clear();
  oscTooLong_ = false;
}

void Parser::Feed(std::string_view bytes, ParserHandler& h) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (need_ == 0) {
      unsigned char b = *p;
      if (b < 0x80) {
        // This path skips step and so sets printing_ itself; in "abc\r" the run abc is printed at
        // once, and step calls EndRun when the \r arrives.
        if (state_ == State::Ground && b >= 0x20 && b < 0x7F) {
          const auto* run = p;
          while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
          printing_ = true;
          h.PrintASCII(std::string_view(reinterpret_cast<const char*>(run), p - run));
          continue;
        }
        ++p;
        step(b, h);
        continue;
      }
      ++p;
      // Bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards only values past
      // U+10FFFF. A raw byte 0x9B is dropped as well; that control has to arrive encoded, as C2
      // 9B.
      if (b >= 0xC2 && b <= 0xDF) {
        cp_ = b & 0x1F, need_ = 1, min_ = 0x80;
      } else if (b >= 0xE0 && b <= 0xEF) {
        cp_ = b & 0x0F, need_ = 2, min_ = 0x800;
      } else if (b >= 0xF0 && b <= 0xF4) {
        cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
      } else {
        continue;  // a byte that cannot start a character is dropped
      }
      have_ = 0;
      continue;
    }
    unsigned char b = *p;
    char32_t next = (cp_ << 6) | (b & 0x3F);
    bool ok = (b & 0xC0) == 0x80;
    // Reject overlong forms, surrogates and values above U+10FFFF as soon as the second byte
    // shows them.
    if (ok && have_ == 0) {
      // lo and hi bound every value the remaining bytes can still produce. For E0 80 they are 0
      // and 0x3F, below the min_ of 0x800; for ED A0 they are 0xD800 and 0xD83F, all surrogates;
      // for F4 90 lo is already 0x110000.
      int shift = 6 * (need_ - 1);
      char32_t lo = next << shift, hi = (next << shift) | ((1u << shift) - 1);
      if (hi < min_ || lo > base::kMaxRune || (lo >= 0xD800 && hi <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      // The broken character is dropped; b starts afresh.
      need_ = have_ = 0;
      continue;
    }
    ++p;
    cp_ = next;
    have_++;
    if (--need_ == 0) {
      have_ = 0;
      if (cp_ != 0xFEFF) step(cp_, h);  // a byte order mark is dropped
    }
  }
}

void Parser::step(char32_t c, ParserHandler& h) {
  if (state_ == State::Ground && (c >= 0xA0 || (c >= 0x20 && c < 0x7F))) {
    printing_ = true;
    h.Print(c);
    return;
  }
  if (printing_) {
    printing_ = false;
    h.EndRun();
  }

  // Strings end on their own terminators first.
  if (state_ == State::OscString) {
    if (c == 0x07 || c == 0x9C || c == kESC || c == 0x18 || c == 0x1A) {
      endOsc(h, c != 0x18 && c != 0x1A);
      if (c == kESC) {
        state_ = State::Escape;
        clear();
      } else {
        state_ = State::Ground;
      }
      return;
    }
  } else if (state_ == State::DcsPassthrough) {
    if (c == kESC || c == 0x9C || c == 0x18 || c == 0x1A) {
      // Called only from passthrough; a device control string that ends earlier or is being
      // ignored gets no DcsEnd.
      h.DcsEnd();
      if (c == kESC) {
        state_ = State::Escape;
        clear();
      } else {
        state_ = State::Ground;
      }
      return;
    }
  }

  // Transitions from anywhere.
  if (c == 0x18 || c == 0x1A) {
    state_ = State::Ground;
    h.Execute(c);
    return;
  }
  if (c == kESC) {
    state_ = State::Escape;
    clear();
    return;
  }
  if (c >= 0x80 && c <= 0x9F) {
    switch (c) {
      case 0x90: state_ = State::DcsEntry; clear(); return;
      case 0x9B: state_ = State::CsiEntry; clear(); return;
      case 0x9C: state_ = State::Ground; return;
      case 0x9D:
        state_ = State::OscString;
        osc_.clear();
        oscTooLong_ = false;
        return;
      case 0x98: case 0x9E: case 0x9F: state_ = State::StringIgnore; return;
      default:
        state_ = State::Ground;
        h.Execute(c);
        return;
    }
  }

  const bool wide = c >= 0xA0;  // a non-ASCII character outside the ground state
  switch (state_) {
    case State::Ground:
      if (c < 0x20) h.Execute(c);  // DEL is dropped
      return;

    case State::Escape:
      // A control inside a sequence runs at once and the sequence goes on: in a CSI sequence, ESC
      // [ 3 LF 1 m executes the LF and then dispatches the parameter 31.
      if (executable(c)) { h.Execute(c); return; }
      if (c == 0x7F) return;
      // Cancels the sequence; the character itself is not printed.
      if (wide) { state_ = State::Ground; return; }
      if (c <= 0x2F) { collect(c); state_ = State::EscapeIntermediate; return; }
      switch (c) {
        case 'P': state_ = State::DcsEntry; clear(); return;
        case '[': state_ = State::CsiEntry; clear(); return;
        case ']':
          state_ = State::OscString;
          osc_.clear();
          oscTooLong_ = false;
          return;
        case 'X': case '^': case '_': state_ = State::StringIgnore; return;
        default: break;
      }
      seq_.final = static_cast<char>(c);
      state_ = State::Ground;
      h.EscDispatch(seq_);
      return;

    case State::EscapeIntermediate:
      if (executable(c)) { h.Execute(c); return; }
      if (c == 0x7F) return;
      if (wide) { state_ = State::Ground; return; }
      if (c <= 0x2F) { collect(c); return; }
      seq_.final = static_cast<char>(c);
      state_ = State::Ground;
      h.EscDispatch(seq_);
      return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
      if (executable(c)) { h.Execute(c); return; }
      if (c == 0x7F) return;
      if (wide) { state_ = State::Ground; return; }
      if (c >= 0x40) {
        seq_.final = static_cast<char>(c);
        state_ = State::Ground;
        h.CsiDispatch(seq_);
        return;
      }
      if (c <= 0x2F) { collect(c); state_ = State::CsiIntermediate; return; }
      // A parameter after an intermediate, or a prefix anywhere but first, spoils the sequence:
      // CSI 2 ? h is read up to its h and nothing is dispatched.
      if (state_ == State::CsiIntermediate) { state_ = State::CsiIgnore; return; }
      if (c >= 0x3C) {
        if (state_ == State::CsiEntry) {
          collect(c);
          state_ = State::CsiParam;
        } else {
          state_ = State::CsiIgnore;
        }
        return;
      }
      param(c);  // digits, ':' and ';'
      state_ = State::CsiParam;
      return;

    case State::CsiIgnore:
      if (executable(c)) { h.Execute(c); return; }
      if (c >= 0x40 && c <= 0x7E) state_ = State::Ground;
      return;

    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
      // Device control strings carry nothing the screen shows; they are parsed only to find
      // where they end.
      if (c < 0x20 || c == 0x7F) return;
      if (wide) { state_ = State::Ground; return; }
      if (c >= 0x40) { state_ = State::DcsPassthrough; return; }
      if (c <= 0x2F) { state_ = State::DcsIntermediate; return; }
      if (state_ == State::DcsIntermediate || (c >= 0x3C && state_ == State::DcsParam)) {
        state_ = State::DcsIgnore;
        return;
      }
      state_ = State::DcsParam;
      return;

    case State::DcsPassthrough:
    case State::DcsIgnore:
      return;

    case State::StringIgnore:
      if (wide) state_ = State::Ground;  // the browser ends such a string on any non-ASCII character
      return;

    case State::OscString:
      if (c < 0x20) return;
      if (oscTooLong_) return;
      base::AppendRune(osc_, c);
      // The limit counts UTF-8 bytes. Once it is passed, the text is dropped and only the flag
      // remains, so memory stays bounded while the string runs on to its terminator.
      if (osc_.size() > kMaxOsc) {
        oscTooLong_ = true;
        osc_.clear();
      }
      return;
  }
}

}  // namespace dovrel::vt
