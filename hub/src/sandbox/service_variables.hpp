#pragma once
// Variables that lead a program to a local service which answers with the owner's rights, outside
// any sandbox: message buses (which activate services), display servers (which take keystrokes for
// the owner's terminals), terminal multiplexers and editors' servers (which run commands in the
// owner's sessions), container engines, key agents (which sign with the owner's keys and load
// providers they are named), sound servers and window managers' control sockets. The launcher removes them from every
// sandboxed program's environment; the hub puts them back into the environment it captured through the sandbox, so the
// owner's own shells and unconfined agents keep them.

#include <string_view>

namespace vindo::sandbox {

inline constexpr std::string_view kServiceVariables[] = {
    "DBUS_SESSION_BUS_ADDRESS",
    "DBUS_SYSTEM_BUS_ADDRESS",
    "DBUS_STARTER_ADDRESS",
    "DBUS_STARTER_BUS_TYPE",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "WAYLAND_SOCKET",
    "XAUTHORITY",
    "SESSION_MANAGER",
    "TMUX",
    "TMUX_PANE",
    "STY",
    "ZELLIJ",
    "ZELLIJ_SESSION_NAME",
    "KITTY_LISTEN_ON",
    "WEZTERM_UNIX_SOCKET",
    "NVIM",
    "NVIM_LISTEN_ADDRESS",
    "VSCODE_IPC_HOOK_CLI",
    "EMACS_SOCKET_NAME",
    "DOCKER_HOST",
    "CONTAINER_HOST",
    "CONTAINERD_ADDRESS",
    "BUILDKIT_HOST",
    "SSH_AUTH_SOCK",
    "SSH_AGENT_PID",
    "GPG_AGENT_INFO",
    "GNOME_KEYRING_CONTROL",
    "P11_KIT_SERVER_ADDRESS",
    "PULSE_SERVER",
    "PIPEWIRE_REMOTE",
    "SWAYSOCK",
    "I3SOCK",
    "NIRI_SOCKET",
    "ALACRITTY_SOCKET",
};

} // namespace vindo::sandbox
