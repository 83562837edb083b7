// parser: the DEC/ANSI escape-sequence state machine, over UTF-8 input.
//
// The states and transitions are those of the well-known VT500-series parser diagram (ground,
// escape, CSI, DCS, OSC and SOS/PM/APC strings), extended the way current terminals are: UTF-8
// decoding in front of the machine, colon sub-parameters in CSI, and BEL as an OSC terminator. Decoded C1 code points U+0080-U+009F act as 8-bit controls.
//
// Bytes that do not form a valid UTF-8 character are dropped, as browser terminals drop them, so
// the model's columns stay those of the terminal that shows the same output.
//
// A Parser keeps state between Feed calls, so sequences and characters may be split anywhere.
// Not synchronized: one thread feeds one parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrel::vt {

// One control sequence (CSI or ESC): prefix byte, intermediate bytes, parameters and final byte.
struct Sequence {
  static constexpr int kMaxParams = 32;
  char prefix = 0;         // '?', '>', '<' or '=' after CSI; 0 when none
  char inter[2] = {0, 0};  // up to two intermediate bytes (0x20-0x2F); 0 when unused
  int interCount = 0;
  char final = 0;
  int count = 0;                // number of parameters, counting sub-parameters
  int values[kMaxParams] = {};  // a missing parameter is 0; values stop at 2^31-1
  bool sub[kMaxParams] = {};    // the parameter followed a ':' (a sub-parameter of the one before)
  bool empty[kMaxParams] = {};  // the parameter had no digits

  // Returns parameter i, or def when it is missing or 0.
  int param(int i, int def) const { return i < count && values[i] != 0 ? values[i] : def; }
  // Returns true iff the sequence has exactly this one intermediate byte (or none for 0).
  bool intermediate(char c) const { return c == 0 ? interCount == 0 : interCount == 1 && inter[0] == c; }
};

// Receives what the parser recognises, in input order.
class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  // A printable character (a code point of U+0020-U+007E or at least U+00A0).
  virtual void Print(char32_t c) = 0;
  // A run of printable ASCII, the common case, handed over whole.
  virtual void PrintASCII(std::string_view run) = 0;
  // A C0 or C1 control.
  virtual void Execute(char32_t c) = 0;
  virtual void CsiDispatch(const Sequence& seq) = 0;
  virtual void EscDispatch(const Sequence& seq) = 0;
  // An operating-system command's text between ESC ] and its terminator.
  virtual void OscDispatch(std::string_view data) = 0;
};

class Parser {
 public:
  // Parses bytes, calling h for everything recognised.
  void Feed(std::string_view bytes, ParserHandler& h);
  // Returns to the ground state and forgets any partial sequence or character.
  void Reset();

  // OSC texts longer than this are dropped whole.
  static constexpr size_t kMaxOsc = 1 << 16;

 private:
  enum class State : uint8_t {
    Ground, Escape, EscapeIntermediate, CsiEntry, CsiParam, CsiIntermediate, CsiIgnore,
    DcsEntry, DcsParam, DcsIntermediate, DcsPassthrough, DcsIgnore, OscString, StringIgnore,
  };

  void step(char32_t c, ParserHandler& h);
  void clear();
  void collect(char c);
  void param(char c);
  void enterString(State s);
  void endOsc(ParserHandler& h);

  State state_ = State::Ground;
  Sequence seq_;
  bool paramStarted_ = false;  // a digit or separator has been seen, so values[count-1] is open
  std::string osc_;
  bool oscTooLong_ = false;
  // UTF-8 decoding across Feed calls.
  char32_t cp_ = 0;
  int need_ = 0;   // continuation bytes still expected
  int have_ = 0;   // continuation bytes seen of the current character
  char32_t min_ = 0;  // the smallest code point the current length may encode
};

}  // namespace dovrel::vt
