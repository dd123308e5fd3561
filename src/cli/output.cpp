#include "cli/output.h"

#include <filesystem>
#include <ostream>

#include "bridge/adb_command.h"
#include "json/writer.h"

void WriteJson(std::ostream& out, const Json::Value& doc) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;
    out << Json::writeString(writer, doc) << "\n";
}

bool AdbFileHasTool(const AdbCommand& adb, const std::string& tool, std::ostream& err) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(adb.AdbFilePath(tool), ec)) return true;
    err << "velmora-cli: " << adb.AdbFilePath(tool) << " missing (the program folder's adbfile)\n";
    return false;
}
