// The device simulator, run as a real process: its answers over its
// pseudo-terminal, echo mode, pacing, the link it keeps and its exit.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_signals.h"
#include "support/device.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kSim[] = AMBE_SIM_PATH;

// A running simulator and the test's own open end of its device.
class SimTest : public TempDirTest {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), "ambe-sim");
    auto [c, err] = Child::Spawn({.path = kSim, .argv = args});
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(c);
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s)) << sim->Stderr();
    std::string out = sim->Stdout();
    path = out.substr(0, out.find('\n'));
    auto [fd, oerr] = OpenRaw(path);
    ASSERT_FALSE(oerr) << oerr.Text();
    dev = std::move(fd);
  }

  Bytes Exchange(const Bytes& request) {
    EXPECT_FALSE(WriteBytes(dev.Get(), request));
    auto [reply, err] = ReadPacket(dev.Get(), 10s);
    EXPECT_FALSE(err) << err.Text();
    return reply;
  }

  // ExpectCleanStop stops the simulator as a user would, and wants it to
  // end on its own with status 0.
  void ExpectCleanStop() {
    ASSERT_FALSE(sim->Signal(SIGTERM));
    EXPECT_EQ(sim->Wait(20s).value, Exited(0));
  }

  std::unique_ptr<Child> sim;
  std::string path;
  base::UniqueFd dev;
};

Bytes Speech() {
  Bytes p{0x00, 160};
  p.resize(2 + 320, 0x11);
  return Packet(0x02, p);
}

// A speech frame whose sample bytes count up from 0, so that a byte taken
// from the wrong place shows.
Bytes CountingSpeech() {
  Bytes p{0x00, 160};
  for (int i = 0; i < 320; i++) p.push_back(static_cast<uint8_t>(i));
  return Packet(0x02, p);
}

// Concat joins byte strings.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST_F(SimTest, AnswersTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(Start({"--bits", "49"}));
  // Field id, text and its NUL, each as one literal of known length.
  const std::string product("\x30" "AMBESIM-1\0", 11);
  const std::string version("\x31" "ambe-sim 1.0.2\0", 16);
  struct Case {
    const char* name;
    Bytes request, want;
  } cases[] = {
      {"product identification", Hex("61 00 01 00 30"), Packet(0, Bytes(product.begin(), product.end()))},
      {"version", Hex("61 00 01 00 31"), Packet(0, Bytes(version.begin(), version.end()))},
      {"reset gives ready", Hex("61 00 01 00 33"), Hex("61 00 01 00 39")},
      {"ready query", Hex("61 00 01 00 39"), Hex("61 00 01 00 39")},
      {"another field: its id and status 0", Hex("61 00 02 00 41 05"), Hex("61 00 02 00 41 00")},
      {"junk before a packet is dropped", Hex("00 ff 13 61 00 01 00 39"), Hex("61 00 01 00 39")},
      // A length over 1020 bytes makes the start byte noise, as the bridge
      // takes it: the packet right behind it is answered at once.
      {"a stray start byte with an impossible length is dropped", Hex("61 04 00 61 00 01 00 39"),
       Hex("61 00 01 00 39")},
      {"a start byte right behind such a length counts", Hex("61 ff 61 00 01 00 39"), Hex("61 00 01 00 39")},
      // 49 bits are 7 bytes: the first 6 sample bytes, then the sum of all
      // 320 sample bytes modulo 256.
      {"speech gives 49 bits of channel data", Speech(), Hex("61 00 09 01 01 31 11 11 11 11 11 11 40")},
      {"channel data from the first samples", CountingSpeech(), Hex("61 00 09 01 01 31 00 01 02 03 04 05 60")},
      {"a frame without samples sums to 0", Hex("61 00 02 02 00 a0"), Hex("61 00 09 01 01 31 00 00 00 00 00 00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.request), c.want);
  }

  // A channel frame gives 160 samples (two field bytes and 320 sample
  // bytes) that begin with its data bytes; the quiet tone follows: +64 for
  // 8 samples, -64 for 8, and so on.
  Bytes speech = Exchange(Hex("61 00 0b 01 01 48 01 02 03 04 05 06 07 08 09"));
  ASSERT_EQ(speech.size(), 326u);
  EXPECT_EQ(Bytes(speech.begin(), speech.begin() + 24),
            Hex("61 01 42 02 00 a0  01 02 03 04 05 06 07 08 09  40 00 40 00 40 00 40  ff c0"));
  EXPECT_EQ(Bytes(speech.end() - 4, speech.end()), Hex("ff c0 ff c0"));
  // Data longer than a frame of samples fills it; the rest is not used.
  Bytes longData(330);
  for (size_t i = 0; i < longData.size(); i++) longData[i] = static_cast<uint8_t>(0x80 + i);
  speech = Exchange(Packet(0x01, Concat({Hex("01 48"), longData})));
  EXPECT_EQ(speech, Concat({Hex("61 01 42 02 00 a0"), Bytes(longData.begin(), longData.begin() + 320)}));
}

// The gain (field 0x40) shows in the last byte of every speech and channel
// answer; a reset and an unplug put it back to 0.
TEST_F(SimTest, TheGainShowsInEveryAnswerUntilAResetOrAnUnplug) {
  const std::string link = dir.Join("ambe0");
  ASSERT_NO_FATAL_FAILURE(Start({"--link", link}));
  const Bytes speech = CountingSpeech(), channel = Hex("61 00 0b 01 01 48 01 02 03 04 05 06 07 08 09");
  const Bytes speechAnswer = Exchange(speech), channelAnswer = Exchange(channel);
  ASSERT_EQ(speechAnswer.back(), 0x60);  // the sum of 0..319 modulo 256
  ASSERT_EQ(channelAnswer.back(), 0xc0);  // the quiet tone's last byte
  // WithGain is an answer at gain 0 as made at gain g.
  auto withGain = [](Bytes answer, uint8_t g) {
    answer.back() = static_cast<uint8_t>(answer.back() + g);
    return answer;
  };
  struct Step {
    const char* name;
    Bytes request, reply;
    uint8_t gain;  // in force afterwards
  } steps[] = {
      {"set to 7", Hex("61 00 02 00 40 07"), Hex("61 00 02 00 40 00"), 7},
      {"without its byte: refused, nothing changes", Hex("61 00 01 00 40"), Hex("61 00 02 00 40 01"), 7},
      {"another field leaves it", Hex("61 00 02 00 41 03"), Hex("61 00 02 00 41 00"), 7},
      {"wraps around", Hex("61 00 02 00 40 ff"), Hex("61 00 02 00 40 00"), 0xff},
      {"a reset puts it back", Hex("61 00 01 00 33"), Hex("61 00 01 00 39"), 0},
      {"set again", Hex("61 00 02 00 40 20"), Hex("61 00 02 00 40 00"), 0x20},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(Exchange(st.request), st.reply);
    EXPECT_EQ(Exchange(speech), withGain(speechAnswer, st.gain));
    EXPECT_EQ(Exchange(channel), withGain(channelAnswer, st.gain));
  }
  // Unplugged and plugged in again: the device starts afresh.
  ASSERT_FALSE(sim->Signal(SIGUSR1));
  ASSERT_TRUE(WaitUntil([&] { return access(link.c_str(), F_OK) != 0; }));
  dev.Reset();
  ASSERT_FALSE(sim->Signal(SIGUSR2));
  ASSERT_TRUE(WaitUntil([&] { return access(link.c_str(), F_OK) == 0; }));
  auto [again, err] = OpenRaw(link);
  ASSERT_FALSE(err) << err.Text();
  dev = std::move(again);
  EXPECT_EQ(Exchange(speech), speechAnswer);
  EXPECT_EQ(Exchange(channel), channelAnswer);
}

TEST_F(SimTest, EchoSendsEveryPacketBackWhole) {
  ASSERT_NO_FATAL_FAILURE(Start({"--echo"}));
  EXPECT_EQ(Exchange(Hex("61 00 00 07")), Hex("61 00 00 07"));
  EXPECT_EQ(Exchange(Speech()), Speech());
  // A packet in pieces, with junk ahead of it, comes back once and whole.
  ASSERT_FALSE(WriteBytes(dev.Get(), Hex("aa bb 61 00 03")));
  ASSERT_FALSE(WriteBytes(dev.Get(), Hex("05 01 02 03")));
  auto [reply, err] = ReadPacket(dev.Get(), 10s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, Hex("61 00 03 05 01 02 03"));
  EXPECT_TRUE(ReadAvailable(dev.Get(), 100ms, 1s).empty());
}

TEST_F(SimTest, PacesOutputToTheLineRate) {
  constexpr long kBaud = 115200;  // 11,520 bytes a second at 10 bits a byte
  constexpr int kPackets = 30;    // 9,780 bytes: about 0.85 s on such a line
  ASSERT_NO_FATAL_FAILURE(Start({"--echo", "--baud", std::to_string(kBaud)}));
  Bytes burst;
  for (int i = 0; i < kPackets; i++) {
    Bytes s = Speech();
    burst.insert(burst.end(), s.begin(), s.end());
  }
  // The rate counts from the write, before which the simulator cannot have
  // started: it is never above the line's, on any machine. A busy machine
  // can only make it slower, so that side gets a few tries.
  double best = 0;
  for (int attempt = 0; attempt < 3 && best < kBaud * 0.90; attempt++) {
    auto t0 = Clock::now();
    ASSERT_FALSE(WriteBytes(dev.Get(), burst));
    auto [echo, err] = ReadExactly(dev.Get(), burst.size(), 30s);
    ASSERT_FALSE(err) << err.Text();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double rate = static_cast<double>(burst.size()) * 10 / seconds;
    EXPECT_LE(rate, kBaud * 1.10) << "bits per second over " << seconds << " s";
    best = std::max(best, rate);
  }
  EXPECT_GE(best, kBaud * 0.90) << "bits per second, the best of three";
}

// A round trip through a paced simulator takes at least the time that a
// real line needs for the request and the answer together, however short
// either is: the clock starts before the request is written, so on any
// machine the answer can only come later, never sooner.
TEST_F(SimTest, NoAnswerArrivesBeforeTheLineCouldCarryRequestAndAnswer) {
  constexpr long kBaud = 9600;  // 960 bytes a second
  ASSERT_NO_FATAL_FAILURE(Start({"--baud", std::to_string(kBaud)}));
  struct Case {
    std::string name;
    Bytes request;
    size_t answerSize;
  } cases[] = {
      {"product id", Hex("61 00 01 00 30"), 4 + 11},
      {"version", Hex("61 00 01 00 31"), 4 + 16},
      {"speech", Speech(), 4 + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = std::chrono::microseconds((c.request.size() + c.answerSize) * 10 * 1000000 / kBaud);
    const auto t0 = Clock::now();
    ASSERT_FALSE(WriteBytes(dev.Get(), c.request));
    auto [reply, err] = ReadPacket(dev.Get(), 10s);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.size(), c.answerSize);
    EXPECT_GE(took, wire) << "the answer beat the line";
  }
}

TEST_F(SimTest, KeepsItsLinkAndTheLineAcrossReopensAndEndsOnSignals) {
  const std::string link = dir.Join("ambe0");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_NO_FATAL_FAILURE(Start({"--link", link}));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), path);
    // The bridge closes and reopens the line; the device stays.
    dev.Reset();
    auto [again, err] = OpenRaw(link);
    ASSERT_FALSE(err) << err.Text();
    dev = std::move(again);
    EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39"));
    ASSERT_FALSE(sim->Signal(sig));
    auto [status, werr] = sim->Wait(20s);
    ASSERT_FALSE(werr) << werr.Text();
    EXPECT_EQ(status, Exited(0));
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with the simulator";
    dev.Reset();
  }
}

// SIGUSR1 pulls the device out: the line hangs up and the link goes.
// SIGUSR2 plugs it in again: a new terminal, its path printed, the link
// pointing at it, and a device that answers afresh.
TEST_F(SimTest, UnplugsAndPlugsInAgainOnSignals) {
  const std::string link = dir.Join("ambe0");
  ASSERT_NO_FATAL_FAILURE(Start({"--link", link}));
  ASSERT_FALSE(WriteBytes(dev.Get(), Hex("61 00 05")));  // a packet begun before the unplug
  ASSERT_FALSE(sim->Signal(SIGUSR1));
  auto [rest, err] = ReadExactly(dev.Get(), 1, 10s);
  EXPECT_TRUE(err) << "the line is still up";
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlives the device";
  ASSERT_FALSE(sim->Signal(SIGUSR1)) << "a second unplug changes nothing";
  dev.Reset();

  ASSERT_FALSE(sim->Signal(SIGUSR2));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string lines = sim->Stdout();
    return std::count(lines.begin(), lines.end(), '\n') == 2;
  }));
  const std::string out = sim->Stdout();
  const std::string newPath = out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 2);
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), newPath);
  auto [again, oerr] = OpenRaw(link);
  ASSERT_FALSE(oerr) << oerr.Text();
  dev = std::move(again);
  EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39"));
  ExpectCleanStop();
  EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// A pulled adapter stops in the middle of what it sends: an unplug during
// a paced answer cuts it short, and the line hangs up.
TEST_F(SimTest, AnUnplugCutsAPacedAnswerShort) {
  // 100 bytes a second: the 326-byte answer would take over 3 s, and its
  // first 16-byte chunk 160 ms.
  ASSERT_NO_FATAL_FAILURE(Start({"--baud", "1000"}));
  ASSERT_FALSE(WriteBytes(dev.Get(), Hex("61 00 0b 01 01 48 01 02 03 04 05 06 07 08 09")));
  auto [head, err] = ReadExactly(dev.Get(), 6, 10s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(head, Hex("61 01 42 02 00 a0"));
  ASSERT_FALSE(sim->Signal(SIGUSR1));
  // Up to the hang-up, which the line shows as its end.
  const Bytes rest = ReadAvailable(dev.Get(), 5s, 10s);
  EXPECT_LT(head.size() + rest.size(), 326u / 2) << "the answer went on after the unplug";
  auto [after, rerr] = ReadExactly(dev.Get(), 1, 1s);
  EXPECT_TRUE(rerr && rerr.Text().find("timed out") == std::string::npos)
      << (rerr ? rerr.Text() : "more came") << "; want the hang-up";
  ExpectCleanStop();
}

// Silent mode: after its allowance of answers, or on SIGURG, the device
// answers nothing until its cure; the cure itself is answered, and the
// device answers as before from then on.
TEST_F(SimTest, FallsSilentAndTheResetPacketCuresIt) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool bySignal;
    Bytes cure, cureAnswer;
  } cases[] = {
      {"after two answers, the default reset packet", {"--silent-after", "2"}, false, Hex("61 00 01 00 33"),
       Hex("61 00 01 00 39")},
      {"on SIGURG, a reset packet of its own",
       {"--silent-until", "reset-packet", "--reset-packet", "6100 0200 4005"},
       true,
       Hex("61 00 02 00 40 05"),
       Hex("61 00 02 00 40 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.args));
    EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39"));
    EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39"));
    if (c.bySignal) {
      ASSERT_FALSE(sim->Signal(SIGURG));
    } else {
      ASSERT_FALSE(WriteBytes(dev.Get(), Hex("61 00 01 00 39")));  // beyond the allowance
    }
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "ambe-sim: silent\n", 10s));
    ASSERT_FALSE(WriteBytes(dev.Get(), Hex("61 00 01 00 30 61 00 01 00 34")));
    EXPECT_TRUE(ReadAvailable(dev.Get(), 300ms, 2s).empty()) << "a silent device answers nothing";
    // The cure in two pieces, behind other bytes.
    const Bytes half(c.cure.begin(), c.cure.begin() + 3), rest(c.cure.begin() + 3, c.cure.end());
    ASSERT_FALSE(WriteBytes(dev.Get(), Bytes{0x00, 0x61}));
    ASSERT_FALSE(WriteBytes(dev.Get(), half));
    EXPECT_EQ(Exchange(rest), c.cureAnswer);
    EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39")) << "answering again";
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "answering again after the reset packet\n", 10s));
    EXPECT_EQ(sim->Stderr(), "ambe-sim: silent\nambe-sim: answering again after the reset packet\n");
    ExpectCleanStop();
  }
}

// In reopen mode, and after SIGRTMIN whatever the mode, only the next open
// of the terminal cures it, as the bridge's open does: it discards the
// terminal's stale input.
TEST_F(SimTest, InReopenModeTheNextOpenCuresIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool bySignal;
  } cases[] = {
      {"reopen mode, after one answer", {"--silent-after", "1", "--silent-until", "reopen"}, false},
      {"SIGRTMIN in reset-packet mode", {"--silent-until", "reset-packet"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.args));
    EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39"));
    if (c.bySignal) {
      ASSERT_FALSE(sim->Signal(sim::SilenceUntilReopenSignal()));
      ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "ambe-sim: silent\n", 10s));
    }
    // Beyond the allowance, and the default reset packet.
    ASSERT_FALSE(WriteBytes(dev.Get(), Hex("61 00 01 00 39 61 00 01 00 33")));
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "ambe-sim: silent\n", 10s));
    EXPECT_TRUE(ReadAvailable(dev.Get(), 300ms, 2s).empty()) << "the reset packet does not cure it";
    dev.Reset();
    auto [again, err] = OpenRaw(path);
    ASSERT_FALSE(err) << err.Text();
    dev = std::move(again);
    ASSERT_EQ(tcflush(dev.Get(), TCIFLUSH), 0);
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "answering again after a reopen\n", 10s));
    EXPECT_EQ(Exchange(Hex("61 00 01 00 39")), Hex("61 00 01 00 39"));
    EXPECT_EQ(Exchange(Hex("61 00 01 00 31")).size(), 4u + 16u) << "the version, as from a fresh device";
    ExpectCleanStop();
  }
}

// SIGRTMIN+1: the device resets by itself. The gain is back at 0 in the
// next answer, and nothing else comes on the line to show it.
TEST_F(SimTest, ForgetsItsGainOnSignalAndSaysNothingOnTheLine) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const Bytes speech = CountingSpeech();
  const Bytes plain = Exchange(speech);
  EXPECT_EQ(Exchange(Hex("61 00 02 00 40 07")), Hex("61 00 02 00 40 00"));
  Bytes told = plain;
  told.back() = static_cast<uint8_t>(told.back() + 7);
  EXPECT_EQ(Exchange(speech), told);
  ASSERT_FALSE(sim->Signal(sim::ForgetSignal()));
  ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "ambe-sim: settings forgotten\n", 10s));
  EXPECT_TRUE(ReadAvailable(dev.Get(), 200ms, 1s).empty()) << "the reset shows on the line";
  EXPECT_EQ(Exchange(speech), plain);
  ExpectCleanStop();
}

// SIGRTMIN+2 starts noise before the answers and stops it. Every start byte
// in the noise is followed by another or by a length over the limit, so a
// parser that drops such start bytes keeps every answer; the counts on
// standard error are those of the noise that came.
TEST_F(SimTest, NoiseComesBeforeAnswersAndEveryStartByteInItIsRejectable) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const Bytes request = CountingSpeech();
  const Bytes answer = Exchange(request);
  ASSERT_FALSE(sim->Signal(sim::NoiseSignal()));
  ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, "ambe-sim: noise starts\n", 10s));
  size_t noiseBytes = 0, startBytes = 0, bursts = 0;
  for (int i = 0; i < 60; i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(WriteBytes(dev.Get(), request));
    Bytes got;
    while (got.size() < answer.size() || !std::equal(answer.begin(), answer.end(), got.end() - answer.size())) {
      auto [b, err] = ReadExactly(dev.Get(), 1, 10s);
      ASSERT_FALSE(err) << err.Text() << " after " << got.size() << " bytes";
      got.push_back(b[0]);
      ASSERT_LT(got.size(), answer.size() + 64) << "no answer behind the noise";
    }
    const Bytes noise(got.begin(), got.end() - answer.size());
    for (size_t at = 0; at < noise.size(); at++) {
      if (noise[at] != 0x61) continue;
      startBytes++;
      const uint8_t next = at + 1 < noise.size() ? noise[at + 1] : answer[0];
      EXPECT_TRUE(next == 0x61 || next >= 0x04) << "a start byte with a length a parser would wait for, at " << at;
    }
    noiseBytes += noise.size();
    bursts += noise.empty() ? 0 : 1;
  }
  EXPECT_GT(bursts, 10u);
  EXPECT_LT(bursts, 60u) << "noise before every answer";
  ASSERT_FALSE(sim->Signal(sim::NoiseSignal()));
  const std::string ends = "ambe-sim: noise ends: " + std::to_string(noiseBytes) + " bytes, " +
                           std::to_string(startBytes) + " of them 0x61\n";
  ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, ends, 10s)) << sim->Stderr();
  EXPECT_EQ(Exchange(request), answer) << "quiet again";
  EXPECT_TRUE(ReadAvailable(dev.Get(), 200ms, 1s).empty());
  ExpectCleanStop();
}

}  // namespace
}  // namespace testsupport
