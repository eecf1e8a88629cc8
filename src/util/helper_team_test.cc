/*
 * Checks the team through what its shares record: thread ids, heap numbers, run counts and
 * exceptions. Where helpers run at once, the shares write separate slots or an atomic, so no lock
 * is needed, and the results are read once run() has returned or thrown. Helper counts are
 * asserted first, because a team may start fewer threads than asked.
 */
#include "util/helper_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/helper_thread.h"
#include "util/huge_heap.h"

namespace quarnel {
namespace {

TEST(HelperTeam, RunsEveryShareOnceOnAThreadAndHeapOfItsOwn) {
  // A build that takes every block from malloc has no heaps to choose.
  const unsigned mine = huge_heap::thread_heap();
  huge_heap::set_thread_heap(mine + 1);
  // Under malloc thread_heap() stays 0, so this is false and the heap check below is skipped.
  const bool heaps = huge_heap::thread_heap() != mine;
  huge_heap::set_thread_heap(mine);
  HelperTeam team(3, 5);
  ASSERT_EQ(team.helpers(), 3u);
  for (int round = 0; round < 50; ++round) {
    // Each share writes its own slot; the caller reads them all after.
    std::vector<std::thread::id> thread(4);
    std::vector<unsigned> heap(4);
    team.run([&](unsigned t) {
      thread[t] = std::this_thread::get_id();
      heap[t] = huge_heap::thread_heap();
    });
    EXPECT_EQ(thread[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(thread.begin(), thread.end()).size(), 4u);
    for (unsigned h = 1; heaps && h <= 3; ++h) {
      // First heap 5 gives helpers 1, 2 and 3 the heaps 5, 6 and 7, each taken modulo kHeaps.
      EXPECT_EQ(heap[h], (5 + h - 1) % huge_heap::kHeaps);
    }
  }
}

TEST(HelperTeam, AThrowingShareLetsTheOthersRunAndReachesTheCaller) {
  HelperTeam team(3, 0);
  ASSERT_EQ(team.helpers(), 3u);
  // Share 3 throws in both rounds: beside 0 the caller's exception wins, beside 2 whichever helper
  // reports first is kept.
  for (const unsigned thrower : {0u, 2u}) {
    std::atomic<int> ran{0};
    try {
      team.run([&](unsigned t) {
        ++ran;
        if (t == thrower || t == 3) throw std::runtime_error("share " + std::to_string(t));
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      // The caller's own comes first; a helper's otherwise.
      const std::string what = e.what();
      if (thrower == 0) {
        EXPECT_EQ(what, "share 0");
      } else {
        EXPECT_TRUE(what == "share 2" || what == "share 3") << what;
      }
    }
    EXPECT_EQ(ran.load(), 4);
  }
  // And the team goes on.
  std::atomic<int> ran{0};
  team.run([&](unsigned) { ++ran; });
  EXPECT_EQ(ran.load(), 4);
}

TEST(HelperTeam, WithoutThreadsTheCallerRunsItsShareAlone) {
  // Must precede the team, whose constructor starts the threads.
  const testing::NoHelperThreads refused;
  HelperTeam team(3, 0);
  EXPECT_EQ(team.helpers(), 0u);
  std::vector<unsigned> shares;
  team.run([&](unsigned t) { shares.push_back(t); });
  EXPECT_EQ(shares, std::vector<unsigned>{0});
}

}  // namespace
}  // namespace quarnel
