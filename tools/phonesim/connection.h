#pragma once
// One host connection to a phone: the handshake, the stream table and one
// thread per opened service.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace phonesim {

class Phone;
class Connection;

// A service stream. Writes wait for the host's OKAY after each WRTE; the
// stop token fires when the host closes the stream or the connection ends.
class Stream {
  public:
    Stream(Connection& conn, std::uint32_t localId, std::uint32_t remoteId, std::uint32_t maxChunk);

    bool Write(std::string_view data);
    // Reads exactly n bytes the host sent; false when the stream ended first.
    bool Read(std::string& out, size_t n);
    std::stop_token Token() const { return stop_.get_token(); }
    bool Closed() const { return stop_.stop_requested(); }
    void CloseFromDevice();

    // Called by the connection's reader.
    void OnOkay();
    void OnWrite(std::string data);
    void OnRemoteClose();

  private:
    Connection& conn_;
    const std::uint32_t localId_;
    const std::uint32_t remoteId_;
    const std::uint32_t maxChunk_;
    std::mutex m_;
    std::condition_variable_any cv_;
    bool canSend_ = true;
    bool sentClose_ = false;
    std::string input_;
    std::stop_source stop_;
};

class Connection {
  public:
    Connection(Phone& phone, int fd);
    ~Connection();  // shuts the socket down and joins every thread
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start();
    void Shutdown();  // wakes the reader; the connection then ends
    bool Done() const { return done_.load(); }
    bool Send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view payload);

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void ReadLoop();
    void OnOpen(std::uint32_t remoteId, std::string service);
    void SendToken();
    std::shared_ptr<Stream> Find(std::uint32_t localId);
    void JoinWorkers(bool all);

    Phone& phone_;
    int fd_;
    std::atomic<bool> done_{false};
    std::thread reader_;
    std::mutex sendMutex_;
    std::mutex streamsMutex_;
    std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    std::list<Worker> workers_;
    std::uint32_t nextId_ = 1;
    std::uint32_t maxChunk_ = 4096;
    bool online_ = false;
};

}  // namespace phonesim
