/*
 * Stands in for the application handle in back-end tests. It reports a fixed data folder and a
 * state the test can swap, and records emitted events under a mutex so worker threads can emit
 * while the test reads copies. It answers file, folder and save dialogs from a queue the test
 * fills beforehand, logging each request. Opened links and the exit code are only recorded, so the
 * test can check them.
 */
#pragma once
// An application handle for back-end tests: a temporary data folder, recorded events and
// scripted dialog answers. No display needed.
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/app_handle.h"

namespace vk::test {

struct RecordedEvent {
    std::string name;
    std::string payload_json;
};

class FakeAppHandle : public AppHandle {
public:
    // The state may be null; set_state can supply or replace it later.
    explicit FakeAppHandle(std::filesystem::path data_dir, std::shared_ptr<AppState> state = nullptr)
        : data_dir_(std::move(data_dir)), state_(std::move(state)) {}

    std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
    std::shared_ptr<AppState> state() const override { return state_; }
    void set_state(std::shared_ptr<AppState> s) { state_ = std::move(s); }

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    // Returns a copy taken under the lock, so the test can inspect it while emits continue.
    std::vector<RecordedEvent> events() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }

    // Dialog answers are taken in order; an empty queue answers "cancelled".
    std::deque<std::optional<DialogPick>> dialog_answers;
    std::vector<std::string> dialog_log;  // "file:<filter>", "folder", "save:<filter>:<name>"

    std::optional<DialogPick> pick_file(const FileFilter& f) override {
        dialog_log.push_back("file:" + f.name);
        return next_answer();
    }
    std::optional<DialogPick> pick_folder() override {
        dialog_log.push_back("folder");
        return next_answer();
    }
    std::optional<DialogPick> save_file(const FileFilter& f, std::string_view proposed) override {
        dialog_log.push_back("save:" + f.name + ":" + std::string(proposed));
        return next_answer();
    }

    std::vector<std::string> opened;
    bool open_external(std::string_view url) override {
        opened.emplace_back(url);
        return true;
    }

    std::optional<int> exit_code;
    void exit(int code) override { exit_code = code; }

private:
    // Each dialog takes the front answer, so a queued nullopt and an empty queue both read as
    // cancelled.
    std::optional<DialogPick> next_answer() {
        if (dialog_answers.empty()) return std::nullopt;
        auto a = std::move(dialog_answers.front());
        dialog_answers.pop_front();
        return a;
    }

    std::filesystem::path data_dir_;
    std::shared_ptr<AppState> state_;
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace vk::test
