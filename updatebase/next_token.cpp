/*
 * Splits text in place, keeping its whole state in the caller's cursor.
 */
#include "updatebase/next_token.h"

#include <string.h>

char* next_token(const char* delimiters, char** cursor) {
  char* p = *cursor;
  if (p == nullptr || *p == '\0') {
    *cursor = nullptr;
    return nullptr;
  }
  // With "," as delimiter, ",a,,b" yields "a" and then "b".
  p += strspn(p, delimiters);
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  p += strcspn(p, delimiters);
  if (*p == '\0') {
    *cursor = nullptr;
  } else {
    *p = '\0';
    *cursor = p + 1;
  }
  return token;
}
