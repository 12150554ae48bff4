// The desktop shell on GTK 3 and WebKitGTK 4.1: one frameless window with a web view that
// serves the embedded page, a page channel for commands and events, native dialogs, the
// opener, and the window's own move and resize (WebKitGTK ignores app-region styles).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pwd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/json.h"
#include "shell/page_scripts.h"
#include "shell/shell.h"

namespace vk::shell {

namespace {

// Width in pixels of the band along each window edge where a primary press starts a resize instead
// of reaching the page.
constexpr int kResizeBorder = 6;

// Tried in order: XDG_DATA_HOME, but only when it is absolute; then $HOME/.local/share; then the
// password database's home directory with .local/share. Gives nullopt when none of these is
// usable.
std::optional<std::filesystem::path> user_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::filesystem::path(home) / ".local" / "share";
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0]) {
        return std::filesystem::path(pw->pw_dir) / ".local" / "share";
    }
    return std::nullopt;
}

// Gives the JSON string literal of s. It is used for titles, dialog picks, app info and for
// embedding event names and payloads in scripts.
std::string json_quote(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

class GtkShellApp;

// A close request of the window as the window-event hooks see it.
class GtkCloseRequest : public CloseRequest {
public:
    // This only sets a flag. on_delete_event reads it after every hook has run, so one hook is
    // enough to veto the close.
    void prevent() override { prevented = true; }
    bool prevented = false;
};

// One page request waiting for its turn: commands run one at a time, in order, also while
// a handler's modal dialog spins its own loop.
struct PendingCall {
    std::string name;
    std::string args_json;
    // Taken in on_script_message. answer releases it exactly once and then sets it to null.
    WebKitScriptMessageReply* reply;  // owned reference
    // The JavaScript context the reply string is created in; released together with the reply.
    JSCContext* context;              // owned reference
};

// One object is the shell, the handle given to workers and the window operations. shared_from_this
// requires it to be owned by a shared_ptr, which build arranges with make_shared.
class GtkShellApp : public ShellApp, public AppHandle, public WindowOps, public std::enable_shared_from_this<GtkShellApp> {
public:
    GtkShellApp(AppContext ctx, bool opener, bool dialog, SetupHook setup, std::vector<WindowEventHook> hooks,
                CommandHandler handler)
        : ctx_(std::move(ctx)),
          opener_(opener),
          dialog_(dialog),
          setup_(std::move(setup)),
          window_hooks_(std::move(hooks)),
          handler_(std::move(handler)) {
        // data_dir_ stays empty when no user data directory is found, so app_data_dir then answers
        // nullopt.
        if (auto dir = user_data_dir()) data_dir_ = *dir / std::string(ctx_.identifier);
    }

    Status create_window();

    // ShellApp
    int run() override;
    std::shared_ptr<AppHandle> handle() override { return shared_from_this(); }

    // AppHandle
    std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
    // The lock is needed because the setup publisher writes state_ while other threads read it.
    // The caller gets its own shared_ptr, which keeps the state alive.
    std::shared_ptr<AppState> state() const override {
        std::lock_guard<std::mutex> hold(state_mutex_);
        return state_;
    }
    void emit(std::string_view event, std::string payload_json) override;
    std::optional<DialogPick> pick_file(const FileFilter& filter) override;
    std::optional<DialogPick> pick_folder() override;
    std::optional<DialogPick> save_file(const FileFilter& filter, std::string_view proposed_name) override;
    bool open_external(std::string_view url_or_path) override;
    void exit(int code) override;

    // WindowOps
    void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    void maximize() override { gtk_window_maximize(GTK_WINDOW(window_)); }
    void unmaximize() override { gtk_window_unmaximize(GTK_WINDOW(window_)); }
    bool is_maximized() override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
    // Deferred to an idle callback, so a close asked for by a command runs after that command has
    // been answered. gtk_window_close raises delete-event, so the close guard can still refuse it.
    void request_close() override {
        g_idle_add(
            [](gpointer w) -> gboolean {
                gtk_window_close(GTK_WINDOW(w));
                return G_SOURCE_REMOVE;
            },
            window_);
    }

private:
    // Page channel
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    void enqueue(PendingCall call);
    void drain_calls();
    void answer(PendingCall& call, bool ok, const std::string& text);
    std::optional<CommandAnswer> handle_service(const std::string& name, const std::string& args_json,
                                                PendingCall& call, bool& deferred);
    bool from_own_page() const;
    void flush_events();

    // Scheme, navigation, window
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
    std::optional<GdkWindowEdge> edge_at(double x, double y);
    void start_dragging();
    void show_message(const std::string& text, bool confirm, PendingCall call);
    std::optional<DialogPick> run_file_dialog(GtkFileChooserAction action, const FileFilter* filter,
                                              std::string_view proposed_name);

    AppContext ctx_;
    // These decide which page scripts are injected and whether plugin:opener and plugin:dialog
    // requests are served at all.
    bool opener_, dialog_;
    SetupHook setup_;
    std::vector<WindowEventHook> window_hooks_;
    CommandHandler handler_;

    std::optional<std::filesystem::path> data_dir_;
    mutable std::mutex state_mutex_;
    // Null until the setup hook publishes the state.
    std::shared_ptr<AppState> state_;

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    bool automation_ = false;

    // FIFO of page requests that have not yet been answered; only the GTK main thread touches it.
    std::deque<PendingCall> calls_;
    // True while drain_calls loops. A request that arrives during a nested loop, such as a file
    // dialog's gtk_dialog_run, is only queued, and the outer drain runs it afterwards instead of
    // reentrantly.
    bool running_call_ = false;

    std::mutex events_mutex_;
    // Guarded by events_mutex_, because emit may be called from any thread.
    std::vector<std::pair<std::string, std::string>> events_;
    // Ensures at most one idle flush is pending at a time.
    bool flush_scheduled_ = false;

    // The last button press in the view. gtk_window_begin_move_drag needs its button, root
    // position and time; button 0 means no press has been seen yet.
    struct Press {
        guint button = 0;
        double x_root = 0, y_root = 0;
        guint32 time = 0;
    } last_press_;
    // Whether a resize cursor is set, so leaving the border restores the default cursor only once.
    bool edge_cursor_ = false;
    // Set by exit() and returned by run(). It stays 0 when the loop ends because the window was
    // destroyed.
    int exit_code_ = 0;
};

// Order matters: the scheme is registered before the page is loaded, and the content manager
// carries its scripts and message handler before the view is built with it. Signals are connected
// before the first load.
Status GtkShellApp::create_window() {
    const char* automation_env = std::getenv("VELKORAN_AUTOMATION");
    // Automation is enabled only when the variable is exactly "1".
    automation_ = automation_env && std::strcmp(automation_env, "1") == 0;

    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // The page scheme is marked secure and CORS-enabled in WebKit's security manager.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        // For a WebDriver session, this reports the product name and version and answers
        // create-web-view with the existing view, so the session drives this window.
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             auto* app = static_cast<GtkShellApp*>(self);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, std::string(kProductName).c_str());
                             const SemVer& v = app->ctx_.package.version;
                             webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                                  return static_cast<GtkShellApp*>(s)->view_;
                                              }),
                                              app);
                         }),
                         this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [&](std::string_view source) {
        // Injected at document start in the top frame only, so the scripts exist before any page
        // script runs.
        WebKitUserScript* script = webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // The channel script is always added; the opener and dialog scripts only when the builder
    // enabled those services.
    add_script(kChannelScript);
    if (opener_) add_script(kOpenerScript);
    if (dialog_) add_script(kDialogScript);
    // The signal detail "velkoran" matches the handler name registered on the next line; replies
    // go back through on_script_message.
    g_signal_connect(content, "script-message-with-reply-received::velkoran", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velkoran", nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so ours is dropped here.
    g_object_unref(content);
    if (!view_) return Err("the web view could not be created");

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    const auto& w = ctx_.window;
    // Channels from 0 to 255 are scaled to 0 to 1; for example, 255 becomes 1.0 and 128 becomes
    // about 0.502.
    GdkRGBA background{w.background_rgba[0] / 255.0, w.background_rgba[1] / 255.0, w.background_rgba[2] / 255.0,
                       w.background_rgba[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, w.title.c_str());
    gtk_window_set_decorated(win, w.decorations);
    gtk_window_set_resizable(win, w.resizable);
    gtk_window_set_default_size(win, w.width, w.height);
    // Only the minimum size is applied; the other zeroed fields are ignored because of
    // GDK_HINT_MIN_SIZE.
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_accept_focus(win, w.focus);

    GtkCssProvider* css = gtk_css_provider_new();
    // The window gets the same colour through CSS, without alpha. 96 bytes fit three channels of
    // up to three digits each; snprintf would truncate anything longer.
    char css_text[96];
    std::snprintf(css_text, sizeof css_text, "window { background-color: rgb(%d,%d,%d); }", w.background_rgba[0],
                  w.background_rgba[1], w.background_rgba[2]);
    gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    if (ctx_.icon.rgba) {
        // The pixbuf wraps the RGBA bytes without copying them and with no free function, so the
        // bytes must outlive the window's icon. The row stride is width × 4.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon.width,
                                                   ctx_.icon.height, ctx_.icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The view must deliver presses and motion for the resize and drag handlers to run.
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
    // The view asks to be closed for the page's window.close() and for WebDriver closing the
    // session's window. Either is a close request of the window like any other, so it goes
    // through the close guard (gtk_window_close raises delete-event) and, while the game runs,
    // closes nothing.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         gtk_window_close(GTK_WINDOW(static_cast<GtkShellApp*>(self)->window_));
                     }),
                     this);
    // The browser's own menu (back, reload, inspect) means nothing in a launcher; text fields
    // keep theirs for copy and paste.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) -> gboolean {
                         // Returning TRUE suppresses the menu; FALSE, over editable content, lets
                         // WebKit show it.
                         return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
                     }),
                     nullptr);
    // delete-event runs the close hooks. Destroying the window quits the main loop, which makes
    // run() return.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    // For example, page "index.html" becomes kPageOrigin + "/index.html", which on_scheme_request
    // then serves.
    std::string page = std::string(kPageOrigin) + "/" + w.page;
    webkit_web_view_load_uri(view_, page.c_str());
    gtk_widget_show_all(window_);
    // The window is only presented when it is configured to accept focus.
    if (w.focus) gtk_window_present(win);
    return {};
}

int GtkShellApp::run() {
    // The setup step runs in the loop's first turn, after the window exists and before any
    // request of the page is handled (page requests reach us only from the loop).
    if (setup_) {
        setup_(*this, [this](std::shared_ptr<AppState> s) {
            std::lock_guard<std::mutex> hold(state_mutex_);
            state_ = std::move(s);
        });
    }
    // Returns after gtk_main_quit, called either from the destroy handler or from exit().
    gtk_main();
    // The window's unmapping reaches the display now, not whenever the process ends.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    return exit_code_;
}

// ---- page channel --------------------------------------------------------------------------

bool GtkShellApp::from_own_page() const {
    // A null URI, before anything has loaded, is refused. The trailing slash in the prefix means
    // that an origin which merely begins with the same text does not match.
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return false;
    std::string_view u(uri);
    std::string origin = std::string(kPageOrigin) + "/";
    return u.starts_with(origin);
}

gboolean GtkShellApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    // Both references are taken first, so that every path, including refusals and deferred
    // dialogs, can release them through answer.
    PendingCall call{{}, {}, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // A message that is not an object is answered at once and never enters the queue.
    if (!jsc_value_is_object(value)) {
        app->answer(call, false, "malformed request");
        return TRUE;
    }
    // Gives "" for a property that is missing or not a string. The arguments arrive as JSON text,
    // not as an object.
    auto text_of = [&](const char* key) {
        JSCValue* v = jsc_value_object_get_property(value, key);
        std::string out;
        if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            out = s;
            g_free(s);
        }
        if (v) g_object_unref(v);
        return out;
    };
    call.name = text_of("cmd");
    call.args_json = text_of("args");
    // The channel answers only the window's own page.
    if (!app->from_own_page()) {
        app->answer(call, false, "request from a foreign origin refused");
        return TRUE;
    }
    app->enqueue(std::move(call));
    return TRUE;
}

void GtkShellApp::enqueue(PendingCall call) {
    calls_.push_back(std::move(call));
    // When a drain is already running, which can only be further up this thread's stack, the call
    // just waits in the queue; otherwise it runs now. Either way, order is kept.
    if (!running_call_) drain_calls();
}

void GtkShellApp::drain_calls() {
    running_call_ = true;
    while (!calls_.empty()) {
        // The call is moved out before it runs, so calls queued by a nested loop are seen by this
        // same loop.
        PendingCall call = std::move(calls_.front());
        calls_.pop_front();
        std::optional<CommandAnswer> result;
        bool deferred = false;
        try {
            if (call.name.starts_with("plugin:")) {
                // Plugin names pass through the permission table, keyed by command name, window
                // label and whether the current page is the window's own.
                if (!ctx_.permissions.allows(call.name, ctx_.window.label, from_own_page())) {
                    result = CommandAnswer::error(call.name + " not allowed for window " + ctx_.window.label);
                } else {
                    result = handle_service(call.name, call.args_json, call, deferred);
                }
            } else if (handler_) {
                CommandCall command{call.name, call.args_json, *this};
                result = handler_(*this, command);
                // A handler that does not know the name answers nullopt, which becomes the same
                // "not found" error.
                if (!result) result = CommandAnswer::error("Command " + call.name + " not found");
            } else {
                result = CommandAnswer::error("Command " + call.name + " not found");
            }
        } catch (const std::exception& e) {
            // Exceptions from a service or a command become error answers, so a failing command
            // never skips its reply.
            result = CommandAnswer::error(e.what());
        } catch (...) {
            result = CommandAnswer::error("unexpected failure");
        }
        // result is set on every path that is not deferred; handle_service answers nullopt only
        // after setting deferred.
        if (!deferred) answer(call, result->ok, result->text);
    }
    running_call_ = false;
}

void GtkShellApp::answer(PendingCall& call, bool ok, const std::string& text) {
    // Wire format: "1" or "0" followed by the text. For example, success "null" becomes "1null",
    // and error "x" becomes "0x".
    std::string wire = (ok ? "1" : "0") + text;
    JSCValue* v = jsc_value_new_string(call.context, wire.c_str());
    webkit_script_message_reply_return_value(call.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.context);
    // Nulling the fields leaves the PendingCall holding nothing that could be released twice.
    call.reply = nullptr;
    call.context = nullptr;
}

std::optional<CommandAnswer> GtkShellApp::handle_service(const std::string& name, const std::string& args_json,
                                                         PendingCall& call, bool& deferred) {
    auto parsed = json::parse(args_json, json::Positions::Drop);
    // Arguments that are unreadable or not an object count as an empty object, so text_arg then
    // answers "".
    const json::Value args = parsed && parsed->is_object() ? std::move(parsed).value() : json::Value::object();
    auto text_arg = [&](std::string_view key) -> std::string {
        const json::Value* v = args.find(key);
        return v && v->is_string() ? v->as_string() : std::string();
    };
    // Accepted as no-ops; events reach the page through flush_events whether or not anything
    // listens.
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return CommandAnswer::value("null");
    if (name == "plugin:window|start_dragging") {
        // Moves the window using the last press recorded in the view.
        start_dragging();
        return CommandAnswer::value("null");
    }
    if (name == "plugin:window|internal_toggle_maximize") {
        if (is_maximized()) unmaximize();
        else maximize();
        return CommandAnswer::value("null");
    }
    if (name == "plugin:window|minimize") {
        minimize();
        return CommandAnswer::value("null");
    }
    if (name == "plugin:window|maximize") {
        maximize();
        return CommandAnswer::value("null");
    }
    if (name == "plugin:window|close") {
        request_close();
        return CommandAnswer::value("null");
    }
    if (name == "plugin:window|is_maximized") return CommandAnswer::value(is_maximized() ? "true" : "false");
    if (name == "plugin:window|title") return CommandAnswer::value(json_quote(gtk_window_get_title(GTK_WINDOW(window_))));
    if (name == "plugin:window|set_title") {
        gtk_window_set_title(GTK_WINDOW(window_), text_arg("title").c_str());
        return CommandAnswer::value("null");
    }
    if (name == "plugin:app|version") return CommandAnswer::value(json_quote(ctx_.version));
    if (name == "plugin:app|name") return CommandAnswer::value(json_quote(ctx_.product_name));
    if (name == "plugin:app|identifier") return CommandAnswer::value(json_quote(ctx_.identifier));
    if (name == "plugin:opener|open") {
        // Refused when the opener is disabled or the pattern check rejects the address; otherwise
        // the launch result is not reported back.
        std::string url = text_arg("path");
        if (!opener_) return CommandAnswer::error("the opener service is not available");
        if (!opener_pattern_allows(url)) return CommandAnswer::error("the address is not allowed to be opened");
        open_external(url);
        return CommandAnswer::value("null");
    }
    if (name == "plugin:dialog|message" || name == "plugin:dialog|confirm") {
        if (!dialog_) return CommandAnswer::error("the dialog service is not available");
        // The call is moved into show_message, whose response handler answers it later, so
        // drain_calls must not answer it.
        deferred = true;
        show_message(text_arg("message"), name == "plugin:dialog|confirm", std::move(call));
        return std::nullopt;
    }
    if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
        if (!dialog_) return CommandAnswer::error("the dialog service is not available");
        bool save = name == "plugin:dialog|save";
        const json::Value* dir = args.find("directory");
        // directory only matters for open; save ignores it.
        bool directory = dir && dir->as_bool();
        FileFilter filter;
        // Only the first filter is used, and only its string extensions are kept.
        if (const json::Value* f = args.find("filters"); f && f->is_array() && !f->items().empty()) {
            const json::Value& first = f->items().front();
            if (const json::Value* n = first.find("name"); n && n->is_string()) filter.name = n->as_string();
            if (const json::Value* exts = first.find("extensions"); exts && exts->is_array()) {
                for (const auto& e : exts->items())
                    if (e.is_string()) filter.extensions.push_back(e.as_string());
            }
        }
        std::optional<DialogPick> pick =
            save ? save_file(filter, text_arg("defaultPath"))
                 : (directory ? pick_folder() : pick_file(filter));
        // A cancelled dialog gives JSON null. Otherwise the answer is the quoted local path, or
        // the URI when there is no local path.
        if (!pick) return CommandAnswer::value("null");
        return CommandAnswer::value(json_quote(pick->path ? pick->path->string() : pick->uri));
    }
    // Any other plugin name is refused with an error naming it.
    return CommandAnswer::error(name + " is not supported by this shell");
}

void GtkShellApp::emit(std::string_view event, std::string payload_json) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> hold(events_mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
        // Only the first emit after a flush schedules work. For example, three emits before the
        // loop runs produce one idle callback and one script.
        if (!flush_scheduled_) flush_scheduled_ = schedule = true;
    }
    if (schedule) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
                static_cast<GtkShellApp*>(self)->flush_events();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
}

void GtkShellApp::flush_events() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard<std::mutex> hold(events_mutex_);
        batch.swap(events_);
        // The flag is reset under the lock, so an emit during the script build schedules a new
        // flush instead of being lost.
        flush_scheduled_ = false;
    }
    if (batch.empty()) return;
    // One script per batch keeps the events in the order they were emitted.
    std::string script = "(() => { const c = window.__velkoran; if (!c) return;";
    for (const auto& [event, payload] : batch) {
        // The payload is quoted again, so __deliver receives the JSON text as a string, not as an
        // object.
        script += " c.__deliver(" + json_quote(event) + ", " + json_quote(payload) + ");";
    }
    script += " })();";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// ---- scheme and navigation -----------------------------------------------------------------

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is treated as ""; any failure to serve is finished as a 404 error.
    auto served = serve_asset(*app->ctx_.assets, path ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(g_quark_from_static_string("velkoran-assets"), 404, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap and is owned by the GBytes, whose free function deletes it when
    // the last reference, held by the stream, goes.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy header is present only for HTML answers; the CORS header always names the page
    // origin.
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean GtkShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
    // Every new-window request is ignored here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Links with target _blank reach the desktop through the opener's page script.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string origin = std::string(kPageOrigin) + "/";
        // Navigation is allowed only under origin + "/". A null URI, or one shorter than the
        // prefix, compares unequal and is ignored.
        if (!uri || std::string_view(uri).substr(0, origin.size()) != origin) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves every other decision, such as responses, to WebKit's default.
    return FALSE;
}

// ---- window --------------------------------------------------------------------------------

gboolean GtkShellApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    GtkCloseRequest request;
    // Every hook runs, even after an earlier one prevented the close or threw. Thrown exceptions
    // are swallowed, so a failing hook neither blocks nor aborts the close.
    for (auto& hook : app->window_hooks_) {
        try {
            hook(*app, request);
        } catch (...) {
        }
    }
    // TRUE keeps the window; FALSE lets GTK destroy it, which quits the loop.
    return request.prevented ? TRUE : FALSE;
}

std::optional<GdkWindowEdge> GtkShellApp::edge_at(double x, double y) {
    if (is_maximized()) return std::nullopt;
    int w = gtk_widget_get_allocated_width(window_);
    int h = gtk_widget_get_allocated_height(window_);
    // Example: a width of 800 and x = 797 give right, because 797 ≥ 794; y = 3 gives top, so the
    // result is NORTH_EAST. Corners are checked before single edges.
    bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

gboolean GtkShellApp::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    // Every press is recorded, including non-primary buttons and double clicks, so start_dragging
    // uses the latest one.
    app->last_press_ = {event->button, event->x_root, event->y_root, event->time};
    // Only a single primary press inside the border starts a resize. Returning TRUE keeps that
    // press from the page.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        if (auto edge = app->edge_at(event->x, event->y)) {
            gtk_window_begin_resize_drag(GTK_WINDOW(app->window_), *edge, static_cast<gint>(event->button),
                                         static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                         event->time);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean GtkShellApp::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    auto edge = app->edge_at(event->x, event->y);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!edge) {
        if (app->edge_cursor_) {
            gdk_window_set_cursor(gdk_window, nullptr);
            app->edge_cursor_ = false;
        }
        return FALSE;
    }
    // Indexed by the GdkWindowEdge value, whose order runs NORTH_WEST, NORTH, NORTH_EAST, WEST,
    // EAST, SOUTH_WEST, SOUTH, SOUTH_EAST.
    static const char* const names[] = {"nw-resize", "n-resize", "ne-resize", "w-resize",
                                        "e-resize",  "sw-resize", "s-resize", "se-resize"};
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), names[*edge]);
    gdk_window_set_cursor(gdk_window, cursor);
    // A cursor name missing from the theme gives null, and setting null gives the default cursor.
    if (cursor) g_object_unref(cursor);
    app->edge_cursor_ = true;
    return TRUE;
}

void GtkShellApp::start_dragging() {
    // Does nothing until the view has seen a press, so a drag request from the page must follow a
    // press inside the view.
    if (last_press_.button == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                               last_press_.time);
}

// ---- dialogs and the opener ----------------------------------------------------------------

void GtkShellApp::show_message(const std::string& text, bool confirm, PendingCall call) {
    // The dialog is modal but shown without blocking, so drain_calls keeps answering queued calls
    // while it is open.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), ctx_.product_name.c_str());
    auto* pending = new PendingCall(std::move(call));
    // The shell pointer rides on the dialog itself, because the signal's user data is the pending
    // call.
    g_object_set_data(G_OBJECT(dialog), "velkoran-app", this);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* p = static_cast<PendingCall*>(data);
                         auto* app = static_cast<GtkShellApp*>(g_object_get_data(G_OBJECT(d), "velkoran-app"));
                         // The answer is always a success: "true" for OK, and "false" for cancel
                         // or a dismissed dialog.
                         app->answer(*p, true, response == GTK_RESPONSE_OK ? "true" : "false");
                         delete p;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
}

std::optional<DialogPick> GtkShellApp::run_file_dialog(GtkFileChooserAction action, const FileFilter* filter,
                                                       std::string_view proposed_name) {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Сохранить" : "_Открыть";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window_), action, "_Отмена",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Non-local locations are allowed, so a pick may carry a URI without a local path.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (filter && !filter->extensions.empty()) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter->name.c_str());
        // Each extension becomes a pattern; for example, "zip" becomes "*.zip", matched
        // case-sensitively.
        for (const auto& ext : filter->extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Save asks before overwriting and prefills the proposed name when one is given.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, std::string(proposed_name).c_str());
    }
    std::optional<DialogPick> out;
    // gtk_dialog_run spins a nested loop; page requests arriving meanwhile are queued because
    // running_call_ is set.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        DialogPick pick;
        if (char* uri = gtk_file_chooser_get_uri(chooser)) {
            pick.uri = uri;
            g_free(uri);
        }
        if (char* file = gtk_file_chooser_get_filename(chooser)) {
            pick.path = std::filesystem::path(file);
            g_free(file);
        }
        out = std::move(pick);
    }
    gtk_widget_destroy(dialog);
    return out;
}

std::optional<DialogPick> GtkShellApp::pick_file(const FileFilter& filter) {
    return run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, &filter, {});
}

std::optional<DialogPick> GtkShellApp::pick_folder() {
    return run_file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, {});
}

std::optional<DialogPick> GtkShellApp::save_file(const FileFilter& filter, std::string_view proposed_name) {
    return run_file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, &filter, proposed_name);
}

bool GtkShellApp::open_external(std::string_view url_or_path) {
    std::string target(url_or_path);
    // Only an absolute path is turned into a file URI; anything else is passed on unchanged.
    if (!target.empty() && target.front() == '/') {
        GFile* file = g_file_new_for_path(target.c_str());
        char* uri = g_file_get_uri(file);
        target = uri;
        g_free(uri);
        g_object_unref(file);
    }
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error);
    // The error detail is discarded; only the success flag is returned.
    if (error) g_error_free(error);
    return ok;
}

void GtkShellApp::exit(int code) {
    // run() returns this code once the idle callback has quit the loop.
    exit_code_ = code;
    // The window goes with the loop: the process may stay a while after it (requests to the site
    // still waiting), and a window that no longer answers must not stay on the screen.
    g_idle_add(
        [](gpointer w) -> gboolean {
            // The window is only hidden, not destroyed, so the destroy handler does not run.
            gtk_widget_hide(GTK_WIDGET(w));
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        window_);
}

}  // namespace

// ---- builder -------------------------------------------------------------------------------

ShellBuilder& ShellBuilder::add_opener_service() {
    opener_ = true;
    return *this;
}
ShellBuilder& ShellBuilder::add_dialog_service() {
    dialog_ = true;
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHook hook) {
    // Hooks accumulate and run in registration order; the other setters replace their value.
    window_hooks_.push_back(std::move(hook));
    return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Result<std::unique_ptr<ShellApp>> ShellBuilder::build(AppContext context) {
    // The command line is not the toolkit's to read either.
    if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
    // make_shared is required, because handle() relies on shared_from_this.
    auto app = std::make_shared<GtkShellApp>(std::move(context), opener_, dialog_, std::move(setup_),
                                             std::move(window_hooks_), std::move(handler_));
    // When the window cannot be created, the shell is dropped and the error is returned.
    if (auto created = app->create_window(); !created) return Err(created.error());
    // The shell lives until the process ends: worker threads may hold its handle.
    struct Owner : ShellApp {
        // Owner shares ownership of the shell with every handle given out, so those handles keep
        // it alive beyond Owner.
        std::shared_ptr<GtkShellApp> app;
        int run() override { return app->run(); }
        std::shared_ptr<AppHandle> handle() override { return app->handle(); }
    };
    auto owner = std::make_unique<Owner>();
    owner->app = std::move(app);
    return std::unique_ptr<ShellApp>(std::move(owner));
}

}  // namespace vk::shell
