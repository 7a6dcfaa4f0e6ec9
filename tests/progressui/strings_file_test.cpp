/*
 * Pins down the rules of the strings file reader by writing small ini texts to a scratch directory
 * and reading them back. The table drives read_window_strings, which needs both Title and Info;
 * separate tests cover unreadable paths and the general read_ini_strings with a chosen section and
 * key list. Throughout, the output is checked after failures too, because a failed read still has
 * a defined effect on it.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "progressui/read_strings.h"
#include "tests/progressui/temp_file.h"
#include "updatebase/errors.h"

namespace {

struct WindowCase {
  const char* name;
  std::string text;
  int result;
  // Expected even when result is an error: a key that was found keeps its value, and the other is
  // an empty string.
  std::string title;
  std::string info;
};

// Longer than the 599 bytes a value may keep. It must stay above the table, whose initializers use
// it.
const std::string kLong(700, 'x');

// Each text isolates one rule. In section_may_come_back, Info=X falls under [Other] and is
// skipped, then the second [Strings] supplies Info=B, so the result is 0. A malformed header such
// as "[Other] x" opens no section but still ends the current one, so the Info=B after it is lost.
const WindowCase kWindowCases[] = {
    {"plain", "[Strings]\nTitle=Hello\nInfo=Wait a moment\n", 0, "Hello",
     "Wait a moment"},
    {"any_run_of_line_ends", "\r\n\n[Strings]\r\n\r\r\nTitle=A\r\rInfo=B", 0,
     "A", "B"},
    {"first_column_comments", "[Strings]\n;Title=X\n#Info=Y\nTitle=A\nInfo=B\n",
     0, "A", "B"},
    {"comment_cannot_hide_a_section",
     "#[Other]\n[Strings]\nTitle=A\n;[Other]\nInfo=B\n", 0, "A", "B"},
    {"indented_lines_and_header", "  [Strings]\n \tTitle=A\n\t\tInfo=B\n", 0,
     "A", "B"},
    {"blank_only_lines_ignored", "[Strings]\n \t \nTitle=A\n   \nInfo=B\n", 0,
     "A", "B"},
    {"blank_before_equals_is_part_of_key", "[Strings]\nTitle =A\nInfo=B\n",
     UERR_PARSE, "", "B"},
    {"value_keeps_its_blanks", "[Strings]\nTitle=  A b  \nInfo=\tB\n", 0,
     "  A b  ", "\tB"},
    {"value_runs_past_later_equals", "[Strings]\nTitle=a=b\nInfo==\n", 0, "a=b",
     "="},
    {"empty_value_is_an_assignment", "[Strings]\nTitle=\nInfo=B\n", 0, "", "B"},
    {"key_is_case_sensitive", "[Strings]\ntitle=A\nInfo=B\n", UERR_PARSE, "",
     "B"},
    {"section_is_case_sensitive", "[strings]\nTitle=A\nInfo=B\n", UERR_PARSE,
     "", ""},
    {"keys_before_any_section_ignored", "Title=X\n[Strings]\nInfo=B\n",
     UERR_PARSE, "", "B"},
    {"next_header_ends_section", "[Strings]\nTitle=A\n[Other]\nInfo=B\n",
     UERR_PARSE, "A", ""},
    {"section_may_come_back",
     "[Strings]\nTitle=A\n[Other]\nInfo=X\n[Strings]\nInfo=B\n", 0, "A", "B"},
    {"text_after_bracket_is_no_header_and_leaves",
     "[Strings]\nTitle=A\n[Other] x\nInfo=B\n", UERR_PARSE, "A", ""},
    {"text_after_bracket_does_not_enter", "[Strings] x\nTitle=A\nInfo=B\n",
     UERR_PARSE, "", ""},
    {"blanks_after_bracket_allowed", "[Strings] \t\nTitle=A\nInfo=B\n", 0, "A",
     "B"},
    {"name_ends_at_first_bracket", "[Strings]]\nTitle=A\nInfo=B\n", UERR_PARSE,
     "", ""},
    {"empty_name_leaves_section", "[Strings]\nTitle=A\n[]\nInfo=B\n",
     UERR_PARSE, "A", ""},
    {"unclosed_header_does_not_enter", "[Strings\nTitle=A\nInfo=B\n",
     UERR_PARSE, "", ""},
    {"line_without_equals_ignored", "[Strings]\nTitle\nTitle=A\nInfo=B\n", 0,
     "A", "B"},
    {"later_line_overwrites", "[Strings]\nTitle=A\nInfo=B\nTitle=C\n", 0, "C",
     "B"},
    {"repeated_key_does_not_stand_in_for_missing",
     "[Strings]\nTitle=A\nTitle=C\n", UERR_PARSE, "C", ""},
    {"value_cut_at_599_bytes", "[Strings]\nTitle=" + kLong + "\nInfo=B\n", 0,
     kLong.substr(0, 599), "B"},
    {"only_line_ends", "\n\r\n", UERR_PARSE, "", ""},
    {"empty_file", "", UERR_READ, "", ""},
};

// Found by googletest through the namespace of WindowCase; failures then show the case name
// instead of a dump of the fields.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowStrings : public testing::TestWithParam<WindowCase> {};

TEST_P(WindowStrings, ReadsTitleAndInfo) {
  const WindowCase& c = GetParam();
  TempFile file("updater.ini");
  ASSERT_TRUE(file.write(c.text));
  StringTable strings;
  // Filled with a visible character so that an expected empty string passes only if the reader
  // itself cleared the field.
  memset(&strings, '?', sizeof strings);
  EXPECT_EQ(read_window_strings(file.path(), &strings), c.result);
  EXPECT_EQ(std::string(strings.title), c.title);
  EXPECT_EQ(std::string(strings.info), c.info);
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowStrings, testing::ValuesIn(kWindowCases),
                         [](const testing::TestParamInfo<WindowCase>& info) {
                           // Becomes part of the test name, so case names must be unique and
                           // limited to letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(WindowStringsFile, MissingOrUnreadableIsReadError) {
  TempFile file("updater.ini");
  StringTable strings;
  // TempFile only picks the path; without a write() the file does not exist. The table starts
  // uninitialized, so the empty strings below must come from the reader.
  EXPECT_EQ(read_window_strings(file.path(), &strings), UERR_READ);
  EXPECT_STREQ(strings.title, "");
  EXPECT_STREQ(strings.info, "");
  // A directory opens for reading but yields no text; the size it claims
  // differs between file systems and targets, so only the failure counts.
  EXPECT_NE(read_window_strings(file.dir().c_str(), &strings), 0);
}

// The general reader: other sections, other keys, only the first
// `key_count` keys of the list, and slots of keys not found left alone.
TEST(IniStrings, ReadsChosenKeysOfChosenSection) {
  TempFile file("app.ini");
  ASSERT_TRUE(file.write(
      "[Strings]\nName=wrong\n[Extra]\nName=right\n  ;Note=indented\n"
      ";Note=comment\nSkip=me\n"));
  char slots[3][kStringSlot];
  strcpy(slots[2], "untouched");

  // The count of 2 stops before Skip, so slots[2] keeps its marker although the file has that key.
  // The indented ";Note" line is an assignment to the key ";Note", because a semicolon starts a
  // comment only in the first column; the later unindented one is a comment and does not overwrite
  // it.
  EXPECT_EQ(read_ini_strings(file.path(), "Name\0;Note\0Skip\0", 2, slots,
                             "Extra"),
            0);
  EXPECT_STREQ(slots[0], "right");
  EXPECT_STREQ(slots[1], "indented");
  EXPECT_STREQ(slots[2], "untouched");

  // Puts a marker back over "indented", so the next read shows whether a missing key leaves its
  // slot alone.
  strcpy(slots[1], "untouched");
  // With a null section the value comes from [Strings], hence "wrong" rather than "right". Name is
  // stored even though Missing makes the call fail.
  EXPECT_EQ(read_ini_strings(file.path(), "Name\0Missing\0", 2, slots, nullptr),
            UERR_PARSE);
  EXPECT_STREQ(slots[0], "wrong");
  EXPECT_STREQ(slots[1], "untouched");
}

}  // namespace
