/*
 * Tests the parser end to end. Each case builds a fresh set with the program's three options and
 * parses one argument vector. It then checks the outcome, the bound variables, the leftover
 * arguments and every write the set made, one element per write(2). Other tests cover the accepted
 * boolean spellings, the option list's layout and order, number ranges, definition errors, the
 * usage written when no usage function is installed, and state kept across repeated Parse calls.
 */
#include "base/flag.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/log.h"
#include "support/usage.h"

namespace base {
namespace {

// Each case that ends in Help or Error expects this text as its last write, the one made by
// ProgramFlags' usage function.
const std::string kUsage = testsupport::ExpectedUsage("prog");

// Captures what a FlagSet writes, one element per write(2): a packet socket
// keeps the boundaries, so a line written in pieces shows as pieces.
class WriteCapture {
 public:
  WriteCapture() {
    int sv[2];
    // Non-blocking, so once every queued packet has been read, recv fails and Writes stops instead
    // of waiting.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0) {
      reader = UniqueFd(sv[0]);
      writer = UniqueFd(sv[1]);
    }
  }
  int Fd() const { return writer.Get(); }
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    // recv truncates a packet longer than 64 KiB, so each expected write must stay under that
    // size.
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = recv(reader.Get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN once the queue is empty, or any other failure, ends the capture.
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }

 private:
  UniqueFd reader, writer;
};

// The options of the program, defined on a fresh set for every case.
struct ProgramFlags {
  ProgramFlags(int out) {
    EXPECT_FALSE(flags.StringVar(&configFile, "c", "config.ini", "Path to configuration file"));
    EXPECT_FALSE(flags.BoolVar(&showVersion, "v", false, "Show version information"));
    EXPECT_FALSE(flags.BoolVar(&showHelp, "h", false, "Show help information"));
    flags.SetOutput(out);
    // The lambda captures this, so a ProgramFlags must stay where it was built. The usage text
    // goes out as one write to the set's own output.
    flags.SetUsage([this] {
      usageCalls++;
      WriteAll(flags.Output(), "Usage: prog [options]\n\nOptions:\n" + flags.Defaults());
    });
  }
  FlagSet flags;
  std::string configFile;
  bool showVersion = false, showHelp = false;
  int usageCalls = 0;
};

TEST(FlagTest, ParseArgumentVectors) {
  using O = ParseOutcome;
  const std::string usage = kUsage;
  // An Error case expects exactly two writes: the error line with its newline, then the usage
  // text.
  auto fail = [&](std::string line) { return std::vector<std::string>{line + "\n", usage}; };
  // Notable cases: "-v" before a bad option stays set, while "-h" after it is never read. "-c -v"
  // and "-c --" take the next argument as the value whatever it looks like. "-v false" leaves
  // "false" as an operand. "-help=no" still means help. A lone "-" or empty text stops parsing
  // without being consumed. Only the first "--" is consumed.
  struct Case {
    std::vector<std::string> args;
    O want;
    std::string configFile;
    bool version, help;
    std::vector<std::string> rest, writes;
  } cases[] = {
      {{}, O::Ok, "config.ini", false, false, {}, {}},
      {{"-x"}, O::Error, "config.ini", false, false, {}, fail("flag provided but not defined: -x")},
      {{"--x=1"}, O::Error, "config.ini", false, false, {}, fail("flag provided but not defined: -x")},
      {{"-v", "-x=1=2", "-h"}, O::Error, "config.ini", true, false, {},
       fail("flag provided but not defined: -x")},
      {{"-c"}, O::Error, "config.ini", false, false, {}, fail("flag needs an argument: -c")},
      {{"-c", "-v"}, O::Ok, "-v", false, false, {}, {}},
      {{"-c", "--"}, O::Ok, "--", false, false, {}, {}},
      {{"-v=maybe"}, O::Error, "config.ini", false, false, {},
       fail("invalid boolean value \"maybe\" for -v: parse error")},
      {{"-h="}, O::Error, "config.ini", false, false, {},
       fail("invalid boolean value \"\" for -h: parse error")},
      {{"-v=\x01\"x"}, O::Error, "config.ini", false, false, {},
       fail("invalid boolean value \"\\x01\\\"x\" for -v: parse error")},
      {{"-v=false"}, O::Ok, "config.ini", false, false, {}, {}},
      {{"-v", "-v=0"}, O::Ok, "config.ini", false, false, {}, {}},
      {{"--v=True", "--h"}, O::Ok, "config.ini", true, true, {}, {}},
      {{"-v", "false"}, O::Ok, "config.ini", true, false, {"false"}, {}},
      {{"---v"}, O::Error, "config.ini", false, false, {}, fail("bad flag syntax: ---v")},
      {{"-=v"}, O::Error, "config.ini", false, false, {}, fail("bad flag syntax: -=v")},
      {{"--="}, O::Error, "config.ini", false, false, {}, fail("bad flag syntax: --=")},
      {{"-help", "-x"}, O::Help, "config.ini", false, false, {}, {usage}},
      {{"--help"}, O::Help, "config.ini", false, false, {}, {usage}},
      {{"-v", "-help=no", "-c"}, O::Help, "config.ini", true, false, {}, {usage}},
      {{"--", "-v"}, O::Ok, "config.ini", false, false, {"-v"}, {}},
      {{"-", "-v"}, O::Ok, "config.ini", false, false, {"-", "-v"}, {}},
      {{"run", "-v"}, O::Ok, "config.ini", false, false, {"run", "-v"}, {}},
      {{"", "-v"}, O::Ok, "config.ini", false, false, {"", "-v"}, {}},
      {{"-c", "a.ini", "-c", "b.ini"}, O::Ok, "b.ini", false, false, {}, {}},
      {{"-c="}, O::Ok, "", false, false, {}, {}},
      {{"--c=a=b"}, O::Ok, "a=b", false, false, {}, {}},
      {{"-c", "x y", "-h", "--", "--"}, O::Ok, "x y", false, true, {"--"}, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Quoting each argument makes empty and control-byte arguments visible in a failure's trace.
    for (const auto& a : c.args) trace += Quote(a) + " ";
    SCOPED_TRACE(trace);
    WriteCapture out;
    ProgramFlags p(out.Fd());
    EXPECT_EQ(p.flags.Parse(c.args), c.want);
    EXPECT_EQ(p.configFile, c.configFile);
    EXPECT_EQ(p.showVersion, c.version);
    EXPECT_EQ(p.showHelp, c.help);
    if (c.want == O::Ok) {
      EXPECT_EQ(p.flags.Args(), c.rest);
    }
    EXPECT_EQ(out.Writes(), c.writes);
    // Usage runs exactly once for Help and for Error, through fail or through the help branch, and
    // never on Ok.
    EXPECT_EQ(p.usageCalls, c.want == O::Ok ? 0 : 1);
  }
}

TEST(FlagTest, BooleanTexts) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    auto [v, err] = ParseBool(t);
    EXPECT_FALSE(err);
    EXPECT_TRUE(v);
  }
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(t);
    auto [v, err] = ParseBool(t);
    EXPECT_FALSE(err);
    EXPECT_FALSE(v);
  }
  // Case variants, surrounding spaces, leading zeros and the empty text are all refused, because
  // matching is exact.
  for (std::string t : {"", "yes", "tRUE", "01", " true", "true ", "fALSE"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseBool(t).err.Text(), "parse error");
  }
}

TEST(FlagTest, OptionList) {
  FlagSet flags;
  std::string text, empty, wide;
  bool on = false, off = true;
  ASSERT_FALSE(flags.StringVar(&text, "name", "a \"b\"\n", "Two\nlines"));
  ASSERT_FALSE(flags.StringVar(&empty, "e", "", "Empty default"));
  // on defaults to true, so its entry is the only boolean one that shows a default.
  ASSERT_FALSE(flags.BoolVar(&on, "on", true, "On by default"));
  ASSERT_FALSE(flags.BoolVar(&off, "B", false, "Off by default"));
  // The two-byte name makes its entry five bytes, so even without a type word its help moves to
  // its own line.
  ASSERT_FALSE(flags.BoolVar(&off, "\xc3\xa9", false, "Two bytes"));
  // zero starts at 1 to show that IntVar writes the default into the variable when the option is
  // defined.
  int64_t count = 0, zero = 1;
  ASSERT_FALSE(flags.IntVar(&count, "count", 16, 1, 64, "In flight"));
  ASSERT_FALSE(flags.IntVar(&zero, "z", 0, 0, 9, "Zero by default"));
  EXPECT_EQ(text, "a \"b\"\n");
  EXPECT_EQ(count, 16);
  EXPECT_EQ(zero, 0);
  EXPECT_TRUE(on);
  EXPECT_FALSE(off);
  // Byte order: upper case before lower case, UTF-8 last.
  EXPECT_EQ(flags.Defaults(),
            "  -B\tOff by default\n"
            "  -count int\n    \tIn flight (default 16)\n"
            "  -e string\n    \tEmpty default\n"
            "  -name string\n    \tTwo\n    \tlines (default \"a \\\"b\\\"\\n\")\n"
            "  -on\n    \tOn by default (default true)\n"
            "  -z int\n    \tZero by default\n"
            "  -\xc3\xa9\n    \tTwo bytes\n");
}

TEST(FlagTest, NumberOptions) {
  // n is bound to [-5, 100000] with default 1000. A value taken from the next argument may start
  // with "-", a refused value leaves n at 1000, and the expected error text repeats the range.
  struct Case {
    std::vector<std::string> args;
    ParseOutcome want;
    int64_t n;
    std::vector<std::string> writes;
  } cases[] = {
      {{}, ParseOutcome::Ok, 1000, {}},
      {{"-n", "5"}, ParseOutcome::Ok, 5, {}},
      {{"--n=-3"}, ParseOutcome::Ok, -3, {}},
      {{"-n", "+7", "-n", "8"}, ParseOutcome::Ok, 8, {}},
      {{"-n", "-5"}, ParseOutcome::Ok, -5, {}},
      {{"-n", "100000"}, ParseOutcome::Ok, 100000, {}},
      {{"-n", "100001"}, ParseOutcome::Error, 1000, {"invalid value \"100001\" for -n: not a whole number from -5 to 100000\n"}},
      {{"-n=-6"}, ParseOutcome::Error, 1000, {"invalid value \"-6\" for -n: not a whole number from -5 to 100000\n"}},
      {{"-n", " 5"}, ParseOutcome::Error, 1000, {"invalid value \" 5\" for -n: not a whole number from -5 to 100000\n"}},
      {{"-n="}, ParseOutcome::Error, 1000, {"invalid value \"\" for -n: not a whole number from -5 to 100000\n"}},
      {{"-n", "0x10"}, ParseOutcome::Error, 1000, {"invalid value \"0x10\" for -n: not a whole number from -5 to 100000\n"}},
      {{"-n"}, ParseOutcome::Error, 1000, {"flag needs an argument: -n\n"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += Quote(a) + " ";
    SCOPED_TRACE(trace);
    WriteCapture out;
    FlagSet flags;
    flags.SetOutput(out.Fd());
    // A no-op usage function keeps the capture down to the error line alone.
    flags.SetUsage([] {});
    int64_t n = 0;
    ASSERT_FALSE(flags.IntVar(&n, "n", 1000, -5, 100000, "count"));
    EXPECT_EQ(flags.Parse(c.args), c.want);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(out.Writes(), c.writes);
  }
}

TEST(FlagTest, DefineErrors) {
  FlagSet flags;
  std::string s;
  bool b = false;
  ASSERT_FALSE(flags.StringVar(&s, "c", "x", "first"));
  struct Case {
    std::string name, want;
  } cases[] = {
      {"c", "flag redefined: c"},
      {"", "flag \"\": bad flag name"},
      {"-c", "flag \"-c\": bad flag name"},
      {"a=b", "flag \"a=b\": bad flag name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused name leaves the set unchanged, as the option list below shows only the first
    // "c".
    EXPECT_EQ(flags.BoolVar(&b, c.name, false, "").Text(), c.want);
  }
  EXPECT_EQ(flags.Defaults(), "  -c string\n    \tfirst (default \"x\")\n");
}

TEST(FlagTest, DefaultUsageAndDefinedHelp) {
  WriteCapture out;
  FlagSet flags;
  flags.SetOutput(out.Fd());
  bool help = false;
  // Defining "help" turns "--help" into an ordinary boolean, so parsing goes on to "-nope". With
  // no usage function installed, the default "Options:" list follows the error line as a separate
  // write.
  ASSERT_FALSE(flags.BoolVar(&help, "help", false, "Defined here"));
  const std::vector<std::string> args = {"--help", "-nope"};
  EXPECT_EQ(flags.Parse(args), ParseOutcome::Error);
  EXPECT_TRUE(help);
  EXPECT_EQ(out.Writes(), (std::vector<std::string>{"flag provided but not defined: -nope\n",
                                                    "Options:\n  -help\n    \tDefined here\n"}));
}

TEST(FlagTest, ParseAgainKeepsValuesAndResetsArgs) {
  WriteCapture out;
  ProgramFlags p(out.Fd());
  const std::vector<std::string> first = {"-c", "a.ini", "rest"}, second = {"-v"};
  ASSERT_EQ(p.flags.Parse(first), ParseOutcome::Ok);
  EXPECT_EQ(p.flags.Args(), std::vector<std::string>{"rest"});
  // The second vector sets only -v. configFile keeps "a.ini" from the first Parse, while Args is
  // replaced, not appended to.
  ASSERT_EQ(p.flags.Parse(second), ParseOutcome::Ok);
  EXPECT_TRUE(p.flags.Args().empty());
  EXPECT_EQ(p.configFile, "a.ini");
  EXPECT_TRUE(p.showVersion);
}

// Only a "--" that Parse took as the end of the options says so; a "--"
// that is an option's value, or that follows the first operand, does not.
TEST(FlagTest, OptionsEndedOnlyAtTheDoubleHyphen) {
  struct Case {
    std::vector<std::string> args;
    bool ended;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--", "-v", "x"}, true, {"-v", "x"}},
      {{"-v", "--"}, true, {}},
      {{"-c", "--", "x", "-v"}, false, {"x", "-v"}},
      {{"x", "--", "-v"}, false, {"x", "--", "-v"}},
      {{"-v"}, false, {}},
  };
  WriteCapture out;
  // One set is reused for every case, so each case also checks that the next Parse resets
  // OptionsEnded.
  ProgramFlags p(out.Fd());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(p.flags.Parse(c.args), ParseOutcome::Ok);
    EXPECT_EQ(p.flags.OptionsEnded(), c.ended);
    EXPECT_EQ(p.flags.Args(), c.rest);
  }
}

}  // namespace
}  // namespace base
