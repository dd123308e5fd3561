#pragma once
// The kept results on disk as a journal: a record is a file before its first
// send and is removed once the service has it. A file this process works on
// is held (an exclusive lock on its open descriptor, which the kernel drops
// when the process dies), so the re-send never takes a file a worker is
// writing or sending, and a killed program's files are free for the next one.
// Before each request a file is marked "sending"; a marked file found later
// is sent again only when the service does not already have it.
#include <cstdint>
#include <functional>
#include <string>

namespace journal {

class CHeldFile {
  public:
    CHeldFile() = default;
    CHeldFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    CHeldFile(CHeldFile&& other) noexcept;
    CHeldFile& operator=(CHeldFile&& other) noexcept;
    CHeldFile(const CHeldFile&) = delete;
    CHeldFile& operator=(const CHeldFile&) = delete;
    ~CHeldFile() { Release(); }

    bool Held() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd; }
    // Gives the file up (it stays on disk, free for the next holder).
    void Release();
    // The whole content, read through the held descriptor.
    bool ReadAll(std::string& text) const;
    // Removes the file and then its sending mark; released afterwards.
    bool Remove();

  private:
    int m_fd = -1;
    std::string m_path;
};

// Holds path when nobody else holds it and the name still leads to the file
// that was locked (it may have been sent and removed meanwhile). Not Held otherwise.
CHeldFile HoldFile(const std::string& path);
// Holds the finished file `from` and renames it to `to`, so nobody can take
// it between its appearance under the final name and its first send. Not
// Held on failure (then `from` is removed).
CHeldFile PublishHeld(const std::string& from, const std::string& to);
// Writes text to tempPath, holds it and links it under the first name of
// names(1), names(2), ... that is still free; tempPath is removed. Not Held on failure.
CHeldFile WriteHeldRecord(const std::string& tempPath, const std::string& text,
                          const std::function<std::string(int copy)>& names);

// "<path>.sending": a request with this file may have reached the service.
std::string SendingMark(const std::string& path);
bool IsMarkedSending(const std::string& path);
bool MarkSending(const std::string& path);

enum class Known { kYes, kNo, kCannotTell };

struct SendOps {
    std::function<int()> send;      // one request; 0 when the service took the file
    std::function<Known()> known;   // does the service have it already?
    std::function<bool()> stopped;  // no more tries
};

enum class SendOutcome { kSent, kAlreadyThere, kKept };

// Up to `tries` requests (beforeEach runs before each one). A try whose
// answer was lost (sent, but the connection broke or no answer came in time)
// may have been stored: before the next try the service is asked, and one it
// has counts as delivered; one it does not have, or cannot tell about, is
// sent again. A try the service refused, or one that never reached it, is
// sent again without asking.
SendOutcome SendTries(int tries, const SendOps& ops, const std::function<void()>& beforeEach = {});

// Sends a held file up to `tries` times (SendTries). A file already marked is
// first checked with the service: one it has is removed without another send;
// one it does not have, or a service that cannot tell, gets it again (a
// service that knows nothing of the check still gets every file). The mark is
// set before every request and stays on a failure, as the request may have
// been stored. Sent or already there: file and mark are removed.
SendOutcome SendHeld(CHeldFile& file, int tries, const SendOps& ops);

// The type and guid a record names ("type", "params"."guid"); false when the
// text is no such JSON object.
bool RecordIdentity(const std::string& text, std::string& type, std::string& guid);

}  // namespace journal
