#pragma once
// A real hub on a fresh temporary home with a file database, opened the way the service opens
// it. Also small helpers that tests of every subsystem need: a chat, and appended rows.

#include <memory>
#include <string>

#include "store/hub.hpp"
#include "temp_home.hpp"
#include "util/json_fwd.hpp"

namespace vindo::test {

class TestHub {
public:
    TestHub();
    Hub& hub() { return *hub_; }
    Db& db() { return *hub_->db; }
    std::shared_ptr<Hub> shared() { return hub_; }
    const TempHome& home() const { return home_; }

    // A new "edit" chat on the "vindo" engine; aborts the test on failure.
    std::string make_chat(const std::string& title = "");
    // Appends a "done" row; returns its seq.
    std::int64_t add_row(
        const std::string& chat_id, const std::string& kind, const json& body, const std::string& status = "done");

private:
    TempHome home_;
    std::shared_ptr<Hub> hub_;
};

} // namespace vindo::test
