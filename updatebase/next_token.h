// The updater's one tokenizer, shared by the manifest readers and the
// progress window's strings file.
#pragma once

// Skips the bytes of `delimiters` at `*cursor`, cuts the token that follows
// at the next delimiter (overwriting it with NUL) and advances `*cursor`
// behind it. Returns the token, never empty, or null when none is left.
//
// The cursor becomes null once the text is used up, except when only
// delimiters were left: then it stays on the terminating NUL. With the
// double quote as the only delimiter, successive calls yield a quoted
// argument's inner text and then the separator that follows it.
char* next_token(const char* delimiters, char** cursor);
