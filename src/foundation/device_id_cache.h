#pragma once
// The device-id cache: serial and IMEI pairs kept in tempdata.dat beside the
// settings file in use. Pairs are only ever added during the program's life.
#include <string>
#include <vector>

// One serial and IMEI pair (each at most 127 characters).
struct DEVICE_STRUCT2 {
    std::string deviceId;  // the debug bridge's serial number
    std::string imei;      // as the companion app reports it
};

// Program-wide cache; safe to call from any thread.
std::vector<DEVICE_STRUCT2> GetIMEIBuffer();
// The IMEI of the first pair with this serial; false when there is none.
bool FindCachedIMEI(const std::string& deviceId, std::string& imei);
// Adds the pair unless a pair with this serial exists; true when it was added.
bool AddIMEIPair(const std::string& deviceId, const std::string& imei);
void ClearIMEIBuffer();

// <settings folder>/tempdata.dat; empty while no settings file is in use.
std::string IMEICachePath();
// Empties the cache and loads it (at most 100 KiB, one "serial,imei" a line;
// other lines are ignored). 0, or -1 when there is no file or it is empty.
int ReadIMEIBufferData();
// Writes every pair as "%s,%s\n" into a new file renamed over the old one.
// 0, or -1 (cache unchanged, old file kept) when it cannot be written.
int SaveIMEIBufferData();
