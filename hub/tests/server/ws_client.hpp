#pragma once
// The raw WebSocket client is shared by every test folder; it lives with the other fixtures.
#include "support/ws_client.hpp"
