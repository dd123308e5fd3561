#pragma once
// The debug log: debug.log in the work path, one line per call.
#include <cstdio>
#include <string>

// Formats the message printf-style, writes "stamp<blanks to column 24>message\n"
// to debug.log and echoes it to the console; returns the message length.
int DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program folder, without trailing "/".
std::string GetWorkPath();

// The API engine's run log. A call with a message writes nothing; a call with
// nullptr deletes "<executable path>.log".
void RunLog(const char16_t* format, ...);

// Where DebugLog echoes each line (standard output by default; the command-line
// tool uses standard error so that its standard output carries only results).
// nullptr silences the echo.
void SetDebugLogEcho(std::FILE* stream);
