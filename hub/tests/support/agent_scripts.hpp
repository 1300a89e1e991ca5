#pragma once
// Scripted answers per agent of a team: each chat's requests take the next answer of its own
// script, so agents working at once need no fixed order of requests. Sub-agents are told apart by
// the team text of their instructions ("You are now `/root/<name>`"); everything else is /root's.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_provider.hpp"

namespace vindo::test {

struct AgentScripts {
    std::mutex mutex;
    std::map<std::string, std::deque<FakeAnswer>> by_agent;

    void add(const std::string& agent, FakeAnswer answer)
    {
        std::lock_guard lock(mutex);
        by_agent[agent].push_back(std::move(answer));
    }

    std::optional<FakeAnswer> next(const RecordedRequest& req)
    {
        std::string agent = "/root";
        const std::string marker = "You are now `";
        if (auto at = req.body.find(marker); at != std::string::npos) {
            auto start = at + marker.size();
            agent = req.body.substr(start, req.body.find('`', start) - start);
        }
        std::lock_guard lock(mutex);
        auto& queue = by_agent[agent];
        if (queue.empty())
            return failure(500, R"({"error":{"message":"no scripted answer for )" + agent + R"("}})");
        FakeAnswer a = std::move(queue.front());
        queue.pop_front();
        return a;
    }
};

} // namespace vindo::test
