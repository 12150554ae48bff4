#pragma once
// The community site on loopback as the skin and account tests need it: sessions that a sign-in,
// a registration or the test opens and a sign-out ends, the skin each account keeps, uploads that
// must carry a live token of that account, scripted answers to the next uploads (held until the
// test releases them, a refusal, a closed connection), and a log of what happened in order.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "loopback_world.h"

namespace vk::test {

// A skin as the site keeps it or as the launcher shows it: the picture's Base64 (none: the
// default picture) and the model, "slim" or "classic".
struct ShownSkin {
    std::optional<std::string> picture;
    std::string model = "classic";
    bool operator==(const ShownSkin&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ShownSkin& s);

// How the site answers one upload whose token it accepts.
struct UploadAnswer {
    enum class Kind { taken, held, refused, closed, held_refused, gated };
    Kind kind = Kind::taken;
    int status = 200;  // refused: the status of the refusal
    std::string gate;           // gated: the gate it waits for
    bool lands_at_open = false;  // gated: the site takes it only when the gate opens

    static UploadAnswer taken() { return {}; }
    // Taken at once, answered when the test releases the site.
    static UploadAnswer held() { return {Kind::held, 200}; }
    // Not taken, answered with `status` and {"ok":false}.
    static UploadAnswer refused(int status) { return {Kind::refused, status}; }
    // Not taken, the connection closed before any answer.
    static UploadAnswer closed() { return {Kind::closed, 0}; }
    // Not taken, answered with `status` only when the test releases the site (a slow failure).
    static UploadAnswer held_refused(int status) { return {Kind::held_refused, status}; }
    // Taken at once (or, with `lands_at_open`, only then) and answered when the test opens `gate`:
    // uploads from two launchers that land and are answered in an order the test chooses.
    static UploadAnswer gated(std::string gate, bool lands_at_open) {
        return {Kind::gated, 200, std::move(gate), lands_at_open};
    }
};

class CommunitySite {
public:
    explicit CommunitySite(LoopbackServer::Scheme scheme = LoopbackServer::Scheme::http, std::uint16_t port = 0);
    CommunitySite(const CommunitySite&) = delete;
    CommunitySite& operator=(const CommunitySite&) = delete;

    std::string origin() const { return server_.origin(); }
    LoopbackServer& server() { return server_; }

    // A session the test put into the launcher's store itself.
    void open_session(const std::string& token, const std::string& nick);
    // A session the site ends by itself (an expired token); the launcher is not told.
    void expire_session(const std::string& token);
    // The skin the site keeps for `nick`, as an upload would leave it.
    void keep_skin(const std::string& nick, ShownSkin skin);
    ShownSkin skin(const std::string& nick);
    // The answers to the next uploads whose token is live, in order; then each is taken.
    void script_uploads(std::vector<UploadAnswer> answers);
    // Lets the uploads waiting for `gate` land (when they wait for that) and be answered.
    void open_gate(const std::string& gate);
    // The next `count` skin fetches fail with 500 (logged as "fetch Steve refused 500").
    void fail_fetches(int count);
    // Lets the held answers go, now and from then on; logged as "release".
    void release();

    // What happened, in order:
    //   "login Steve tok-1", "register Steve tok-1", "validate tok-1" (" refused" when not live),
    //   "upload tok-1 A/slim" (a picture by its label), "upload tok-1 model slim",
    //   "upload tok-1 reset", each followed by " held", " refused 401" (a token that is not live),
    //   " refused 500", " closed", " held refused 500" when so answered; "release"; "sign-out tok-1"; "fetch Steve".
    std::vector<std::string> log();
    // The label of a picture in the log: its last byte when that is a letter (see letter_picture),
    // else "#" and the first eight digits of its SHA-1.
    static std::string label(const std::string& png);
    // The site's state as JSON: {"log": [...], "skins": {nick: {"picture": Base64 or null, "model"}}}.
    std::string state_json();

private:
    Reply account_call(const LoggedRequest& r, const std::string& kind);
    Reply validate(const LoggedRequest& r);
    Reply sign_out(const LoggedRequest& r);
    Reply upload(const LoggedRequest& r);
    Reply fetch(const LoggedRequest& r);

    std::mutex mu_;
    std::map<std::string, std::string> live_;  // token → nick
    std::map<std::string, ShownSkin> skins_;   // nick → skin
    std::vector<UploadAnswer> script_;
    std::vector<std::string> log_;
    bool released_ = false;
    int failing_fetches_ = 0;
    std::condition_variable gates_changed_;
    std::vector<std::string> open_gates_;
    int sessions_opened_ = 0;
    LoopbackServer server_;  // last: it stops before the rest goes
};

// A picture whose label is `letter`: the PNG signature, then forty times the letter.
std::string letter_picture(char letter);

}  // namespace vk::test
