#include "base/linelimit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = LineLimit::Clock;

// Step is one event at a time in milliseconds. What it does:
//   'L' a line of kind with text, the way the log takes it: due summaries
//       first, then the verdict;
//   'A' the verdict alone, without taking due summaries first;
//   'D' the summaries due at that time;
//   'F' every summary, due or not (the end of the process);
//   'T' the deadline of the earliest summary.
struct Step {
  char op;
  int ms;
  std::string kind = {};
  std::string text = {};
};

// Play plays steps on a fresh limit and returns what came out, one entry for
// each line written ("w TEXT"), each summary ("s N FIRST") and each
// deadline asked for ("t MS" or "t none").
std::vector<std::string> Play(const std::vector<Step>& steps) {
  LineLimit limit;
  std::vector<std::string> out;
  auto summaries = [&](Clock::time_point now) {
    while (auto s = limit.NextDue(now)) out.push_back("s " + std::to_string(s->held) + " " + std::string(s->first));
  };
  for (const Step& st : steps) {
    const Clock::time_point now = Clock::time_point{} + std::chrono::milliseconds(st.ms);
    switch (st.op) {
      case 'L':
      case 'A': {
        if (st.op == 'L') summaries(now);
        LineLimit::Verdict v = limit.Admit(st.kind, now);
        if (v.write) {
          EXPECT_EQ(v.keep, nullptr);
          out.push_back("w " + st.text);
        } else if (v.keep != nullptr) {
          EXPECT_TRUE(v.keep->empty()) << "a kept text from before: " << *v.keep;
          *v.keep += st.text;
        }
        break;
      }
      case 'D':
        summaries(now);
        break;
      case 'F':
        summaries(Clock::time_point::max());
        break;
      case 'T': {
        auto d = limit.Deadline();
        out.push_back(d ? "t " + std::to_string((*d - Clock::time_point{}) / 1ms) : "t none");
        break;
      }
    }
    EXPECT_EQ(limit.Holding(), limit.Deadline().has_value());
  }
  return out;
}

// Lines makes n lines of kind, every gap milliseconds from ms on, their
// texts kind followed by their number from first on.
std::vector<Step> Lines(const std::string& kind, int n, int ms, int gap, int first = 1) {
  std::vector<Step> steps;
  for (int i = 0; i < n; i++) steps.push_back({'L', ms + i * gap, kind, kind + std::to_string(first + i)});
  return steps;
}

std::vector<std::string> Written(const std::string& kind, int n, int first = 1) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("w " + kind + std::to_string(first + i));
  return out;
}

template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(LineLimitTest, Table) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"ten in a second are all written, and no summary follows",
       Join<Step>({Lines("a", 10, 0, 90), {{'D', 5000}, {'F', 5000}, {'T', 5000}}}),
       Join<std::string>({Written("a", 10), {"t none"}})},
      {"the eleventh waits for the second to end; the next line brings its summary",
       Join<Step>({Lines("a", 12, 0, 10), {{'T', 200}, {'D', 999}}, Lines("a", 1, 1000, 0, 13)}),
       Join<std::string>({Written("a", 10), {"t 1000", "s 2 a11", "w a13"}})},
      {"the summary is due exactly a second after the interval's first line",
       Join<Step>({Lines("a", 11, 300, 0), {{'D', 1299}, {'T', 1299}, {'D', 1300}, {'T', 1300}}}),
       Join<std::string>({Written("a", 10), {"t 1300", "s 1 a11", "t none"}})},
      {"an interval begins with its kind's first line, not on a clock second",
       Join<Step>({Lines("a", 10, 500, 10), Lines("a", 1, 1400, 0, 11), Lines("a", 1, 1500, 0, 12)}),
       Join<std::string>({Written("a", 10), {"s 1 a11", "w a12"}})},
      {"after a summary the kind starts afresh with ten more",
       Join<Step>({Lines("a", 11, 0, 0), {{'D', 1000}}, Lines("a", 11, 1000, 10, 12)}),
       Join<std::string>({Written("a", 10), {"s 1 a11"}, Written("a", 10, 12)})},
      {"a quiet kind's next interval starts with its next line",
       Join<Step>({Lines("a", 10, 0, 0), Lines("a", 10, 7000, 0, 11), Lines("a", 1, 7999, 0, 21),
                   Lines("a", 1, 8000, 0, 22)}),
       Join<std::string>({Written("a", 20), {"s 1 a21", "w a22"}})},
      {"each kind has a budget of its own; the line of any kind brings due summaries",
       Join<Step>({Lines("a", 11, 0, 0), Lines("b", 10, 0, 0), Lines("b", 1, 1200, 0, 11)}),
       Join<std::string>({Written("a", 10), Written("b", 10), {"s 1 a11", "w b11"}})},
      {"summaries of several kinds come in the order the kinds first appeared",
       Join<Step>({Lines("b", 12, 0, 0), Lines("a", 11, 10, 0), {{'D', 1010}}}),
       Join<std::string>({Written("b", 10), Written("a", 10), {"s 2 b11", "s 1 a11"}})},
      {"the deadline is the earliest summary's",
       Join<Step>({Lines("a", 11, 400, 0), Lines("b", 11, 100, 0), {{'T', 500}, {'D', 1100}, {'T', 1100}}}),
       Join<std::string>({Written("a", 10), Written("b", 10), {"t 1100", "s 1 b11", "t 1400"}})},
      {"the end of the process takes every summary, due or not",
       Join<Step>({Lines("a", 15, 0, 1), Lines("b", 11, 0, 1), {{'F', 20}, {'T', 20}}}),
       Join<std::string>({Written("a", 10), Written("b", 10), {"s 5 a11", "s 1 b11", "t none"}})},
      {"a line whose kind's summary still waits is held into it: no count is lost",
       Join<Step>({Lines("a", 11, 0, 0), {{'A', 1500, "a", "a12"}, {'A', 1600, "a", "a13"}, {'D', 1600}},
                   Lines("a", 1, 1700, 0, 14)}),
       Join<std::string>({Written("a", 10), {"s 3 a11", "w a14"}})},
      {"the kept text is the first held line's, even after an interval's summary",
       Join<Step>({Lines("a", 12, 0, 0), {{'D', 1000}}, Lines("a", 12, 1000, 0, 13), {{'F', 1000}}}),
       Join<std::string>({Written("a", 10), {"s 2 a11"}, Written("a", 10, 13), {"s 2 a23"}})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Play(tc.steps), tc.want);
  }
}

TEST(LineLimitTest, AnotherBudgetAndInterval) {
  LineLimit limit(2, 100ms);
  const Clock::time_point t0{};
  EXPECT_TRUE(limit.Admit("k", t0).write);
  EXPECT_TRUE(limit.Admit("k", t0 + 10ms).write);
  LineLimit::Verdict held = limit.Admit("k", t0 + 20ms);
  ASSERT_FALSE(held.write);
  ASSERT_NE(held.keep, nullptr);
  *held.keep = "third";
  EXPECT_FALSE(limit.NextDue(t0 + 99ms));
  std::optional<LineLimit::Summary> s = limit.NextDue(t0 + 100ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->held, 1u);
  EXPECT_EQ(s->first, "third");
}

}  // namespace
}  // namespace base
