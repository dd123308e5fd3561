/*
 * Answers the services a host opens on a phone: shell commands, binder calls and file sync.
 * RunService picks the handler by the start of the service string. The shell and binder handlers
 * run their command against a FaultySink, which may swallow the output, around a ShellSink, which
 * frames it for the stream; the exit code goes straight to the ShellSink. Sync instead loops over
 * requests on the stream and works on host files found through Phone::HostPath, until the host
 * quits or a read or write fails.
 */
#include "services.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "connection.h"
#include "phone.h"
#include "platform/clock.h"
#include "shell.h"
#include "wire.h"

namespace phonesim {
namespace {

// Packs the four characters with the first in the lowest byte, so "ABCD" becomes 0x44434241 and
// can be compared with a header word. The array size of 5 admits only four characters plus the
// terminator, and the unsigned casts prevent sign extension.
constexpr std::uint32_t Id(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24);
}

// Largest DATA chunk in both directions: Send never exceeds it and Receive refuses more.
constexpr size_t kSyncMaxData = 64 * 1024;
// Payload limit of one shell_v2 packet: 9000 bytes of output leave as packets of 4000, 4000 and
// 1000.
constexpr size_t kShellPacketData = 4000;

// How a shell service hands output over.
enum class ShellMode {
    kPty,  // shell: of a phone without shell_v2: a terminal, CR LF, both streams in one
    kRaw,  // exec: raw bytes, input readable
    kV2,   // shell_v2 packets, exit code passed on
};

// Output of a shell service in its mode.
class ShellSink : public Sink {
  public:
    ShellSink(Stream& stream, ShellMode mode) : stream_(stream), v2_(mode == ShellMode::kV2), mode_(mode) {}
    // 1 and 2 are the stream ids inside shell_v2 packets. The other modes ignore them, and both
    // streams arrive as one.
    bool Out(std::string_view text) override { return Emit(1, text); }
    bool Err(std::string_view text) override { return Emit(2, text); }
    // Only raw mode passes input on. In the others a command sees its input end at once.
    bool In(std::string& data, size_t n) override {
        return mode_ == ShellMode::kRaw && stream_.Read(data, n);
    }
    // Only shell_v2 can carry an exit code: id 3, length 1, then the low byte, so -1 arrives as
    // 255 and 256 as 0. In the other modes the code is lost.
    void Exit(int code) {
        if (!v2_) return;
        std::string packet(1, '\x03');
        PutU32(packet, 1);
        packet.push_back(static_cast<char>(code & 0xFF));
        stream_.Write(packet);
    }

  private:
    // Returns false once the stream can no longer be written, which tells a command to stop
    // producing output.
    bool Emit(char id, std::string_view text) {
        if (mode_ == ShellMode::kPty) return stream_.Write(OnTerminal(text));
        if (!v2_) return stream_.Write(text);
        while (!text.empty()) {
            const size_t n = std::min(text.size(), kShellPacketData);
            std::string packet(1, id);
            PutU32(packet, static_cast<std::uint32_t>(n));
            packet.append(text.substr(0, n));
            if (!stream_.Write(packet)) return false;
            text.remove_prefix(n);
        }
        // Reached with all text sent or with none to send, so an empty write still reports whether
        // the host is there.
        return !stream_.Closed();
    }

    // A terminal ends every line with CR LF.
    static std::string OnTerminal(std::string_view text) {
        std::string out;
        out.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            // Puts CR before each LF, whatever precedes it: "a\nb" becomes "a\r\nb".
            if (c == '\n') out.push_back('\r');
            out.push_back(c);
        }
        return out;
    }

    Stream& stream_;
    bool v2_;
    ShellMode mode_;
};

// Faults that change every answer of the phone's shell.
class FaultySink : public Sink {
  public:
    FaultySink(Sink& inner, bool empty) : inner_(inner), empty_(empty) {}
    // Swallowed output still counts as written, so the command runs to its end and its exit code
    // is passed on as usual. Only the text goes missing.
    bool Out(std::string_view text) override { return empty_ || inner_.Out(text); }
    bool Err(std::string_view text) override { return empty_ || inner_.Err(text); }
    bool In(std::string& data, size_t n) override { return inner_.In(data, n); }

  private:
    Sink& inner_;
    bool empty_;
};

// Android 10's binder calls: "abb_exec:" (raw, input readable) or "abb:"
// (shell_v2 packets) followed by the service and its arguments, separated by
// NULs, run as "cmd SERVICE ARGS…" without a shell.
void RunAbbService(Phone& phone, Stream& stream, const std::string& service) {
    const bool exec = service.rfind("abb_exec:", 0) == 0;
    std::vector<std::string> words = {"cmd"};
    std::string rest = service.substr(service.find(':') + 1);
    // Splits at NULs: "package", NUL, "list" gives the words cmd, package, list. A trailing NUL
    // adds an empty last word, because the piece after it is taken as well.
    for (size_t start = 0;;) {
        const size_t end = rest.find('\0', start);
        words.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ShellSink sink(stream, exec ? ShellMode::kRaw : ShellMode::kV2);
    const Faults& faults = phone.Config().faults;
    // The wait ends early when the stream's token is stopped, and the service then returns without
    // output or exit code.
    if (faults.delayMs > 0 && !plat::SleepMs(faults.delayMs, stream.Token())) return;
    FaultySink faulty(sink, faults.emptyAnswers);
    sink.Exit(RunWords(phone, words, faulty, stream.Token()));
}

void RunShellService(Phone& phone, Stream& stream, const std::string& service) {
    // Only the first colon separates, so the command may contain more of them: "shell,v2,raw:echo
    // a:b" has the arguments "shell,v2,raw" and the command "echo a:b".
    const auto colon = service.find(':');
    const std::string args = service.substr(0, colon);
    const std::string command = service.substr(colon + 1);
    // Stays raw for exec: and also for a plain shell: on a phone that has shell_v2.
    ShellMode mode = ShellMode::kRaw;
    if (args.find(",v2") != std::string::npos)
        mode = ShellMode::kV2;
    else if (args == "shell" && !phone.HasShellV2())
        mode = ShellMode::kPty;  // adbd before Android 7 runs every shell: on a pty
    ShellSink sink(stream, mode);
    const Faults& faults = phone.Config().faults;
    if (faults.delayMs > 0 && !plat::SleepMs(faults.delayMs, stream.Token())) return;
    int code = 0;
    if (command.empty()) {
        // Written to the inner sink, so the message gets through even when the phone is set to
        // give empty answers.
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

    // Each request is an 8-byte header, id and length, followed by that many bytes of path. A
    // handler returns true to go on with the next request, even after reporting a failed one, and
    // false when the session cannot continue.
    void Run() {
        std::string header;
        while (stream_.Read(header, 8)) {
            const std::uint32_t id = GetU32(header.data());
            const std::uint32_t len = GetU32(header.data() + 4);
            if (id == Id("QUIT")) return;
            // The session ends here because the path bytes stay unread and would be taken for the
            // next header. An unknown request ends it too.
            if (len > 4096) return Fail("path too long");
            std::string path;
            if (len > 0 && !stream_.Read(path, len)) return;
            if (id == Id("STAT")) {
                if (!Stat(path)) return;
            } else if (id == Id("STA2") || id == Id("LST2")) {
                if (!StatV2(id, path)) return;
            } else if (id == Id("LIST")) {
                if (!List(path)) return;
            } else if (id == Id("LIS2")) {
                if (!ListV2(path)) return;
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
            // This older reply has no error field, so a missing file is reported as mode, size and
            // time all zero.
            PutU32(reply, 0);
            PutU32(reply, 0);
            PutU32(reply, 0);
        }
        return stream_.Write(reply);
    }

    // The stat_v2 record: error, dev, ino, mode, nlink, uid, gid, size, atime,
    // mtime, ctime (72 bytes with the id); on an error only the errno is set.
    static std::string StatV2Record(std::uint32_t id, const std::filesystem::path& host) {
        struct stat st {};
        std::string r;
        PutU32(r, id);
        // Looks at a link itself, where Stat follows it to its target.
        const bool ok = lstat(host.c_str(), &st) == 0;
        // errno is taken right after lstat, before another call can change it.
        PutU32(r, ok ? 0u : static_cast<std::uint32_t>(errno));
        // Clears whatever the failed call left, so the remaining fields go out as zeros and the
        // record keeps its size.
        if (!ok) st = {};
        PutU64(r, st.st_dev);
        PutU64(r, st.st_ino);
        PutU32(r, st.st_mode);
        PutU32(r, static_cast<std::uint32_t>(st.st_nlink));
        // Reports fixed phone owners instead of the user that runs phonesim on the host.
        PutU32(r, ok ? 2000u : 0u);  // shell
        PutU32(r, ok ? 1015u : 0u);  // sdcard_rw
        PutU64(r, static_cast<std::uint64_t>(st.st_size));
        PutU64(r, static_cast<std::uint64_t>(st.st_atime));
        PutU64(r, static_cast<std::uint64_t>(st.st_mtime));
        PutU64(r, static_cast<std::uint64_t>(st.st_ctime));
        return r;
    }

    bool StatV2(std::uint32_t id, const std::string& path) {
        return stream_.Write(StatV2Record(id, phone_.HostPath(path)));
    }

    bool ListV2(const std::string& path) {
        std::error_code ec;
        // A folder that cannot be opened sets ec and yields no entries, so the host gets an empty
        // listing and no error. The iterator leaves out "." and "..".
        for (const auto& e : std::filesystem::directory_iterator(phone_.HostPath(path), ec)) {
            const std::string name = e.path().filename().string();
            std::string dent = StatV2Record(Id("DNT2"), e.path());
            PutU32(dent, static_cast<std::uint32_t>(name.size()));
            if (!stream_.Write(dent + name)) return false;
        }
        std::string done = "DONE";
        // Makes 4 + 72 = 76 bytes, the same as an entry's 72-byte record plus its 4-byte name
        // length, so the host can read both with one fixed size.
        done.append(72, '\0');  // a whole dent_v2 record after the id
        return stream_.Write(done);
    }

    bool List(const std::string& path) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(phone_.HostPath(path), ec)) {
            struct stat st {};
            // Skips entries that vanished during the listing and links whose target is missing.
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
        // Four zero words give the end mark the 20 bytes of a DENT header.
        for (int i = 0; i < 4; ++i) PutU32(done, 0);
        return stream_.Write(done);
    }

    // SEND "path,mode": DATA chunks until DONE, then OKAY.
    bool Receive(const std::string& desc) {
        // The last comma is the separator, since a path may contain commas:
        // "/sdcard/a,b.txt,33188" gives "/sdcard/a,b.txt". The mode after it is not applied to the
        // host file.
        const auto comma = desc.rfind(',');
        const std::string path = desc.substr(0, comma);
        const std::filesystem::path host = phone_.HostPath(path);
        std::error_code ec;
        std::filesystem::create_directories(host.parent_path(), ec);
        // A failure to open is not reported yet. The chunks are still read and dropped, and the
        // check at DONE sends the FAIL, which keeps host and phone in step.
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        std::string header, data;
        while (stream_.Read(header, 8)) {
            const std::uint32_t id = GetU32(header.data());
            const std::uint32_t len = GetU32(header.data() + 4);
            if (id == Id("DONE")) {
                // Closing flushes the last data, so an error such as a full disk shows in the
                // check that follows.
                out.close();
                if (!out) {
                    Fail("write failed: " + path);
                    // The transfer was read through to DONE, so the next request can follow.
                    return true;
                }
                return stream_.Write(Word("OKAY", 0));
            }
            if (id != Id("DATA") || len > kSyncMaxData) {
                Fail("bad sync data");
                // The position in the stream is lost after a bad chunk, so the session ends.
                return false;
            }
            if (!stream_.Read(data, len)) return false;
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        return false;
    }

    bool Send(const std::string& path) {
        std::ifstream in(phone_.HostPath(path), std::ios::binary);
        // Opening a folder as a file can succeed on Linux, hence the separate check.
        if (!in || std::filesystem::is_directory(phone_.HostPath(path))) {
            Fail("open failed: No such file or directory");
            return true;
        }
        std::string buf(kSyncMaxData, '\0');
        // The last short read ends the loop after its bytes are sent: 100000 bytes go out as 65536
        // and 34464. For an exact multiple, one more read returns nothing and the break avoids an
        // empty DATA chunk. An empty file sends only DONE.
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

// Has to match the dispatch in RunService, which treats whatever is neither sync nor abb as a
// shell service.
bool IsKnownService(const std::string& service) {
    return service == "sync:" || service.rfind("shell:", 0) == 0 || service.rfind("shell,", 0) == 0 ||
           service.rfind("exec:", 0) == 0 || service.rfind("abb_exec:", 0) == 0 ||
           service.rfind("abb:", 0) == 0;
}

void RunService(Phone& phone, Stream& stream, const std::string& service) {
    std::string shown = service;
    // Binder services separate their words with NULs. Trace prints a C string, so without this the
    // line would stop at the first one.
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    Trace(phone.Serial() + ": open " + shown);
    if (service == "sync:") {
        Sync(phone, stream).Run();
    } else if (service.rfind("abb", 0) == 0) {
        RunAbbService(phone, stream, service);
    } else {
        RunShellService(phone, stream, service);
    }
}

}  // namespace phonesim
