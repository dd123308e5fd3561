#pragma once
// The test mode's record of every request as it arrived and was answered,
// kept in memory and served at /test/requests.
#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tordex {

struct JournalEntry {
    std::int64_t id = 0;
    std::string received;  // local time
    std::string method;
    std::string path;
    std::string type;     // "type" of a JSON request body, else ""
    std::string range;    // the Range header, else ""
    std::string headers;  // the header lines, "Name: value" each followed by "\n"
    int status = 0;       // as answered (meaningless when dropped)
    std::string fault;    // the fault the request got, else ""
    std::string body;     // the body as read (none for uploads), at most 1 MiB
    std::string reply;    // the reply body, at most 64 KiB
};

class Journal {
  public:
    void Add(const httplib::Request& req, const httplib::Response& res);
    std::string ToJson();

  private:
    std::mutex mutex_;
    std::vector<JournalEntry> entries_;
    std::int64_t next_ = 1;
};

// A JSON body with every "password" value replaced by "***".
std::string MaskPassword(const std::string& body);
// A url-encoded form with the values of "password" and "old" replaced by "***".
std::string MaskFormPasswords(const std::string& body);

}  // namespace tordex
