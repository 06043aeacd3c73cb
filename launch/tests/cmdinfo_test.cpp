/*
 * Checks the record that carries a test's details from the launcher to the launched test as one
 * encoded word. A CmdInfo becomes a list of keyed entries through to_value, encode_cmdinfo turns
 * it into text, and get_cmdinfo_assoc_list turns an argument, or else ZV_CMDINFO, back into the
 * list. The remaining checks cover the two values worked out beforehand, the run time limit and
 * the program's directory.
 */
#include "launch/cmdinfo.hpp"

#include <gtest/gtest.h>

#include "common/state.hpp"
#include "common/utils.hpp"
#include "platform/codec.hpp"
#include "platform/regex.hpp"
#include "testing/support.hpp"

namespace {

// Filled with awkward values: quotes, a backslash and a newline in strings, several unset fields,
// and overrides that are empty, deferred and plain. itemdat is left empty.
launch::CmdInfo sample() {
  launch::CmdInfo c;
  c.testpath = "/area/tests/t \"one\"";
  c.transport = "http";
  c.toppath = "/area";
  c.work_area = std::nullopt;
  c.test_name = "back\\slash\nline";
  c.runscript = std::nullopt;
  c.run_id = 3;
  c.test_id = 90001;
  c.zelvar = "/opt/zv/bin/zelvar";
  c.ezsteps = false;
  c.target = "a/b";
  c.runtlim = std::nullopt;
  c.env_ovrd = {{"EMPTY", configf::ConfigValue()},
                {"LATER", configf::ConfigValue::deferred([] { return std::string("made"); })},
                {"PLAIN", "'q' \"dq\""}};
  c.set_vars = std::nullopt;
  c.runname = "r1";
  c.zv_bindir_path = launch::cmdinfo_bindir(c.zelvar);
  return c;
}

int error_lines(const std::string& err) {
  int n = 0;
  for (const auto& line : zvtest::split_lines(err))
    if (line.rfind("ERROR:", 0) == 0) ++n;
  return n;
}

}  // namespace

TEST(CmdInfo, RoundTripKeepsEveryEntryInOrder) {
  launch::CmdInfo c = sample();
  std::string word = launch::encode_cmdinfo(c);
  // Only base64 characters may appear, so the word has no spaces or quotes.
  EXPECT_TRUE(zv::regex::match("^[A-Za-z0-9+/=]+$", word)) << word;

  zv::Value back = launch::get_cmdinfo_assoc_list(word);
  ASSERT_TRUE(back.is_list());
  std::vector<std::string> keys;
  for (const auto& e : back.items()) keys.push_back(e[0].symbol_name());
  // Unset fields keep their places: runscript and work-area are listed although the sample gives
  // them no value.
  EXPECT_EQ(keys, (std::vector<std::string>{"testpath", "transport", "toppath", "work-area",
                                            "test-name", "runscript", "run-id", "test-id",
                                            "itemdat", "zelvar", "ezsteps", "target", "runtlim",
                                            "env-ovrd", "set-vars", "runname", "zv-bindir-path"}));
  EXPECT_EQ(back, c.to_value());
  auto get = [&](const char* key) { return common::assoc_default(zv::Value::symbol(key), back); };
  EXPECT_EQ(get("test-name"), zv::Value("back\\slash\nline"));
  // An empty item list comes back as the empty list, whereas an unset optional comes back as
  // false.
  EXPECT_EQ(get("itemdat"), zv::Value::nil());
  EXPECT_EQ(get("work-area"), zv::Value(false));
  EXPECT_EQ(get("run-id"), zv::Value(3));
  EXPECT_EQ(get("zv-bindir-path"), zv::Value("/opt/zv/bin"));
  // Encoding evaluates the deferred value, so the receiver gets the text "made"; an override
  // without a value travels as #f.
  EXPECT_EQ(get("env-ovrd"),
            zv::read_value(R"((("EMPTY" #f) ("LATER" "made") ("PLAIN" "'q' \"dq\"")))"));
  EXPECT_FALSE(get("port"));

  // Items and the remaining true values.
  c.itemdat = {{"X", "a"}, {"Y", "b"}};
  c.ezsteps = true;
  c.runtlim = 7200;
  c.set_vars = "A=1";
  c.work_area = "/links/a/b/r1/t";
  zv::Value full = launch::get_cmdinfo_assoc_list(launch::encode_cmdinfo(c));
  EXPECT_EQ(full, c.to_value());
  EXPECT_EQ(common::assoc_default(zv::Value::symbol("itemdat"), full),
            zv::read_value(R"((("X" "a") ("Y" "b")))"));
}

TEST(CmdInfo, DecodingPlainGarbageAndMissingText) {
  zv::Value list = sample().to_value();
  testing::internal::CaptureStderr();
  // Base64 of the written list alone is accepted too, without an error line.
  zv::Value plain = launch::get_cmdinfo_assoc_list(zv::codec::base64_encode(list.write()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain, list);
  EXPECT_EQ(error_lines(err), 0) << err;

  testing::internal::CaptureStderr();
  // The base64 is valid but the list inside never closes, so decoding gives false and exactly one
  // error line.
  zv::Value bad = launch::get_cmdinfo_assoc_list(zv::codec::base64_encode("(unclosed \x01"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad, zv::Value(false));
  EXPECT_EQ(error_lines(err), 1) << err;
  EXPECT_NE(err.find("ERROR: received bad encoded string \""), std::string::npos) << err;

  zvtest::ScopedEnv env;
  env.set("ZV_CMDINFO", std::nullopt);
  // An absent variable gives the empty list, unlike damaged text, which gives false.
  EXPECT_EQ(launch::get_cmdinfo_assoc_list(), zv::Value::nil());
  env.set("ZV_CMDINFO", common::make_encoded_string(zv::read_value("((run-id 1))")));
  EXPECT_EQ(launch::get_cmdinfo_assoc_list(), zv::read_value("((run-id 1))"));
  // The variable still holds run-id 1 here, so the result shows that an argument takes precedence.
  EXPECT_EQ(
      launch::get_cmdinfo_assoc_list(common::make_encoded_string(zv::read_value("((run-id 2))"))),
      zv::read_value("((run-id 2))"));
}

TEST(CmdInfo, RunTimeLimitAndProgramDirectory) {
  configf::ConfigTable test, area;
  EXPECT_EQ(launch::cmdinfo_runtlim(&test, &area), std::nullopt);
  EXPECT_EQ(launch::cmdinfo_runtlim(nullptr, nullptr), std::nullopt);
  area.set("setup", "runtimelim", "1h 30m");
  // With nothing in the test's own table the area's limit counts, in seconds: 3600 + 1800 = 5400.
  EXPECT_EQ(launch::cmdinfo_runtlim(&test, &area), 5400);
  test.set("requirements", "runtimelim", "2h");
  // The test's requirements now win over the area's set-up: 2 x 3600 = 7200.
  EXPECT_EQ(launch::cmdinfo_runtlim(&test, &area), 7200);

  // A bare program name has no directory part, so the result is unset rather than "." or an empty
  // string.
  EXPECT_EQ(launch::cmdinfo_bindir("zelvar"), std::nullopt);
  EXPECT_EQ(launch::cmdinfo_bindir("/usr/local/bin/zelvar"), "/usr/local/bin");
  EXPECT_EQ(launch::cmdinfo_bindir("bin/zelvar"), "bin");
  // For a program directly under the root the slash itself is kept.
  EXPECT_EQ(launch::cmdinfo_bindir("/zelvar"), "/");
  launch::CmdInfo c = sample();
  c.zv_bindir_path = launch::cmdinfo_bindir("zelvar");
  // An unknown directory is written out as #f; the entry is not dropped.
  EXPECT_NE(c.to_value().write().find("(zv-bindir-path #f)"), std::string::npos);
}
