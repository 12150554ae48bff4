/*
 * Keeps, for each skins folder, a JSON record of skin changes per account (auth URL plus nick) and
 * the holder account with the time it was set. change_skin_record is the one way to change it.
 * Under a process-wide mutex and a lock on a lock file, it loads the disk record, lays over it any
 * copy this process kept in memory after a failed write, and runs the caller's change. It then
 * writes the result atomically, or keeps it in memory when writing fails. read_skin_record goes
 * through the same path with a change that returns false. SkinRecord hands out rising ids from
 * last_id and caps its list at kMaxSkinAccounts.
 */
#include "personal/skin_accounts.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_handle.h"
#include "common/files.h"
#include "common/json.h"
#include "personal/skins.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// Model, and any value outside the switch, is written as "model".
const char* kind_name(SkinChange::Kind kind) {
    switch (kind) {
        case SkinChange::Kind::picture: return "picture";
        case SkinChange::Kind::reset: return "reset";
        case SkinChange::Kind::model: break;
    }
    return "model";
}

// An unknown name answers none, and read_entry then drops the whole entry.
std::optional<SkinChange::Kind> kind_named(std::string_view name) {
    if (name == "picture") return SkinChange::Kind::picture;
    if (name == "model") return SkinChange::Kind::model;
    if (name == "reset") return SkinChange::Kind::reset;
    return std::nullopt;
}

bool fits(const SkinAccount& account) {
    // Both texts must be within kSkinAccountTextLimit bytes; an account past it is never read or
    // kept.
    return account.auth_url.size() <= kSkinAccountTextLimit && account.nick.size() <= kSkinAccountTextLimit;
}

json::Value account_value(const SkinAccount& account) {
    json::Value v = json::Value::object();
    v.set("authUrl", account.auth_url);
    v.set("nick", account.nick);
    return v;
}

std::optional<SkinAccount> read_account(const json::Value* v) {
    if (!v || !v->is_object()) return std::nullopt;
    const json::Value* url = v->find("authUrl");
    const json::Value* nick = v->find("nick");
    if (!url || !url->is_string() || !nick || !nick->is_string()) return std::nullopt;
    SkinAccount account{url->as_string(), nick->as_string()};
    if (!fits(account)) return std::nullopt;
    return account;
}

// A whole number member, left as it is when missing or of another kind.
void read_count(const json::Value* member, std::uint64_t& out) {
    // Only an unsigned whole number is taken; a negative, fractional or text value leaves `out`
    // unchanged.
    if (member && member->kind() == json::Value::Kind::Unsigned) out = member->as_unsigned();
}

std::optional<SkinAccountEntry> read_entry(const json::Value& v) {
    auto account = read_account(&v);
    if (!account) return std::nullopt;
    const json::Value* kind = v.find("kind");
    const json::Value* model = v.find("model");
    const json::Value* file = v.find("file");
    const json::Value* id = v.find("id");
    const json::Value* taken = v.find("taken");
    // kind, model, id and taken are required with these exact kinds, and any miss drops the entry;
    // file, at, sending and again are optional.
    if (!kind || !kind->is_string() || !model || !model->is_string() || !id ||
        id->kind() != json::Value::Kind::Unsigned || !taken || !taken->is_bool())
        return std::nullopt;
    const auto k = kind_named(kind->as_string());
    if (!k) return std::nullopt;
    SkinChange change;
    change.kind = *k;
    change.model = model->as_string();
    change.id = id->as_unsigned();
    change.taken = taken->as_bool();
    const auto flag = [&](std::string_view key) {
        const json::Value* member = v.find(key);
        return member && member->as_bool();
    };
    // A missing "at" keeps SkinChange's default, and missing flags read as false.
    read_count(v.find("at"), change.at);
    change.sending = flag("sending");
    change.again = flag("again");
    // A file name that fails is_skin_file_name is dropped as if it were absent.
    if (file && file->is_string() && is_skin_file_name(file->as_string())) change.file = file->as_string();
    // A picture without its file in the skins folder has nothing to send or show.
    if (change.kind == SkinChange::Kind::picture && !change.file) return std::nullopt;
    return SkinAccountEntry{std::move(*account), std::move(change)};
}

// Closes the lock's descriptor, which lets the lock go.
struct HeldLock {
    int fd = -1;
    ~HeldLock() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits for the record's lock: an exclusive lock on the whole lock file, held by an open file
// description, so two threads of one process exclude each other as two processes do.
bool lock_record(const fs::path& dir, HeldLock& held) {
    (void)create_dir_all(dir);
    // O_NOFOLLOW refuses a link at the lock path, and O_NONBLOCK keeps the open from waiting on a
    // FIFO placed there.
    held.fd = ::open((dir / kSkinRecordLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                     0644);
    if (held.fd < 0) return false;
    struct stat st {};
    // On failure the descriptor stays in `held` and is closed by HeldLock's destructor.
    if (::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A zero start and length lock the whole file, however long it grows.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(held.fd, F_OFD_SETLKW, &l) == 0) return true;
        // Only an interrupted wait is retried; any other error gives up without the lock.
        if (errno != EINTR) return false;
    }
}

// The record on disk: the empty one when there is none; none when something stands there that
// cannot be read.
std::optional<SkinRecord> load(const fs::path& dir) {
    const fs::path file = dir / kSkinRecordFile;
    std::error_code ec;
    // A missing record counts as empty, while a link standing there counts as present and must be
    // readable.
    if (!fs::exists(fs::symlink_status(file, ec))) return SkinRecord{};
    auto text = read_regular_file(file, SKIN_RECORD_SIZE_LIMIT);
    // A file that cannot be read, or is over SKIN_RECORD_SIZE_LIMIT, answers none, which
    // change_skin_record keeps apart from an empty record.
    if (!text) return std::nullopt;
    return read_skin_record_text(*text);
}

// `disk` with what `kept` (this process's record in memory) set later laid over it.
SkinRecord laid_over(SkinRecord disk, const SkinRecord& kept) {
    // The holder from memory wins only when it was set strictly later.
    if (kept.held_at > disk.held_at) {
        disk.holder = kept.holder;
        disk.held_at = kept.held_at;
    }
    for (const SkinAccountEntry& e : kept.accounts) {
        const SkinChange* there = disk.find(e.account);
        // The entry from memory wins when the disk has none for the account, has the same change,
        // or has an older one; its id is kept and last_id raised to it.
        if (!there || there->same_as(e.change) || e.change.newer_than(*there)) disk.put(e.account, e.change, true);
    }
    return disk;
}

}  // namespace

std::optional<Skin> SkinChange::shown() const {
    switch (kind) {
        case Kind::picture: return Skin{model, file};
        case Kind::reset:
            // A reset to "classic" shows no skin at all; any other model shows that model without
            // a picture.
            if (model == "classic") return std::nullopt;
            return Skin{model, std::nullopt};
        case Kind::model: break;
    }
    return Skin{model, std::nullopt};
}

SkinChange* SkinRecord::find(const SkinAccount& account) {
    for (auto& e : accounts)
        if (e.account == account) return &e.change;
    return nullptr;
}

const SkinChange* SkinRecord::waiting(const SkinAccount& account) const {
    for (const auto& e : accounts)
        if (e.account == account && !e.change.taken) return &e.change;
    return nullptr;
}

const SkinChange* SkinRecord::waiting_choice(const SkinAccount& account) const {
    const SkinChange* w = waiting(account);
    // A model-only change is not counted as a choice.
    return w && w->kind != SkinChange::Kind::model ? w : nullptr;
}

void SkinRecord::hold(std::optional<SkinAccount> account) {
    holder = std::move(account);
    held_at = now_millis();
}

const SkinChange& SkinRecord::record_change(const SkinAccount& account, SkinChange change) {
    // Each recorded change starts untaken and is stamped now, whatever the caller set.
    change.taken = false;
    change.at = now_millis();
    if (SkinChange* old = find(account)) {
        // A model alone goes with the picture or reset still waiting.
        if (change.kind == SkinChange::Kind::model && !old->taken) {
            old->model = std::move(change.model);
            old->id = ++last_id;
            old->at = change.at;
            // What is on its way is not this any more.
            old->sending = false;
            old->again = false;
            return *old;
        }
    }
    return put(account, std::move(change));
}

SkinChange& SkinRecord::put(const SkinAccount& account, SkinChange change, bool keep_id) {
    // With keep_id the given id stays and last_id rises to at least it; otherwise last_id 7 gives
    // the change id 8.
    if (keep_id) last_id = std::max(last_id, change.id);
    else change.id = ++last_id;
    // An account already listed is replaced in place, so the count does not grow.
    if (SkinChange* old = find(account)) {
        *old = std::move(change);
        return *old;
    }
    if (accounts.size() >= kMaxSkinAccounts) {
        auto oldest = accounts.end();
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            // Eviction prefers taken changes, then the lowest id: with (taken, 3), (waiting, 1)
            // and (taken, 2), the entry with id 2 goes.
            const bool better = oldest == accounts.end() || (it->change.taken && !oldest->change.taken) ||
                                (it->change.taken == oldest->change.taken && it->change.id < oldest->change.id);
            if (better) oldest = it;
        }
        accounts.erase(oldest);
    }
    // New accounts are appended, so the list keeps insertion order.
    accounts.push_back(SkinAccountEntry{account, std::move(change)});
    return accounts.back().change;
}

std::string skin_record_text(const SkinRecord& record) {
    json::Value root = json::Value::object();
    // With no holder the member is written as null.
    root.set("holder", record.holder ? account_value(*record.holder) : json::Value(nullptr));
    root.set("heldAt", record.held_at);
    root.set("lastId", record.last_id);
    json::Value list = json::Value::array();
    for (const auto& e : record.accounts) {
        json::Value v = account_value(e.account);
        v.set("kind", kind_name(e.change.kind));
        v.set("model", e.change.model);
        v.set("file", e.change.file);
        v.set("id", e.change.id);
        v.set("at", e.change.at);
        v.set("taken", e.change.taken);
        v.set("sending", e.change.sending);
        v.set("again", e.change.again);
        list.push_back(std::move(v));
    }
    root.set("accounts", std::move(list));
    return root.dump(true);
}

SkinRecord read_skin_record_text(std::string_view text) {
    auto value = json::parse(text, json::Positions::Drop);
    // Text that is not JSON, or not an object, reads as the empty record.
    if (!value || !value->is_object()) return {};
    SkinRecord record;
    record.holder = read_account(value->find("holder"));
    read_count(value->find("heldAt"), record.held_at);
    read_count(value->find("lastId"), record.last_id);
    if (const json::Value* list = value->find("accounts"); list && list->is_array()) {
        for (const auto& item : list->items()) {
            auto entry = read_entry(item);
            // Entries that fail to read, repeat an earlier account (the first wins) or exceed the
            // cap are dropped.
            if (!entry || record.find(entry->account) || record.accounts.size() >= kMaxSkinAccounts) continue;
            // last_id is raised past every stored id, so ids handed out later never repeat one.
            record.last_id = std::max(record.last_id, entry->change.id);
            record.accounts.push_back(std::move(*entry));
        }
    }
    return record;
}

namespace {

// Records this process keeps in memory because their folder refused to keep them, by folder; and
// the one lock that orders this process's own changes of any record.
struct ProcessRecords {
    // Held across a whole read-change-write, so this process's own changes happen one at a time.
    std::mutex mu;
    // Records by skins folder that could not be written there, retried at the next change of that
    // folder.
    std::map<fs::path, SkinRecord> in_memory;
};

// Texts past their limit are never kept.
void keep_fitting(SkinRecord& record) {
    if (record.holder && !fits(*record.holder)) record.holder.reset();
    std::erase_if(record.accounts, [](const SkinAccountEntry& e) { return !fits(e.account); });
}

ProcessRecords& process_records() {
    // A function-local static, created on first use, so it exists before any thread can reach it.
    static ProcessRecords records;
    return records;
}

}  // namespace

bool change_skin_record(const AppHandle& app, const std::function<bool(SkinRecord&)>& change) {
    const std::optional<fs::path> dir = skins_dir(app);
    if (!dir) return false;
    ProcessRecords& process = process_records();
    std::lock_guard in_process(process.mu);
    // Other launchers are kept out where the file system allows it.
    HeldLock held;
    (void)lock_record(*dir, held);
    const std::optional<SkinRecord> disk = load(*dir);
    const auto kept = process.in_memory.find(*dir);
    // No copy in memory: the disk record, or the empty one. A copy and a readable disk: the two
    // laid over each other. A copy and an unreadable disk: the copy alone.
    SkinRecord record = kept == process.in_memory.end() ? disk.value_or(SkinRecord{})
                        : disk ? laid_over(*disk, kept->second)
                               : kept->second;
    const SkinRecord before = record;
    // A change counts only when the callback answers true and the record really differs.
    const bool changed = change(record) && record != before;
    keep_fitting(record);
    // With nothing changed and nothing pending in memory, the file is left untouched.
    if (kept == process.in_memory.end() && !changed) return true;
    // With a copy in memory and an unreadable disk nothing is written, so what stands there is not
    // overwritten; the record stays in memory instead.
    const bool written = (disk || kept == process.in_memory.end()) &&
                         write_file_atomic(*dir / kSkinRecordFile, skin_record_text(record), 0644).ok();
    if (written) {
        if (kept != process.in_memory.end()) process.in_memory.erase(kept);
    } else {
        // The record is kept in memory so that the next call writes it again.
        process.in_memory[*dir] = std::move(record);
    }
    // True even when the write failed, since the change lives on in memory; false only without a
    // skins folder.
    return true;
}

SkinRecord read_skin_record(const AppHandle& app) {
    SkinRecord out;
    const std::optional<fs::path> dir = skins_dir(app);
    if (!dir) return out;
    {
        // A missing record is the empty one; looking at it creates nothing.
        ProcessRecords& process = process_records();
        std::lock_guard in_process(process.mu);
        std::error_code ec;
        // Answers early without creating the folder or the lock file when there is neither a
        // record on disk nor one in memory.
        if (!process.in_memory.contains(*dir) && !fs::exists(fs::symlink_status(*dir / kSkinRecordFile, ec)))
            return out;
    }
    (void)change_skin_record(app, [&](SkinRecord& r) {
        out = r;
        return false;
    });
    return out;
}

}  // namespace vk
