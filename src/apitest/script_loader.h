#pragma once
// Reading an API test script (XML) into flows, steps and default values.
#include <vector>

#include "apitest/qvscript_records.h"

enum class ScriptLoad {
    kLoaded,
    kParseFailed,  // the document does not parse
    kNoRoot,       // it parses but holds no element
};

// Loads from a file path (fromFile) or from the XML text itself. Only a loaded
// script replaces startTime and flows; on failure both stay as they were.
ScriptLoad LoadScript(const char* source, bool fromFile, _STime& startTime, std::vector<_SFlow>& flows);
