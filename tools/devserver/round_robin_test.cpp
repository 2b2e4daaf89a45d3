/*
 * Checks the order in which RoundRobin hands out items, using int senders and string items. The
 * tests push a fixed pattern, empty the queue with drain() and compare the senders and items that
 * come out. Where order within a sender matters, items are numbered per sender, so a swapped or
 * lost item shows up as a wrong number. The cases cover deep queues, mixed senders, dropping and
 * finishing lanes, and quick items.
 */
#include "tools/devserver/round_robin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace devserver {
namespace {

using Queue = RoundRobin<int, std::string>;

// Ends when pop() returns empty, so the queue holds no items afterwards, though lanes of
// unfinished senders remain.
std::vector<std::pair<int, std::string>> drain(Queue& q) {
  std::vector<std::pair<int, std::string>> out;
  while (auto next = q.pop()) out.push_back(*next);
  return out;
}

TEST(RoundRobin, ADeepQueueHoldsBackAnotherSendersItemByOneAtMost) {
  // Sender 1 has 1000 items waiting before sender 2 (and then 3) queue one each.
  for (int deep : {1, 2, 1000}) {
    SCOPED_TRACE(deep);
    Queue q;
    for (int i = 0; i < deep; ++i) q.push(1, "a" + std::to_string(i));
    q.pop();  // one already taken: later senders join the turn at its end
    q.push(2, "b0");
    q.push(3, "c0");
    auto out = drain(q);
    // One of the deep items is gone and two others were added, hence deep + 1.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(deep + 1));
    std::map<int, std::size_t> first;
    // try_emplace keeps the first index seen for a sender. With deep = 2 the order is 1, 2, 3, so
    // sender 2 is first met at 1 and sender 3 at 2.
    for (std::size_t i = 0; i < out.size(); ++i) first.try_emplace(out[i].first, i);
    if (deep > 1) {
      EXPECT_LE(first.at(2), 1u);
    }
    EXPECT_LE(first.at(3), 2u);
    EXPECT_TRUE(q.empty());
  }
}

TEST(RoundRobin, KeepsEachSendersOrderAndTakesTurns) {
  Queue q;
  const std::vector<std::pair<int, int>> pushes = {{1, 3}, {2, 1}, {3, 5}, {1, 2}};
  std::map<int, int> next;
  for (auto [sender, count] : pushes) {
    // Numbering runs on across batches: sender 1 pushes 0 to 2 first and 3 to 4 in its second
    // batch.
    for (int i = 0; i < count; ++i) q.push(sender, std::to_string(next[sender]++));
  }
  EXPECT_EQ(q.size(), 11u);
  auto out = drain(q);
  ASSERT_EQ(out.size(), 11u);
  std::map<int, int> seen;
  for (const auto& [sender, item] : out) EXPECT_EQ(item, std::to_string(seen[sender]++));
  // Turns: while several senders wait, no sender gets two items in a row.
  const std::vector<int> order = {1, 2, 3, 1, 3, 1, 3, 1, 3, 1, 3};
  std::vector<int> senders;
  for (const auto& [sender, item] : out) senders.push_back(sender);
  EXPECT_EQ(senders, order);
}

TEST(RoundRobin, DropTakesASendersItemsOutOfTurnAndFinishForgetsItWhenDrained) {
  Queue q;
  q.push(1, "a0");
  q.push(2, "b0");
  q.push(1, "a1");
  q.push(2, "b1");
  auto dropped = q.drop(1);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], "a0");
  EXPECT_EQ(dropped[1], "a1");
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.waiting(1), 0u);
  q.finish(2);
  // drop(1) erased its lane at once, while lane 2 is only marked finished, as two items still wait
  // in it.
  EXPECT_EQ(q.lanes(), 1u);  // b's items still go out
  auto out = drain(q);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].second, "b0");
  EXPECT_EQ(out[1].second, "b1");
  EXPECT_EQ(q.lanes(), 0u);
  // A live sender's lane stays when empty; finishing it then removes it at once.
  q.push(3, "c0");
  drain(q);
  EXPECT_EQ(q.lanes(), 1u);
  q.finish(3);
  EXPECT_EQ(q.lanes(), 0u);
}

// Busy senders 1 to 4 with three items each; then the pushes of the case, "q" ones quick.
TEST(RoundRobin, AQuietSendersQuickItemGoesAheadAndBusySendersStillTakeTurns) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> pushes;  // sender, quick
    std::vector<int> order;                    // senders in the order their items come out
  };
  // In the alternating case 7 goes first, and since 8 and 9 still wait, ordinary sender 1 follows
  // it. Once 9 is taken no quick sender is left, and 3 and 4 simply go on with the turns. In the
  // last case sender 2 already has items waiting, so its quick flag has no effect and the item
  // comes out fourth of its own.
  const std::vector<Case> cases = {
      {"one quick item first", {{9, true}}, {9, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
      {"an ordinary item waits its turn", {{9, false}}, {1, 2, 3, 4, 9, 1, 2, 3, 4, 1, 2, 3, 4}},
      {"quick ones alternate with the turns",
       {{7, true}, {8, true}, {9, true}},
       {7, 1, 8, 2, 9, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
      {"after its quick turn a sender's next item joins the turns",
       {{9, true}, {9, true}, {9, false}},
       {9, 1, 2, 3, 4, 9, 1, 2, 3, 4, 9, 1, 2, 3, 4}},
      {"a busy sender's quick item keeps its place",
       {{2, true}},
       {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    std::map<int, int> next;
    for (int round = 0; round < 3; ++round) {
      for (int sender = 1; sender <= 4; ++sender) q.push(sender, std::to_string(next[sender]++));
    }
    for (auto [sender, quick] : c.pushes) q.push(sender, std::to_string(next[sender]++), quick);
    auto out = drain(q);
    std::vector<int> senders;
    std::map<int, int> seen;
    for (const auto& [sender, item] : out) {
      senders.push_back(sender);
      EXPECT_EQ(item, std::to_string(seen[sender]++)) << "sender " << sender;
    }
    EXPECT_EQ(senders, c.order);
    EXPECT_TRUE(q.empty());
  }
}

TEST(RoundRobin, DropTakesAQuickSenderOutOfItsTurn) {
  Queue q;
  q.push(1, "a0");
  q.push(9, "q0", true);
  q.push(9, "q1");
  // Sender 9 is listed only among the quick ones, so drop() has to search that queue too. An entry
  // left behind would make a later pop() look for a lane that no longer exists.
  auto dropped = q.drop(9);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], "q0");
  EXPECT_EQ(dropped[1], "q1");
  q.push(8, "p0", true);
  auto out = drain(q);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, 8);
  EXPECT_EQ(out[1].first, 1);
  // The two items were all that was left, and no turn of sender 9 remains.
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace devserver
