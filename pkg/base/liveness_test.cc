/*
 * Drives Liveness and LivenessCheck from tables and threads: the marks made between looks decide
 * each look's verdict, several watched threads are named in order with one excused, and a
 * concurrent worker's marks are read without ever seeming to fall.
 */
#include "base/liveness.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// One thread watched over several looks: what it did between two looks,
// and whether the look finds it stuck.
TEST(LivenessCheckTest, StuckOnlyWhenWorkingWithoutAMarkForAWholeInterval) {
  enum Step { Wait, Work };
  // A fresh Liveness starts with an odd mark, so a thread that never ran counts as waiting, and
  // each Working call changes the mark, so repeated work between looks is never stuck.
  struct Case {
    std::string name;
    std::vector<std::vector<Step>> between;  // marks before each look
    std::vector<bool> stuck;                 // what each look says
  } cases[] = {
      {"never ran", {{}, {}}, {false, false}},
      {"waits for input for ever", {{Work, Wait}, {}, {}}, {false, false, false}},
      {"works and waits in turn", {{Work}, {Wait, Work}, {Wait, Work, Wait, Work}}, {false, false, false}},
      {"hangs in its work", {{Work}, {}, {}}, {false, true, true}},
      {"hangs, then moves again", {{Work}, {}, {Wait}}, {false, true, false}},
      {"works on without a wait but marks anew", {{Work}, {Work}, {Work}}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Liveness live;
    LivenessCheck check;
    check.Watch("the pump", &live);
    for (size_t i = 0; i < c.between.size(); i++) {
      for (Step s : c.between[i]) s == Wait ? live.Waiting() : live.Working();
      std::vector<std::string> stuck = check.Stuck();
      EXPECT_EQ(stuck, c.stuck[i] ? std::vector<std::string>{"the pump"} : std::vector<std::string>{})
          << "look " << i;
    }
  }
}

TEST(LivenessCheckTest, NamesEachStuckThreadAndHonoursAnExcuse) {
  Liveness pump, loop, link;
  bool deviceAway = false;
  LivenessCheck check;
  check.Watch("the UDP pump", &pump, [&] { return deviceAway; });
  check.Watch("the receive loop", &loop);
  check.Watch("the reconnector", &link);
  pump.Working();
  loop.Working();
  // Watch took the marks before these Working calls, so the first look sees both changed; the
  // second sees them even and unchanged, while link keeps its odd starting mark and counts as
  // waiting.
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{});
  EXPECT_EQ(check.Stuck(), (std::vector<std::string>{"the UDP pump", "the receive loop"}));
  deviceAway = true;
  // The excuse now holds for the pump alone, so only the receive loop is named.
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{"the receive loop"});
}

// The marks come from the watched thread while the watcher reads them.
TEST(LivenessTest, MarksFromAnotherThread) {
  Liveness live;
  std::thread worker([&] {
    for (int i = 0; i < 100000; i++) {
      live.Waiting();
      live.Working();
    }
    live.Waiting();
  });
  uint64_t last = live.Mark();
  // 100000 rounds of two marks plus the last Waiting make 200001 marks, so the final mark is twice
  // that plus one for waiting.
  while (last != 200001 * 2 + 1) {
    const uint64_t now = live.Mark();
    EXPECT_GE(now, last) << "marks only grow";
    last = now;
    if (now == 200001 * 2 + 1) break;
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(live.Mark(), uint64_t(200001 * 2 + 1));
}

}  // namespace
}  // namespace base
