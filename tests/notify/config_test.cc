/*
 * Checks how the notifier's configuration and class rules are read, from a TOML file or from JSON
 * settings. The file tests write a text, call load_config_file and compare the record or the exact
 * error, and also check when the loader may write: it creates a default file if none exists and
 * leaves a file it cannot read or parse as it was. The JSON tests pass text through the json
 * helper into config_from_json or classes_from_json. Many cases are table rows that hold either an
 * expected value or a message, so a reworded error fails here.
 */
#include "notify/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "models/json/reader.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace qx::notify {
namespace {

namespace fs = std::filesystem;
using models::Json;
using qx::testing::write_file;

// A read failure becomes marker text instead of stopping the test, so the comparison in the caller
// fails and prints the reason.
std::string slurp(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : "<unreadable: " + text.error().message + ">";
}

// Bad JSON in a test is reported here, and a null value is returned so that the calling loop can
// go on to its other cases.
Json json(std::string_view text) {
  auto v = models::json::read_document<Json>(
      text, [](models::json::Reader& r, Json& out) { return r.read_value(out); });
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Compared byte for byte with the file the loader writes, so order, blank lines, one threshold per
// line and the trailing commas all count. The text starts right after the opening parenthesis to
// avoid a leading newline.
constexpr std::string_view kDefaultFile = R"(enabled = false
hourly_checkins = true
new_day_greetings = true
server_monitoring = true
productivity_score = true
http_port = 0

[[alerts]]
category = "All"
label = "All"
thresholds_minutes = [
    60,
    120,
    240,
    360,
    480,
]
positive = false

[[alerts]]
category = "Media > Social Media"
label = "🐦 Social Media"
thresholds_minutes = [
    15,
    30,
    60,
]
positive = false

[[alerts]]
category = "Media"
label = "📺 Media"
thresholds_minutes = [
    30,
    60,
    120,
    240,
]
positive = false

[[alerts]]
category = "Work"
label = "💼 Work"
thresholds_minutes = [
    15,
    30,
    60,
    120,
    240,
]
positive = true
)";

TEST(Config, MissingFileGetsTheDefaultFileByteForByte) {
  qx::testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the loader has to create the parent folders as well.
  fs::path path = dir / "a" / "b" / "config.toml";
  // Must be in place before the load, or the two messages would be missed. They are compared in
  // order: file not found, then defaults saved.
  log::Capture capture;
  auto config = load_config_file(path);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(*config == default_config());
  EXPECT_FALSE(config->enabled);
  EXPECT_EQ(slurp(path), kDefaultFile);
  EXPECT_EQ(capture.messages("qx_notify::config", log::Level::kInfo),
            (std::vector<std::string>{
                "Config file not found at " + path.string() + ", creating default configuration",
                "Default configuration saved to " + path.string()}));
  // The written file reads back as the defaults.
  auto again = load_config_file(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(*again == default_config());
}

TEST(Config, FilesGiveRecordsOrExactMessages) {
  // Expected records are the defaults plus one change, which states the rule under test: a key
  // missing from the file keeps its default.
  auto with = [](auto change) {
    NotificationConfig c = default_config();
    change(c);
    return c;
  };
  struct Case {
    // Also used as the file name, so it must be unique in the table and free of slashes.
    std::string name;
    std::string text;
    std::optional<NotificationConfig> expected;
    // "*" stands for any message: the case then checks only the prefix with the path.
    std::string error;  // after "Failed to parse config file <path>: "
  };
  // Unknown keys and tables are skipped, but a known key with a wrong type or range fails the
  // whole file. The byte order mark sits in a literal of its own because a hex escape would
  // otherwise take in the "e" of "enabled".
  const Case cases[] = {
      {"empty", "", default_config(), ""},
      {"bom",
       "\xEF\xBB\xBF"
       "enabled = true\n",
       with([](auto& c) { c.enabled = true; }), ""},
      {"only enabled", "enabled = true\nunknown = 1979-05-27\n[other]\nx = 1\n",
       with([](auto& c) { c.enabled = true; }), ""},
      {"empty alerts", "alerts = []\nhttp_port = 65535\n", with([](auto& c) {
         // An empty list is kept as empty and does not fall back to the default alerts. 65535 is
         // the largest value a u16 port can hold.
         c.alerts.clear();
         c.http_port = 65535;
       }),
       ""},
      {"inline tables and positional arrays",
       "alerts = [{category = \"Work\", thresholds_minutes = [0], positive = true, x = 2},\n"
       "          [\"Media\", \"M\", [1, 2], false]]\n",
       with([](auto& c) {
         // A list in the file replaces the default alerts instead of adding to them. An alert may
         // be a table, where label is optional and unknown keys are ignored, or an array with its
         // four values in field order.
         c.alerts = {{"Work", std::nullopt, {0}, true}, {"Media", "M", {1, 2}, false}};
       }),
       ""},
      {"array of tables",
       "[[alerts]]\ncategory = \"A\"\nthresholds_minutes = []\npositive = false\n",
       with([](auto& c) {
         c.alerts = {{"A", std::nullopt, {}, false}};
       }),
       ""},
      {"largest threshold", "alerts = [[\"A\", \"L\", [153722867280912930], true]]\n",
       with([](auto& c) {
         // The largest number of minutes accepted: times 60 it is 9223372036854775800 seconds,
         // just under the signed 64-bit maximum of 9223372036854775807. One minute more passes
         // that limit and is the error case further down.
         c.alerts = {{"A", "L", {153722867280912930u}, true}};
       }),
       ""},
      {"port too large", "http_port = 70000\n", std::nullopt,
       "invalid value: integer `70000`, expected u16"},
      {"negative port", "http_port = -1\n", std::nullopt,
       "invalid value: integer `-1`, expected u16"},
      {"enabled as text", "enabled = \"yes\"\n", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"date for a flag", "enabled = 1979-05-27\n", std::nullopt,
       "invalid type: datetime, expected a boolean"},
      {"alert without positive", "[[alerts]]\ncategory = \"A\"\nthresholds_minutes = [1]\n",
       std::nullopt, "missing field `positive`"},
      {"positional alert too short", "alerts = [[\"A\", \"L\"]]\n", std::nullopt,
       "invalid length 2, expected struct AlertConfig with 4 elements"},
      {"alert as text", "alerts = [\"A\"]\n", std::nullopt,
       "invalid type: string \"A\", expected struct AlertConfig"},
      {"threshold beyond the span range", "alerts = [[\"A\", \"L\", [153722867280912931], true]]\n",
       std::nullopt,
       "invalid value: integer `153722867280912931`, expected a number of minutes that fits a "
       "span"},
      {"negative threshold", "alerts = [[\"A\", \"L\", [-5], true]]\n", std::nullopt,
       "invalid value: integer `-5`, expected a number of minutes that fits a span"},
      {"duplicate key", "enabled = true\nenabled = false\n", std::nullopt, "*"},
      {"syntax", "enabled = \n", std::nullopt, "*"},
  };
  qx::testing::TempDir dir;
  for (const Case& c : cases) {
    fs::path path = dir / (c.name + ".toml");
    write_file(path, c.text);
    auto config = load_config_file(path);
    if (c.expected) {
      ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error();
      EXPECT_TRUE(*config == *c.expected) << c.name;
    } else {
      ASSERT_FALSE(config.has_value()) << c.name;
      std::string prefix = "Failed to parse config file " + path.string() + ": ";
      // The prefix is checked apart from the detail, so cases marked "*" still prove that the
      // message names the file.
      EXPECT_EQ(config.error().substr(0, prefix.size()), prefix) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(config.error().substr(prefix.size()), c.error) << c.name;
      }
      EXPECT_EQ(slurp(path), c.text) << c.name;  // never rewritten
    }
  }
}

TEST(Config, UnreadableFilesAreErrorsAndNothingIsWritten) {
  qx::testing::TempDir dir;
  fs::path latin1 = dir / "latin1.toml";
  // The byte E9 is "é" in Latin-1 but starts an incomplete sequence in UTF-8, so the failure is
  // one of reading, not of parsing.
  write_file(latin1, "[[alerts]]\ncategory = \"Caf\xe9\"\n");
  EXPECT_EQ(load_config_file(latin1).error(), "Failed to read config file " + latin1.string() +
                                                  ": stream did not contain valid UTF-8");

  fs::path loop = dir / "loop.toml";
  // The link points to itself, so opening it fails although the name exists. The check that it is
  // still a link proves that no default file took its place.
  fs::create_symlink("loop.toml", loop);
  EXPECT_EQ(load_config_file(loop).error(),
            "Failed to read config file " + loop.string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(loop)));

  // A folder named like a file below a regular file: not "missing", so nothing is created.
  fs::path file = dir / "plain";
  write_file(file, "x");
  auto below = load_config_file(file / "config.toml");
  EXPECT_EQ(below.error(),
            "Failed to read config file " + (file / "config.toml").string() + ": Not a directory");
  EXPECT_EQ(slurp(file), "x");
}

TEST(Config, PathFollowsTheOptionElseTheConfigFolder) {
  qx::testing::TempDir dir;
  // A path given as an option is returned unchanged, even a relative one; XDG_CONFIG_HOME matters
  // only without it.
  EXPECT_EQ(config_file_path(fs::path("x/y.toml")), fs::path("x/y.toml"));
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1), 0);
  EXPECT_EQ(config_file_path(std::nullopt), dir / "quorvix" / "qx-notify" / "config.toml");
  ::unsetenv("XDG_CONFIG_HOME");
}

// The setting follows the same rules as the file: missing keys keep their defaults, unknown keys
// are ignored, and an array gives the fields in order. An object with only unknown keys, such as
// an error reply with a "message", therefore reads as the defaults with four alerts, whereas null
// is an error.
TEST(Config, ServerSettingForms) {
  struct Case {
    std::string json;
    std::string outcome;  // "ok enabled=…, alerts=…" or the error
  };
  const Case cases[] = {
      {"{}", "ok enabled=0 alerts=4"},
      {R"({"enabled": true, "alerts": [], "profile": 1})", "ok enabled=1 alerts=0"},
      {R"({"alerts": [{"category": "A", "label": null, "thresholds_minutes": [5], "positive": true}]})",
       "ok enabled=0 alerts=1"},
      {R"([true, [], false, false, false, false, 8080])", "ok enabled=1 alerts=0"},
      {R"([true, [], false, false, false, false, 8080, 1])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"alerts": [{"category": "A", "thresholds_minutes": [1.5], "positive": true}]})",
       "invalid type: floating point `1.5`, expected a number of minutes that fits a span"},
      {R"({"alerts": [{"thresholds_minutes": [], "positive": true}]})", "missing field `category`"},
      {R"("on")", "invalid type: string \"on\", expected struct NotificationConfig"},
      {R"(null)", "invalid type: null, expected struct NotificationConfig"},
      {R"({"message": "Missing or invalid API key."})", "ok enabled=0 alerts=4"},
      {R"({"alerts": [{"category": "A", "thresholds_minutes": [153722867280912931], "positive": true}]})",
       "invalid value: integer `153722867280912931`, expected a number of minutes that fits a "
       "span"},
  };
  for (const Case& c : cases) {
    auto config = config_from_json(json(c.json));
    // Folds success and failure into one string, so a case that succeeds where an error was
    // expected shows what it read.
    std::string outcome =
        config ? fmt::format("ok enabled={:d} alerts={}", config->enabled, config->alerts.size())
               : config.error();
    EXPECT_EQ(outcome, c.outcome) << c.json;
  }
}

// Covers the object and the array form of a class. The third entry leaves out its last fields,
// data in the class and ignore_case in the rule, which is allowed because both are optional.
TEST(Config, ClassesSetting) {
  auto classes = classes_from_json(json(R"([
    {"id": 1, "name": ["Work", "Code"], "rule": {"type": "regex", "regex": "vim\\b", "ignore_case": true}, "data": {"color": "#fff"}},
    {"id": null, "name": [], "rule": {"type": "none"}, "data": null},
    [null, ["Media"], ["regex", "yt"]]
  ])"));
  ASSERT_TRUE(classes.has_value()) << classes.error();
  ASSERT_EQ(classes->size(), 3u);
  EXPECT_EQ((*classes)[0].id, 1);
  EXPECT_EQ((*classes)[0].name, (std::vector<std::string>{"Work", "Code"}));
  EXPECT_EQ((*classes)[0].rule, (CategorySpec{"regex", "vim\\b", true}));
  EXPECT_EQ((*classes)[0].data, json(R"({"color": "#fff"})"));
  // A null id or null data reads as absent, the same as leaving the field out.
  EXPECT_FALSE((*classes)[1].id.has_value());
  // A rule without a regex gets an empty one, and ignore_case defaults to false.
  EXPECT_EQ((*classes)[1].rule, (CategorySpec{"none", "", false}));
  EXPECT_FALSE((*classes)[1].data.has_value());
  EXPECT_EQ((*classes)[2].rule, (CategorySpec{"regex", "yt", false}));

  // Optional does not always mean nullable: a rule may omit regex, but an explicit null is
  // rejected. name, rule and the rule's type are required. The id 2147483648 is one above the
  // largest i32.
  const std::pair<std::string, std::string> errors[] = {
      {R"([{"name": ["A"], "rule": {"type": "regex", "regex": null}}])",
       "invalid type: null, expected a string"},
      {R"([{"rule": {"type": "none"}}])", "missing field `name`"},
      {R"([{"name": ["A"]}])", "missing field `rule`"},
      {R"([{"name": ["A"], "rule": {}}])", "missing field `type`"},
      {R"([{"id": 2147483648, "name": ["A"], "rule": {"type": "none"}}])",
       "invalid value: integer `2147483648`, expected i32"},
      {R"([[1, ["A"]]])", "invalid length 2, expected struct ClassSetting with 4 elements"},
      {R"([[1, ["A"], []]])", "invalid length 0, expected struct CategorySpec with 3 elements"},
      {R"([5])", "invalid type: integer `5`, expected struct ClassSetting"},
      {R"({"name": ["A"]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : errors) {
    auto result = classes_from_json(json(text));
    // One bad entry fails the whole list; there is no partial result.
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), message) << text;
  }
}

}  // namespace
}  // namespace qx::notify
