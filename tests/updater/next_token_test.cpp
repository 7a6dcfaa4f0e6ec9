#include "updatebase/next_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every token of `text` under `delimiters`, and where the cursor ended.
struct Split {
  std::vector<std::string> tokens;
  bool cursor_null;
};

Split SplitAll(std::string text, const char* delimiters) {
  Split out{};
  char* cursor = text.data();
  while (char* token = next_token(delimiters, &cursor)) out.tokens.push_back(token);
  out.cursor_null = cursor == nullptr;
  return out;
}

TEST(NextToken, SplitsLinesOnAnyRunOfLineEnds) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"bare cr", "a\rb", {"a", "b"}},
      {"runs and leading ends", "\n\r\na\n\n\nb", {"a", "b"}},
      {"no final line end", "add \"x\"", {"add \"x\""}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitAll(c.text, "\r\n").tokens, c.lines) << c.name;
  }
}

TEST(NextToken, QuoteDelimiterYieldsArgumentsAndSeparators) {
  std::string line = "\"test/file\" \"dir/file\"";
  char* cursor = line.data();
  EXPECT_STREQ(next_token("\"", &cursor), "test/file");
  EXPECT_STREQ(next_token("\"", &cursor), " ");
  EXPECT_STREQ(next_token("\"", &cursor), "dir/file");
  // Nothing but the closing quote was left: the cursor stops on the NUL.
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(*cursor, '\0');
  EXPECT_EQ(next_token("\"", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

TEST(NextToken, CursorStateAtTheEnd) {
  // A token that runs to the end of the text leaves no cursor.
  std::string text = "  remove";
  char* cursor = text.data();
  EXPECT_STREQ(next_token(" \t", &cursor), "remove");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(next_token(" \t", &cursor), nullptr);

  // Only delimiters: no token, cursor on the terminating NUL.
  std::string blanks = " \t \t";
  cursor = blanks.data();
  EXPECT_EQ(next_token(" \t", &cursor), nullptr);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor, blanks.data() + blanks.size());

  cursor = nullptr;
  EXPECT_EQ(next_token(" \t", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

TEST(NextToken, CutsInPlaceAndLeavesTheRestForTheNextCall) {
  std::string line = "patch-if \"a\" \"b\" \"c\"";
  char* cursor = line.data();
  char* token = next_token(" \t", &cursor);
  EXPECT_EQ(token, line.data());
  EXPECT_STREQ(token, "patch-if");
  EXPECT_STREQ(cursor, "\"a\" \"b\" \"c\"");
}

}  // namespace
