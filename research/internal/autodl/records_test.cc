/*
 * Checks the readers and the request body on short literal inputs with the expected results
 * written next to them. JSON inputs are decoded through J, so numbers reach the readers as kept
 * text, the form they meet in use. The tests share no state and can run in any order. Several
 * cases fix which key wins and when a reader goes on to the next one, so a change in key order or
 * fallback shows up here.
 */
#include "research/internal/autodl/records.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace dovrel::autodl {
namespace {

using nlohmann::json;

// Decodes as the client does: numbers keep their literal text.
json J(std::string_view text) { return base::ParseJSON<json>(text, {.keep_number_text = true}).value(); }

TEST(Records, ValueRules) {
  struct Case {
    std::string value;
    std::optional<int64_t> asInt;
    int64_t amount;
  };
  // Each text goes through both readers, and the two results part where the count's range is
  // narrower. 9007199254740992.0 is 2^53, the largest value accepted in float form, yet far too
  // big for a GPU count; 1e16 lies beyond that limit and fails in both.
  const Case cases[] = {
      {R"("42")", 42, 42},   {R"(" 42 ")", 42, 42}, {"42", 42, 42},          {"1e3", 1000, 1000},
      {R"("2.0")", 2, 2},    {"2.0", 2, 2},         {"3.5", std::nullopt, 0}, {R"("abc")", std::nullopt, 0},
      {"true", std::nullopt, 0}, {"null", std::nullopt, 0}, {"{}", std::nullopt, 0}, {"0", 0, 0},
      {"1e16", std::nullopt, 0}, {"9007199254740992.0", 9007199254740992, 0}, {"-3", -3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toInt(J(c.value)), c.asInt) << c.value;
    EXPECT_EQ(gpuAmount(J(c.value)), c.amount) << c.value;
  }
  for (std::string_view falsy : {"null", "false", R"("")", "[]", "{}", "0", "0.0", "-0"}) {
    EXPECT_TRUE(isFalsy(J(falsy))) << falsy;
  }
  // The string "0" is judged by its length and [0] by its size, not by the number inside.
  for (std::string_view truthy : {"1", R"("0")", "[0]", "true", "0.1"}) EXPECT_FALSE(isFalsy(J(truthy))) << truthy;
  EXPECT_EQ(toFloat(J(R"(" 12.5 ")")), 12.5);
  EXPECT_EQ(toFloat(J(R"("NaN")")), std::nullopt);
  EXPECT_EQ(toFloat(J(R"("Inf")")), std::nullopt);
  // This fails in the parse itself, being out of range for a double, whereas "NaN" and "Inf" parse
  // and are then refused as not finite.
  EXPECT_EQ(toFloat(J("1e400")), std::nullopt);
  EXPECT_EQ(textOf(J("1.50")), "1.50");  // the literal, not a re-printed float
}

TEST(Records, ParseStatus) {
  // The cases cover each way to a result: a falsy status (empty or 0) that gives way to
  // instance_status, a bare word, and words or numbers not in the table.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"Shutting Down"})", "stopping"},
      {R"({"status":"","instance_status":"stopped"})", "shutdown"},
      {R"({"status":0,"instance_status":"running"})", "running"},
      {R"("poweroff")", "power_off"},
      {R"(" Running ")", "running"},
      {R"({"status":"paused"})", "unknown"},
      {R"({})", "unknown"},
      {"null", "unknown"},
      {"7", "unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseStatus(J(in)), want) << in;
  EXPECT_EQ(ClassifyImageStatus("  Completed "), ImageReady);
  EXPECT_EQ(ClassifyImageStatus("saving"), ImagePending);
  EXPECT_EQ(ClassifyImageStatus(""), ImagePending);
  EXPECT_EQ(ClassifyImageStatus("ERROR"), ImageFailed);
}

TEST(Records, Snapshot) {
  // A list of one object whose nested instance object loses to the outer keys.
  Snapshot s = parseSnapshot(
      J(R"([{"instance":{"ssh_port":"2222","proxy_host":"hz.example","root_password":"pw"},"ssh_port":30022}])"),
      "asked");
  EXPECT_EQ(s.SSHPort, 30022);
  EXPECT_EQ(s.ProxyHost, "hz.example");
  EXPECT_EQ(s.RootPassword, "pw");
  // No uuid key occurs at either level, so the caller's value is used.
  EXPECT_EQ(s.InstanceUUID, "asked");
  // Raw must itself decode as JSON and hold the inner fields at the top level.
  EXPECT_EQ(J(s.Raw)["proxy_host"], "hz.example");
  EXPECT_FALSE(J(s.Raw).contains("instance"));

  Snapshot t = parseSnapshot(J(R"({"uuid":"u1","port":"22","payg_price":"1.5"})"), "asked");
  EXPECT_EQ(t.InstanceUUID, "u1");
  EXPECT_EQ(t.SSHPort, 22);
  // The price is read as a whole number, so "1.5" gives 0 and is not rounded.
  EXPECT_EQ(t.PaygPrice, 0);
  // An empty list and a plain string are both read as an object without fields.
  EXPECT_EQ(parseSnapshot(J("[]"), "x").InstanceUUID, "x");
  EXPECT_EQ(parseSnapshot(J(R"("text")"), "x").ProxyHost, "");
}

TEST(Records, ListItemsAndImages) {
  ListItem l = parseListItem(J(R"({"uuid":"u","name":"kq-a","status":"Running","req_gpu_amount":"2",
                                   "instance_status":"stopped","created_at":"2026-12-01"})"));
  EXPECT_EQ(l.InstanceUUID, "u");
  EXPECT_EQ(l.Name, "kq-a");
  // The status wins over the conflicting instance_status, and its capital letter does not matter.
  EXPECT_EQ(l.Status, "running");
  EXPECT_EQ(l.ReqGPUAmount, 2);
  EXPECT_EQ(l.CreatedAt, "2026-12-01");
  // instance_status is read only by the bare status reader, never for a list item.
  EXPECT_EQ(parseListItem(J(R"({"status":"","instance_status":"running"})")).Status, "unknown");

  Image a = parseImage(J(R"({"image_uuid":"i1","size":null,"image_size":1024,"create_at":"t"})"));
  EXPECT_EQ(a.UUID, "i1");
  // A null size counts as missing, which lets image_size supply the value.
  EXPECT_EQ(a.Size, 1024);
  EXPECT_EQ(a.CreatedAt, "t");
  // The text has a fraction, but its value, 1500, is whole, and that is what counts.
  EXPECT_EQ(parseImage(J(R"({"size":"1.5e3"})")).Size, 1500);
}

TEST(Records, ListPage) {
  Page items = listPage(J(R"({"items":[1,2],"total":"7","max_page":3})"));
  EXPECT_EQ(items.items.size(), 2u);
  EXPECT_EQ(items.total, 7);
  EXPECT_EQ(items.lastPage, 3);
  // Only a list directly under one of the keys counts.
  EXPECT_TRUE(listPage(J(R"({"data":{"list":[1]}})")).items.empty());
  // A total of zero is treated as not announced, while the items are still read.
  Page zero = listPage(J(R"({"list":[1],"total":"0"})"));
  EXPECT_EQ(zero.items.size(), 1u);
  EXPECT_EQ(zero.total, -1);
  Page bare = listPage(J("[1,2,3]"));
  EXPECT_EQ(bare.items.size(), 3u);
  EXPECT_EQ(bare.total, -1);
  EXPECT_TRUE(listPage(J(R"("x")")).items.empty());
}

TEST(Records, Balance) {
  struct Case {
    std::string data;
    std::optional<double> amount;
  };
  // In the "much" case balance exists, so cash is not tried, and with no thousandths key the
  // amount stays absent. The bare 7 is read as if it stood under balance.
  const Case cases[] = {
      {R"({"balance":"12.5"})", 12.5},
      {R"({"assets":500})", 0.5},
      {R"({"balance":null,"assets":500})", 0.5},  // present but unreadable: on to thousandths
      {R"({"balance":"much","cash":3})", std::nullopt},
      {"7", 7},
      {R"({"money":"1e2"})", 100},
      {R"({})", std::nullopt},
  };
  // Comparing doubles exactly works here because the expected amounts, 500 / 1000 = 0.5 among
  // them, have exact binary forms.
  for (const Case& c : cases) EXPECT_EQ(parseBalance(J(c.data)).Amount, c.amount) << c.data;
  EXPECT_EQ(parseBalance(J("7")).Raw, R"({"balance":7})");
}

TEST(Records, CreateRequestLeavesOutEmptyLists) {
  CreateRequest r{.InstanceName = "kq-a", .GPUSpecUUID = "v-48g", .ImageUUID = "img", .ReqGPUAmount = 1};
  // Comparing the whole text fixes the key order and shows that the unset numbers are sent as 0,
  // while the empty list and command leave no key behind.
  EXPECT_EQ(base::MarshalJSON(r.ToJSON()).value(),
            R"({"instance_name":"kq-a","gpu_spec_uuid":"v-48g","image_uuid":"img","req_gpu_amount":1,)"
            R"("expand_system_disk_by_gb":0,"cuda_v_from":0})");
  r.DataCenterList = {"westDC3"};
  r.StartCommand = "sleep 1";
  EXPECT_EQ(r.ToJSON()["data_center_list"], nlohmann::ordered_json::array({"westDC3"}));
  EXPECT_EQ(r.ToJSON()["start_command"], "sleep 1");
}

}  // namespace
}  // namespace dovrel::autodl
