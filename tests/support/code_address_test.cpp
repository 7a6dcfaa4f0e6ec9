#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/stack_walk.h"

// A dynamic symbol of 300 characters (the test program exports its symbols).
#define ORR_TEN "abcdefghij"
#define ORR_HUNDRED ORR_TEN ORR_TEN ORR_TEN ORR_TEN ORR_TEN ORR_TEN ORR_TEN ORR_TEN ORR_TEN ORR_TEN
extern "C" [[gnu::noinline, gnu::used]] int LongNamedFunction() __asm__(ORR_HUNDRED ORR_HUNDRED
                                                                          ORR_HUNDRED);
extern "C" int LongNamedFunction() { return 300; }

namespace {

TEST(OrrFormatCodeAddress, LineForms) {
  struct Case {
    uint32_t frame;
    const char* function;
    const char* library;
    int32_t offset;
    const char* file;
    uint32_t line;
    const char* expected;
  };
  const Case cases[] = {
      {7, "foo", "/lib/libx.so", 26, nullptr, 0, "#07: foo[/lib/libx.so +0x1a]"},
      {123, "", nullptr, 0, "a.cpp", 9, "#123: ??? (a.cpp:9)"},
      {4, nullptr, nullptr, 0, nullptr, 0, R"(#04: ??? (???:???))"},
      {4, "known", "", 0, "", 0, R"(#04: ??? (???:???))"},  // the name is not shown in this form
      {1, "bar", "/lib/liby.so", 5, "b.cpp", 12, "#01: bar (b.cpp:12)"},  // file wins
      {2, nullptr, "/lib/liby.so", -1, nullptr, 0, "#02: ???[/lib/liby.so +0xffffffff]"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    memset(buffer, 'x', sizeof buffer);
    OrrFormatCodeAddress(buffer, sizeof buffer, c.frame, nullptr, c.function, c.library, c.offset,
                         c.file, c.line);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(OrrFormatCodeAddress, CutToTheBufferLikeSnprintf) {
  char buffer[16];
  memset(buffer, 'x', sizeof buffer);
  OrrFormatCodeAddress(buffer, 8, 7, nullptr, "foo", "/lib/libx.so", 26, nullptr, 0);
  EXPECT_STREQ(buffer, "#07: fo");
  EXPECT_EQ(buffer[8], 'x');  // nothing written past the given size
}

TEST(OrrDescribeCodeAddress, NamesTheLibraryAndSymbol) {
  void* fopenAddress = dlsym(RTLD_DEFAULT, "fopen");
  ASSERT_NE(fopenAddress, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(fopenAddress, &info), 0);

  char* pc = static_cast<char*>(fopenAddress) + 3;
  OrrCodeAddressDetails details;
  memset(&details, 0x5a, sizeof details);
  EXPECT_TRUE(OrrDescribeCodeAddress(pc, &details));
  EXPECT_STREQ(details.library, info.dli_fname);
  EXPECT_NE(std::string(details.library).find("libc"), std::string::npos);
  EXPECT_EQ(details.libraryOffset, uintptr_t(pc - static_cast<char*>(info.dli_fbase)));
  EXPECT_STREQ(details.function, info.dli_sname);
  EXPECT_EQ(details.functionOffset, 3u);
  EXPECT_STREQ(details.fileName, "");
  EXPECT_EQ(details.lineNumber, 0u);

  char line[512];
  OrrFormatCodeAddressDetails(line, sizeof line, 3, pc, &details);
  char expected[512];
  snprintf(expected, sizeof expected, "#03: %s[%s +0x%x]", info.dli_sname, info.dli_fname,
           unsigned(details.libraryOffset));
  EXPECT_STREQ(line, expected);
}

TEST(OrrDescribeCodeAddress, LongSymbolNameKeepsItsFirst255Characters) {
  char* pc = reinterpret_cast<char*>(&LongNamedFunction) + 1;
  OrrCodeAddressDetails details;
  OrrDescribeCodeAddress(pc, &details);
  std::string expected = std::string(ORR_HUNDRED ORR_HUNDRED ORR_HUNDRED).substr(0, 255);
  EXPECT_EQ(std::string(details.function), expected);
  EXPECT_EQ(details.functionOffset, 1u);
}

TEST(OrrDescribeCodeAddress, UnknownAddressLeavesTheRecordEmpty) {
  int onTheStack = 0;
  OrrCodeAddressDetails details;
  memset(&details, 0x5a, sizeof details);
  EXPECT_TRUE(OrrDescribeCodeAddress(&onTheStack, &details));
  OrrCodeAddressDetails empty;
  memset(&empty, 0, sizeof empty);
  EXPECT_EQ(memcmp(&details, &empty, sizeof details), 0);

  char line[64];
  OrrFormatCodeAddressDetails(line, sizeof line, 12, &onTheStack, &details);
  EXPECT_STREQ(line, R"(#12: ??? (???:???))");
}

}  // namespace
