/*
 * Checks that a CounterSet writes its counters in declaration order with their names and current
 * values, that an empty set appends nothing, and that two objects of the same struct keep separate
 * lists.
 */
#include "base/counter.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// A set as the bridge declares one: the set first, then its counters.
struct Counts {
  CounterSet Fields;
  Counter First{Fields, "first"};
  Counter Second{Fields, "second_one"};
  Counter Third{Fields, "third"};
};

TEST(CounterSetTest, WritesEachCounterByItsNameInTheOrderDeclared) {
  Counts c;
  c.Third.Add(3);
  c.First.Add();
  // Third ends at 1000000000003, beyond 32 bits, so the line shows that the 64-bit value prints
  // whole.
  c.Third.Add(1000000000000);
  std::string line = "Counters:";
  c.Fields.AppendTo(line);
  EXPECT_EQ(line, "Counters: first=1 second_one=0 third=1000000000003");
}

TEST(CounterSetTest, AnEmptySetAddsNothing) {
  CounterSet none;
  std::string line = "Counters:";
  none.AppendTo(line);
  EXPECT_EQ(line, "Counters:");
}

TEST(CounterSetTest, SetsStayApart) {
  Counts a;
  Counts b;
  a.Second.Add(2);
  b.Second.Add(5);
  std::string line;
  a.Fields.AppendTo(line);
  b.Fields.AppendTo(line);
  EXPECT_EQ(line, " first=0 second_one=2 third=0 first=0 second_one=5 third=0");
  EXPECT_STREQ(b.Second.Name(), "second_one");
  EXPECT_EQ(b.Second.Load(), 5u);
}

}  // namespace
}  // namespace base
