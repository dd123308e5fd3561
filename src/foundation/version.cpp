/*
 * Reads an executable's version as text and compares two such texts field by field as numbers,
 * with SplitString doing the cutting.
 */
#include "foundation/version.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "platform/elf_version.h"
#include "platform/wow64.h"

std::string GetFileVersionString(const std::string& exePath) {
    plat::FileVersion v{};
    if (!plat::ReadFileVersion(exePath, v)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    return text;
}

std::string GetOwnVersion() {
    return GetFileVersionString(GetWorkPath() + "/velmora");
}

int CompareVersion(const std::string& a, const std::string& b) {
    std::vector<std::string> pa, pb;
    SplitString(a.c_str(), ".", pa);
    SplitString(b.c_str(), ".", pb);
    // An empty text, as GetFileVersionString gives on failure, splits into one piece and so ends
    // here as not lower.
    if (pa.size() != 4 || pb.size() != 4) return 0;
    for (size_t i = 0; i < 4; ++i) {
        long x = std::strtol(pa[i].c_str(), nullptr, 10);
        long y = std::strtol(pb[i].c_str(), nullptr, 10);
        if (x != y) return x < y ? -1 : 0;
    }
    return 0;
}

bool IsWow64() {
    return plat::IsWow64();
}
