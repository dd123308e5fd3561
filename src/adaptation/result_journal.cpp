/*
 * Keeps a record or zip on disk until the service has it, with an exclusive flock as the sign that
 * someone works on it. WriteHeldRecord and PublishHeld make a new file appear already locked, and
 * HoldFile locks one that is there; the CHeldFile they return carries the lock in its descriptor.
 * SendHeld takes such an object, asks the service about a file marked earlier, then lets SendTries
 * run the requests and write the mark before each. A delivered file is removed with its mark, a
 * kept one stays for a later run.
 */
#include "adaptation/result_journal.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "foundation/debug_log.h"
#include "service/service_outcome.h"

namespace journal {

namespace {

// A short write continues from where it stopped, and a write of 0 bytes counts as failure, so the
// loop cannot spin without progress.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The folder's entries reach the disk too, so a new name or a mark survives
// a power cut, not only a killed process.
void SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // The slash stays in the folder name, so "/x.dat" gives "/" and not an empty string; a bare
    // name means the current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

const char* KnownText(Known known) {
    return known == Known::kYes ? "有" : known == Known::kNo ? "没有" : "未知";
}

// The request went out but nothing told what became of it: it may be stored.
bool AnswerLost(ServiceFailure failure) {
    return failure == ServiceFailure::NoAnswer || failure == ServiceFailure::Closed ||
           failure == ServiceFailure::NotHttp;
}

// Never waits for another holder: a lock taken elsewhere is an immediate false, and only an
// interrupted call is repeated.
bool LockNow(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

CHeldFile::CHeldFile(CHeldFile&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    // The source must forget the descriptor, or its destructor would close it and drop the lock
    // the new owner relies on.
    other.m_fd = -1;
}

CHeldFile& CHeldFile::operator=(CHeldFile&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

void CHeldFile::Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CHeldFile::ReadAll(std::string& text) const {
    text.clear();
    // The offset may stand at the end, as it does after WriteHeldRecord has written, so reading
    // starts with a rewind.
    if (m_fd < 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool CHeldFile::Remove() {
    if (m_fd < 0) return false;
    // The file first: a mark left alone is an orphan the start-up removes,
    // a file left without its mark would be sent again unchecked.
    bool gone = ::unlink(m_path.c_str()) == 0 || errno == ENOENT;
    if (gone) ::unlink(SendingMark(m_path).c_str());
    Release();
    return gone;
}

CHeldFile HoldFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat held {
    }, named{};
    // Locked, still linked and still under this name: otherwise a holder has
    // sent and removed it (or replaced it) between our open and our lock.
    if (!LockNow(fd) || ::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::stat(path.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
        ::close(fd);
        return {};
    }
    return CHeldFile(fd, path);
}

CHeldFile PublishHeld(const std::string& from, const std::string& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // The lock belongs to the open file and not to its name, so it lasts through the rename. A
    // file already named `to` is replaced.
    if (!LockNow(fd) || std::rename(from.c_str(), to.c_str()) != 0) {
        ::close(fd);
        ::unlink(from.c_str());
        return {};
    }
    SyncFolderOf(to);
    return CHeldFile(fd, to);
}

CHeldFile WriteHeldRecord(const std::string& tempPath, const std::string& text,
                          const std::function<std::string(int copy)>& names) {
    const int fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    // Locked, written and synced while only the temporary name exists, so the final name never
    // shows a partial or unlocked record.
    bool ok = LockNow(fd) && WriteAll(fd, text) && ::fsync(fd) == 0;
    std::string path;
    for (int copy = 1; ok && copy < 10000; ++copy) {
        std::string candidate = names(copy);
        // link refuses a name that is taken, where rename would overwrite the record there. Both
        // names lead to the same locked file, so dropping the temporary one leaves the lock in
        // place.
        if (::link(tempPath.c_str(), candidate.c_str()) == 0) {
            path = candidate;
            break;
        }
        // Only a taken name is worth another number; any other error would meet the next candidate
        // too.
        if (errno != EEXIST) break;
    }
    ::unlink(tempPath.c_str());
    if (path.empty()) {
        ::close(fd);
        return {};
    }
    SyncFolderOf(path);
    return CHeldFile(fd, path);
}

std::string SendingMark(const std::string& path) {
    return path + ".sending";
}

bool IsMarkedSending(const std::string& path) {
    return ::access(SendingMark(path).c_str(), F_OK) == 0;
}

bool MarkSending(const std::string& path) {
    const std::string mark = SendingMark(path);
    // The mark is an empty file whose existence is the whole message, so marking twice succeeds as
    // well.
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    SyncFolderOf(mark);
    return true;
}

SendOutcome SendTries(int tries, const SendOps& ops, const std::function<void()>& beforeEach) {
    bool lost = false;
    for (int i = 0; i < tries; ++i) {
        // The first try is made even when a stop was already requested; the stop only cuts off
        // repeats.
        if (i > 0 && ops.stopped && ops.stopped()) break;
        if (lost) {
            const Known known = ops.known ? ops.known() : Known::kCannotTell;
            DebugLog("上次发送没有回应，服务端是否已有: %s", KnownText(known));
            if (known == Known::kYes) return SendOutcome::kAlreadyThere;
        }
        if (beforeEach) beforeEach();
        // A send that fails without touching the outcome must not read an older one.
        SetServiceOutcome(ServiceFailure::None);
        if (ops.send() == 0) return SendOutcome::kSent;
        lost = AnswerLost(LastServiceOutcome().failure);
    }
    // Also reached when the last answer was lost: nobody asks here, and the mark set by SendHeld
    // makes the next run do so.
    return SendOutcome::kKept;
}

SendOutcome SendHeld(CHeldFile& file, int tries, const SendOps& ops) {
    if (!file.Held()) return SendOutcome::kKept;
    if (IsMarkedSending(file.Path())) {
        const Known known = ops.known ? ops.known() : Known::kCannotTell;
        DebugLog("上次发送中断，服务端是否已有: %s  %s", file.Path().c_str(), KnownText(known));
        if (known == Known::kYes) {
            file.Remove();
            return SendOutcome::kAlreadyThere;
        }
    }
    const SendOutcome outcome = SendTries(tries, ops, [&file] {
        // A mark that cannot be written is only logged; the request still goes out.
        if (!MarkSending(file.Path())) DebugLog("发送标记写入失败: %s", file.Path().c_str());
    });
    if (outcome != SendOutcome::kKept) file.Remove();
    return outcome;
}

bool RecordIdentity(const std::string& text, std::string& type, std::string& guid) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
        return false;
    const Json::Value& t = root["type"];
    const Json::Value& params = root["params"];
    // params must be known to be an object before "guid" is looked up in it, since JsonCpp does
    // not allow a key lookup on a string or number.
    if (!t.isString() || !params.isObject() || !params["guid"].isString()) return false;
    type = t.asString();
    guid = params["guid"].asString();
    return !type.empty() && !guid.empty();
}

}  // namespace journal
