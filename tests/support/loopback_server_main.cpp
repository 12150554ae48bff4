// velkoran-loopback-server: the loopback test world as a program, for the end-to-end harness and
// for trying things by hand. It serves a folder and a script of routes on 127.0.0.1, prints one
// line of JSON with its port, origin and CA file, appends every request to a log when asked, and
// runs until SIGINT or SIGTERM. SIGUSR1 lets every held answer go.
//
//   velkoran-loopback-server [--root DIR] [--prefix /files] [--script routes.json] [--tls]
//                            [--port N] [--ca-out FILE] [--log FILE]
//
// A script is {"routes": [...], "folders": [...], "site": {...}}:
//   route:  {"method": "GET", "path": "/a" or "/dir/*", "reply": {...}}
//           or "replies": [{...}, ...] (one per request, the last repeats)
//   reply:  {"status": 200, "body": "text", "bodyFile": "path", "headers": {"Name": "value"},
//            "html": true, "location": "url", "fault": "close_before_answer" | "close_in_body" |
//            "stall" | "stall_in_body" | "held", "faultAfter": bytes, "delayMs": ms}
//   folder: {"prefix": "/files", "root": "dir"}
//   site:   the community site of community_site.h under the routes: {"skins": {"Nick":
//           {"bodyFile": "skin.png", "model": "slim"}}, "uploads": ["held", "closed", 500, "taken"]
//           (the answers to the next uploads), "sessions": {"token": "Nick"}}; its state as JSON
//           at GET /site/state
// Relative paths in a script are taken from the script's folder.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base64.h"
#include "community_site.h"
#include "loopback_world.h"

namespace {

using vk::test::CommunitySite;
using vk::test::Fault;
using vk::test::LoopbackServer;
using vk::test::Reply;
using nlohmann::json;

std::filesystem::path resolve(const std::filesystem::path& base, const std::string& p) {
    std::filesystem::path path(p);
    return path.is_absolute() ? path : base / path;
}

Reply read_reply(const json& j, const std::filesystem::path& base) {
    Reply r;
    if (j.value("html", false)) r = Reply::html_page();
    if (j.contains("location")) r = Reply::redirect(j.at("location").get<std::string>(), j.value("status", 302));
    if (j.contains("status")) r.status = j.at("status").get<int>();
    if (j.contains("body")) r.body = j.at("body").get<std::string>();
    if (j.contains("bodyFile")) r.body_file = resolve(base, j.at("bodyFile").get<std::string>());
    if (j.contains("headers"))
        for (const auto& [k, v] : j.at("headers").items()) r.headers.emplace_back(k, v.get<std::string>());
    const std::string fault = j.value("fault", "");
    if (fault == "close_before_answer")
        r.fault = Fault::close_before_answer;
    else if (fault == "close_in_body")
        r.fault = Fault::close_in_body;
    else if (fault == "stall")
        r.fault = Fault::stall;
    else if (fault == "stall_in_body")
        r.fault = Fault::stall_in_body;
    else if (fault == "held")
        r.fault = Fault::held;
    else if (!fault.empty())
        throw std::runtime_error("unknown fault " + fault);
    r.fault_after = j.value("faultAfter", std::size_t{0});
    r.delay = std::chrono::milliseconds(j.value("delayMs", 0));
    return r;
}

json read_script(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return json::parse(in);
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_up_site(CommunitySite& site, const json& setup, const std::filesystem::path& base) {
    const json sessions = setup.value("sessions", json::object());
    for (const auto& [token, nick] : sessions.items()) site.open_session(token, nick.get<std::string>());
    const json skins = setup.value("skins", json::object());
    for (const auto& [nick, skin] : skins.items()) {
        vk::test::ShownSkin kept;
        kept.picture = vk::base64::encode(read_bytes(resolve(base, skin.at("bodyFile").get<std::string>())));
        kept.model = skin.value("model", "classic");
        site.keep_skin(nick, kept);
    }
    std::vector<vk::test::UploadAnswer> answers;
    const json uploads = setup.value("uploads", json::array());
    for (const auto& a : uploads) {
        if (a.is_number()) answers.push_back(vk::test::UploadAnswer::refused(a.get<int>()));
        else if (a == "held") answers.push_back(vk::test::UploadAnswer::held());
        else if (a == "closed") answers.push_back(vk::test::UploadAnswer::closed());
        else if (a == "taken") answers.push_back(vk::test::UploadAnswer::taken());
        else throw std::runtime_error("unknown upload answer " + a.dump());
    }
    site.script_uploads(std::move(answers));
}

void load_script(LoopbackServer& server, const json& script, const std::filesystem::path& file) {
    const auto base = file.parent_path();
    for (const auto& folder : script.value("folders", json::array()))
        server.serve_folder(folder.value("prefix", "/"), resolve(base, folder.at("root").get<std::string>()));
    for (const auto& route : script.value("routes", json::array())) {
        const std::string method = route.value("method", "*");
        const std::string path = route.at("path").get<std::string>();
        if (route.contains("replies")) {
            std::vector<Reply> replies;
            for (const auto& r : route.at("replies")) replies.push_back(read_reply(r, base));
            server.route_sequence(method, path, std::move(replies));
        } else {
            server.route(method, path, read_reply(route.value("reply", json::object()), base));
        }
    }
}

int usage() {
    std::cerr << "usage: velkoran-loopback-server [--root DIR] [--prefix P] [--script FILE] [--tls] "
                 "[--port N] [--ca-out FILE] [--log FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, prefix = "/", script, ca_out, log_file;
    bool tls = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        try {
            if (a == "--root") root = next();
            else if (a == "--prefix") prefix = next();
            else if (a == "--script") script = next();
            else if (a == "--tls") tls = true;
            else if (a == "--port") port = std::stoi(next());
            else if (a == "--ca-out") ca_out = next();
            else if (a == "--log") log_file = next();
            else return usage();
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return usage();
        }
    }

    // The signals that end the server or release its held answers are taken synchronously by
    // sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        const json routes = script.empty() ? json::object() : read_script(script);
        const auto scheme = tls ? LoopbackServer::Scheme::https : LoopbackServer::Scheme::http;
        std::unique_ptr<CommunitySite> site;
        std::unique_ptr<LoopbackServer> plain;
        if (routes.contains("site")) {
            site = std::make_unique<CommunitySite>(scheme, static_cast<std::uint16_t>(port));
            set_up_site(*site, routes.at("site"), std::filesystem::path(script).parent_path());
        } else {
            plain = std::make_unique<LoopbackServer>(scheme, static_cast<std::uint16_t>(port));
        }
        LoopbackServer& server = site ? site->server() : *plain;
        if (!root.empty()) server.serve_folder(prefix, root);
        if (!script.empty()) load_script(server, routes, script);

        std::shared_ptr<std::ofstream> log;
        auto log_mutex = std::make_shared<std::mutex>();
        if (!log_file.empty()) {
            log = std::make_shared<std::ofstream>(log_file, std::ios::app);
            const auto started = std::chrono::steady_clock::now();
            server.on_request([log, log_mutex, started](const vk::test::LoggedRequest& r) {
                json headers = json::object();
                for (const auto& [k, v] : r.headers) headers[k] = v;
                json line = {{"method", r.method},
                             {"path", r.path},
                             {"query", r.query},
                             {"headers", headers},
                             {"body", r.body},
                             {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(r.time - started).count()},
                             {"connection", r.connection}};
                std::lock_guard<std::mutex> hold(*log_mutex);
                *log << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
            });
        }

        std::string ca;
        if (tls) {
            ca = vk::test::test_ca_file().string();
            if (!ca_out.empty()) {
                std::filesystem::copy_file(ca, ca_out, std::filesystem::copy_options::overwrite_existing);
                ca = ca_out;
            }
        }
        json ready = {{"port", server.port()}, {"origin", server.origin()}, {"ca", ca}};
        std::cout << ready.dump() << std::endl;

        for (int sig = 0; sigwait(&signals, &sig) == 0 && sig == SIGUSR1;) {
            if (site) site->release();
            else server.release();
        }
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "velkoran-loopback-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
