#pragma once
// Faults a test asks for: requests on a path (and of a JSON type) that are
// dropped, stalled, delayed, answered late or answered with a chosen status
// and body, for a count of requests. Only the test mode installs them.
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tordex {

struct FaultRule {
    std::string path = "*";  // exact path, a prefix ending in "*", or "*" for every path
    std::string type;        // a JSON request type; "" matches any request
    std::string method;      // "" matches any method
    std::string mode;        // "drop", "stall", "delay", "late" or "answer"
    int status = 500;        // "answer": the status
    std::string body;        // "answer": the body ("" gives the service's error reply)
    int ms = 0;              // "stall" (default 60 s, then dropped), "delay" and "late"
    int skip = 0;            // matching requests let through before the first fault
    int count = 1;           // requests that get the fault; 0 for every one
    int hits = 0;            // requests that got it so far
    int seen = 0;            // matching requests so far
};

class FaultTable {
  public:
    // A rule read from its JSON form; false (with a reason) when it makes no sense.
    static bool FromJson(const std::string& text, FaultRule& rule, std::string& why);
    static std::string ToJson(const std::vector<FaultRule>& rules);

    void Add(const FaultRule& rule);
    void Clear();
    std::vector<FaultRule> Rules();
    // The fault this request gets, already counted, or none.
    std::optional<FaultRule> Take(const std::string& method, const std::string& path,
                                  const std::string& type);

  private:
    std::mutex mutex_;
    std::vector<FaultRule> rules_;
};

// Carries a fault out. True when the request is finished with it; false for
// a delay or a late answer, after which the request is handled as usual (a
// late answer is held back once it is handled, see OneShotServer::HoldAnswer).
bool ApplyFault(const FaultRule& rule, httplib::Response& res);

}  // namespace tordex
