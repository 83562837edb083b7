#include "research/internal/vt/parser.h"

#include <cstdint>

#include "base/strings.h"

namespace dovrel::vt {
namespace {

constexpr char32_t kESC = 0x1B;


}  // namespace

void Parser::Reset() {
  state_ = State::Ground;
  clear();
  osc_.clear();
  oscTooLong_ = false;
  need_ = have_ = 0;
}

void Parser::clear() {
  seq_.prefix = 0;
  seq_.inter[0] = seq_.inter[1] = 0;
  seq_.interCount = 0;
  seq_.final = 0;
  seq_.count = 0;
  paramStarted_ = false;
}

void Parser::collect(char c) {
  if (seq_.interCount < 2) seq_.inter[seq_.interCount] = c;
  seq_.interCount++;  // more than two marks the sequence as one we do not know
}

void Parser::param(char c) {
  if (!paramStarted_) {
    paramStarted_ = true;
    seq_.count = 1;
    seq_.values[0] = 0;
    seq_.sub[0] = false;
    seq_.empty[0] = true;
  }
  if (c == ';' || c == ':') {
    if (seq_.count < Sequence::kMaxParams) {
      seq_.values[seq_.count] = 0;
      seq_.sub[seq_.count] = c == ':';
      seq_.empty[seq_.count] = true;
    }
    seq_.count++;
    return;
  }
  if (seq_.count > Sequence::kMaxParams) return;
  int& v = seq_.values[seq_.count - 1];
  seq_.empty[seq_.count - 1] = false;
  int64_t next = int64_t{v} * 10 + (c - '0');
  v = next > INT32_MAX ? INT32_MAX : static_cast<int>(next);
}

void Parser::enterString(State s) {
  state_ = s;
  osc_.clear();
  oscTooLong_ = false;
}

void Parser::endOsc(ParserHandler& h) {
  if (!oscTooLong_) h.OscDispatch(osc_);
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
        if (state_ == State::Ground && b >= 0x20 && b < 0x7F) {
          const auto* run = p;
          while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
          h.PrintASCII(std::string_view(reinterpret_cast<const char*>(run), p - run));
          continue;
        }
        ++p;
        step(b, h);
        continue;
      }
      ++p;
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
      step(cp_, h);
    }
  }
}

void Parser::step(char32_t c, ParserHandler& h) {
  // Transitions from anywhere.
  if (c == 0x18 || c == 0x1A) {
    if (state_ == State::OscString) osc_.clear();
    h.Execute(c);
    state_ = State::Ground;
    return;
  }
  if (c == kESC) {
    if (state_ == State::OscString) endOsc(h);
    state_ = State::Escape;
    clear();
    return;
  }
  if (c >= 0x80 && c <= 0x9F) {
    if (state_ == State::OscString && (c == 0x9C)) endOsc(h);
    switch (c) {
      case 0x90: state_ = State::DcsEntry; clear(); return;
      case 0x9B: state_ = State::CsiEntry; clear(); return;
      case 0x9C: state_ = State::Ground; return;
      case 0x9D: enterString(State::OscString); return;
      case 0x98: case 0x9E: case 0x9F: enterString(State::StringIgnore); return;
      default:
        if (state_ == State::OscString) osc_.clear();
        state_ = State::Ground;
        h.Execute(c);
        return;
    }
  }

  switch (state_) {
    case State::Ground:
      if (c < 0x20) h.Execute(c);
      else if (c != 0x7F) h.Print(c);
      return;

    case State::Escape:
      if (c < 0x20) { h.Execute(c); return; }
      if (c >= 0x20 && c <= 0x2F) { collect(char(c)); state_ = State::EscapeIntermediate; return; }
      switch (c) {
        case 'P': state_ = State::DcsEntry; clear(); return;
        case '[': state_ = State::CsiEntry; clear(); return;
        case ']': enterString(State::OscString); return;
        case 'X': case '^': case '_': enterString(State::StringIgnore); return;
        default: break;
      }
      if (c >= 0x30 && c <= 0x7E) {
        seq_.final = char(c);
        state_ = State::Ground;
        h.EscDispatch(seq_);
        return;
      }
      if (c > 0x7F) { state_ = State::Ground; h.Print(c); }
      return;

    case State::EscapeIntermediate:
      if (c < 0x20) { h.Execute(c); return; }
      if (c <= 0x2F) { collect(char(c)); return; }
      if (c <= 0x7E) {
        seq_.final = char(c);
        state_ = State::Ground;
        h.EscDispatch(seq_);
        return;
      }
      if (c > 0x7F) { state_ = State::Ground; h.Print(c); }
      return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
      if (c < 0x20) { h.Execute(c); return; }
      if (c >= 0x40 && c <= 0x7E) {
        seq_.final = char(c);
        state_ = State::Ground;
        if (seq_.count > Sequence::kMaxParams) seq_.count = Sequence::kMaxParams;
        h.CsiDispatch(seq_);
        return;
      }
      if (c <= 0x2F) { collect(char(c)); state_ = State::CsiIntermediate; return; }
      if (c == 0x7F) return;
      if (state_ == State::CsiIntermediate || c > 0x7F) { state_ = State::CsiIgnore; return; }
      if (c >= 0x3C && c <= 0x3F) {
        if (state_ == State::CsiEntry) { seq_.prefix = char(c); state_ = State::CsiParam; }
        else state_ = State::CsiIgnore;
        return;
      }
      param(char(c));  // digits, ':' and ';'
      state_ = State::CsiParam;
      return;

    case State::CsiIgnore:
      if (c < 0x20) h.Execute(c);
      else if (c >= 0x40 && c <= 0x7E) state_ = State::Ground;
      return;

    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
      // Device control strings carry nothing the screen shows; they are parsed only to find
      // where they end.
      if (c < 0x20 || c == 0x7F) return;
      if (c >= 0x40 && c <= 0x7E) { state_ = State::DcsPassthrough; return; }
      if (c <= 0x2F) { state_ = State::DcsIntermediate; return; }
      if (state_ == State::DcsIntermediate || c == ':' || c > 0x7F ||
          (c >= 0x3C && c <= 0x3F && state_ == State::DcsParam)) {
        state_ = State::DcsIgnore;
        return;
      }
      state_ = State::DcsParam;
      return;

    case State::DcsPassthrough:
    case State::DcsIgnore:
    case State::StringIgnore:
      return;

    case State::OscString:
      if (c == 0x07) {
        endOsc(h);
        state_ = State::Ground;
        return;
      }
      if (c < 0x20) return;
      if (oscTooLong_) return;
      base::AppendRune(osc_, c);
      if (osc_.size() > kMaxOsc) {
        oscTooLong_ = true;
        osc_.clear();
      }
      return;
  }
}

}  // namespace dovrel::vt
