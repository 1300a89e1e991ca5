#pragma once
// An in-memory provider client whose answers are scripted, for tests of the logic above the HTTP
// client (the exchange, catalog loads). Records every request it is sent.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/provider.hpp"

namespace vindo::test {

using engine::ProviderClient;
using engine::ProviderHttpRequest;
using engine::ProviderResponse;

struct Scripted {
    std::optional<std::string> unreachable; // the client's failure text
    int status = 200;
    std::map<std::string, std::string> headers;
    std::vector<std::string> chunks;
    enum class End { Body, Break, Hang } end = End::Body;
};

class ScriptedResponse : public ProviderResponse {
public:
    explicit ScriptedResponse(Scripted s)
        : s_(std::move(s))
    {
    }
    int status() const override { return s_.status; }
    std::optional<std::string> header(const std::string& name) const override
    {
        auto it = s_.headers.find(name);
        if (it == s_.headers.end())
            return std::nullopt;
        return it->second;
    }
    awaitable<Result<std::optional<std::string>>> next_chunk() override
    {
        if (next_ < s_.chunks.size())
            co_return std::optional<std::string>(s_.chunks[next_++]);
        if (s_.end == Scripted::End::Break)
            co_return fail("io", "connection reset");
        if (s_.end == Scripted::End::Hang) {
            co_await sleep_for(std::chrono::hours(1));
            co_return fail("io", "cancelled");
        }
        co_return std::optional<std::string>();
    }

private:
    Scripted s_;
    std::size_t next_ = 0;
};

class ScriptedClient : public ProviderClient {
public:
    explicit ScriptedClient(std::vector<Scripted> script)
        : script_(script.begin(), script.end())
    {
    }

    awaitable<Result<std::shared_ptr<ProviderResponse>>> send(ProviderHttpRequest request) override
    {
        Scripted next;
        {
            std::lock_guard lock(m_);
            // Kept as one text, so a test reads the body the same way whatever form it was sent in.
            request.body = engine::request_body_of(request);
            request.body_pieces.clear();
            requests.push_back(request);
            if (!script_.empty()) {
                next = std::move(script_.front());
                script_.pop_front();
            } else {
                next.unreachable = "script exhausted";
            }
        }
        if (next.unreachable)
            co_return fail("io", *next.unreachable);
        co_return std::shared_ptr<ProviderResponse>(std::make_shared<ScriptedResponse>(std::move(next)));
    }

    std::size_t sent()
    {
        std::lock_guard lock(m_);
        return requests.size();
    }

    std::mutex m_;
    std::vector<ProviderHttpRequest> requests;

private:
    std::deque<Scripted> script_;
};

} // namespace vindo::test
