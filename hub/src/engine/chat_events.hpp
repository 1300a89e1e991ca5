#pragma once
// The one way to tell the interface that a chat's rows or the chat itself changed.

#include <cstddef>
#include <string>
#include <string_view>

#include "store/chats.hpp"
#include "store/rows.hpp"

namespace vindo {

struct Hub;

std::string chat_topic(std::string_view chat_id);
// {"chatId", "row"} on the row's chat topic; seed rows go out without their embedded rows.
void publish_row_event(Hub& hub, std::string_view name, const Row& row);
// The same for a row whose body its caller holds apart (the row's own is not read).
void publish_row_event(Hub& hub, std::string_view name, const Row& row, const json& body);
// The same for a body given as its text (dump_json's), which the event carries as it is, made
// around the text in its own buffer: a long reply's body is not held twice while it is told. With
// kRowEventRoom to spare beyond the text, nothing is allocated.
void publish_row_event_text(Hub& hub, std::string_view name, const Row& row, std::string&& body_text);
// More than a row event adds around a body (the head of a row the hub makes, and its end).
inline constexpr std::size_t kRowEventRoom = 1024;
// "chat.updated" with {"chat"} on "sidebar" and the chat's topic.
void publish_chat_updated(Hub& hub, const Chat& chat);

} // namespace vindo
