#pragma once
// The five-range file downloader on libcurl.
#include <cstdint>
#include <stop_token>
#include <string>

// libcurl's process-wide set-up, once for the program (further calls do nothing).
void InitHttpDownloads();

// Result of DownloadFile besides 0 (done): the file could not be created, or its size is
// unknown or at most 10,000 bytes.
inline constexpr int kDownloadRefused = -1;
// The wait for network activity failed.
inline constexpr int kDownloadWaitFailed = -2;
// A range failed or was not answered with 206 and exactly its bytes; the file is incomplete.
inline constexpr int kDownloadRangeFailed = -3;

// Writes the file at url to path, fetched in five byte ranges at once.
int DownloadFile(const std::string& url, const std::string& path);
// The same, given up (kDownloadRangeFailed, the file incomplete) once stop is requested.
int DownloadFile(const std::string& url, const std::string& path, std::stop_token stop);

// The five ranges of a file of size bytes: first and last byte of each (inclusive).
struct ByteRange {
    std::int64_t first;
    std::int64_t last;
};
void SplitRanges(std::int64_t size, ByteRange (&ranges)[5]);
