/*
 * Speaks the device side of the adb protocol on one socket. A reader thread decodes the host's
 * messages, answers the handshake and routes stream traffic by local id; an accepted OPEN gets a
 * Stream and a worker thread that runs the service. Workers send straight to the socket, while
 * acknowledgements and input reach them from the reader through the stream's mutex and condition
 * variable. When the socket ends, the reader stops the remaining streams, joins the workers and
 * only then marks the connection done.
 */
#include "connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "phone.h"
#include "services.h"
#include "wire.h"

namespace phonesim {

Stream::Stream(Connection& conn, std::uint32_t localId, std::uint32_t remoteId, std::uint32_t maxChunk)
    : conn_(conn), localId_(localId), remoteId_(remoteId), maxChunk_(maxChunk) {}

// Sends one chunk per OKAY: with maxChunk_ at 4096, 10000 bytes go out as 4096, 4096 and 1808. The
// call returns without waiting for the last OKAY; the next Write does that.
bool Stream::Write(std::string_view data) {
    while (!data.empty()) {
        {
            std::unique_lock lock(m_);
            if (!cv_.wait(lock, stop_.get_token(), [this] { return canSend_; })) return false;
            canSend_ = false;
        }
        const size_t n = std::min<size_t>(data.size(), maxChunk_);
        // m_ is released by now, so the reader can still enter OnOkay or OnWrite while this send
        // blocks.
        if (!conn_.Send(kWrte, localId_, remoteId_, data.substr(0, n))) {
            stop_.request_stop();
            return false;
        }
        data.remove_prefix(n);
    }
    return !Closed();
}

bool Stream::Read(std::string& out, size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, stop_.get_token(), [&] { return input_.size() >= n; });
    // A stop also ends the wait, so the size decides: bytes that arrived before the close can
    // still be read.
    if (input_.size() < n) return false;
    out = input_.substr(0, n);
    input_.erase(0, n);
    return true;
}

// Sends at most one CLSE, and none once the host has closed. The stream stays in the table until
// the host's CLSE or the end of the connection removes it.
void Stream::CloseFromDevice() {
    {
        std::lock_guard lock(m_);
        if (sentClose_ || stop_.stop_requested()) return;
        sentClose_ = true;
    }
    conn_.Send(kClse, localId_, remoteId_, {});
}

void Stream::OnOkay() {
    std::lock_guard lock(m_);
    canSend_ = true;
    cv_.notify_all();
}

void Stream::OnWrite(std::string data) {
    std::lock_guard lock(m_);
    input_ += data;
    cv_.notify_all();
}

void Stream::OnRemoteClose() {
    stop_.request_stop();
}

Connection::Connection(Phone& phone, int fd) : phone_(phone), fd_(fd) {}

Connection::~Connection() {
    Shutdown();
    // ReadLoop joins the workers before it returns, so after this join none of these threads uses
    // fd_ and its number can be given up.
    if (reader_.joinable()) reader_.join();
    close(fd_);
}

void Connection::Start() {
    reader_ = std::thread([this] { ReadLoop(); });
}

void Connection::Shutdown() {
    shutdown(fd_, SHUT_RDWR);
}

bool Connection::Send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                      std::string_view payload) {
    const std::string bytes = EncodeMessage(command, arg0, arg1, payload);
    // The reader and the workers send concurrently; the lock keeps their messages from mixing on
    // the wire.
    std::lock_guard lock(sendMutex_);
    if (WriteAll(fd_, bytes)) return true;
    // Part of the message may already be out, so the connection cannot go on; this makes the
    // reader end too.
    Shutdown();
    return false;
}

void Connection::SendToken() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::string token(20, '\0');
    for (char& c : token) c = static_cast<char>(rng() & 0xFF);
    Send(kAuth, 1, 0, token);  // 1: a token to sign
}

std::shared_ptr<Stream> Connection::Find(std::uint32_t localId) {
    std::lock_guard lock(streamsMutex_);
    auto it = streams_.find(localId);
    return it == streams_.end() ? nullptr : it->second;
}

void Connection::ReadLoop() {
    const Faults& faults = phone_.Config().faults;
    Message msg;
    while (ReadMessage(fd_, msg, kHostMaxPayload)) {
        // The adb server writes small packets with Nagle on; acknowledging at
        // once keeps each exchange from waiting ~40 ms for a delayed ACK.
        const int one = 1;
        // Linux does not keep this option set for good, hence the call after each message.
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        switch (msg.command) {
            case kCnxn:
                // An offline phone takes the connection and never answers.
                if (faults.offline) break;
                if (faults.unauthorized) {
                    SendToken();
                    break;
                }
                // Raises the host's limit to at least 4096 and caps it at kDeviceMaxData, so an
                // announced 1000 becomes 4096. Each stream copies the value when it opens.
                maxChunk_ = std::min<std::uint32_t>(std::max<std::uint32_t>(msg.arg1, 4096), kDeviceMaxData);
                Send(kCnxn, kVersion, kDeviceMaxData, phone_.Banner());
                online_ = true;
                phone_.OnConnected();
                break;
            case kAuth:
                // Every signature is refused with a fresh token; a public key
                // would need the user's consent, which never comes.
                if (faults.unauthorized && msg.arg0 == 2) SendToken();
                break;
            case kOpen:
                if (online_) OnOpen(msg.arg0, msg.payload);
                break;
            case kOkay:
                if (auto s = Find(msg.arg1)) s->OnOkay();
                break;
            case kWrte:
                if (auto s = Find(msg.arg1)) {
                    s->OnWrite(std::move(msg.payload));
                    // In the host's message arg1 is our id and arg0 its own, so they swap places
                    // in the reply.
                    Send(kOkay, msg.arg1, msg.arg0, {});
                }
                break;
            case kClse: {
                std::shared_ptr<Stream> s;
                {
                    std::lock_guard lock(streamsMutex_);
                    auto it = streams_.find(msg.arg1);
                    if (it != streams_.end()) {
                        s = it->second;
                        streams_.erase(it);
                    }
                }
                if (s) s->OnRemoteClose();
                break;
            }
            default:
                break;
        }
    }
    {
        // Streams are stopped before the join: a worker waiting for an OKAY or input would
        // otherwise never wake, as nobody reads the socket any more.
        std::lock_guard lock(streamsMutex_);
        for (auto& [id, s] : streams_) s->OnRemoteClose();
        streams_.clear();
    }
    JoinWorkers(true);
    done_ = true;
}

void Connection::OnOpen(std::uint32_t remoteId, std::string service) {
    // abb's arguments are separated by NULs; every other name ends at the first.
    if (service.rfind("abb", 0) == 0) {
        while (!service.empty() && service.back() == '\0') service.pop_back();
    } else if (const auto nul = service.find('\0'); nul != std::string::npos) {
        service.resize(nul);
    }
    JoinWorkers(false);
    if (!IsKnownService(service)) {
        Trace(phone_.Serial() + ": refused service " + service);
        Send(kClse, 0, remoteId, {});
        return;
    }
    const std::uint32_t localId = nextId_++;
    auto stream = std::make_shared<Stream>(*this, localId, remoteId, maxChunk_);
    {
        std::lock_guard lock(streamsMutex_);
        streams_[localId] = stream;
    }
    // Goes out before the worker starts, so the host learns localId ahead of the service's first
    // WRTE.
    Send(kOkay, localId, remoteId, {});
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Phone& phone = phone_;
    workers_.push_back(Worker{std::thread([stream, finished, &phone, service] {
                                  RunService(phone, *stream, service);
                                  stream->CloseFromDevice();
                                  *finished = true;
                              }),
                              finished});
}

// Runs on the reader thread only, so workers_ needs no lock. With all false it takes just the
// workers whose flag, set as their last step, is true, so the reader is not held up by a running
// service.
void Connection::JoinWorkers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->finished->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace phonesim
