// libFuzzer target: the script loader (with its load-time substitution) and the
// run-time substitution against an answer, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apitest/script_loader.h"
#include "apitest/script_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    _STime start;
    std::vector<_SFlow> flows;
    LoadScript(text.c_str(), false, start, flows);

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
