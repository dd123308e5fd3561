#pragma once
// Reading an API test script (XML) into flows, steps and default values.
#include <cstddef>
#include <vector>

#include "apitest/qvscript_records.h"

enum class ScriptLoad {
    kLoaded,
    kParseFailed,  // the document does not parse
    kNoRoot,       // it parses but holds no element
};

// The parser's tree costs several times the text it holds, so a script is parsed a piece of
// about this size at a time; the pieces give exactly what the whole document gives.
inline constexpr size_t kScriptPieceBytes = 256 * 1024;

// Loads from a file path (fromFile) or from the XML text itself. Only a loaded
// script replaces startTime and flows; on failure both stay as they were.
// pieceBytes 0 parses the whole document at once.
ScriptLoad LoadScript(const char* source, bool fromFile, _STime& startTime, std::vector<_SFlow>& flows,
                      size_t pieceBytes = kScriptPieceBytes);

// The flows of a script, counted as LoadScript would load them but without keeping them.
struct ScriptCensus {
    size_t flows = 0;
    size_t flowsAskingThreads = 0;  // threadcount above 0
};
ScriptLoad CountScript(const char* source, bool fromFile, ScriptCensus& census);
