#pragma once
// The service's embedded store: one SQLite file, schema made when missing.
// Every statement binds its values; nothing from a request is pasted into SQL.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tordex {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Row = std::vector<std::string>;  // NULL columns read as ""

class Db {
  public:
    Db() = default;
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    bool Open(const std::string& path, std::string& error);
    // Runs one statement; returns false (and logs) on failure.
    bool Run(const std::string& sql, const std::vector<SqlValue>& args = {});
    std::vector<Row> Query(const std::string& sql, const std::vector<SqlValue>& args = {});
    std::int64_t LastId();
    std::int64_t Changes();
    std::mutex& Lock() { return mutex_; }

  private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex stmtMutex_;
    std::mutex mutex_;
};

struct Task {
    std::int64_t id = 0;
    std::string title;
    std::string fileName;    // the name in the download URL ("x.apk")
    std::string storedName;  // the file in the service's folder
    std::string sha1;
    std::int64_t rounds = 1;
    std::string endTime;  // "YYYY-MM-DD hh:mm:ss", local time
    std::string imei;     // "" when the task is for a model
    std::string model;    // "" when the task is for one phone
};

struct Version {
    int platform = 0;
    std::string version;
    std::string fileName;
    std::string storedName;
    std::string sigName;  // "" without signature
};

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string NowText();
// True for a well-formed, zero-padded local time of that layout.
bool IsTimeText(const std::string& text);

class Store {
  public:
    bool Open(const std::string& path, std::string& error);
    Db& db() { return db_; }

    std::optional<std::int64_t> AddUser(const std::string& name, const std::string& password);
    bool SetPassword(const std::string& name, const std::string& password);
    // User id when name and password match.
    std::optional<std::int64_t> CheckUser(const std::string& name, const std::string& password);
    std::string NewToken(std::int64_t userId);
    std::optional<std::int64_t> UserOfToken(const std::string& token);
    std::string UserName(std::int64_t userId);

    std::int64_t AddTask(const Task& task);
    std::optional<Task> GetTask(std::int64_t id);
    // Tasks open for one phone now: for its IMEI or its model, not expired,
    // not done, and not drawn by another phone.
    std::vector<Task> TasksFor(const std::string& imei, const std::string& model);

    enum class DrawResult { Drawn, AlreadyMine, Taken, Expired, NoTask, NotForPhone, Done };
    DrawResult Draw(std::int64_t taskId, const std::string& imei, const std::string& token);
    enum class SubmitResult { Submitted, Again, NotDrawn, NoTask };
    SubmitResult Submit(std::int64_t taskId, const std::string& imei);

    void UpsertDevice(const std::string& imei, const std::string& model, const std::string& version,
                      const std::string& lineType, const std::string& token);
    std::string DeviceModel(const std::string& imei);

    void SetVersion(const Version& v);
    std::optional<Version> GetVersion(int platform);

    std::int64_t AddResult(const std::string& type, const std::string& token,
                           std::optional<std::int64_t> userId, const std::string& guid,
                           const std::string& body);
    // `original` is the last segment of `clientName`, the file name as the
    // client sent it; `fields` the other form fields as a JSON object.
    std::int64_t AddUpload(const std::string& kind, const std::string& token, const std::string& original,
                           const std::string& clientName, const std::string& stored, std::int64_t size,
                           const std::string& fields);
    // Whether a result of that type and guid, or an upload of that kind, client
    // file name and size, is stored.
    bool HasResult(const std::string& type, const std::string& guid);
    bool HasUpload(const std::string& kind, const std::string& original, std::int64_t size);
    std::int64_t AddScript(const std::string& name, const std::string& body);

  private:
    Db db_;
};

}  // namespace tordex
