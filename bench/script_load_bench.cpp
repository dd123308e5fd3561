// Loads one script as the engine does and prints what it holds; bench/api_memory.sh
// measures its peak memory from outside (GNU time). Not a test.
//   script_load_bench SCRIPT
#include <cstdio>
#include <vector>

#include "apitest/script_loader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
        return 2;
    }
    _STime start;
    std::vector<_SFlow> flows;
    if (LoadScript(argv[1], true, start, flows) != ScriptLoad::kLoaded) {
        std::fprintf(stderr, "%s: not loaded\n", argv[1]);
        return 1;
    }
    size_t steps = 0;
    for (const auto& flow : flows) steps += flow.steps.size();
    std::printf("flows %zu steps %zu\n", flows.size(), steps);
    return 0;
}
