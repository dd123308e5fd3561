#include "connector.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "phone.h"
#include "platform/clock.h"
#include "wire.h"

namespace phonesim {
namespace {

using Clock = std::chrono::steady_clock;

// adb's smart-socket request: four hex digits of length, then the text.
bool SendRequest(int fd, const std::string& text) {
    char len[5];
    std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(text.size()));
    return WriteAll(fd, std::string(len) + text);
}

struct Pending {
    int fd;
    Phone* phone;
    Clock::time_point deadline;
    std::string reply;
};

class Plugger {
  public:
    Plugger(const std::vector<Phone*>& phones, int port) : phones_(phones), port_(port) {}
    ~Plugger() { DropPending(); }

    // One server life: connect the phones and follow the device list until
    // the server goes away or stop is requested.
    void Serve(std::stop_token stop) {
        const int track = ConnectLocal(port_);
        if (track < 0) return;
        if (!SendRequest(track, "host:track-devices")) {
            close(track);
            return;
        }
        Trace("adb server found on port " + std::to_string(port_));
        for (Phone* p : phones_) Connect(p);
        std::string buffer;
        bool ok = true;
        while (ok && !stop.stop_requested()) {
            std::vector<pollfd> fds{{track, POLLIN, 0}};
            for (const Pending& p : pending_) fds.push_back({p.fd, POLLIN, 0});
            const int r = poll(fds.data(), fds.size(), 200);
            if (r < 0) continue;
            if (fds[0].revents != 0) ok = ReadTrack(track, buffer);
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0) ReadReply(fds[i].fd);
            ExpirePending();
            Unplug();
        }
        close(track);
        DropPending();
        Trace("adb server on port " + std::to_string(port_) + " went away");
    }

  private:
    void Connect(Phone* phone) {
        if (phone->Gone()) return;
        for (const Pending& p : pending_)
            if (p.phone == phone) return;
        lastTry_[phone] = Clock::now();
        const int fd = ConnectLocal(port_);
        if (fd < 0) return;
        if (!SendRequest(fd, "host:connect:" + phone->Serial())) {
            close(fd);
            return;
        }
        // An offline phone keeps adb busy for 10 s before it answers.
        pending_.push_back(Pending{fd, phone, Clock::now() + std::chrono::seconds(15), {}});
    }

    // A phone that vanished is taken off the server's list at once, as a
    // pulled USB cable would; left alone, adb would show it offline for a minute.
    void Unplug() {
        for (Phone* p : phones_) {
            if (!p->Gone() || unplugged_.count(p) > 0) continue;
            unplugged_.insert(p);
            const int fd = ConnectLocal(port_);
            if (fd < 0) continue;
            SendRequest(fd, "host:disconnect:" + p->Serial());
            char buf[64];
            (void)!read(fd, buf, sizeof buf);
            close(fd);
        }
    }

    void ReadReply(int fd) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->fd != fd) continue;
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                it->reply.append(buf, static_cast<size_t>(n));
                return;
            }
            const std::string text = it->reply.size() > 8 ? it->reply.substr(8) : it->reply;
            Trace(it->phone->Serial() + ": " + (text.empty() ? std::string("no answer") : text));
            close(fd);
            pending_.erase(it);
            return;
        }
    }

    void ExpirePending() {
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now >= it->deadline) {
                close(it->fd);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void DropPending() {
        for (const Pending& p : pending_) close(p.fd);
        pending_.clear();
    }

    // "OKAY" once, then messages of four hex digits and "serial\tstate\n" lines.
    bool ReadTrack(int fd, std::string& buffer) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        buffer.append(buf, static_cast<size_t>(n));
        if (!okay_) {
            if (buffer.size() < 4) return true;
            if (buffer.compare(0, 4, "OKAY") != 0) return false;
            okay_ = true;
            buffer.erase(0, 4);
        }
        while (buffer.size() >= 4) {
            const size_t len = std::stoul(buffer.substr(0, 4), nullptr, 16);
            if (buffer.size() < 4 + len) break;
            OnDeviceList(buffer.substr(4, len));
            buffer.erase(0, 4 + len);
        }
        return true;
    }

    // A phone the server lost while it still runs is plugged in again.
    void OnDeviceList(const std::string& list) {
        std::set<std::string> listed;
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos) end = list.size();
            const std::string line = list.substr(start, end - start);
            listed.insert(line.substr(0, line.find('\t')));
            start = end + 1;
        }
        const auto now = Clock::now();
        for (Phone* p : phones_) {
            if (p->Gone() || listed.count(p->Serial()) > 0) continue;
            auto it = lastTry_.find(p);
            if (it == lastTry_.end() || now - it->second > std::chrono::seconds(3)) Connect(p);
        }
    }

    const std::vector<Phone*>& phones_;
    const int port_;
    std::vector<Pending> pending_;
    std::map<Phone*, Clock::time_point> lastTry_;
    std::set<Phone*> unplugged_;
    bool okay_ = false;
};

// The polling pause: 200 ms scaled, but never a busy loop at tiny scales.
void PollPause(std::stop_token stop) {
    const auto wait = std::max<std::chrono::microseconds>(plat::Scaled(200), std::chrono::milliseconds(10));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, wait, [] { return false; });
}

}  // namespace

void RunConnector(const std::vector<Phone*>& phones, int serverPort, std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Poll for a server: it may be started, killed and restarted at any time.
        const int probe = ConnectLocal(serverPort);
        if (probe < 0) {
            PollPause(stop);
            continue;
        }
        close(probe);
        Plugger(phones, serverPort).Serve(stop);
        PollPause(stop);
    }
}

}  // namespace phonesim
