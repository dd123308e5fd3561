// libFuzzer target: the script loader (with its load-time substitution) and the
// run-time substitution against an answer, on arbitrary bytes. Reading a script in
// pieces must give exactly what parsing it whole gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apitest/script_loader.h"
#include "apitest/script_text.h"

namespace {

bool SameText(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

bool SameFlows(const std::vector<_SFlow>& a, const std::vector<_SFlow>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const _SFlow& x = a[i];
        const _SFlow& y = b[i];
        if (x.id != y.id || x.reqThreadCount != y.reqThreadCount || x.dataType != y.dataType ||
            !SameText(x.name, y.name) || x.defaults.size() != y.defaults.size() ||
            x.steps.size() != y.steps.size())
            return false;
        for (size_t k = 0; k < x.defaults.size(); ++k)
            if (!SameText(x.defaults[k].key, y.defaults[k].key) ||
                !SameText(x.defaults[k].value, y.defaults[k].value))
                return false;
        for (size_t k = 0; k < x.steps.size(); ++k)
            if (!SameText(x.steps[k].page, y.steps[k].page) ||
                !SameText(x.steps[k].param, y.steps[k].param) ||
                !SameText(x.steps[k].hparam, y.steps[k].hparam))
                return false;
    }
    return true;
}

bool SameTime(const _STime& a, const _STime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    _STime start;
    std::vector<_SFlow> flows;
    ScriptLoad whole = LoadScript(text.c_str(), false, start, flows, 0);
    for (size_t piece : {size_t{1}, size_t{16}, kScriptPieceBytes}) {
        _STime pieceStart;
        std::vector<_SFlow> pieceFlows;
        if (LoadScript(text.c_str(), false, pieceStart, pieceFlows, piece) != whole ||
            !SameTime(pieceStart, start) || !SameFlows(pieceFlows, flows))
            __builtin_trap();
    }

    // Run time: the first half is the text, the rest the previous answer.
    std::string half = text.substr(0, size / 2);
    std::string answer = text.substr(size / 2);
    char buffer[512];
    CopyField(buffer, half);
    std::vector<_SKeyValue> picked;
    try {
        ReplaceMarkers(buffer, sizeof buffer, kRunMarker, picked, answer.c_str());
    } catch (const CPickValueError&) {
        // A number, array or object where text was expected: the thread would end as failed.
    }
    if (std::strlen(buffer) >= sizeof buffer) __builtin_trap();
    return 0;
}
