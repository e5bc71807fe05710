// The program's command line and settings, run as a real process: exact
// standard output, standard error and exit status for each argument vector.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/usage.h"

namespace {

using testsupport::Exited;

// AMBE_BRIDGE_PATH must be defined when this file is compiled; every case runs the program found
// at that path.
const char kBridge[] = AMBE_BRIDGE_PATH;
// Each case's child gets this long to exit; a longer run comes back as an error from Wait, which
// the test reports without stopping the loop.
constexpr auto kExitBound = std::chrono::seconds(20);

using testsupport::ExpectedUsage;

// A configuration whose settings are all good; its device does not exist,
// so a program that got past the settings ends at opening it. Port 0 lets
// the system choose, so parallel runs never collide.
const std::string kGood =
    "[AMBE]\nserialPort = /nonexistent/ttyAMBE\nserialSpeed = 460800\n\n[NETWORK]\nport = 0\n";
// kGood without its NETWORK section, so a run with it gets through the AMBE settings and then
// fails on NETWORK.port; several cases also append their own NETWORK or AMBE text to it.
const std::string kNoNetwork = "[AMBE]\nserialPort = /nonexistent/ttyAMBE\nserialSpeed = 460800\n";
// The exact standard output of -v. Whenever -h or -help also appears, in either order, the usage
// text wins instead and standard output stays empty.
const std::string kVersion = "Version: 1.0.2\n";

// One program run: its arguments, the files it finds in its working directory, and the exact
// status and streams it must produce.
struct Case {
  std::string name;
  std::vector<std::string> args;            // after argv[0]
  std::map<std::string, std::string> files;  // written into the working directory
  // As the table uses it: 0 for help and version, 2 for a flag error (the message followed by the
  // usage text), 1 for any failure after the flags were accepted.
  int wantStatus;
  std::string wantStdout;
  std::string wantStderr;  // log-line time prefixes masked as "<log> "
  // Becomes argv[0]; the usage text must show it verbatim, spaces and "%s" included, as the two
  // custom cases check.
  std::string argv0 = "ambe-bridge";
};

// Built anew for each call, so each case carries its own copy of the file contents and expected
// text.
std::vector<Case> Cases() {
  const std::string usage = ExpectedUsage("ambe-bridge");
  const std::map<std::string, std::string> good = {{"config.ini", kGood}};
  auto log = [](const std::string& msg) { return "<log> " + msg + "\n"; };
  // Since kGood's device path does not exist, expecting this line proves that every setting and
  // flag before it was accepted, as with an empty port or -v=false.
  const std::string pastSettings = log("Failed to open serial port: no such file or directory");
  // The quoted name is exactly what -c received, so "-c -v" looks for a file called -v and "-c="
  // for one with an empty name.
  auto noFile = [&](const std::string& name) {
    return log("Failed to read config file: failed to open config file: open " + name +
               ": no such file or directory");
  };
  // Later entries of a repeated key or section depend on the program reading them: "-c a.ini -c
  // b.ini" expects b.ini's missing NETWORK error, so the last -c wins.
  return {
      {"-h, config missing", {"-h"}, {}, 0, "", usage},
      {"-h -v", {"-h", "-v"}, {}, 0, "", usage},
      {"-v -h", {"-v", "-h"}, {}, 0, "", usage},
      {"-v, config missing", {"-v"}, {}, 0, kVersion, ""},
      {"-help", {"-help"}, {}, 0, "", usage},
      {"--help", {"--help"}, good, 0, "", usage},
      {"-help -x", {"-help", "-x"}, {}, 0, "", usage},
      {"-x", {"-x"}, good, 2, "", "flag provided but not defined: -x\n" + usage},
      {"--x=1", {"--x=1"}, good, 2, "", "flag provided but not defined: -x\n" + usage},
      {"-c last", {"-v", "-c"}, good, 2, "", "flag needs an argument: -c\n" + usage},
      {"-c -v", {"-c", "-v"}, good, 1, "", noFile("-v")},
      {"-v=maybe", {"-v=maybe"}, good, 2, "",
       "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {"-v=false", {"-v=false"}, good, 1, "", pastSettings},
      {"-v false", {"-v", "false"}, {}, 0, kVersion, ""},
      {"---v", {"---v"}, good, 2, "", "bad flag syntax: ---v\n" + usage},
      {"-=v", {"-=v"}, good, 2, "", "bad flag syntax: -=v\n" + usage},
      {"run -v loads the file",
       {"run", "-v"},
       {{"config.ini", "[NETWORK]\nport = 2460\n"}},
       1, "", log("Error reading AMBE.serialPort: section 'AMBE' not found")},
      {"-- -v", {"--", "-v"}, good, 1, "", pastSettings},
      {"-c a.ini -c b.ini loads b.ini",
       {"-c", "a.ini", "-c", "b.ini"},
       {{"a.ini", kGood}, {"b.ini", kNoNetwork}},
       1, "", log("Error reading NETWORK.port: section 'NETWORK' not found")},
      {"-c=", {"-c="}, good, 1, "", noFile("")},
      {"no arguments", {}, good, 1, "", pastSettings},
      {"no arguments, no config.ini", {}, {}, 1, "", noFile("config.ini")},
      {"-c with a path", {"-c", "sub.ini"}, {{"sub.ini", kGood}}, 1, "", pastSettings},
      {"no [AMBE]", {}, {{"config.ini", "[NETWORK]\nport = 2460\n"}}, 1, "",
       log("Error reading AMBE.serialPort: section 'AMBE' not found")},
      {"serialSpeed = fast", {},
       {{"config.ini", "[AMBE]\nserialPort = /dev/ttyUSB0\nserialSpeed = fast\n[NETWORK]\nport = 2460\n"}},
       1, "",
       log("Error reading AMBE.serialSpeed: value 'fast' for 'AMBE.serialSpeed' is not a valid "
           "integer: integer conversion: parsing \"fast\": invalid syntax")},
      {"serialPort and serialSpeed missing", {}, {{"config.ini", "[AMBE]\n[NETWORK]\nport = 2460\n"}}, 1, "",
       log("Error reading AMBE.serialPort: key 'serialPort' not found in section 'AMBE'")},
      {"serialSpeed missing", {}, {{"config.ini", "[AMBE]\nserialPort = x\n[NETWORK]\nport = 1\n"}}, 1, "",
       log("Error reading AMBE.serialSpeed: key 'serialSpeed' not found in section 'AMBE'")},
      {"NETWORK missing", {}, {{"config.ini", kNoNetwork}}, 1, "",
       log("Error reading NETWORK.port: section 'NETWORK' not found")},
      {"port missing, Port named", {}, {{"config.ini", kNoNetwork + "[NETWORK]\nPort = 1\n"}}, 1, "",
       log("Unknown key 'Port' in section NETWORK (did you mean 'port'?); it is ignored") +
           log("Error reading NETWORK.port: key 'port' not found in section 'NETWORK'")},
      {"port = accepted", {}, {{"config.ini", kNoNetwork + "[NETWORK]\nport =\n"}}, 1, "", pastSettings},
      {"restoreSettings = false", {}, {{"config.ini", kGood + "[AMBE]\nrestoreSettings = false\n"}}, 1, "",
       pastSettings},
      {"restoreSettings = yes", {}, {{"config.ini", kGood + "[AMBE]\nrestoreSettings = yes\n"}}, 1, "",
       log("Error reading AMBE.restoreSettings: value 'yes' for 'AMBE.restoreSettings' is not true or false")},
      {"restoreSettings = True", {}, {{"config.ini", kGood + "[AMBE]\nrestoreSettings = True\n"}}, 1, "",
       log("Error reading AMBE.restoreSettings: value 'True' for 'AMBE.restoreSettings' is not true or false")},
      {"restoreSettings empty", {}, {{"config.ini", kGood + "[AMBE]\nrestoreSettings =\n"}}, 1, "",
       log("Error reading AMBE.restoreSettings: value '' for 'AMBE.restoreSettings' is not true or false")},
      {"name-value line before a section", {}, {{"config.ini", "port = 2460\n" + kGood}}, 1, "",
       log("Failed to read config file: key-value pair found outside of a section: port = 2460")},
      {"custom argv[0] in usage", {"-x"}, {}, 2, "",
       "flag provided but not defined: -x\n" + ExpectedUsage("/opt/odd dir/bridge %s"),
       "/opt/odd dir/bridge %s"},
      {"custom argv[0] with -h", {"-h"}, {}, 0, "", ExpectedUsage("./b"), "./b"},
  };
}

// Cases run one after another in one test; SCOPED_TRACE names the failing case, and only a spawn
// failure ends the loop.
TEST(CliTest, ArgumentVectors) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so config.ini from one case is never seen by the next.
    testsupport::TempDir dir;
    for (const auto& [name, content] : c.files) dir.WriteFile(name, content);
    std::vector<std::string> argv = {c.argv0};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The working directory is the case's directory, so a default or relative config file name
    // resolves inside it.
    auto [child, err] = testsupport::Child::Spawn({.path = kBridge, .argv = argv, .workDir = dir.Path()});
    ASSERT_FALSE(err) << err.Text();
    // The exit status is checked even if waiting failed, so a timeout shows up as two failures for
    // the same case.
    auto [status, waitErr] = child->Wait(kExitBound);
    EXPECT_FALSE(waitErr) << waitErr.Text();
    EXPECT_EQ(status, Exited(c.wantStatus));
    EXPECT_EQ(child->Stdout(), c.wantStdout);
    // Log lines carry time prefixes that change between runs; masking them to "<log> " lets the
    // expected text match byte for byte.
    EXPECT_EQ(testsupport::MaskLogPrefixes(child->Stderr()), c.wantStderr);
  }
}

}  // namespace
