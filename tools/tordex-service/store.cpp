/*
 * Keeps users, tokens, tasks, draws, devices, versions, results, uploads and scripts in one SQLite
 * database. Store methods build on Db::Run and Db::Query, which prepare a Stmt, bind its values
 * and step it under a statement mutex. Outside Open, Store methods hold a second mutex, Db::Lock,
 * across their statements, so an insert and its LastId, or the checks and the write in Draw, are
 * not split by another Store call. That mutex is not recursive: a Store method holding it must not
 * call another one that takes it. Open has to succeed before anything else is used.
 */
#include "store.h"

#include <cstdio>
#include <ctime>

#include "auth.h"

namespace tordex {
namespace {

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, pwhash TEXT NOT NULL,
  created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, user_id INTEGER NOT NULL, created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tasks(id INTEGER PRIMARY KEY, title TEXT NOT NULL, file_name TEXT NOT NULL,
  stored_name TEXT NOT NULL, sha1 TEXT NOT NULL, rounds INTEGER NOT NULL, end_time TEXT NOT NULL,
  imei TEXT NOT NULL, model TEXT NOT NULL, created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS draws(task_id INTEGER PRIMARY KEY, imei TEXT NOT NULL, token TEXT NOT NULL,
  drawn_at TEXT NOT NULL, submitted_at TEXT);
CREATE TABLE IF NOT EXISTS devices(imei TEXT PRIMARY KEY, model TEXT NOT NULL, version TEXT NOT NULL,
  line_type TEXT NOT NULL, token TEXT NOT NULL, updated TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS versions(platform INTEGER PRIMARY KEY, version TEXT NOT NULL, file_name TEXT NOT NULL,
  stored_name TEXT NOT NULL, sig_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS results(id INTEGER PRIMARY KEY, type TEXT NOT NULL, token TEXT NOT NULL,
  user_id INTEGER, guid TEXT NOT NULL, body TEXT NOT NULL, received TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, token TEXT NOT NULL,
  original_name TEXT NOT NULL, stored_name TEXT NOT NULL, size INTEGER NOT NULL, received TEXT NOT NULL,
  client_name TEXT NOT NULL DEFAULT '', fields TEXT NOT NULL DEFAULT '{}');
CREATE TABLE IF NOT EXISTS scripts(id INTEGER PRIMARY KEY, name TEXT NOT NULL, body TEXT NOT NULL,
  created TEXT NOT NULL);
)SQL";

// Owns one prepared statement for the length of a scope, so early returns in Run and Query still
// finalize it. When preparing fails the handle stays null, Bind then returns false, and finalizing
// null does nothing.
class Stmt {
  public:
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(db));
            stmt_ = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

    bool Bind(const std::vector<SqlValue>& args) {
        if (!stmt_) return false;
        for (size_t i = 0; i < args.size(); ++i) {
            // SQLite numbers its parameters from 1, the vector from 0. One value too many makes
            // the bind fail with a range error, while a placeholder left without a value reads as
            // NULL.
            int idx = static_cast<int>(i) + 1;
            int rc;
            if (std::holds_alternative<std::nullptr_t>(args[i])) {
                rc = sqlite3_bind_null(stmt_, idx);
            } else if (const auto* n = std::get_if<std::int64_t>(&args[i])) {
                rc = sqlite3_bind_int64(stmt_, idx, *n);
            } else {
                const auto& s = std::get<std::string>(args[i]);
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend
                // on the caller's string. An empty string is bound as '' and not as NULL, which
                // the NOT NULL columns rely on.
                rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK) return false;
        }
        return true;
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Query hands back text even for integer columns, with NULL as "", which becomes 0 here. Text that
// does not start with a number makes stoll throw.
std::int64_t ToInt(const std::string& s) {
    return s.empty() ? 0 : std::stoll(s);
}

// Reads by position, so the indexes must follow the order of kTaskColumns; a column added there
// belongs at the end or shifts the numbers here.
Task TaskFromRow(const Row& r) {
    Task t;
    t.id = ToInt(r[0]);
    t.title = r[1];
    t.fileName = r[2];
    t.storedName = r[3];
    t.sha1 = r[4];
    t.rounds = ToInt(r[5]);
    t.endTime = r[6];
    t.imei = r[7];
    t.model = r[8];
    return t;
}

const char* const kTaskColumns = "id, title, file_name, stored_name, sha1, rounds, end_time, imei, model";

}  // namespace

// The zero-padded layout runs from the largest unit to the smallest, so comparing two such texts
// as strings also orders them in time. TasksFor and Draw depend on that for expiry.
std::string NowText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Checks the layout by position: separators at 4, 7, 10, 13 and 16, digits in the other places of
// the 19. "2030-1-05 08:00:00" is refused for its length, since unpadded text would break string
// comparison with NowText.
bool IsTimeText(const std::string& text) {
    if (text.size() != 19) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 4 || i == 7) {
            if (c != '-') return false;
        } else if (i == 10) {
            if (c != ' ') return false;
        } else if (i == 13 || i == 16) {
            if (c != ':') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

Db::~Db() {
    if (db_) sqlite3_close(db_);
}

bool Db::Open(const std::string& path, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually leaves a handle even when opening fails, and the error text is read from
        // it; the destructor closes it later. A null handle means it could not be allocated.
        error = db_ ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    // Waits up to 10 seconds for a lock held by another connection instead of failing at once. It
    // is set before the first statements so that they benefit too.
    sqlite3_busy_timeout(db_, 10000);
    Query("PRAGMA journal_mode=WAL");
    char* msg = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = msg ? msg : "schema";
        sqlite3_free(msg);
        return false;
    }
    // Columns added since the first schema, for stores made before them.
    bool hasClientName = false;
    // Each row of table_info describes one column, with its name in the second field.
    for (const auto& col : Query("PRAGMA table_info(uploads)"))
        if (col.size() > 1 && col[1] == "client_name") hasClientName = true;
    // SQLite accepts a new NOT NULL column only with a non-null default, which is also what the
    // existing rows then show.
    if (!hasClientName && (!Run("ALTER TABLE uploads ADD COLUMN client_name TEXT NOT NULL DEFAULT ''") ||
                           !Run("ALTER TABLE uploads ADD COLUMN fields TEXT NOT NULL DEFAULT '{}'"))) {
        error = "cannot add the upload columns";
        return false;
    }
    return true;
}

// Steps until SQLite reports the end and drops rows on the way, so a statement that returns rows
// also runs to completion. A true result means it ran, not that it changed a row; Changes tells
// that.
bool Db::Run(const std::string& sql, const std::vector<SqlValue>& args) {
    std::lock_guard lock(stmtMutex_);
    Stmt st(db_, sql);
    if (!st.Bind(args)) return false;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

// A failed prepare or bind gives an empty list, the same as no match, and an error while stepping
// returns the rows read so far. Callers cannot tell these cases apart from the result; the log has
// the SQLite message for prepare and step errors.
std::vector<Row> Db::Query(const std::string& sql, const std::vector<SqlValue>& args) {
    std::lock_guard lock(stmtMutex_);
    std::vector<Row> rows;
    Stmt st(db_, sql);
    if (!st.Bind(args)) return rows;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Row row;
        int n = sqlite3_column_count(st.get());
        for (int i = 0; i < n; ++i) {
            const auto* text = sqlite3_column_text(st.get(), i);
            // The length is asked for after the text, because fetching the text may convert the
            // value, as with an integer column, and the byte count must describe the converted
            // form. Using it also keeps embedded zero bytes.
            int len = sqlite3_column_bytes(st.get(), i);
            row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len))
                                  : std::string());
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
    return rows;
}

// Belongs to the connection, not to a statement, so the caller must hold Lock from the insert up
// to this call. A failed insert leaves an earlier id in place, which is why the Add methods check
// Run first.
std::int64_t Db::LastId() {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Db::Changes() {
    return sqlite3_changes(db_);
}

bool Store::Open(const std::string& path, std::string& error) {
    return db_.Open(path, error);
}

// Hashes before taking the lock, so other store calls do not wait for it. A name already in use
// violates the UNIQUE column, Run fails and the caller gets no id.
std::optional<std::int64_t> Store::AddUser(const std::string& name, const std::string& password) {
    std::string hash = HashPassword(password);
    if (hash.empty()) return std::nullopt;
    std::lock_guard lock(db_.Lock());
    if (!db_.Run("INSERT INTO users(name, pwhash, created) VALUES(?, ?, ?)", {name, hash, NowText()}))
        return std::nullopt;
    return db_.LastId();
}

bool Store::SetPassword(const std::string& name, const std::string& password) {
    std::string hash = HashPassword(password);
    if (hash.empty()) return false;
    std::lock_guard lock(db_.Lock());
    // An UPDATE for an unknown name succeeds with 0 rows changed, so the count is what shows that
    // the user exists. Names are unique, so it cannot exceed 1.
    return db_.Run("UPDATE users SET pwhash = ? WHERE name = ?", {hash, name}) && db_.Changes() == 1;
}

// Copies the row out under the lock and verifies the password after releasing it. An unknown name
// and a wrong password give the same empty result.
std::optional<std::int64_t> Store::CheckUser(const std::string& name, const std::string& password) {
    std::vector<Row> rows;
    {
        std::lock_guard lock(db_.Lock());
        rows = db_.Query("SELECT id, pwhash FROM users WHERE name = ?", {name});
    }
    if (rows.empty() || !VerifyPassword(rows[0][1], password)) return std::nullopt;
    return ToInt(rows[0][0]);
}

// Returns the token only once its row is stored, and "" when the insert fails; UserOfToken refuses
// "" without a query.
std::string Store::NewToken(std::int64_t userId) {
    std::string token = RandomToken();
    std::lock_guard lock(db_.Lock());
    if (!db_.Run("INSERT INTO tokens(token, user_id, created) VALUES(?, ?, ?)", {token, userId, NowText()}))
        return {};
    return token;
}

std::optional<std::int64_t> Store::UserOfToken(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(db_.Lock());
    auto rows = db_.Query("SELECT user_id FROM tokens WHERE token = ?", {token});
    if (rows.empty()) return std::nullopt;
    return ToInt(rows[0][0]);
}

std::string Store::UserName(std::int64_t userId) {
    std::lock_guard lock(db_.Lock());
    auto rows = db_.Query("SELECT name FROM users WHERE id = ?", {userId});
    return rows.empty() ? std::string() : rows[0][0];
}

// Returns the new row's id, or 0 on failure. SQLite numbers rows from 1 in an empty table, so 0
// stays free as the failure mark, as in the other Add methods that return a plain integer.
std::int64_t Store::AddTask(const Task& t) {
    std::lock_guard lock(db_.Lock());
    if (!db_.Run(
            "INSERT INTO tasks(title, file_name, stored_name, sha1, rounds, end_time, imei, model, created) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {t.title, t.fileName, t.storedName, t.sha1, t.rounds, t.endTime, t.imei, t.model, NowText()}))
        return 0;
    return db_.LastId();
}

std::optional<Task> Store::GetTask(std::int64_t id) {
    std::lock_guard lock(db_.Lock());
    auto rows = db_.Query(std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return TaskFromRow(rows[0]);
}

// A task that names an IMEI is matched by it alone; the model counts only when the IMEI is ''. A
// task this phone has drawn but not submitted stays listed, so it can pick the work up again,
// while a draw by another phone or a submitted one hides it. The column list is unqualified, which
// works because draws appears only inside the subquery.
std::vector<Task> Store::TasksFor(const std::string& imei, const std::string& model) {
    std::lock_guard lock(db_.Lock());
    auto rows =
        db_.Query(std::string("SELECT ") + kTaskColumns +
                      " FROM tasks t WHERE (t.imei = ? OR (t.imei = '' AND t.model = ?)) AND t.end_time > ?"
                      " AND NOT EXISTS (SELECT 1 FROM draws d WHERE d.task_id = t.id AND"
                      " (d.imei <> ? OR d.submitted_at IS NOT NULL)) ORDER BY t.id",
                  {imei, model, NowText(), imei});
    std::vector<Task> tasks;
    for (const auto& r : rows) tasks.push_back(TaskFromRow(r));
    return tasks;
}

// Existing draws are checked before expiry and target. A phone that drew in time therefore still
// gets AlreadyMine after the end time, where a first draw would get Expired. The lock covers the
// checks and the insert, so two phones asking at once through this Store cannot both find the task
// free.
Store::DrawResult Store::Draw(std::int64_t taskId, const std::string& imei, const std::string& token) {
    std::lock_guard lock(db_.Lock());
    auto rows = db_.Query("SELECT imei, model, end_time FROM tasks WHERE id = ?", {taskId});
    if (rows.empty()) return DrawResult::NoTask;
    const Row& t = rows[0];
    auto drawn = db_.Query("SELECT imei, submitted_at FROM draws WHERE task_id = ?", {taskId});
    if (!drawn.empty()) {
        if (drawn[0][0] != imei) return DrawResult::Taken;
        // Query turns a NULL submitted_at into "", so any text here means the task was submitted.
        if (!drawn[0][1].empty()) return DrawResult::Done;
        return DrawResult::AlreadyMine;
    }
    // An end time equal to the current second already counts as expired, matching the strict
    // comparison in TasksFor.
    if (t[2] <= NowText()) return DrawResult::Expired;
    if (!t[0].empty()) {
        if (t[0] != imei) return DrawResult::NotForPhone;
    } else {
        // For a task aimed at a model, the model comes from the stored device row and not from the
        // request, so a phone must have been recorded by UpsertDevice before it can draw.
        auto dev = db_.Query("SELECT model FROM devices WHERE imei = ?", {imei});
        if (dev.empty() || dev[0][0] != t[1]) return DrawResult::NotForPhone;
    }
    db_.Run("INSERT INTO draws(task_id, imei, token, drawn_at) VALUES(?, ?, ?, ?)",
            {taskId, imei, token, NowText()});
    return DrawResult::Drawn;
}

// Only the phone that drew the task can submit it, and the first submission time is kept: a repeat
// gets Again without an update. The end time is not checked, so a task drawn before it can be
// submitted after it.
Store::SubmitResult Store::Submit(std::int64_t taskId, const std::string& imei) {
    std::lock_guard lock(db_.Lock());
    if (db_.Query("SELECT 1 FROM tasks WHERE id = ?", {taskId}).empty()) return SubmitResult::NoTask;
    auto drawn = db_.Query("SELECT imei, submitted_at FROM draws WHERE task_id = ?", {taskId});
    if (drawn.empty() || drawn[0][0] != imei) return SubmitResult::NotDrawn;
    if (!drawn[0][1].empty()) return SubmitResult::Again;
    db_.Run("UPDATE draws SET submitted_at = ? WHERE task_id = ?", {NowText(), taskId});
    return SubmitResult::Submitted;
}

// Keeps one row per IMEI. An empty version or line type means the caller has none, so the stored
// value survives: "1.2" followed by "" stays "1.2". Model, token and update time are overwritten
// each time, and the new model decides which model tasks Draw allows.
void Store::UpsertDevice(const std::string& imei, const std::string& model, const std::string& version,
                         const std::string& lineType, const std::string& token) {
    std::lock_guard lock(db_.Lock());
    db_.Run(
        "INSERT INTO devices(imei, model, version, line_type, token, updated) VALUES(?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(imei) DO UPDATE SET model = excluded.model, "
        "version = CASE WHEN excluded.version = '' THEN devices.version ELSE excluded.version END, "
        "line_type = CASE WHEN excluded.line_type = '' THEN devices.line_type ELSE excluded.line_type END, "
        "token = excluded.token, updated = excluded.updated",
        {imei, model, version, lineType, token, NowText()});
}

std::string Store::DeviceModel(const std::string& imei) {
    std::lock_guard lock(db_.Lock());
    auto rows = db_.Query("SELECT model FROM devices WHERE imei = ?", {imei});
    return rows.empty() ? std::string() : rows[0][0];
}

// The platform is the primary key, so a new version replaces that platform's whole row and no
// earlier version is kept.
void Store::SetVersion(const Version& v) {
    std::lock_guard lock(db_.Lock());
    db_.Run(
        "INSERT OR REPLACE INTO versions(platform, version, file_name, stored_name, sig_name) "
        "VALUES(?, ?, ?, ?, ?)",
        {std::int64_t{v.platform}, v.version, v.fileName, v.storedName, v.sigName});
}

std::optional<Version> Store::GetVersion(int platform) {
    std::lock_guard lock(db_.Lock());
    auto rows = db_.Query("SELECT version, file_name, stored_name, sig_name FROM versions WHERE platform = ?",
                          {std::int64_t{platform}});
    if (rows.empty()) return std::nullopt;
    return Version{platform, rows[0][0], rows[0][1], rows[0][2], rows[0][3]};
}

std::int64_t Store::AddResult(const std::string& type, const std::string& token,
                              std::optional<std::int64_t> userId, const std::string& guid,
                              const std::string& body) {
    std::lock_guard lock(db_.Lock());
    // The user id starts as NULL and is filled in only when known, so results without a user are
    // stored too.
    std::vector<SqlValue> args{type, token, nullptr, guid, body, NowText()};
    if (userId) args[2] = *userId;
    if (!db_.Run("INSERT INTO results(type, token, user_id, guid, body, received) VALUES(?, ?, ?, ?, ?, ?)",
                 args))
        return 0;
    return db_.LastId();
}

std::int64_t Store::AddUpload(const std::string& kind, const std::string& token, const std::string& original,
                              const std::string& clientName, const std::string& stored, std::int64_t size,
                              const std::string& fields) {
    std::lock_guard lock(db_.Lock());
    if (!db_.Run("INSERT INTO uploads(kind, token, original_name, client_name, fields, stored_name, size, "
                 "received) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                 {kind, token, original, clientName, fields, stored, size, NowText()}))
        return 0;
    return db_.LastId();
}

bool Store::HasResult(const std::string& type, const std::string& guid) {
    std::lock_guard lock(db_.Lock());
    return !db_.Query("SELECT 1 FROM results WHERE type = ? AND guid = ? LIMIT 1", {type, guid}).empty();
}

// Compares with original_name, the last segment of the client's file name, so the same file sent
// from another folder still matches. Contents are not compared: equal kind, name and size are
// enough.
bool Store::HasUpload(const std::string& kind, const std::string& original, std::int64_t size) {
    std::lock_guard lock(db_.Lock());
    return !db_.Query("SELECT 1 FROM uploads WHERE kind = ? AND original_name = ? AND size = ? LIMIT 1",
                      {kind, original, size})
                .empty();
}

std::int64_t Store::AddScript(const std::string& name, const std::string& body) {
    std::lock_guard lock(db_.Lock());
    if (!db_.Run("INSERT INTO scripts(name, body, created) VALUES(?, ?, ?)", {name, body, NowText()}))
        return 0;
    return db_.LastId();
}

}  // namespace tordex
