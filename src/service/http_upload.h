#pragma once
// Multipart file uploads over a plain socket, streamed from disk.
#include <cstdint>
#include <functional>
#include <string>

#include "service/request.h"

// One object serves one upload to the URL given at construction.
class CGetHttpData : public Request {
  public:
    // Accepts only "http://host[:port]/path"; anything else leaves host empty and port 0.
    explicit CGetHttpData(const std::string& url);

    // Uploads a zip in the form fields "fe" and "B1"; appends the service's reply.
    // 0 sent, -1 the file could not be opened (or the path does not fit), -2 no connection
    // (or the connection broke or stalled while sending). An answer that never came leaves
    // reply as it was; LastServiceOutcome() tells it.
    int UploadZipFile(const std::string& path, std::string& reply);
    // Uploads a file in the form fields "token", "logFile" and "B1"; appends the reply.
    // A file that cannot be opened goes out as an empty file part.
    // 0 sent, -1 a part does not fit, -2 no connection (or the connection broke or stalled
    // while sending).
    int UploadLogFile(const std::string& token, const std::string& path, std::string& reply);

    std::uint16_t Port() const { return m_port; }
    const std::string& Host() const { return m_host; }
    const std::string& Path() const { return m_path; }

  private:
    std::uint16_t m_port = 0;
    std::string m_host;
    std::string m_path;
};

// Largest piece of a file read and sent at once.
inline constexpr std::size_t kUploadChunk = 102400;

// Reads up to limit bytes of file in pieces of at most kUploadChunk bytes and hands
// every piece to sink (false from sink stops). Returns the number of bytes handed on,
// or -1 when sink refused a piece.
std::int64_t StreamFileChunks(std::FILE* file, std::int64_t limit,
                              const std::function<bool(const char*, std::size_t)>& sink);
