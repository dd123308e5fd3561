#include "services.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "connection.h"
#include "phone.h"
#include "platform/clock.h"
#include "shell.h"
#include "wire.h"

namespace phonesim {
namespace {

constexpr std::uint32_t Id(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24);
}

constexpr size_t kSyncMaxData = 64 * 1024;
constexpr size_t kShellPacketData = 4000;

// Output of a shell service: raw bytes (v1, exec) or shell_v2 packets.
class ShellSink : public Sink {
  public:
    ShellSink(Stream& stream, bool v2) : stream_(stream), v2_(v2) {}
    bool Out(std::string_view text) override { return Emit(1, text); }
    bool Err(std::string_view text) override { return Emit(2, text); }
    void Exit(int code) {
        if (!v2_) return;
        std::string packet(1, '\x03');
        PutU32(packet, 1);
        packet.push_back(static_cast<char>(code & 0xFF));
        stream_.Write(packet);
    }

  private:
    bool Emit(char id, std::string_view text) {
        if (!v2_) return stream_.Write(text);
        while (!text.empty()) {
            const size_t n = std::min(text.size(), kShellPacketData);
            std::string packet(1, id);
            PutU32(packet, static_cast<std::uint32_t>(n));
            packet.append(text.substr(0, n));
            if (!stream_.Write(packet)) return false;
            text.remove_prefix(n);
        }
        return !stream_.Closed();
    }

    Stream& stream_;
    bool v2_;
};

// Faults that change every answer of the phone's shell.
class FaultySink : public Sink {
  public:
    FaultySink(Sink& inner, bool empty) : inner_(inner), empty_(empty) {}
    bool Out(std::string_view text) override { return empty_ || inner_.Out(text); }
    bool Err(std::string_view text) override { return empty_ || inner_.Err(text); }

  private:
    Sink& inner_;
    bool empty_;
};

void RunShellService(Phone& phone, Stream& stream, const std::string& service) {
    const auto colon = service.find(':');
    const std::string args = service.substr(0, colon);
    const std::string command = service.substr(colon + 1);
    const bool v2 = args.find(",v2") != std::string::npos;
    ShellSink sink(stream, v2);
    const Faults& faults = phone.Config().faults;
    if (faults.delayMs > 0 && !plat::SleepMs(faults.delayMs, stream.Token())) return;
    int code = 0;
    if (command.empty()) {
        sink.Err("phonesim: interactive shells are not simulated\n");
        code = 1;
    } else {
        FaultySink faulty(sink, faults.emptyAnswers);
        code = RunShell(phone, command, faulty, stream.Token());
    }
    sink.Exit(code);
}

// --- sync -------------------------------------------------------------------

class Sync {
  public:
    Sync(Phone& phone, Stream& stream) : phone_(phone), stream_(stream) {}

    void Run() {
        std::string header;
        while (stream_.Read(header, 8)) {
            const std::uint32_t id = GetU32(header.data());
            const std::uint32_t len = GetU32(header.data() + 4);
            if (id == Id("QUIT")) return;
            if (len > 4096) return Fail("path too long");
            std::string path;
            if (len > 0 && !stream_.Read(path, len)) return;
            if (id == Id("STAT")) {
                if (!Stat(path)) return;
            } else if (id == Id("LIST")) {
                if (!List(path)) return;
            } else if (id == Id("SEND")) {
                if (!Receive(path)) return;
            } else if (id == Id("RECV")) {
                if (!Send(path)) return;
            } else {
                return Fail("unknown sync request");
            }
        }
    }

  private:
    static std::string Word(const char (&id)[5], std::uint32_t a) {
        std::string s(id, 4);
        PutU32(s, a);
        return s;
    }

    void Fail(const std::string& text) {
        stream_.Write(Word("FAIL", static_cast<std::uint32_t>(text.size())) + text);
    }

    bool Stat(const std::string& path) {
        struct stat st {};
        std::string reply = "STAT";
        if (stat(phone_.HostPath(path).c_str(), &st) == 0) {
            PutU32(reply, st.st_mode);
            PutU32(reply, static_cast<std::uint32_t>(st.st_size));
            PutU32(reply, static_cast<std::uint32_t>(st.st_mtime));
        } else {
            PutU32(reply, 0);
            PutU32(reply, 0);
            PutU32(reply, 0);
        }
        return stream_.Write(reply);
    }

    bool List(const std::string& path) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(phone_.HostPath(path), ec)) {
            struct stat st {};
            if (stat(e.path().c_str(), &st) != 0) continue;
            const std::string name = e.path().filename().string();
            std::string dent = "DENT";
            PutU32(dent, st.st_mode);
            PutU32(dent, static_cast<std::uint32_t>(st.st_size));
            PutU32(dent, static_cast<std::uint32_t>(st.st_mtime));
            PutU32(dent, static_cast<std::uint32_t>(name.size()));
            if (!stream_.Write(dent + name)) return false;
        }
        std::string done = "DONE";
        for (int i = 0; i < 4; ++i) PutU32(done, 0);
        return stream_.Write(done);
    }

    // SEND "path,mode": DATA chunks until DONE, then OKAY.
    bool Receive(const std::string& desc) {
        const auto comma = desc.rfind(',');
        const std::string path = desc.substr(0, comma);
        const std::filesystem::path host = phone_.HostPath(path);
        std::error_code ec;
        std::filesystem::create_directories(host.parent_path(), ec);
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        std::string header, data;
        while (stream_.Read(header, 8)) {
            const std::uint32_t id = GetU32(header.data());
            const std::uint32_t len = GetU32(header.data() + 4);
            if (id == Id("DONE")) {
                out.close();
                if (!out) {
                    Fail("write failed: " + path);
                    return true;
                }
                return stream_.Write(Word("OKAY", 0));
            }
            if (id != Id("DATA") || len > kSyncMaxData) {
                Fail("bad sync data");
                return false;
            }
            if (!stream_.Read(data, len)) return false;
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        return false;
    }

    bool Send(const std::string& path) {
        std::ifstream in(phone_.HostPath(path), std::ios::binary);
        if (!in || std::filesystem::is_directory(phone_.HostPath(path))) {
            Fail("open failed: No such file or directory");
            return true;
        }
        std::string buf(kSyncMaxData, '\0');
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const auto n = static_cast<std::uint32_t>(in.gcount());
            if (n == 0) break;
            if (!stream_.Write(Word("DATA", n) + buf.substr(0, n))) return false;
        }
        return stream_.Write(Word("DONE", 0));
    }

    Phone& phone_;
    Stream& stream_;
};

}  // namespace

bool IsKnownService(const std::string& service) {
    return service == "sync:" || service.rfind("shell:", 0) == 0 || service.rfind("shell,", 0) == 0 ||
           service.rfind("exec:", 0) == 0;
}

void RunService(Phone& phone, Stream& stream, const std::string& service) {
    Trace(phone.Serial() + ": open " + service);
    if (service == "sync:") {
        Sync(phone, stream).Run();
    } else {
        RunShellService(phone, stream, service);
    }
}

}  // namespace phonesim
