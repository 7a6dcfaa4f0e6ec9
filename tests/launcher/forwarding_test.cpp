/*
 * Checks the functions that forward to the runtime through gFrozenFunctions, first with the table
 * empty and then with one slot filled. The table is global, so each test clears it before use.
 */
#include "launcher/forwarding.h"

#include <gtest/gtest.h>

#include <cstring>

// Calls through a table the runtime never filled fall back quietly.
TEST(Forwarding, EmptySlotsGiveTheFallbacks) {
  memset(&gFrozenFunctions, 0, sizeof(gFrozenFunctions));
  StringContainer container{};
  RuntimeObject* object = nullptr;

  EXPECT_EQ(NewFileFromPath(&container, true, &object), RESULT_NOT_INITIALIZED);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(StringInit(&container, "x", kNulTerminated, kStringFlags), RESULT_NOT_INITIALIZED);
  EXPECT_EQ(WideStringInit(&container, u"x", 1, kStringFlags), RESULT_NOT_INITIALIZED);
  EXPECT_EQ(RuntimeAlloc(16), nullptr);
  // The container lives on the stack, so with an empty slot this call has to leave the pointer
  // alone.
  RuntimeFree(&container);
  StringFinish(&container);
  WideStringFinish(&container);
  NotifyStartup();
  NotifyShutdown();
}

namespace {
// Starts at a value neither check expects, so a recorder that was not called would show.
uint32_t g_follow_seen = 99;
ResultCode RecordFollow(const StringContainer*, uint32_t follow, RuntimeObject**) {
  g_follow_seen = follow;
  return ResultCode(42);
}
}  // namespace

TEST(Forwarding, FilledSlotsAreCalledWithTheirArguments) {
  memset(&gFrozenFunctions, 0, sizeof(gFrozenFunctions));
  gFrozenFunctions.slots[SLOT_NEW_FILE_FROM_PATH] = reinterpret_cast<void*>(&RecordFollow);
  StringContainer container{};
  RuntimeObject* object = nullptr;
  // 42 has to come back unchanged, and the bool true has to arrive as the integer 1.
  EXPECT_EQ(NewFileFromPath(&container, true, &object), 42);
  EXPECT_EQ(g_follow_seen, 1u);
  EXPECT_EQ(NewFileFromPath(&container, false, &object), 42);
  EXPECT_EQ(g_follow_seen, 0u);
  memset(&gFrozenFunctions, 0, sizeof(gFrozenFunctions));
}
