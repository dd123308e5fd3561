/*
 * Turns the JSON text of a phone farm into PhoneConfig values, or builds them from defaults alone.
 * ParseConfig finds the phone array and hands each entry to ReadPhone, which passes the fault
 * block on to ReadFaults; ApplyDefaults then fills what the entry left empty. The readers report
 * an unknown key by returning false with *error set, while failed value conversions throw and are
 * turned into the same result by ParseConfig. One bad entry fails the whole list.
 */
#include "config.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace phonesim {
namespace {

// Null counts as no faults and leaves the defaults in out. Unknown names are refused, so a
// misspelt fault is reported instead of being silently ignored.
bool ReadFaults(const Json::Value& f, Faults& out, std::string* error) {
    if (f.isNull()) return true;
    if (!f.isObject()) {
        *error = "\"faults\" must be an object";
        return false;
    }
    for (const std::string& key : f.getMemberNames()) {
        const Json::Value& v = f[key];
        if (key == "offline")
            out.offline = v.asBool();
        else if (key == "unauthorized")
            out.unauthorized = v.asBool();
        else if (key == "installFailure")
            out.installFailure = v.asString();
        else if (key == "crashAfterSec")
            out.crashAfterSec = v.asInt();
        else if (key == "crashKind")
            out.crashKind = v.asString();
        else if (key == "missingActivity")
            out.missingActivity = v.asBool();
        else if (key == "delayMs")
            out.delayMs = v.asInt();
        else if (key == "emptyAnswers")
            out.emptyAnswers = v.asBool();
        else if (key == "disappearAfterSec")
            out.disappearAfterSec = v.asInt();
        else if (key == "unreadableProps") {
            for (const Json::Value& p : v) out.unreadableProps.push_back(p.asString());
        } else {
            *error = "unknown fault \"" + key + "\"";
            return false;
        }
    }
    return true;
}

bool ReadPhone(const Json::Value& p, PhoneConfig& out, std::string* error) {
    if (!p.isObject()) {
        *error = "each phone must be an object";
        return false;
    }
    for (const std::string& key : p.getMemberNames()) {
        const Json::Value& v = p[key];
        // "1080x2340" sets width 1080 and height 2340. A "screen" that is not a string fails its
        // test, runs on down the chain and ends as an unknown setting.
        if (key == "port")
            out.port = v.asInt();
        else if (key == "brand")
            out.brand = v.asString();
        else if (key == "model")
            out.model = v.asString();
        else if (key == "release")
            out.release = v.asString();
        else if (key == "imei")
            out.imei = v.asString();
        else if (key == "companionInstalled")
            out.companionInstalled = v.asBool();
        else if (key == "installMs")
            out.installMs = v.asInt();
        else if (key == "monkeyEventMs")
            out.monkeyEventMs = v.asInt();
        else if (key == "screen" && v.isString())
            std::sscanf(v.asString().c_str(), "%dx%d", &out.screenWidth, &out.screenHeight);
        else if (key == "deviceInfo")
            out.deviceInfo = v.asString();
        else if (key == "props") {
            for (const std::string& name : v.getMemberNames()) out.props[name] = v[name].asString();
        } else if (key == "faults") {
            if (!ReadFaults(v, out.faults, error)) return false;
        } else {
            *error = "unknown phone setting \"" + key + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

// Only empty fields are filled, so an explicit model or IMEI wins. The number follows the position
// in the list: index 0 gives "SIM-1" and "860000001000000", which is 86 followed by 1000000 padded
// to 13 digits.
void ApplyDefaults(PhoneConfig& phone, int index) {
    if (phone.model.empty()) phone.model = "SIM-" + std::to_string(index + 1);
    if (phone.imei.empty()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "86%013d", 1000000 + index);
        phone.imei = buf;
    }
}

std::vector<PhoneConfig> DefaultPhones(int count) {
    std::vector<PhoneConfig> phones(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ApplyDefaults(phones[static_cast<size_t>(i)], i);
    return phones;
}

std::optional<std::vector<PhoneConfig>> ParseConfig(const std::string& json, std::string* error) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errs;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errs)) {
        *error = errs;
        return std::nullopt;
    }
    // A bare array works as well as an object with "phones". In an object without that key the
    // lookup yields null, which fails the array test below.
    const Json::Value& list = root.isArray() ? root : root["phones"];
    if (!list.isArray()) {
        *error = "expected {\"phones\": [...]}";
        return std::nullopt;
    }
    std::vector<PhoneConfig> phones;
    // The as...() conversions throw on a value of the wrong kind, such as text for a port;
    // catching here spares the readers a check per field.
    try {
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            PhoneConfig p;
            if (!ReadPhone(list[i], p, error)) return std::nullopt;
            // Must follow ReadPhone, because emptiness is what shows that the entry left a field
            // out.
            ApplyDefaults(p, static_cast<int>(i));
            phones.push_back(std::move(p));
        }
    } catch (const Json::Exception& e) {
        *error = e.what();
        return std::nullopt;
    }
    return phones;
}

}  // namespace phonesim
