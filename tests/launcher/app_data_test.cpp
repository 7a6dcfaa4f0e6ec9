/*
 * Checks how CopyAppData and FreeAppDataCopy handle the strings and reference-counted objects of
 * an AppData. The fixture puts TestAlloc and TestFree into the slots of gFrozenFunctions before a
 * test, so strings allocated through the table are recorded in g_blocks, and TearDown expects that
 * set to be empty again. Objects are stood in for by CountedObject, whose counter shows the
 * references taken and given back. The table and the counters are globals, so a test must free its
 * copies before it ends.
 */
#include "launcher/app_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "launcher/forwarding.h"

namespace {

// A runtime allocator that remembers its blocks and can fail one call.
std::set<void*> g_blocks;
int g_alloc_calls = 0;
int g_failing_call = 0;

// Calls count from one: with g_failing_call at 2 the first call succeeds, the second returns null
// and the third succeeds again. At 0 no call fails, since the counter already stands at 1 when it
// is first compared.
void* TestAlloc(uint32_t size) {
  if (++g_alloc_calls == g_failing_call) return nullptr;
  void* block = malloc(size);
  g_blocks.insert(block);
  return block;
}

// A failed ASSERT_EQ returns from the function, so a block that is unknown or already freed does
// not reach free().
void TestFree(void* block) {
  if (!block) return;
  ASSERT_EQ(g_blocks.erase(block), 1u) << "freed a block the runtime did not hand out";
  free(block);
}

// A counted object whose operation table has just the reference operations.
struct CountedObject {
  // AsObject only reinterprets the address, so this layout has to agree with what the code under
  // test expects of a RuntimeObject.
  void* const* ops;
  int refs;
};
// Both operations return the new count. Nothing is destroyed at zero, because the tests keep these
// objects on the stack.
uint32_t CountedAddRef(RuntimeObject* self) { return ++reinterpret_cast<CountedObject*>(self)->refs; }
uint32_t CountedRelease(RuntimeObject* self) { return --reinterpret_cast<CountedObject*>(self)->refs; }
// Position matters: entry 1 adds a reference and entry 2 releases one. Entry 0 is null, so it must
// not be called.
void* const kCountedOps[] = {nullptr, reinterpret_cast<void*>(&CountedAddRef),
                             reinterpret_cast<void*>(&CountedRelease)};

class AppDataCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&gFrozenFunctions, 0, sizeof(gFrozenFunctions));
    gFrozenFunctions.slots[SLOT_RUNTIME_ALLOC] = reinterpret_cast<void*>(&TestAlloc);
    gFrozenFunctions.slots[SLOT_RUNTIME_FREE] = reinterpret_cast<void*>(&TestFree);
    g_alloc_calls = 0;
    g_failing_call = 0;
  }
  void TearDown() override {
    EXPECT_TRUE(g_blocks.empty()) << "a copy leaked strings";
    memset(&gFrozenFunctions, 0, sizeof(gFrozenFunctions));
  }

  RuntimeObject* AsObject(CountedObject& object) { return reinterpret_cast<RuntimeObject*>(&object); }
};

}  // namespace

TEST_F(AppDataCopy, CopyOfTheBuiltInRecordOwnsEveryString) {
  AppData copy;
  CopyAppData(&copy, &kBuiltinAppData);

  EXPECT_EQ(copy.size, sizeof(AppData));
  EXPECT_STREQ(copy.vendor, "TARVENO");
  EXPECT_STREQ(copy.name, "TARVENO");
  EXPECT_STREQ(copy.lowerName, "tarveno");
  EXPECT_STREQ(copy.minVersion, copy.version);
  EXPECT_STREQ(copy.maxVersion, copy.version);
  EXPECT_EQ(copy.flags, 2u);
  // The empty extra string is a runtime-allocated string of its own.
  ASSERT_NE(copy.extraString2, nullptr);
  EXPECT_STREQ(copy.extraString2, "");
  EXPECT_NE(copy.extraString2, kBuiltinAppData.extraString2);
  EXPECT_EQ(copy.extraString1, nullptr);
  EXPECT_EQ(copy.extraString3, nullptr);
  EXPECT_EQ(copy.extraString4, nullptr);
  EXPECT_EQ(copy.directory, nullptr);
  EXPECT_EQ(copy.runtimeDirectory, nullptr);
  // A field that still pointed into the built-in record would not be found in g_blocks and would
  // count 0.
  for (const char* field : {copy.vendor, copy.name, copy.lowerName, copy.version, copy.buildId,
                            copy.appId, copy.minVersion, copy.maxVersion, copy.extraString2}) {
    EXPECT_EQ(g_blocks.count(const_cast<char*>(field)), 1u);
  }
  FreeAppDataCopy(&copy);
}

TEST_F(AppDataCopy, BuiltInValuesHaveTheirFormats) {
  const char* version = kBuiltinAppData.version;
  int a, b, c, used = 0;
  // %n stores how many characters were consumed and does not add to the result, so 3 stays the
  // expected count. For "1.2.3b1" used would be 5 against a length of 7, which the next check
  // rejects.
  EXPECT_EQ(sscanf(version, "%d.%d.%d%n", &a, &b, &c, &used), 3);
  EXPECT_EQ(size_t(used), strlen(version));

  std::string buildId = kBuiltinAppData.buildId;
  EXPECT_EQ(buildId.size(), 14u);
  EXPECT_EQ(buildId.find_first_not_of("0123456789"), std::string::npos);

  std::string appId = kBuiltinAppData.appId;
  ASSERT_EQ(appId.size(), 36u);
  // The layout is 8-4-4-4-12 lower-case hexadecimal digits: 32 digits and 4 hyphens make the 36
  // characters.
  for (size_t i = 0; i < appId.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(appId[i], '-');
    } else {
      EXPECT_TRUE(strchr("0123456789abcdef", appId[i])) << appId;
    }
  }
}

TEST_F(AppDataCopy, ObjectsCarryOneReferenceEachUntilFreed) {
  CountedObject directory{kCountedOps, 1}, runtimeDirectory{kCountedOps, 1};
  // A plain struct copy shares its string pointers with the built-in record, so just the result of
  // CopyAppData may be freed.
  AppData source = kBuiltinAppData;
  source.directory = AsObject(directory);
  source.runtimeDirectory = AsObject(runtimeDirectory);

  AppData copy;
  CopyAppData(&copy, &source);
  EXPECT_EQ(directory.refs, 2);
  EXPECT_EQ(runtimeDirectory.refs, 2);

  FreeAppDataCopy(&copy);
  EXPECT_EQ(directory.refs, 1);
  EXPECT_EQ(runtimeDirectory.refs, 1);
  // A second free finds every field null and releases nothing.
  FreeAppDataCopy(&copy);
  EXPECT_EQ(directory.refs, 1);
  EXPECT_EQ(runtimeDirectory.refs, 1);
  EXPECT_EQ(copy.vendor, nullptr);
  EXPECT_EQ(copy.extraString2, nullptr);
}

TEST_F(AppDataCopy, ShorterRecordsLackTheirLaterFields) {
  CountedObject runtimeDirectory{kCountedOps, 1};
  AppData source = kBuiltinAppData;
  source.runtimeDirectory = AsObject(runtimeDirectory);

  // Each size is the offset of the first field left out, so the record ends right before it. The
  // source stays a full AppData in memory; just its size member changes.
  struct Case {
    uint32_t size;
    bool runtimeDirectory, extraString2;
  } cases[] = {
      {uint32_t(offsetof(AppData, runtimeDirectory)), false, false},
      {uint32_t(offsetof(AppData, minVersion)), true, false},
      {uint32_t(offsetof(AppData, extraString2)), true, false},
      {uint32_t(offsetof(AppData, extraString3)), true, true},
  };
  for (const Case& c : cases) {
    source.size = c.size;
    AppData copy;
    CopyAppData(&copy, &source);
    EXPECT_EQ(copy.size, c.size);
    EXPECT_EQ(copy.runtimeDirectory != nullptr, c.runtimeDirectory) << c.size;
    // minVersion is expected together with runtimeDirectory, also in the row whose size ends where
    // minVersion begins.
    EXPECT_EQ(copy.minVersion != nullptr, c.runtimeDirectory) << c.size;
    EXPECT_EQ(copy.extraString2 != nullptr, c.extraString2) << c.size;
    EXPECT_STREQ(copy.name, "TARVENO");
    FreeAppDataCopy(&copy);
    // The count is back at 1 whether this round took a reference or left the field out.
    EXPECT_EQ(runtimeDirectory.refs, 1);
  }
}

TEST_F(AppDataCopy, FailedAllocationLeavesJustThatFieldNull) {
  g_failing_call = 2;  // vendor is the first string, name the second
  AppData copy;
  CopyAppData(&copy, &kBuiltinAppData);
  EXPECT_STREQ(copy.vendor, "TARVENO");
  EXPECT_EQ(copy.name, nullptr);
  EXPECT_STREQ(copy.lowerName, "tarveno");
  FreeAppDataCopy(&copy);
}
