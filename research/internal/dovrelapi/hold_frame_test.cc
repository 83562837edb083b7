/*
 * Checks the frame reader and writer on exact bytes, refused headers, cut streams, time limits and
 * closed peers. Byte-level cases use an in-memory file whose one offset serves both writes and
 * reads, so a test rewinds between the two. Timing and peer cases use a non-blocking socket pair,
 * where an empty or full buffer makes the call wait until its limit passes.
 */
#include "research/internal/dovrelapi/hold_frame.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/io.h"

namespace dovrel::dovrelapi {
namespace {

// An in-memory file: what is written can be read back from the start.
class MemFile {
 public:
  // A memfd is no socket, so sendmsg fails with ENOTSOCK and WriteHoldFrame falls back to writev;
  // the socket tests take the sendmsg path.
  MemFile() : fd_(memfd_create("frames", 0)) {}
  // Leaves the offset at 0, so the first read sees the first byte of content.
  explicit MemFile(std::string_view content) : MemFile() {
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Rewind();
  }
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }
  void Rewind() { ::lseek(fd_, 0, SEEK_SET); }
  // Reads from the start whatever the offset was, and leaves it at the end: a later read needs
  // Rewind().
  std::string Contents() {
    Rewind();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// Built from iterators, so zero bytes are kept instead of ending the string.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(HoldFrame, WriteEncodesHeaderAndPayloadInOnePiece) {
  MemFile f;
  ASSERT_TRUE(WriteHoldFrame(f.fd(), 'J', "{}"));
  // 'J' is 0x4A, the length 2 is big-endian, and the payload "{}" follows at once.
  EXPECT_EQ(f.Contents(), bytes({0x4A, 0, 0, 0, 2, 0x7B, 0x7D}));
}

TEST(HoldFrame, WriteAcceptsExactlyTheLimit) {
  MemFile ok;
  std::string payload(kMaxHoldFramePayload, 'x');
  ASSERT_TRUE(WriteHoldFrame(ok.fd(), 'D', payload));
  std::string got = ok.Contents();
  ASSERT_EQ(got.size(), kHoldFrameHeader + payload.size());
  // The limit is 1 << 20 = 0x00100000, so the length bytes are 00 10 00 00.
  EXPECT_EQ(got.substr(0, 5), bytes({'D', 0x00, 0x10, 0x00, 0x00}));

  MemFile over;
  payload.push_back('x');
  auto st = WriteHoldFrame(over.fd(), 'D', payload);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "holder frame too large");
  EXPECT_TRUE(st.error().Is(kHoldFrameTooLarge));
  // The size is checked before the first system call, so not even a header is written.
  EXPECT_EQ(over.Contents(), "");
}

TEST(HoldFrame, RoundTripsConsecutiveFrames) {
  MemFile f;
  ASSERT_TRUE(WriteHoldFrame(f.fd(), 'J', R"({"op":"status"})"));
  // An empty payload is a bare five-byte header; the reader must stop there and leave the next
  // frame alone.
  ASSERT_TRUE(WriteHoldFrame(f.fd(), 'D', ""));
  // The explicit length 5 is needed because the literal starts with a zero byte.
  ASSERT_TRUE(WriteHoldFrame(f.fd(), 'D', std::string("\0\xff\x1b[m", 5)));
  f.Rewind();
  auto a = ReadHoldFrame(f.fd());
  auto b = ReadHoldFrame(f.fd());
  auto c = ReadHoldFrame(f.fd());
  auto end = ReadHoldFrame(f.fd());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->type, 'J');
  EXPECT_EQ(a->payload, R"({"op":"status"})");
  EXPECT_EQ(b->type, 'D');
  EXPECT_EQ(b->payload, "");
  EXPECT_EQ(c->payload, std::string("\0\xff\x1b[m", 5));
  ASSERT_FALSE(end);
  // The fourth read meets the end exactly between two frames, which is a plain EOF, not an
  // unexpected one.
  EXPECT_TRUE(end.error().Is(base::kEOF));
}

TEST(HoldFrame, ReadFailures) {
  struct Case {
    const char* name;
    std::string input;
    std::string code;     // expected error code, or empty
    std::string message;  // expected error text, or empty
  };
  // The first four inputs differ in where the stream stops: at byte 0 it is a plain EOF, anywhere
  // later in a frame an unexpected one. The last announces 0x00100001, one byte over the limit.
  const Case cases[] = {
      {"empty stream", "", std::string(base::kEOF), ""},
      {"three bytes", bytes({0x4A, 0, 0}), std::string(base::kUnexpectedEOF), ""},
      {"ends after header", bytes({0x4A, 0, 0, 0, 10}), std::string(base::kUnexpectedEOF), ""},
      {"short payload", bytes({0x44, 0, 0, 0, 10, 1, 2, 3, 4}), std::string(base::kUnexpectedEOF), ""},
      {"unknown type", bytes({0x58, 0, 0, 0, 0}), "", "holder frame: unknown type 'X'"},
      {"unknown control type", bytes({0x00, 0, 0, 0, 0}), "", "holder frame: unknown type '\\x00'"},
      {"too large", bytes({0x4A, 0x00, 0x10, 0x00, 0x01}), std::string(kHoldFrameTooLarge),
       "holder frame too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile f(c.input);
    auto r = ReadHoldFrame(f.fd());
    ASSERT_FALSE(r);
    // Unknown types are matched by text alone, so their code is left empty here.
    if (!c.code.empty()) {
      EXPECT_TRUE(r.error().Is(c.code)) << r.error().message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(HoldFrame, RefusedHeaderLeavesPayloadUnread) {
  // The reader must not consume what follows a refused header.
  MemFile f(bytes({0x4A, 0x00, 0x10, 0x00, 0x01, 'z'}));
  ASSERT_FALSE(ReadHoldFrame(f.fd()));
  char c = 0;
  EXPECT_EQ(::read(f.fd(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
}

TEST(HoldFrame, ReadsEmptyJSONFrame) {
  // A length of 0 skips the payload loop, so the end of the file right after the header is no
  // error.
  MemFile f(bytes({0x4A, 0, 0, 0, 0}));
  auto r = ReadHoldFrame(f.fd());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 'J');
  EXPECT_TRUE(r->payload.empty());
}

TEST(HoldFrame, TooLargeIsOneSharedError) {
  MemFile f(bytes({0x44, 0xff, 0xff, 0xff, 0xff}));
  auto r = ReadHoldFrame(f.fd());
  ASSERT_FALSE(r);
  auto w = WriteHoldFrame(f.fd(), 'D', std::string(kMaxHoldFramePayload + 1, 0));
  ASSERT_FALSE(w);
  EXPECT_TRUE(r.error().Is(kHoldFrameTooLarge));
  EXPECT_TRUE(w.error().Is(kHoldFrameTooLarge));
}

// A connected pair of non-blocking sockets.
struct SocketPair {
  int a = -1, b = -1;
  // SOCK_NONBLOCK covers both ends: a read with nothing to take returns EAGAIN and goes on to
  // poll.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

// Zero means no limit for either argument. The deadline runs from this call, whereas the frame
// limit runs from the first byte.
HoldFrameLimits within(std::chrono::milliseconds deadline, std::chrono::milliseconds frame) {
  HoldFrameLimits l;
  if (deadline.count() > 0) l.deadline = HoldFrameLimits::Clock::now() + deadline;
  l.frame = frame;
  return l;
}

TEST(HoldFrame, ReadLimits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string sent;
    HoldFrameLimits limits;
  };
  const std::string header = HoldFrameHeader('D', 1 << 20);
  // All deadlines start while this array is built, so the first case uses up the 100 ms of the
  // next two. They still read what was sent, because the clock is checked only when a read would
  // block.
  const Case cases[] = {
      {"nothing before the deadline", "", within(100ms, 0ms)},
      {"half a header before the deadline", header.substr(0, 2), within(100ms, 0ms)},
      {"a payload cut short, deadline", header + "abc", within(100ms, 0ms)},
      {"a payload cut short, frame limit", header + "abc", within(0ms, 100ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    ASSERT_EQ(::write(p.b, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    auto r = ReadHoldFrame(p.a, c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
    EXPECT_EQ(r.error().message(), "read holder frame: i/o timeout");
  }
}

TEST(HoldFrame, NonBlockingReadGathersAFrameSentInPieces) {
  SocketPair p;
  std::string payload(300000, '\0');
  // The values change from byte to byte, so lost or shifted bytes show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string wire = HoldFrameHeader('D', payload.size()) + payload;
  std::thread sender([&] {
    // A blocking writer on the other end, in three pieces.
    ::fcntl(p.b, F_SETFL, 0);
    for (size_t off : {size_t{0}, size_t{3}, size_t{100000}}) {
      // The pieces are bytes 0 to 3, 3 to 100000 and 100000 to 300005; the first cut falls inside
      // the header.
      const size_t end = off == 0 ? 3 : off == 3 ? 100000 : wire.size();
      ASSERT_TRUE(base::WriteAll(p.b, std::string_view(wire).substr(off, end - off)));
    }
  });
  auto r = ReadHoldFrame(p.a, within(std::chrono::milliseconds(0), std::chrono::seconds(30)));
  // Join before asserting: a failed ASSERT returns from the test, and destroying a joinable thread
  // ends the process.
  sender.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload, payload);
}

TEST(HoldFrame, WriteGivesUpOnAPeerThatDoesNotRead) {
  SocketPair p;
  // The frame has to exceed what the sockets buffer, or the write would finish without a reader.
  auto st = WriteHoldFrame(p.a, 'D', std::string(kMaxHoldFramePayload, 'x'),
                           within(std::chrono::milliseconds(100), std::chrono::milliseconds(0)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadlineExceeded)) << st.error().message();
}

TEST(HoldFrame, WriteToAClosedPeerFailsWithoutSignal) {
  // With SIGPIPE's default action a signal would end this test binary.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  SocketPair p;
  ::close(p.b);
  // Keeps the destructor from closing a descriptor number that may have been reused since.
  p.b = -1;
  auto st = WriteHoldFrame(p.a, 'J', "{}");
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the old action is back, since a failed ASSERT would skip the restore.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("broken pipe"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace dovrel::dovrelapi
