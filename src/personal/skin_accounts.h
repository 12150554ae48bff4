#pragma once
// Which account the launcher's skin belongs to, and each account's latest skin change with
// whether the site has it: skins/accounts.json beside the pictures. Every launcher process on
// this data folder reads and changes it under one lock (skins/accounts.lock), so a restart, the
// update's restart or a second window never takes the site's older skin over a change that has
// not reached it, and never keeps one account's picture for another.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/store.h"

namespace vk {

class AppHandle;

// An account at the community site: the site's address (Settings.authUrl as stored) and the nick.
struct SkinAccount {
    std::string auth_url;
    std::string nick;
    bool operator==(const SkinAccount&) const = default;
};

// The latest skin change of an account, merged so that sending it leaves the site as the
// launcher showed it for that account.
struct SkinChange {
    enum class Kind { picture, model, reset };
    Kind kind = Kind::model;
    // picture and model: "slim" or "default". reset: "classic", or the model chosen after it,
    // which goes to the site after the reset.
    std::string model;
    std::optional<std::string> file;  // picture: its file in the skins folder
    std::uint64_t id = 0;             // grows with every change recorded in this data folder
    std::uint64_t at = 0;             // when it was made, in milliseconds since the epoch
    bool taken = false;               // the site answered it with success
    // A launcher has started sending it and has not heard back yet.
    bool sending = false;
    // An older change of the account reached the site while this one was on its way, so it may
    // have landed after this one: this one goes again even once the site has answered it.
    bool again = false;
    bool operator==(const SkinChange&) const = default;

    // The skin choice that shows this change.
    std::optional<Skin> shown() const;
    // The same change, as its sender knew it: launchers that could not share the record for a
    // while may have given two changes one id, never one time and one id.
    bool same_as(const SkinChange& other) const { return id == other.id && at == other.at; }
    // Made after `other`.
    bool newer_than(const SkinChange& other) const { return at != other.at ? at > other.at : id > other.id; }
    // Nothing of it can go to the site any more (its picture is gone): it counts as done.
    void drop() {
        taken = true;
        sending = false;
        again = false;
    }
};

struct SkinAccountEntry {
    SkinAccount account;
    SkinChange change;
    bool operator==(const SkinAccountEntry&) const = default;
};

// The accounts an entry is kept for at most; a new account past them pushes out the oldest entry
// the site already has, else the oldest one.
inline constexpr std::size_t kMaxSkinAccounts = 16;

struct SkinRecord {
    // The account the stored skin choice belongs to: the one signed in when it was set or fetched.
    // None for a skin chosen while signed out and for one held from before the record existed.
    std::optional<SkinAccount> holder;
    std::uint64_t held_at = 0;  // when the holder was last set, in milliseconds since the epoch
    std::uint64_t last_id = 0;
    std::vector<SkinAccountEntry> accounts;
    bool operator==(const SkinRecord&) const = default;

    SkinChange* find(const SkinAccount& account);
    // Sets the holder, now.
    void hold(std::optional<SkinAccount> account);
    // Puts `change` as the account's entry, with a new id unless `keep_id`; a new account past
    // kMaxSkinAccounts pushes out the oldest entry the site already has, else the oldest one.
    SkinChange& put(const SkinAccount& account, SkinChange change, bool keep_id = false);
    // The account's change the site has not taken yet, if any.
    const SkinChange* waiting(const SkinAccount& account) const;
    // The account's picture or reset the site has not taken yet: a change the skin choice must
    // show over anything the site has.
    const SkinChange* waiting_choice(const SkinAccount& account) const;
    // Records a new change of `account` and answers it: a picture or a reset replaces the change
    // still waiting; a model alone goes with it (also while it is on its way to the site, so that
    // the record never forgets a picture the site may yet refuse).
    const SkinChange& record_change(const SkinAccount& account, SkinChange change);
};

// A text of an account longer than this is not recorded (the store never holds one).
inline constexpr std::size_t kSkinAccountTextLimit = STORE_TEXT_LIMIT;
// The largest accounts.json read: every entry with both texts at their limit, each byte written
// as a six-character escape.
inline constexpr std::uint64_t SKIN_RECORD_SIZE_LIMIT = (kMaxSkinAccounts + 1) * (2 * 6 * kSkinAccountTextLimit + 1024);

inline constexpr const char* kSkinRecordFile = "accounts.json";
inline constexpr const char* kSkinRecordLock = "accounts.lock";

// The record's JSON text and back. A text that is no such record reads as the empty record.
std::string skin_record_text(const SkinRecord& record);
SkinRecord read_skin_record_text(std::string_view text);

// Runs `change` on the record with the lock held against every launcher process and, when it
// answers true, writes the record whole (atomically) before the lock is let go. Where the lock
// cannot be had (a file system without such locks) the record is still read and written, with
// only this process kept out. Where the record cannot be written, this process keeps it in
// memory; at each later call what the disk holds then is read again, what this process kept is
// laid over it where it is not older (the holder, and each account's change, by when they were
// set; this process's marks on a change both know stand), and the result goes back to disk as
// soon as the disk takes it. False only without a skins
// folder; `change` then has not run. `change` must not change the record itself again.
bool change_skin_record(const AppHandle& app, const std::function<bool(SkinRecord&)>& change);
// The record as it is now (read under the lock); empty when there is none.
SkinRecord read_skin_record(const AppHandle& app);

}  // namespace vk
