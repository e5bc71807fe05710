/*
 * Tests the edit distance, the misspelling suggestions, and the report of unknown keys read from a
 * config file written for each case.
 */
#include "config/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace config {
namespace {

TEST(EditDistanceTest, Table) {
  struct Case {
    std::string a, b;
    size_t want;
  } cases[] = {
      {"", "", 0},
      {"", "port", 4},
      {"port", "port", 0},
      {"adress", "address", 1},      // a letter left out
      {"allow", "alow", 1},
      {"portt", "port", 1},          // one too many
      {"prot", "port", 1},           // two neighbours swapped
      {"sreialPort", "serialPort", 1},
      {"serialPort", "serialport", 0},  // case alone
      {"SERIALSPEED", "serialSpeed", 0},
      {"host", "port", 2},
      {"serialSpeed", "serialPort", 4},
      {"baud", "address", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    // Each pair is checked in both orders, so the table also holds the distance to be symmetric.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << "both ways";
  }
}

TEST(NearestKeyTest, Table) {
  const std::vector<std::string_view> network = {"port", "address", "allow"};
  const std::vector<std::string_view> ambe = {"serialPort", "serialSpeed"};
  struct Case {
    std::string key;
    const std::vector<std::string_view>& known;
    std::string want;  // empty: no suggestion
  } cases[] = {
      {"adress", network, "address"},
      {"alow", network, "allow"},
      {"allows", network, "allow"},
      {"Port", network, "port"},
      {"prot", network, "port"},
      {"ports", network, "port"},
      {"ADDRESS", network, "address"},
      {"addr", network, ""},       // three letters off
      {"host", network, ""},       // two off, but half of "port"
      {"pt", network, ""},
      {"", network, ""},
      {"listen", network, ""},
      {"port", network, ""},       // known: nothing to suggest
      {"serialPrt", ambe, "serialPort"},
      {"serialspeed", ambe, "serialSpeed"},
      {"serialPorts", ambe, "serialPort"},
      {"speed", ambe, ""},
      {"device", ambe, ""},
      {"anything", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::optional<std::string_view> got = NearestKey(c.key, c.known);
    // value_or("") turns "no suggestion" into the empty string the table expects.
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

TEST(NearestKeyTest, TheCloserWinsAndATieGoesToTheFirstListed) {
  const std::vector<std::string_view> known = {"abcdefxy", "abcdefgh"};
  // "abcdefgx" is 1 from "abcdefgh" (one substitution) and 2 from "abcdefxy".
  EXPECT_EQ(NearestKey("abcdefgx", known).value_or(""), "abcdefgh") << "one off beats two off";
  // "abcdefzz" is 2 from both keys, and the strict < in NearestKey keeps the first.
  EXPECT_EQ(NearestKey("abcdefzz", known).value_or(""), "abcdefxy") << "a tie goes to the first listed";
}

using UnknownKeysTest = testsupport::TempDirTest;

// Other cases: [ambe] is expected not to count as AMBE. A line "= x" after [NETWORK] is reported
// as the empty key there, with no suggestion, because every known key is more than two edits from
// it. A reopened NETWORK adds its keys to the first one.
TEST_F(UnknownKeysTest, Table) {
  const Key known[] = {
      {"AMBE", "serialPort"}, {"AMBE", "serialSpeed"}, {"NETWORK", "port"},
      {"NETWORK", "address"}, {"NETWORK", "allow"},
  };
  // Holds every known key except address and allow, so each case adds only what it tests.
  const std::string settings = "[AMBE]\nserialPort = /dev/ttyS0\nserialSpeed = 460800\n[NETWORK]\nport = 2460\n";
  struct Case {
    std::string name, content;
    std::vector<std::string> want;  // "SECTION.key>nearest", or without ">" for no suggestion
  } cases[] = {
      {"only known keys", settings + "address = 127.0.0.1\nallow = ::1\n", {}},
      {"misspelled optional keys", settings + "adress = 127.0.0.1\nalow = 127.0.0.1\n",
       {"NETWORK.adress>address", "NETWORK.alow>allow"}},
      {"sections in list order, keys in byte order",
       "[NETWORK]\nzeta = 1\nport = 1\nAlpha = 2\n[AMBE]\nserialPrt = x\nspeed = 1\n",
       {"AMBE.serialPrt>serialPort", "AMBE.speed", "NETWORK.Alpha", "NETWORK.zeta"}},
      {"other programs' sections stay silent", settings + "[OTHER]\nadress = x\n[ambe]\nserialPrt = x\n", {}},
      {"a known key in the other known section", settings + "[AMBE]\nport = 2460\n", {"AMBE.port"}},
      {"the empty key", settings + "= x\n", {"NETWORK."}},
      {"no known section at all", "[OTHER]\nk = v\n", {}},
      {"a reopened section", settings + "[OTHER]\n[NETWORK]\nalow = x\n", {"NETWORK.alow>allow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = New();
    // ReadFile's result is falsy when the file was read.
    ASSERT_FALSE(cfg.ReadFile(dir.WriteFile("c.ini", c.content)));
    std::vector<std::string> got;
    for (const UnknownKey& u : UnknownKeys(cfg, known)) {
      // Flattens each result into the "SECTION.key>nearest" form of want.
      got.push_back(u.section + "." + u.key + (u.nearest ? ">" + *u.nearest : ""));
    }
    // Order counts here. In "sections in list order", AMBE comes first although NETWORK opens the
    // file, and "Alpha" precedes "zeta" because upper case sorts before lower.
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(UnknownKeysTest, KeysListsASectionInByteOrder) {
  Config cfg = New();
  ASSERT_FALSE(cfg.ReadFile(dir.WriteFile("c.ini", "[A]\nb = 1\na = 2\nB = 3\nb = 4\n[E]\n")));
  // The duplicate "b" appears once, and "B" sorts before "a".
  EXPECT_EQ(cfg.Keys("A"), (std::vector<std::string>{"B", "a", "b"}));
  // An empty section and a missing one both give no keys.
  EXPECT_TRUE(cfg.Keys("E").empty()) << "a section without keys";
  EXPECT_TRUE(cfg.Keys("missing").empty());
}

}  // namespace
}  // namespace config
