// Android binary XML (AXML) writer for a minimal manifest.
#include <cstdint>
#include <string>
#include <vector>

#include "apkgen/apkgen.h"

namespace apkgen {
namespace {

constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
constexpr std::uint8_t kTypeString = 0x03;
constexpr std::uint8_t kTypeIntDec = 0x10;
constexpr std::uint8_t kTypeIntBoolean = 0x12;

// aapt looks attributes up by resource id, so these names come first in the
// string pool, in the order of the resource-id map.
enum AttrName : std::uint32_t {
    kLabel,
    kName,
    kMinSdk,
    kVersionCode,
    kVersionName,
    kTargetSdk,
    kDebuggable,
    kAttrCount
};
constexpr std::uint32_t kAttrIds[kAttrCount] = {0x01010001, 0x01010003, 0x0101020c, 0x0101021b,
                                                0x0101021c, 0x01010270, 0x0101000f};
constexpr const char* kAttrNames[kAttrCount] = {
    "label", "name", "minSdkVersion", "versionCode", "versionName", "targetSdkVersion", "debuggable"};

class Bytes {
  public:
    void U8(std::uint8_t v) { data_.push_back(static_cast<char>(v)); }
    void U16(std::uint16_t v) {
        U8(static_cast<std::uint8_t>(v & 0xFF));
        U8(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v & 0xFFFF));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void Append(const std::string& s) { data_ += s; }
    void PatchU32(size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data_[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    size_t Size() const { return data_.size(); }
    const std::string& Str() const { return data_; }

  private:
    std::string data_;
};

struct Attr {
    std::uint32_t ns;
    std::uint32_t name;
    std::uint32_t raw;
    std::uint8_t type;
    std::uint32_t data;
};

class ManifestWriter {
  public:
    explicit ManifestWriter(const ApkSpec& desc) : spec_(desc) {
        for (const char* n : kAttrNames) Intern(n);
    }

    std::string Build() {
        const std::uint32_t prefix = Intern("android");
        const std::uint32_t uri = Intern("http://schemas.android.com/apk/res/android");
        Namespace(0x0100, prefix, uri);
        WriteManifest();
        Namespace(0x0101, prefix, uri);

        Bytes out;
        out.U16(0x0003);
        out.U16(8);
        const std::string pool = StringPool();
        const std::string ids = ResourceMap();
        out.U32(static_cast<std::uint32_t>(8 + pool.size() + ids.size() + body_.Size()));
        out.Append(pool);
        out.Append(ids);
        out.Append(body_.Str());
        return out.Str();
    }

  private:
    std::uint32_t Intern(const std::string& s) {
        for (size_t i = 0; i < strings_.size(); ++i)
            if (strings_[i] == s && i >= kAttrCount) return static_cast<std::uint32_t>(i);
        strings_.push_back(s);
        return static_cast<std::uint32_t>(strings_.size() - 1);
    }

    Attr StringAttr(std::uint32_t ns, std::uint32_t name, const std::string& value) {
        const std::uint32_t idx = Intern(value);
        return Attr{ns, name, idx, kTypeString, idx};
    }
    static Attr IntAttr(std::uint32_t ns, std::uint32_t name, int value) {
        return Attr{ns, name, kNoIndex, kTypeIntDec, static_cast<std::uint32_t>(value)};
    }

    void WriteManifest() {
        const std::uint32_t ns = Intern("http://schemas.android.com/apk/res/android");
        std::vector<Attr> attrs;
        if (spec_.versionCode) attrs.push_back(IntAttr(ns, kVersionCode, *spec_.versionCode));
        if (spec_.versionName) attrs.push_back(StringAttr(ns, kVersionName, *spec_.versionName));
        attrs.push_back(StringAttr(kNoIndex, Intern("package"), spec_.packageName));
        Start("manifest", attrs);

        Start("uses-sdk", {IntAttr(ns, kMinSdk, spec_.minSdk), IntAttr(ns, kTargetSdk, spec_.targetSdk)});
        End("uses-sdk");

        std::vector<Attr> app = {StringAttr(ns, kLabel, spec_.label)};
        if (spec_.debuggable) app.push_back(Attr{ns, kDebuggable, kNoIndex, kTypeIntBoolean, 0xFFFFFFFFu});
        Start("application", app);
        if (spec_.launchableActivity) {
            Start("activity", {StringAttr(ns, kName, *spec_.launchableActivity)});
            Start("intent-filter", {});
            Start("action", {StringAttr(ns, kName, "android.intent.action.MAIN")});
            End("action");
            Start("category", {StringAttr(ns, kName, "android.intent.category.LAUNCHER")});
            End("category");
            End("intent-filter");
            End("activity");
        }
        End("application");
        End("manifest");
    }

    void NodeHeader(std::uint16_t type, std::uint32_t size) {
        body_.U16(type);
        body_.U16(16);
        body_.U32(size);
        body_.U32(++line_);
        body_.U32(kNoIndex);  // comment
    }

    void Namespace(std::uint16_t type, std::uint32_t prefix, std::uint32_t uri) {
        NodeHeader(type, 24);
        body_.U32(prefix);
        body_.U32(uri);
    }

    void Start(const std::string& tag, const std::vector<Attr>& attrs) {
        const std::uint32_t name = Intern(tag);
        NodeHeader(0x0102, static_cast<std::uint32_t>(16 + 20 + 20 * attrs.size()));
        body_.U32(kNoIndex);  // element namespace
        body_.U32(name);
        body_.U16(20);  // attribute start
        body_.U16(20);  // attribute size
        body_.U16(static_cast<std::uint16_t>(attrs.size()));
        body_.U16(0);  // id index
        body_.U16(0);  // class index
        body_.U16(0);  // style index
        for (const Attr& a : attrs) {
            body_.U32(a.ns);
            body_.U32(a.name);
            body_.U32(a.raw);
            body_.U16(8);
            body_.U8(0);
            body_.U8(a.type);
            body_.U32(a.data);
        }
    }

    void End(const std::string& tag) {
        NodeHeader(0x0103, 24);
        body_.U32(kNoIndex);
        body_.U32(Intern(tag));
    }

    // UTF-16 pool; the strings here are ASCII or UTF-8 (converted per code point).
    std::string StringPool() const {
        Bytes offsets, chars;
        for (const std::string& s : strings_) {
            offsets.U32(static_cast<std::uint32_t>(chars.Size()));
            const std::u16string u = ToUtf16(s);
            chars.U16(static_cast<std::uint16_t>(u.size()));
            for (char16_t c : u) chars.U16(static_cast<std::uint16_t>(c));
            chars.U16(0);
        }
        while (chars.Size() % 4 != 0) chars.U8(0);
        Bytes pool;
        const std::uint32_t header = 28;
        pool.U16(0x0001);
        pool.U16(static_cast<std::uint16_t>(header));
        pool.U32(static_cast<std::uint32_t>(header + offsets.Size() + chars.Size()));
        pool.U32(static_cast<std::uint32_t>(strings_.size()));
        pool.U32(0);  // styles
        pool.U32(0);  // flags: UTF-16
        pool.U32(static_cast<std::uint32_t>(header + offsets.Size()));
        pool.U32(0);
        pool.Append(offsets.Str());
        pool.Append(chars.Str());
        return pool.Str();
    }

    static std::string ResourceMap() {
        Bytes map;
        map.U16(0x0180);
        map.U16(8);
        map.U32(8 + 4 * kAttrCount);
        for (std::uint32_t id : kAttrIds) map.U32(id);
        return map.Str();
    }

    static std::u16string ToUtf16(const std::string& s) {
        std::u16string out;
        for (size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            std::uint32_t cp = c;
            size_t n = 1;
            if (c >= 0xF0) {
                n = 4;
                cp = c & 0x07u;
            } else if (c >= 0xE0) {
                n = 3;
                cp = c & 0x0Fu;
            } else if (c >= 0xC0) {
                n = 2;
                cp = c & 0x1Fu;
            }
            if (n > 1) {
                if (i + n > s.size()) break;
                for (size_t k = 1; k < n; ++k)
                    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
            }
            i += n;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(cp));
            }
        }
        return out;
    }

    const ApkSpec& spec_;
    std::vector<std::string> strings_;
    Bytes body_;
    std::uint32_t line_ = 0;
};

}  // namespace

std::string BuildManifest(const ApkSpec& desc) {
    return ManifestWriter(desc).Build();
}

}  // namespace apkgen
