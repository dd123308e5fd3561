#include <minizip/zip.h>

#include <cstdio>
#include <string>

#include "apkgen/apkgen.h"

namespace apkgen {
namespace {

// Stored (uncompressed) entries: aapt reads them and they cost nothing to write.
bool AddEntry(zipFile zf, const char* name, const std::string& data) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, 0, 0) != ZIP_OK) return false;
    bool ok =
        data.empty() || zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    ok = zipCloseFileInZip(zf) == ZIP_OK && ok;
    return ok;
}

}  // namespace

bool WriteApk(const std::string& path, const ApkSpec& desc) {
    zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) return false;
    bool ok = AddEntry(zf, "AndroidManifest.xml", BuildManifest(desc));
    if (ok && desc.paddingBytes > 0)
        ok = AddEntry(zf, "assets/padding.bin", std::string(desc.paddingBytes, 'P'));
    ok = zipClose(zf, nullptr) == ZIP_OK && ok;
    if (!ok) std::remove(path.c_str());
    return ok;
}

}  // namespace apkgen
