#pragma once
// A raw WebSocket client over a blocking socket: masked frames out, server frames in.

#include <cstdint>
#include <optional>
#include <string>

namespace vindo::test {

struct ServerFrame {
    std::uint8_t first = 0; // FIN, RSV and opcode
    std::string payload;
    std::uint8_t opcode() const { return first & 0x0f; }
    std::uint16_t close_code() const
    {
        return payload.size() >= 2 ? static_cast<std::uint16_t>(
                   (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]))
                                   : 0;
    }
};

class WsClient {
public:
    // Connects and upgrades with the session cookie; fd < 0 when the upgrade failed.
    WsClient(std::uint16_t port, const std::string& token);
    ~WsClient();
    bool ok() const { return fd_ >= 0; }
    const std::string& handshake() const { return handshake_; }

    // A masked client frame with FIN and the opcode in `first`.
    static std::string frame(std::uint8_t first, const std::string& payload, bool masked = true);
    bool send_raw(const std::string& bytes);
    bool send_text(const std::string& text) { return send_raw(frame(0x81, text)); }
    // The next frame, or nothing when the connection closed or `timeout_ms` passed.
    std::optional<ServerFrame> next(int timeout_ms = 5000);
    // The next text frame whose payload contains `needle` (other frames are skipped).
    std::optional<std::string> next_text_with(const std::string& needle, int timeout_ms = 5000);
    // True when the peer closed the TCP connection within the time.
    bool closed_within(int timeout_ms);

private:
    int fd_ = -1;
    std::string buffer_;
    std::string handshake_;
};

} // namespace vindo::test
