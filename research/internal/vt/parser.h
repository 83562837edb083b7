// parser: the DEC/ANSI escape-sequence state machine, over UTF-8 input.
//
// The states and transitions are those of the well-known VT500-series parser diagram (ground,
// escape, CSI, DCS, OSC and SOS/PM/APC strings), with the choices the browser terminal makes where
// the diagram leaves room: UTF-8 decoding in front of the machine, colon sub-parameters in CSI, BEL
// as an OSC terminator, decoded C1 code points U+0080-U+009F as 8-bit controls, and a character
// that fits no transition (say a non-ASCII character inside an escape sequence) returning to the
// ground state without being printed.
//
// Bytes that do not form a valid UTF-8 character are dropped, and so is U+FEFF, as the browser
// terminal drops them, so the model's columns stay those of the terminal that shows the same output.
//
// A Parser keeps state between Feed calls, so sequences and characters may be split anywhere.
// Not synchronized: one thread feeds one parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrel::vt {

// One control sequence (CSI or ESC): prefix byte, intermediate bytes, parameters and final byte.
// Parameters are kept as the browser terminal keeps them: up to 32, each with its colon
// sub-parameters (up to 32 in all).
struct Sequence {
  static constexpr int kMaxParams = 32;
  char prefix = 0;         // '?', '>', '<' or '=' after CSI; 0 when none
  char inter[2] = {0, 0};  // up to two intermediate bytes (0x20-0x2F); 0 when unused
  int interCount = 0;      // more than two marks a sequence nobody knows
  char final = 0;
  int count = 0;                // number of parameters (at least 1 for CSI: a missing one is 0)
  int values[kMaxParams] = {};  // values stop at 2^31-1
  // Sub-parameters of parameter i are subs[subStart[i] .. subStart[i+1]) (subStart[count] ends
  // the last); an empty sub-parameter is -1.
  int subStart[kMaxParams + 1] = {};
  int subs[kMaxParams] = {};

  // Returns parameter i, or def when it is missing or 0.
  int param(int i, int def) const { return i < count && values[i] != 0 ? values[i] : def; }
  // Returns the number of sub-parameters of parameter i.
  int subCount(int i) const { return subStart[i + 1] - subStart[i]; }
  // Returns sub-parameter j of parameter i.
  int sub(int i, int j) const { return subs[subStart[i] + j]; }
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
  // The printable characters since the last call of this (or since the start) are followed by
  // something else: they formed one run of text.
  virtual void EndRun() = 0;
  // A C0 or C1 control.
  virtual void Execute(char32_t c) = 0;
  virtual void CsiDispatch(const Sequence& seq) = 0;
  virtual void EscDispatch(const Sequence& seq) = 0;
  // An operating-system command's text between ESC ] and its terminator; ok is false when CAN or
  // SUB cut it off. Texts longer than Parser::kMaxOsc arrive empty and not ok.
  virtual void OscEnd(std::string_view data, bool ok) = 0;
  // A device control string's passthrough part ended.
  virtual void DcsEnd() = 0;
};

class Parser {
 public:
  // Parses bytes, calling h for everything recognised.
  void Feed(std::string_view bytes, ParserHandler& h);

  // OSC texts longer than this are dropped whole.
  static constexpr size_t kMaxOsc = 1 << 16;

 private:
  enum class State : uint8_t {
    Ground, Escape, EscapeIntermediate, CsiEntry, CsiParam, CsiIntermediate, CsiIgnore,
    DcsEntry, DcsParam, DcsIntermediate, DcsPassthrough, DcsIgnore, OscString, StringIgnore,
  };

  void step(char32_t c, ParserHandler& h);
  void clear();
  void collect(char32_t c);
  void param(char32_t c);
  void endOsc(ParserHandler& h, bool ok);

  State state_ = State::Ground;
  bool printing_ = false;  // the last code point was printed
  Sequence seq_;
  bool rejectDigits_ = false;     // more parameters than kMaxParams: further digits are ignored
  bool rejectSubDigits_ = false;  // likewise for sub-parameters
  bool digitIsSub_ = false;       // digits go to the last sub-parameter
  std::string osc_;
  bool oscTooLong_ = false;
  // UTF-8 decoding across Feed calls.
  char32_t cp_ = 0;
  int need_ = 0;      // continuation bytes still expected
  int have_ = 0;      // continuation bytes seen of the current character
  char32_t min_ = 0;  // the smallest code point the current length may encode
};

}  // namespace dovrel::vt
