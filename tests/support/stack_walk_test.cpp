#include "support/stack_walk.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" void* __libc_stack_end;

namespace {

struct Frame {
  uint32_t number;
  void* pc;
  void* sp;
};

void Collect(uint32_t number, void* pc, void* sp, void* closure) {
  static_cast<std::vector<Frame>*>(closure)->push_back({number, pc, sp});
}

void* Pc(uintptr_t n) { return reinterpret_cast<void*>(0x1000 + n); }

// A frame chain laid out by hand: record i holds the link to record i + 1
// and the return address Pc(i). Links can be bent to test each stopping rule.
struct FrameChain {
  static constexpr int kRecords = 6;
  static constexpr int kStride = 4;  // words between records

  FrameChain() {
    for (int i = 0; i < kRecords; ++i) {
      Record(i)[0] = i + 1 < kRecords ? static_cast<void*>(Record(i + 1)) : nullptr;
      Record(i)[1] = Pc(i);
    }
  }
  void** Record(int i) { return &words[i * kStride]; }
  uintptr_t Address(int i) { return reinterpret_cast<uintptr_t>(Record(i)); }
  void* End() { return &words[kRecords * kStride]; }
  void Bend(int i, uintptr_t link) { Record(i)[0] = reinterpret_cast<void*>(link); }

  std::vector<Frame> Walk(uint32_t skip, uint32_t max, bool* reported = nullptr) {
    std::vector<Frame> frames;
    bool result = orrery::FramePointerStackWalk(Collect, skip, max, &frames, Record(0), End());
    if (reported != nullptr) *reported = result;
    return frames;
  }

  // One more record's room past the end, linked to null.
  alignas(16) void* words[kRecords * kStride + 2] = {};
};

TEST(FramePointerStackWalk, ReportsEveryLinkedRecordUntilTheNullLink) {
  FrameChain chain;
  bool reported = false;
  std::vector<Frame> frames = chain.Walk(0, 0, &reported);
  EXPECT_TRUE(reported);
  // The last record links to null, which fails the upward check: it is not reported.
  ASSERT_EQ(frames.size(), size_t(FrameChain::kRecords - 1));
  for (int i = 0; i < FrameChain::kRecords - 1; ++i) {
    EXPECT_EQ(frames[i].number, uint32_t(i + 1));
    EXPECT_EQ(frames[i].pc, Pc(i));
    EXPECT_EQ(frames[i].sp, chain.Record(i) + 2);
  }
}

TEST(FramePointerStackWalk, SkipAndMax) {
  struct Case {
    uint32_t skip, max;
    std::vector<int> records;
  };
  const Case cases[] = {
      {0, 3, {0, 1, 2}},
      {2, 0, {2, 3, 4}},
      {2, 2, {2, 3}},
      {1, 1, {1}},
      {5, 0, {}},
      {0xFFFFFFFFu, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " max " << c.max);
    FrameChain chain;
    bool reported = true;
    std::vector<Frame> frames = chain.Walk(c.skip, c.max, &reported);
    EXPECT_EQ(reported, !c.records.empty());
    ASSERT_EQ(frames.size(), c.records.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].number, i + 1);  // numbering starts at 1 after the skip
      EXPECT_EQ(frames[i].pc, Pc(c.records[i]));
    }
  }
}

TEST(FramePointerStackWalk, StopsAtTheFirstBadLink) {
  struct Case {
    const char* name;
    int bent;  // record whose link is bent; records before it are reported
    uintptr_t (*link)(FrameChain&, int);
  };
  const Case cases[] = {
      {"link below its record", 0, [](FrameChain& t, int i) { return t.Address(i) - 64; }},
      {"link to itself", 0, [](FrameChain& t, int i) { return t.Address(i); }},
      {"link not a multiple of 4", 0, [](FrameChain& t, int i) { return t.Address(i + 1) + 2; }},
      {"link above the stack end", 0,
       [](FrameChain& t, int) { return reinterpret_cast<uintptr_t>(t.End()) + 4; }},
      {"bad link further up", 2, [](FrameChain& t, int i) { return t.Address(i + 1) + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameChain chain;
    chain.Bend(c.bent, c.link(chain, c.bent));
    bool reported = true;
    std::vector<Frame> frames = chain.Walk(0, 0, &reported);
    EXPECT_EQ(frames.size(), size_t(c.bent));
    EXPECT_EQ(reported, c.bent != 0);
  }
}

TEST(FramePointerStackWalk, LinkExactlyAtTheStackEndIsFollowed) {
  FrameChain chain;
  chain.Bend(1, reinterpret_cast<uintptr_t>(chain.End()));
  EXPECT_EQ(chain.Walk(0, 0).size(), 2u);
}

TEST(FramePointerStackWalk, NullStartReportsNothing) {
  std::vector<Frame> frames;
  EXPECT_FALSE(orrery::FramePointerStackWalk(Collect, 0, 0, &frames, nullptr, nullptr));
  EXPECT_TRUE(frames.empty());
}

// A real call chain: Outer -> Middle -> Inner -> OrrStackWalk. Each records
// its own return address; the walk must report Inner's, then Middle's.
struct RealChain {
  void* innerReturn;
  void* middleReturn;
  std::vector<Frame> frames;
  bool reported;
};

[[gnu::noinline]] void Inner(RealChain* chain, uint32_t skip, uint32_t max) {
  chain->innerReturn = __builtin_return_address(0);
  chain->reported = OrrStackWalk(Collect, skip, max, &chain->frames, 0, nullptr);
  asm volatile("" ::: "memory");  // keep the call from becoming a tail call
}

[[gnu::noinline]] void Middle(RealChain* chain, uint32_t skip, uint32_t max) {
  chain->middleReturn = __builtin_return_address(0);
  Inner(chain, skip, max);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void Outer(RealChain* chain, uint32_t skip, uint32_t max) {
  Middle(chain, skip, max);
  asm volatile("" ::: "memory");
}

TEST(OrrStackWalk, StartsAtTheCallersCaller) {
  RealChain chain{};
  Outer(&chain, 0, 2);
  EXPECT_TRUE(chain.reported);
  ASSERT_EQ(chain.frames.size(), 2u);
  EXPECT_EQ(chain.frames[0].number, 1u);
  EXPECT_EQ(chain.frames[0].pc, chain.innerReturn);
  EXPECT_EQ(chain.frames[1].pc, chain.middleReturn);
  // Frames go up the stack.
  EXPECT_LT(chain.frames[0].sp, chain.frames[1].sp);
}

TEST(OrrStackWalk, SkipsOnTheRealStack) {
  RealChain chain{};
  Outer(&chain, 1, 1);
  ASSERT_EQ(chain.frames.size(), 1u);
  EXPECT_EQ(chain.frames[0].number, 1u);
  EXPECT_EQ(chain.frames[0].pc, chain.middleReturn);
}

TEST(OrrStackWalk, EndsWithinTheStackUnbounded) {
  RealChain chain{};
  Outer(&chain, 0, 0);
  ASSERT_GE(chain.frames.size(), 2u);
  for (const Frame& f : chain.frames) {
    EXPECT_LE(f.sp, static_cast<char*>(__libc_stack_end) + 2 * sizeof(void*));
  }
}

}  // namespace
