/*
 * Pins the exact JSON of the holder records and what their decoders accept. Records are built in
 * place, encoded with EncodeRecord as one line or with EncodeRecordFile as indented text, and
 * compared with literal strings, so key order, null members and left-out members all count. Other
 * tests decode hand-written text or the encoder's own output, then check the fields or that
 * decoding failed. The tests share only the helper at and need no order among themselves.
 */
#include "research/internal/dovrelapi/holder.h"

#include <gtest/gtest.h>

namespace dovrel::dovrelapi {
namespace {

// Dereferences the parse result unchecked, so pass only valid RFC 3339 text. Taking time drops the
// offset and leaves an instant to compare.
base::Time at(std::string_view text) { return base::ParseRFC3339(text)->time; }

TEST(HolderRecords, EncodeWireShapes) {
  const base::Time t = at("2026-01-02T03:04:05.5Z");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Some cases show a zero that was set and must be written, as busy false or code 0; a member
  // that was not set must be missing, as cols in the activity request.
  const Case cases[] = {
      {"request with only op", EncodeRecord(HoldRequest{.op = "status"}), R"({"op":"status"})"},
      {"resize has no proto", EncodeRecord(HoldRequest{.op = "resize", .cols = 120, .rows = 40}),
       R"({"op":"resize","cols":120,"rows":40})"},
      {"busy false and since 0 are present",
       EncodeRecord(HoldRequest{.op = "activity", .proto = 1, .busy = false, .since = 0}),
       R"({"op":"activity","proto":1,"busy":false,"since":0})"},
      {"ok event", EncodeRecord(HolderEvent{.type = "ok"}), R"({"type":"ok"})"},
      {"exit code 0 is present", EncodeRecord(HolderEvent{.type = "exit", .reason = "exit", .code = 0}),
       R"({"type":"exit","reason":"exit","code":0})"},
      {"active at", EncodeRecord(HolderEvent{.type = "active", .at = t}),
       R"({"type":"active","at":"2026-01-02T03:04:05.5Z"})"},
      {"html-safe text", EncodeRecord(HolderEvent{.type = "error", .message = "<a & b>"}),
       R"({"type":"error","message":"\u003ca \u0026 b\u003e"})"},
      {"state omits empty members", EncodeRecord(SessionState{.state = "idle", .since = t}),
       R"({"state":"idle","since":"2026-01-02T03:04:05.5Z"})"},
      {"state progress 0 is present",
       EncodeRecord(SessionState{.state = "working", .progress = 0, .since = t}),
       R"({"state":"working","progress":0,"since":"2026-01-02T03:04:05.5Z"})"},
      {"work with nulls", EncodeRecord(HolderWork{}),
       R"({"type":"work","busy":false,"busy_since":null,"last_hook_at":null,"baseline_at":null,"processes":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(HolderRecords, StatusOfARunningSession) {
  HolderStatus s{.proto = 1, .session_id = "s", .nonce = "n", .unit = "u", .pid = 42, .running = true,
                 .started_at = at("2026-01-02T03:04:05Z"), .last_active = at("2026-01-02T03:04:06.000000001Z"),
                 .cols = 80, .rows = 24};
  // Empty texts, a false started and a missing exit must still be written, while the unset v has
  // no key.
  EXPECT_EQ(EncodeRecord(s),
            R"({"type":"status","proto":1,"session_id":"s","nonce":"n","unit":"u","pid":42,"running":true,)"
            R"("started":false,"exit":null,"started_at":"2026-01-02T03:04:05Z",)"
            R"("last_active":"2026-01-02T03:04:06.000000001Z","cols":80,"rows":24,"renderer":"","member":"",)"
            R"("owner_id":"","workspace_id":"","claude_session_id":""})");
  // Fills what the text above had as null or left out, so the round trip covers a nested exit and
  // a set v.
  s.exit = HolderExit{"idle", -1, "bye"};
  s.v = 2;
  auto back = DecodeHolderStatus(EncodeRecord(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exit, s.exit);
  EXPECT_EQ(back->v, 2);
  EXPECT_EQ(back->last_active, s.last_active);
}

TEST(HolderRecords, ExitFileIsIndentedWithFinalNewline) {
  HolderExitFile f{.proto = 1, .session_id = "s", .nonce = "n", .reason = "start_failed", .code = -1,
                   .tail = "boom", .ended_at = at("2026-01-02T03:04:05Z")};
  EXPECT_EQ(EncodeRecordFile(f), R"({
  "proto": 1,
  "session_id": "s",
  "nonce": "n",
  "reason": "start_failed",
  "code": -1,
  "started": false,
  "tail": "boom",
  "ended_at": "2026-01-02T03:04:05Z"
}
)");
}

TEST(HolderRecords, DecodeRequests) {
  // The since value is 2^64 - 1, the largest unsigned 64-bit number, which a double or a signed
  // integer could not hold. The null cols must leave the field at 0, and the unknown key must be
  // skipped.
  auto r = DecodeHoldRequest(R"({"op":"attach","proto":1,"snapshot":true,"since":18446744073709551615,)"
                             R"("epoch":"0a1b2c3d","unknown":[1],"cols":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "attach");
  EXPECT_TRUE(r->snapshot);
  EXPECT_EQ(r->since, 18446744073709551615u);
  EXPECT_EQ(r->cols, 0);
  EXPECT_FALSE(r->busy.has_value());

  auto nullBusy = DecodeHoldRequest(R"({"op":"activity","busy":null})");
  ASSERT_TRUE(nullBusy);
  EXPECT_FALSE(nullBusy->busy.has_value());

  // In order: a number for a text, a fraction for an integer, a negative since, a list instead of
  // an object, cut-off text, and a second value after the first.
  for (const char* bad : {R"({"op":1})", R"({"op":"resize","cols":80.5})", R"({"since":-1})", "[]", "{",
                          R"({"op":"a"} {"op":"b"})"}) {
    EXPECT_FALSE(DecodeHoldRequest(bad)) << bad;
  }
}

TEST(HolderRecords, SpecRoundTripKeepsEnvOrder) {
  HolderSpec s{.proto = 1, .session_id = "s", .socket = "/x/sock", .exit_file = "/x/exit.json", .argv = {"claude"},
               .env = {{"PATH", "/bin"}, {"A", "1"}}};
  std::string text = EncodeRecordFile(s);
  // PATH comes first in the spec above, yet A must come first in the text: the keys are written
  // sorted.
  EXPECT_LT(text.find("\"A\""), text.find("\"PATH\""));
  auto back = DecodeHolderSpec(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->env, s.env);
  EXPECT_EQ(back->argv, s.argv);
  EXPECT_FALSE(DecodeHolderSpec(R"({"env":{"A":1}})"));
  EXPECT_FALSE(DecodeHolderSpec(R"({"env":[]})"));

  // The server limits are written only when set, so a spec with the defaults has the usual keys.
  EXPECT_TRUE(text.ends_with("\"claude_session_id\": \"\"\n}\n")) << text;
  s.frame_read_ms = 300;
  s.max_conns = 8;
  text = EncodeRecordFile(s);
  // Only the limits that were set appear; frame_write_ms keeps its default and gets no key.
  EXPECT_NE(text.find("\"frame_read_ms\": 300"), std::string::npos) << text;
  EXPECT_EQ(text.find("frame_write_ms"), std::string::npos) << text;
  back = DecodeHolderSpec(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->frame_read_ms, 300);
  EXPECT_EQ(back->max_conns, 8);
}

TEST(HolderRecords, EventWithStateDecodes) {
  auto ev = DecodeHolderEvent(R"({"type":"state","state":{"state":"blocked","kind":"permission",)"
                              R"("progress":40,"since":"2026-01-02T03:04:05+08:00"}})");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->state);
  EXPECT_EQ(ev->state->kind, "permission");
  EXPECT_EQ(ev->state->progress, 40);
  // 03:04:05 at +08:00 is 19:04:05 UTC on the day before, so the instants must match although the
  // written offsets differ.
  EXPECT_EQ(ev->state->since, at("2026-01-01T19:04:05Z"));
  EXPECT_FALSE(DecodeHolderEvent(R"({"type":"active","at":"yesterday"})"));
}

}  // namespace
}  // namespace dovrel::dovrelapi
