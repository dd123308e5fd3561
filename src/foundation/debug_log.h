#pragma once
// The debug log: debug.log in the work path, one line per call.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

// Formats the message printf-style, writes "stamp<blanks to column 24>message\n"
// to debug.log (and to the echo, when there is one); returns the message length.
int DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program folder, without trailing "/".
std::string GetWorkPath();

// The line DebugLog writes for a message at a local time: the stamp
// "%d-%d-%d_%d:%d:%d", blanks up to 24 columns, the message, "\n".
std::string FormatDebugLogLine(const std::tm& local, std::string_view message);

// The API engine's run log entry. A call with a message writes nothing; a call
// with nullptr deletes "<executable path>.log".
void RunLog(const char16_t* format, ...);

// The run log's line writer (the entry above does not use it): each line is
// "[yyyy-mm-dd][hh:mm:ss:mmm]: message\n" appended to the log file; a file past
// 1,024 KB is first moved to "<name cut at its last dot>2.log".
class RunLogWriter {
  public:
    // Empty: "<executable path>.log"; a bare name: beside the executable; a path: as given.
    explicit RunLogWriter(const std::string& fileName = {});
    const std::string& Path() const { return m_path; }
    // Formats with a 2,047-character bound and appends the line.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteWide(std::u16string_view message);

  private:
    void Append(std::string_view message);
    std::string m_path;
};

// Where DebugLog echoes each line, whole in one write so that lines of many
// threads never mix: nowhere unless VELMORA_DEBUG asks for it, then standard
// output (the command-line tool uses standard error so that its standard
// output carries only results). nullptr silences the echo.
void SetDebugLogEcho(std::FILE* stream);
// Where the debugger output (the message alone, one record a line) goes:
// nowhere by default, as no debugger listens; nullptr silences it.
void SetDebugLogDebuggerOutput(std::FILE* stream);
// VELMORA_DEBUG is set to anything but "" or "0".
bool DebugLogEchoWanted();
// The outputs as a process starts: the echo on standard output only when
// VELMORA_DEBUG asks for it, no debugger output.
void ResetDebugLogOutputs();
