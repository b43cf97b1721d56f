// The request file as the helper reads and checks it.
#include "request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;

// The baseline that the table cases edit one step at a time. It has to pass the checks itself, or
// a case expecting an error could fail for a reason other than its own edit. The digest is 64
// characters long and 2.3.0 is newer than 2.2.9, so both of those checks start out satisfied.
ordered_json valid_request() {
  return {{"schemaVersion", 1},
          {"updateMode", "optional"},
          {"environment", "production"},
          {"currentVersion", "2.2.9"},
          {"targetVersion", "2.3.0"},
          {"downloadUrl", "https://downloads.kestrova.example/Kestrova-2.3.0.kpkg"},
          {"sha256", std::string(64, 'a')},
          {"sizeBytes", 1234},
          {"releaseNotes", "Faster renders"},
          {"mainWindowBounds", {{"x", 100}, {"y", 50}, {"width", 1000}, {"height", 800}}},
          {"mainPid", 4321},
          {"installPath", "/opt/kestrova"},
          {"executablePath", "/opt/kestrova/bin/app"},
          {"relaunchAfterInstall", false},
          {"silent", true}};
}

// The reading and the checks of one request; empty `error`: accepted.
std::string outcome(const std::string& text) {
  // Only parse errors get the "read: " prefix, so a case also shows whether the reader or the
  // later checks refused the request.
  auto request = update_helper::parse_request(text);
  if (!request) return "read: " + request.error().message();
  auto valid = update_helper::validate_request(*request);
  return valid ? "" : valid.error().message();
}

TEST(UpdateRequest, ReadingAndCheckingRefuseEachBadRequestWithItsText) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> edit;
    // A prefix is enough because the reader's text can go on with details such as line and column.
    std::string error;  // a prefix; empty: accepted
  };
  // Several cases sit on either side of a limit: 4294967295 fits in mainPid and 4294967296 does
  // not, and digests of 63 and 65 characters surround the accepted 64. Cases with two faults fix
  // the order of reporting: "force" with silent is refused before the environment "moon" is looked
  // at.
  const std::vector<Case> cases = {
      {"a valid request", [](ordered_json&) {}, ""},
      {"an unknown key", [](ordered_json& r) { r["newKey"] = 3; }, ""},
      {"the optional keys null", [](ordered_json& r) { r["sizeBytes"] = r["releaseNotes"] = r["mainWindowBounds"] = nullptr; }, ""},
      {"the optional keys absent", [](ordered_json& r) { r.erase("sizeBytes"); r.erase("releaseNotes"); r.erase("mainWindowBounds"); }, ""},
      {"mainPid at the top of u32", [](ordered_json& r) { r["mainPid"] = 4294967295u; }, ""},
      {"mainPid -1", [](ordered_json& r) { r["mainPid"] = -1; }, "read: invalid value: integer `-1`"},
      {"mainPid past u32", [](ordered_json& r) { r["mainPid"] = 4294967296u; }, "read: invalid value: integer `4294967296`"},
      {"a fractional size", [](ordered_json& r) { r["sizeBytes"] = 1.5; }, "read: invalid type"},
      {"a string for silent", [](ordered_json& r) { r["silent"] = "yes"; }, "read: invalid type"},
      {"two keys missing: the first is named", [](ordered_json& r) { r.erase("installPath"); r.erase("environment"); },
       "read: missing field `environment`"},
      {"bounds without height", [](ordered_json& r) { r["mainWindowBounds"].erase("height"); }, "read: missing field `height`"},
      {"schema 2", [](ordered_json& r) { r["schemaVersion"] = 2; }, "unsupported update request schema"},
      {"forced and silent before the environment",
       [](ordered_json& r) { r["updateMode"] = "force"; r["environment"] = "moon"; }, "forced updates cannot run silently"},
      {"mode in capitals", [](ordered_json& r) { r["updateMode"] = "Optional"; }, "invalid update mode"},
      {"unknown environment", [](ordered_json& r) { r["environment"] = "staging"; }, "invalid update environment"},
      {"scheme in capitals", [](ordered_json& r) { r["downloadUrl"] = "HTTPS://downloads.example/p"; }, "update download URL must use HTTPS"},
      {"plain http", [](ordered_json& r) { r["downloadUrl"] = "http://downloads.example/p"; }, "update download URL must use HTTPS"},
      {"just https://", [](ordered_json& r) { r["downloadUrl"] = "https://"; }, ""},
      {"digest in upper case", [](ordered_json& r) { r["sha256"] = std::string(64, 'F'); }, ""},
      {"digest of 63", [](ordered_json& r) { r["sha256"] = std::string(63, 'a'); }, "invalid update SHA256"},
      {"digest of 65", [](ordered_json& r) { r["sha256"] = std::string(65, 'a'); }, "invalid update SHA256"},
      {"digest not hex", [](ordered_json& r) { r["sha256"] = std::string(63, 'a') + "g"; }, "invalid update SHA256"},
      {"same version", [](ordered_json& r) { r["targetVersion"] = "2.2.9"; }, "update target version is not newer than the installed version"},
      {"older version", [](ordered_json& r) { r["targetVersion"] = "2.2.8"; }, "update target version is not newer than the installed version"},
      {"one more part", [](ordered_json& r) { r["targetVersion"] = "2.2.9.1"; }, ""},
      {"a trailing space", [](ordered_json& r) { r["targetVersion"] = "2.3.0 "; }, "invalid update version"},
      {"an empty current version", [](ordered_json& r) { r["currentVersion"] = ""; }, "invalid update version"},
      {"install path of spaces", [](ordered_json& r) { r["installPath"] = "   "; }, "missing installation path"},
      {"executable of Unicode spaces", [](ordered_json& r) { r["executablePath"] = "\u2003\u00a0"; }, "missing installation path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    ordered_json request = valid_request();
    c.edit(request);
    const std::string got = outcome(request.dump());
    // Acceptance needs an exact comparison, since an empty prefix would match whatever error came
    // back.
    if (c.error.empty()) EXPECT_EQ(got, "");
    else EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
  // Text only the file can carry: a key twice, bytes after the value, not JSON.
  std::string twice = valid_request().dump();
  // A JSON object in memory holds a key once, so the duplicate is spliced into the text. Position
  // 1 is just after the opening brace, which leaves the original "silent" as the second one.
  twice.insert(1, "\"silent\":false,");
  EXPECT_TRUE(outcome(twice).starts_with("read: duplicate field `silent`")) << outcome(twice);
  EXPECT_TRUE(outcome(valid_request().dump() + " {}").starts_with("read: ")) << outcome(valid_request().dump() + "{}");
  EXPECT_NE(outcome("not json").find("line 1 column"), std::string::npos) << outcome("not json");
}

TEST(UpdateRequest, VersionKeysAndTheRequestArgument) {
  using update_helper::newer_version;
  using update_helper::version_key;
  // Parts are compared as numbers: as text, "10" would sort before "9".
  EXPECT_EQ(version_key("2.2.10"), (std::vector<uint64_t>{2, 2, 10}));
  // Letters and punctuation only separate the runs, so "v" and "rc" leave no trace while the 1
  // after "rc." counts as a fourth part.
  EXPECT_EQ(version_key("v2.3.0-rc.1"), (std::vector<uint64_t>{2, 3, 0, 1}));
  // The oversized run drops out without a placeholder, and the 2 moves up to second place.
  EXPECT_EQ(version_key("1.99999999999999999999999.2"), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(newer_version("2.2.10", "2.2.9"));
  // With equal leading parts the longer key wins: {2, 3, 0} is newer than {2, 3}.
  EXPECT_TRUE(newer_version("2.3.0", "2.3"));
  // By the same rule {2, 3, 0, 1} ranks above {2, 3, 0}, whatever the suffix says.
  EXPECT_TRUE(newer_version("2.3.0-rc.1", "2.3.0"));
  // Both texts give the key {2, 3}, so neither is newer than the other.
  EXPECT_FALSE(newer_version("v2.3", "2.3"));
  EXPECT_FALSE(newer_version("2.3", "v2.3"));

  using update_helper::request_path_from_args;
  using Args = std::vector<std::string>;
  EXPECT_EQ(request_path_from_args(Args{"helper", "--request", "a", "--request", "b"}), "a");
  // The value is taken as it stands, even when it looks like the option.
  EXPECT_EQ(request_path_from_args(Args{"helper", "--request", "--request"}), "--request");
  // An empty value is still a value, distinct from the missing one below.
  EXPECT_EQ(request_path_from_args(Args{"helper", "--request", ""}), "");
  EXPECT_EQ(request_path_from_args(Args{"helper", "--request"}), std::nullopt);
  // The search includes the first element, so the program name's place is not skipped.
  EXPECT_EQ(request_path_from_args(Args{"--request", "first"}), "first");
}

}  // namespace
