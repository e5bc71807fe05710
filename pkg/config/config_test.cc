/*
 * Tests Config against real files written to a temporary directory. Each case writes the content,
 * reads it with ReadFile, compares the exact error text, and then checks look-ups through
 * CheckLookups. Other tests probe the line-length limit at its boundary, endless input from
 * /dev/zero and a pipe, open and read failures, descriptor leaks, several files loaded into one
 * Config, and integer conversion with its wrapped errors.
 */
#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/format.h"
#include "support/tempdir.h"

namespace config {
namespace {

using ConfigTest = testsupport::TempDirTest;

// A look-up and what it must give: the value (for GetInt, as decimal text)
// and the exact error. A failed look-up gives the empty text or 0.
struct Lookup {
  std::string section, key;
  // asInt selects GetInt instead of GetString. The integer is compared as decimal text, so both
  // kinds share the want field.
  bool asInt;
  std::string want, wantErr;
};

void CheckLookups(const Config& cfg, const std::vector<Lookup>& lookups) {
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.section + "." + l.key);
    std::string got;
    base::Error err;
    if (l.asInt) {
      auto [n, e] = cfg.GetInt(l.section, l.key);
      got = std::to_string(n);
      err = e;
    } else {
      auto [s, e] = cfg.GetString(l.section, l.key);
      got = s;
      err = e;
    }
    EXPECT_EQ(err.Text(), l.wantErr);
    EXPECT_EQ(got, l.want);
  }
}

Lookup Str(std::string s, std::string k, std::string want, std::string wantErr = "") {
  return {std::move(s), std::move(k), false, std::move(want), std::move(wantErr)};
}
Lookup Int(std::string s, std::string k, std::string want, std::string wantErr = "") {
  // An empty want means a failed integer look-up, and GetInt's 0 prints as "0".
  if (want.empty()) want = "0";
  return {std::move(s), std::move(k), true, std::move(want), std::move(wantErr)};
}

// Each case uses a fresh Config, so look-ups see only that file. A case that fails still checks
// what was stored before the failing line, as in "empty section name".
TEST_F(ConfigTest, Files) {
  const std::string noAmbe = "section 'AMBE' not found";
  struct Case {
    std::string name, content, wantErr;
    std::vector<Lookup> lookups;
  } cases[] = {
      {"empty", "", "", {Str("AMBE", "serialPort", "", noAmbe)}},
      {"comments and blanks", "; a\n# b\n\n \t \n", "", {Str("AMBE", "serialPort", "", noAmbe)}},
      {"program settings",
       "[AMBE]\nserialPort = /dev/ttyUSB0\nserialSpeed = 460800\n\n[NETWORK]\nport = 2460\n",
       "",
       {Str("AMBE", "serialPort", "/dev/ttyUSB0"), Int("AMBE", "serialSpeed", "460800"),
        Str("NETWORK", "port", "2460"),
        Str("NETWORK", "serialPort", "", "key 'serialPort' not found in section 'NETWORK'")}},
      {"CRLF", "[AMBE]\r\nserialPort = /dev/ttyS0\r\nserialSpeed=9600\r\n", "",
       {Str("AMBE", "serialPort", "/dev/ttyS0"), Int("AMBE", "serialSpeed", "9600")}},
      {"CR only is one line", "[AMBE]\rserialPort = x\r", "key-value pair found outside of a section: [AMBE]\rserialPort = x", {}},
      {"CR only comment", "; note\r[AMBE]\rk = v\r", "", {Str("AMBE", "k", "", noAmbe)}},
      {"byte-order mark", "\xef\xbb\xbf[AMBE]\nserialPort = x\n",
       "key-value pair found outside of a section: serialPort = x", {}},
      {"no-break space after value", "[AMBE]\nserialPort = /dev/ttyS0\xc2\xa0\n", "",
       {Str("AMBE", "serialPort", "/dev/ttyS0")}},
      {"invalid byte is not trimmed", "[AMBE]\nk = v\xa0\n", "", {Str("AMBE", "k", "v\xa0")}},
      {"blanks inside brackets", "[ AMBE ]\nk=v\n", "",
       {Str("AMBE", "k", "", noAmbe), Str(" AMBE ", "k", "v")}},
      {"blanks after header, last line without LF", "  [AMBE] \t\nk=v", "", {Str("AMBE", "k", "v")}},
      {"names are case-sensitive", "[ambe]\nKey=v\n", "",
       {Str("AMBE", "Key", "", noAmbe), Str("ambe", "key", "", "key 'key' not found in section 'ambe'")}},
      {"header with =", "[a=b]\nk=v\n", "", {Str("a=b", "k", "v")}},
      {"empty section name", "[A]\nx=1\n[]\na=1\n", "key-value pair found outside of a section: a=1",
       {Str("", "a", "", "key 'a' not found in section ''"), Str("A", "x", "1")}},
      {"outside of a section, trimmed", "title\n  x = 1 \t\n[A]\n",
       "key-value pair found outside of a section: x = 1", {Str("A", "x", "", "section 'A' not found")}},
      {"reopened sections merge", "[A]\na=1\n[B]\n[A]\nb=2\n", "",
       {Str("A", "a", "1"), Str("A", "b", "2"), Str("B", "a", "", "key 'a' not found in section 'B'")}},
      {"last duplicate wins", "[A]\na=1\na = 2\n", "", {Str("A", "a", "2")}},
      {"first = splits", "[A]\nkey = a = b\n=x\nkey2=\n", "",
       {Str("A", "key", "a = b"), Str("A", "", "x"), Str("A", "key2", ""),
        Int("A", "key2", "",
            "value '' for 'A.key2' is not a valid integer: integer conversion: parsing \"\": invalid syntax")}},
      {"no inline comments", "[AMBE]\nserialSpeed = 42 ; fast\n", "",
       {Str("AMBE", "serialSpeed", "42 ; fast"),
        Int("AMBE", "serialSpeed", "",
            "value '42 ; fast' for 'AMBE.serialSpeed' is not a valid integer: integer conversion: "
            "parsing \"42 ; fast\": invalid syntax")}},
      {"lines without = are skipped", "[A]\njunk\n[\n]\n;a=1\n#b=2\n", "",
       {Str("A", ";a", "", "key ';a' not found in section 'A'")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile("case.ini", c.content);
    Config cfg = New();
    EXPECT_EQ(cfg.ReadFile(path).Text(), c.wantErr);
    CheckLookups(cfg, c.lookups);
  }
}

// The limit is 65535 bytes before the line feed, a CR included. 65535 passes and 65536 fails,
// whether the extra byte is a 'v' or a CR, and with or without a final line feed. In failing cases
// the earlier k=1 stays, so the stored size is 1. The last case passes 70000 line feeds, more than
// one buffer, to show that the compaction in fill lets many short lines through.
TEST_F(ConfigTest, LineLengthLimit) {
  const std::string tooLong = "error reading config file: token too long";
  // line(n) is exactly n bytes, "k=" plus n-2 'v's, so its stored value has n-2 bytes; line(65535)
  // stores 65533.
  auto line = [](size_t n) { return "k=" + std::string(n - 2, 'v'); };  // n bytes in all
  struct Case {
    std::string name, content, wantErr;
    size_t wantValueSize;
  } cases[] = {
      {"65535 bytes", "[A]\n" + line(65535) + "\n[B]\n", "", 65533},
      {"65535 bytes, the last one CR", "[A]\n" + line(65534) + "\r\n", "", 65532},
      {"65535 bytes at the end", "[A]\n" + line(65535), "", 65533},
      {"65536 bytes", "[A]\nk=1\n" + line(65536) + "\n", tooLong, 1},
      {"65536 bytes with CR", "[A]\nk=1\n" + line(65535) + "\r\n", tooLong, 1},
      {"65536 bytes at the end", "[A]\nk=1\n" + line(65536), tooLong, 1},
      {"many lines longer than a buffer", "[A]\n" + std::string(70000, '\n') + line(40000) + "\n", "", 39998},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile("long.ini", c.content);
    Config cfg = New();
    EXPECT_EQ(cfg.ReadFile(path).Text(), c.wantErr);
    // Lines before a failing one stay stored.
    EXPECT_EQ(cfg.GetString("A", "k").value.size(), c.wantValueSize);
  }
}

// /dev/zero yields bytes without end and never a line feed, so ReadFile can only stop at the
// buffer limit.
TEST(ConfigReadTest, EndlessLineEndsAfterOneBuffer) {
  Config cfg = New();
  EXPECT_EQ(cfg.ReadFile("/dev/zero").Text(), "error reading config file: token too long");

  // Through a pipe the bytes that ReadFile took can be counted: it must stop
  // after one line's worth, not read the whole stream first.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  constexpr int kPipeSize = 1 << 20;
  // F_SETPIPE_SZ may grant less than asked, or fail with -1. Either way the test skips, because a
  // smaller pipe could not take the data in one write without blocking.
  if (fcntl(w.Get(), F_SETPIPE_SZ, kPipeSize) < kPipeSize) GTEST_SKIP() << "pipe cannot hold 1 MiB";
  const std::string data(kPipeSize, 'x');
  ASSERT_EQ(write(w.Get(), data.data(), data.size()), kPipeSize);
  // With the write end closed, a read past the data reports end of input rather than blocking.
  ASSERT_FALSE(w.Close());
  // Opening /proc/self/fd/N reaches the same pipe, so ReadFile consumes the bytes that r would
  // see.
  EXPECT_EQ(cfg.ReadFile("/proc/self/fd/" + std::to_string(r.Get())).Text(),
            "error reading config file: token too long");
  int left = 0;
  ASSERT_EQ(ioctl(r.Get(), FIONREAD, &left), 0);
  // A scanner that stops after one buffer of kMaxLineLength + 1 bytes leaves at least 1 MiB -
  // 65536 bytes, which FIONREAD counts.
  EXPECT_GE(left, kPipeSize - 65536);
}

// A missing path and the empty name fail in open. A directory opens read-only and fails only at
// read, so its message carries the read prefix. A name with an embedded NUL is refused before
// open, and the expected text keeps the NUL.
TEST_F(ConfigTest, OpenAndReadErrors) {
  struct Case {
    std::string file, wantErr;
  } cases[] = {
      {"no-such-dir/config.ini", "failed to open config file: open no-such-dir/config.ini: no such file or directory"},
      {"", "failed to open config file: open : no such file or directory"},
      {dir.Path(), "error reading config file: read " + dir.Path() + ": is a directory"},
      {std::string("config.ini\0x", 12), std::string("failed to open config file: open config.ini\0x: invalid argument", 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.file));
    Config cfg = New();
    EXPECT_EQ(cfg.ReadFile(c.file).Text(), c.wantErr);
  }
}

// Counts every entry of /proc/self/fd, the extras included ('.', '..', opendir's own descriptor).
// Only counts taken the same way are compared, so these extras cancel; the result is 0 when the
// directory cannot be opened.
size_t OpenFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// One input for each way out: success, a line outside a section, a line over the limit, and a read
// error on a directory.
TEST_F(ConfigTest, FileClosedOnEveryPath) {
  const std::string files[] = {
      dir.WriteFile("ok.ini", "[A]\na=1\n"),
      dir.WriteFile("outside.ini", "a=1\n"),
      dir.WriteFile("long.ini", std::string(70000, 'x')),
      dir.Path(),
  };
  const size_t before = OpenFds();
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    Config cfg = New();
    (void)cfg.ReadFile(f);
    EXPECT_EQ(OpenFds(), before);
  }
}

// The current section does not carry over between files: c.ini fails even though b.ini ended
// inside [B]. Values from earlier files remain, and later files overwrite them, as b=2 shows.
TEST_F(ConfigTest, SecondFileAddsButStartsOutsideSections) {
  Config cfg = New();
  ASSERT_FALSE(cfg.ReadFile(dir.WriteFile("a.ini", "[A]\na=1\nb=1\n")));
  ASSERT_FALSE(cfg.ReadFile(dir.WriteFile("b.ini", "[A]\nb=2\n[B]\nc=3\n")));
  EXPECT_EQ(cfg.ReadFile(dir.WriteFile("c.ini", "d=4\n")).Text(),
            "key-value pair found outside of a section: d=4");
  CheckLookups(cfg, {Str("A", "a", "1"), Str("A", "b", "2"), Str("B", "c", "3")});
}

// Each error is the ParseInt sentinel text behind a prefix and the quoted input. Leading zeros do
// not count against the range, as the zero-padded INT32_MAX shows.
TEST(ParseInt32Test, AcceptsAndRejects) {
  const std::string syntax = "invalid syntax", range = "value out of range";
  struct Case {
    std::string in;
    int32_t want;
    std::string why;  // empty: accepted
  } cases[] = {
      {"+42", 42, ""}, {"-1", -1, ""}, {"007", 7, ""}, {"0", 0, ""}, {"-0", 0, ""},
      {"2147483647", 2147483647, ""}, {"-2147483648", -2147483647 - 1, ""},
      {"00000000000000000002147483647", 2147483647, ""},
      {"2147483648", 0, range}, {"-2147483649", 0, range}, {"99999999999999999999999", 0, range},
      {"0x10", 0, syntax}, {"1_000", 0, syntax}, {"12 34", 0, syntax}, {"+", 0, syntax},
      {"-", 0, syntax}, {"", 0, syntax}, {" 1", 0, syntax}, {"1 ", 0, syntax}, {"+-1", 0, syntax},
      {"99999999999999999999x", 0, syntax}, {"\xd9\xa3", 0, syntax},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [n, err] = ParseInt32(c.in);
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(err.Text(), c.why.empty() ? "" : "integer conversion: parsing " + base::Quote(c.in) + ": " + c.why);
  }
}

// GetInt passes look-up errors through unchanged and wraps only conversion errors, adding the
// value, section and key.
TEST_F(ConfigTest, GetIntWrapsConversionErrors) {
  Config cfg = New();
  ASSERT_FALSE(cfg.ReadFile(dir.WriteFile("c.ini", "[AMBE]\nserialSpeed = fast\nbig=2147483648\n")));
  CheckLookups(cfg, {
      Int("AMBE", "serialSpeed", "",
          "value 'fast' for 'AMBE.serialSpeed' is not a valid integer: integer conversion: parsing "
          "\"fast\": invalid syntax"),
      Int("AMBE", "big", "",
          "value '2147483648' for 'AMBE.big' is not a valid integer: integer conversion: parsing "
          "\"2147483648\": value out of range"),
      Int("AMBE", "none", "", "key 'none' not found in section 'AMBE'"),
      Int("NETWORK", "port", "", "section 'NETWORK' not found"),
  });
}

}  // namespace
}  // namespace config
